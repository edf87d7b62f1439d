// Writing a folder too large for memory: from the sorted runs that the cut
// made, or in passes over the folder's bytes.
#include "large/passes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "folder/folder.h"
#include "folder/plan.h"
#include "folder/record.h"
#include "large/merge.h"
#include "large/pass_reader.h"
#include "large/runs.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/write_behind.h"

namespace chronfold {

namespace {

platform::system_error write_passes(const platform::new_file& file, const message_list& list,
                                    std::size_t skip, std::size_t pass_size,
                                    folder_reader& reader) {
    // One piece of output: `size` bytes from `from` in the folder's bytes go
    // to `to` in the new file.
    struct placed {
        const char* from;
        std::uint64_t to;
        std::size_t size;
    };
    const std::vector<folder_message>& messages = list.messages;
    std::vector<placed> pass;
    // A pass's output, as large as a pass and its last record.
    std::size_t largest_record = 0;
    for (const folder_message& m : messages) {
        largest_record = std::max(largest_record, static_cast<std::size_t>(m.length));
    }
    const std::size_t buffer_size = pass_size + length_field_size + largest_record;
    const platform::scratch_room pass_buffer = platform::take_scratch(buffer_size);
    if (pass_buffer == nullptr) return {platform::step::none, platform::no_memory};
    char* const buffer = static_cast<char*>(pass_buffer.get());
    std::uint64_t out = 0;
    platform::write_behind behind =
        platform::write_behind_from(static_cast<std::int64_t>(skip), true);
    for (std::size_t next = 0; next < messages.size();) {
        const std::uint64_t pass_start = out;
        pass.clear();
        try {
            for (; next < messages.size() && out - pass_start < pass_size; ++next) {
                const std::size_t size = record_size(messages[next]);
                placed piece{record_start(messages[next]), out, size};
                out += size;
                if (out <= skip) continue;
                if (piece.to < skip) {  // the rest of a record partly in the file already
                    const std::size_t there = skip - static_cast<std::size_t>(piece.to);
                    piece = {piece.from + there, skip, size - there};
                }
                pass.push_back(piece);
            }
        } catch (const std::bad_alloc&) {
            return {platform::step::none, platform::no_memory};
        }
        // In file order, so that the folder is read from its start to its end
        // once per pass; records next to each other there and in the output
        // are read as one.
        std::sort(pass.begin(), pass.end(),
                  [](const placed& a, const placed& b) { return a.from < b.from; });
        // The pass's stretch of output is put together in the pass buffer and
        // goes out in one write; a stretch larger than the buffer (a record
        // larger than a pass) goes out run by run from the reader.
        const std::uint64_t stretch_start = std::max<std::uint64_t>(pass_start, skip);
        const std::uint64_t pass_bytes = out > stretch_start ? out - stretch_start : 0;
        const bool buffered = pass_bytes <= buffer_size;
        // Runs stay short enough to lie in one buffer of the reader.
        const std::size_t longest_run = reader.overlap;
        for (std::size_t i = 0; i < pass.size();) {
            placed run = pass[i];
            for (++i; i < pass.size() && pass[i].from == run.from + run.size &&
                      pass[i].to == run.to + run.size && run.size < longest_run;
                 ++i) {
                run.size += pass[i].size;
            }
            const char* bytes = nullptr;
            if (const platform::error_code error = bytes_of(reader, run.from, run.size, bytes)) {
                return platform::failed_at(platform::step::read_folder, error);
            }
            if (buffered) {
                std::memcpy(buffer + (run.to - stretch_start), bytes, run.size);
            } else if (const platform::system_error error = platform::write_bytes_at(
                           file, static_cast<std::int64_t>(run.to), bytes, run.size)) {
                return error;
            }
        }
        if (buffered && pass_bytes > 0) {
            if (const platform::system_error error =
                    platform::write_bytes_at(file, static_cast<std::int64_t>(stretch_start), buffer,
                                             static_cast<std::size_t>(pass_bytes))) {
                return error;
            }
        }
        read_window_done(reader.window);
        // This stretch goes to the disk while the next pass reads.
        platform::written_up_to(file, behind, static_cast<std::int64_t>(out));
    }
    return {};
}

}  // namespace

platform::system_error write_records_in_passes(const platform::new_file& file,
                                               const message_list& list, std::size_t skip,
                                               std::size_t pass_size, bool uncached) {
    folder_reader reader;
    open_reader(reader, list, uncached, pass_size);
    const platform::system_error error = write_passes(file, list, skip, pass_size, reader);
    close_reader(reader);
    return error;
}

platform::system_error write_beyond_memory(const platform::new_file& file, const message_list& list,
                                           std::size_t skip, const save_plan& save) {
    if (list.runs != nullptr && list.runs->usable) {
        return write_records_from_runs(file, list, skip, save.memory);
    }
    return write_records_in_passes(file, list, skip, save.pass_size, true);
}

}  // namespace chronfold
