// The record format of a folder file: each message is stored as a four-byte
// length field, then that many bytes of message text. The length is a
// signed 32-bit number in little-endian two's complement, whatever the
// host's byte order; a negative one marks a damaged folder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "folder/message.h"

namespace chronfold {

inline constexpr std::size_t length_field_size = 4;

inline std::int32_t read_length_field(const char* field) {
    const auto* b = reinterpret_cast<const unsigned char*>(field);
    const std::uint32_t raw = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 |
                              std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
    return static_cast<std::int32_t>(raw);
}

inline void write_length_field(std::int32_t length, char* field) {
    const auto raw = static_cast<std::uint32_t>(length);
    for (std::size_t i = 0; i < length_field_size; ++i) {
        field[i] = static_cast<char>(raw >> (8 * i) & 0xff);
    }
}

// Where a loaded message's record begins, at its length field, and the
// record's size with that field.
inline const char* record_start(const folder_message& message) {
    return message.text - length_field_size;
}
inline std::size_t record_size(const folder_message& message) {
    return length_field_size + static_cast<std::size_t>(message.length);
}

}  // namespace chronfold
