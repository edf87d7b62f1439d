// One message of a loaded folder, as the folder module hands it to the
// per-message step and to the sort. Free of system types, so that a module
// that reads messages (the dates) needs nothing else of the folder module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace chronfold {

// `text` points into the list's buffer; the four bytes in front of it are the
// record's length field exactly as stored, so a record can be written back
// from there in one piece (record_start in record.h).
struct folder_message {
    std::int64_t date_key = 0;  // filled by the per-message step, ordered by the caller
    std::int32_t length = 0;    // as stored in the file, never negative once loaded
    const char* text = nullptr;
};

// Run once per message after the records have been cut from the file. It may
// set `date_key`; the message bytes are read-only. On a large folder the steps
// of different messages run on several threads at once, so a step must touch
// nothing but its own message.
using message_step = void (*)(folder_message& message);

inline std::string_view message_text(const folder_message& message) {
    return {message.text, static_cast<std::size_t>(message.length)};
}

}  // namespace chronfold
