// Cutting a folder too large for memory into records (cut.h).
#include "large/cut.h"

#include <cstddef>
#include <cstdint>

#include "folder/folder.h"
#include "folder/plan.h"
#include "folder/record.h"
#include "folder/walk.h"
#include "large/pass_reader.h"
#include "large/runs.h"
#include "platform/error.h"

namespace chronfold {

namespace {

// The records alone: their length fields read through the reader.
struct cut_through_reader : cut_records_alone {
    folder_reader* reader = nullptr;

    platform::error_code field(const char*, std::size_t, std::size_t, const char*& field) {
        return bytes_of(*reader, field, length_field_size, field);
    }
};

// And the step on each record as it is cut, on the reader's copy of it;
// where the cut makes runs, on the run's copy, on their helper.
struct cut_keyed_through_reader : cut_through_reader {
    message_step step = nullptr;
    const char* base = nullptr;
    message_list* making_runs = nullptr;  // the list whose `runs` the cut makes

    // Runs are made only while the record list fits the room it took at the
    // start; one that must grow takes their memory instead.
    void before_growing() {
        if (making_runs != nullptr) abandon_runs(*making_runs);
        making_runs = nullptr;
    }
    platform::error_code cut(message_list& list, std::size_t, const char* at) {
        folder_message& message = list.messages.back();
        const char* record = nullptr;
        const std::size_t size = record_size(message);
        if (const platform::error_code error = bytes_of(*reader, at, size, record)) return error;
        if (making_runs != nullptr) {
            // Keyed with its chunk, on the runs' helper.
            add_to_runs(*list.runs, record, static_cast<std::uint64_t>(at - base), size, message);
            return 0;
        }
        key_record(step, record, message);
        return 0;
    }
    void done(message_list& list) {
        if (making_runs != nullptr) finish_runs(list);
    }
    // Runs that will never be merged: given up, which keys the records of
    // their last chunks.
    void cut_short(message_list&) { before_growing(); }
};

}  // namespace

load_result cut_beyond_memory(message_list& list, message_step step) {
    const char* bytes = list.bytes.get();
    folder_reader reader;
    open_reader(reader, list, true, list.plan.pass_size);
    load_result result;
    if (step == nullptr) {
        cut_through_reader way;
        way.reader = &reader;
        result = cut_records_by(bytes, list.byte_count, list, way);
    } else {
        cut_keyed_through_reader way;
        way.reader = &reader;
        way.step = step;
        way.base = bytes;
        if (start_runs(list, runs_share(list.plan), step)) way.making_runs = &list;
        result = cut_records_by(bytes, list.byte_count, list, way);
    }
    close_reader(reader);
    return result;
}

}  // namespace chronfold
