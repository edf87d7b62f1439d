// The memory plan of a run (plan.h).
#include "folder/plan.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "folder/message.h"
#include "platform/files.h"

namespace chronfold {

std::size_t output_pass_size(std::size_t folder_bytes, std::uint64_t available) {
    // In one go, the records are gathered from all over the folder, so its
    // pages must all stay in memory, and the new file's beside them until
    // they are written back. In passes, memory holds a pass's stretch of the
    // new file and the reader's few chunks of the folder; a larger stretch
    // makes fewer passes, but the system then writes its pages out early and
    // reads them back for the next record.
    const std::uint64_t bytes = folder_bytes;
    if (available == UINT64_MAX || bytes + bytes / 2 <= available) return 0;
    // A quarter: the pass buffer, the pass's written pages on their way to
    // the disk, and those of the pass before until they are dropped.
    return static_cast<std::size_t>(std::max(available / 4, smallest_pass));
}

memory_plan plan_memory(std::uint64_t folder_bytes, std::uint64_t room, bool can_pass,
                        bool new_file_in_memory) {
    memory_plan plan;
    plan.room = room;
    plan.list_room = room;
    plan.new_file_in_memory = new_file_in_memory;
    if (new_file_in_memory) {
        if (room != UINT64_MAX) {
            // The new file's pages, whole.
            const std::uint64_t new_file = (folder_bytes + 4095) / 4096 * 4096;
            const std::uint64_t kept = new_file + run_own_memory;
            plan.list_room = room > kept ? room - kept : 0;
            plan.new_file_fits = plan.list_room > 0;
        }
        return plan;
    }
    plan.pass_size = can_pass ? output_pass_size(static_cast<std::size_t>(folder_bytes), room) : 0;
    // A list that took the whole room would leave the save none: written in
    // passes of the smallest size, the run was killed while it wrote. It
    // stops growing where that much is left, and the run says so instead.
    if (plan.pass_size != 0) {
        plan.save_reserve = std::min(room, least_save_memory);
        plan.list_room = room - plan.save_reserve;
    }
    return plan;
}

save_plan plan_save(const memory_plan& plan, std::uint64_t folder_bytes, std::uint64_t at_hand,
                    bool can_pass) {
    save_plan save;
    save.pass_size = plan.pass_size;
    save.memory = at_hand;
    // On a file system in memory the pages written stay, in passes or not.
    if (plan.new_file_in_memory) return save;
    // The record list has taken its memory since the folder was opened: the
    // passes are sized by what is left now.
    if (const std::size_t now =
            output_pass_size(static_cast<std::size_t>(folder_bytes), save.memory);
        now != 0 && can_pass) {
        save.pass_size = save.pass_size == 0 ? now : std::min(save.pass_size, now);
    }
    return save;
}

std::uint64_t runs_share(const memory_plan& plan) {
    return plan.room == UINT64_MAX ? UINT64_MAX : plan.room / 2;
}

runs_shape plan_runs(std::uint64_t memory) {
    runs_shape shape;
    shape.chunk = static_cast<std::size_t>(std::max<std::uint64_t>(memory / 5 / mib * mib, mib));
    shape.buffers = 4 * std::uint64_t{shape.chunk};
    return shape;
}

std::uint64_t held_limit(std::uint64_t share, std::size_t chunk, std::uint64_t folder_bytes,
                         std::uint64_t cut, std::size_t records, std::size_t in_scratch) {
    if (cut == 0 || share == UINT64_MAX) return 0;
    const std::uint64_t room = 2 * share;
    // The list at the end, at the records' average size so far.
    const auto list = static_cast<std::uint64_t>(
        static_cast<double>(records) * static_cast<double>(sizeof(folder_message)) *
        static_cast<double>(folder_bytes) / static_cast<double>(cut));
    const std::uint64_t merge_needs = 2 * mib * in_scratch;
    const std::uint64_t beside = list + 2 * std::uint64_t{chunk};
    if (room <= list + merge_needs || room <= beside) return 0;
    return std::min({(room - list) / 2, room - list - merge_needs, room - beside});
}

reader_shape plan_reader(std::size_t memory) {
    constexpr std::size_t unit = 16 * platform::uncached_alignment;
    reader_shape shape;
    shape.chunk = std::clamp(memory / 18 / unit * unit, unit, reader_chunk);
    shape.overlap = shape.chunk / 16;
    return shape;
}

merge_shape plan_merge(std::uint64_t memory, std::size_t in_scratch, bool direct) {
    constexpr std::uint64_t largest_output = std::uint64_t{16} << 20;
    merge_shape shape;
    shape.output = static_cast<std::size_t>(
        std::max<std::uint64_t>(std::min(memory / 16, largest_output) / 4096 * 4096, 4096));
    const std::uint64_t runs_share = direct ? memory / 2 : memory / 6;
    shape.run_buffer = static_cast<std::size_t>(std::max<std::uint64_t>(
        runs_share / std::max<std::size_t>(in_scratch, 1) / 4096 * 4096, 4096));
    return shape;
}

}  // namespace chronfold
