// Finding the messages of a damaged folder file again: which stretches of
// its bytes are whole records, which messages keep their text with a length
// taken from where the next record begins, and which bytes belong to no
// record. Pure logic over the bytes; the repair program writes what it finds.
//
// A record is taken as certain only where it lies on a chain of records that
// follow one another, whose first record's text begins like a header line
// ("Name:" of printable header-name characters), and that runs to the end of
// the file or is confirmed otherwise (see repair.cpp). Nothing is sorted: the
// pieces are in the folder's own order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace chronfold {

enum class piece_kind {
    record,   // a record as it stands in the folder
    mended,   // a message whose length field is taken from where the next record begins
    damaged,  // bytes that belong to no record
};

// A stretch of the folder's bytes. The pieces of a repair follow each other
// from the folder's first byte to its last, each byte in exactly one.
struct repair_piece {
    piece_kind kind = piece_kind::record;
    std::size_t offset = 0;  // of its first byte in the folder
    std::size_t size = 0;    // its bytes in the folder, a record's length field included
    // For a mended message: what its length field says. Its new length is
    // `size - 4`.
    std::int32_t stored_length = 0;
};

struct repair_plan {
    std::vector<repair_piece> pieces;
    std::size_t messages = 0;   // records and mended messages
    std::size_t mended = 0;     // of those, mended
    std::size_t set_aside = 0;  // bytes in damaged pieces
};

// One empty record is a message the folder format allows, and chronfold,
// which puts messages without a date first, gathers a folder's empty
// messages into a run at its start: a folder of a few of them is whole.
// Zeros read as records make runs of a quarter of their bytes: a lost
// 512-byte sector up to 128, a file system's 4 KiB block 1,024, a tail that
// a crash left many more. Sixteen in a row, 64 zero bytes, are taken for
// zeros: more empty messages than a reader's folder holds, fewer than
// zeros lined up with records make but by chance.
inline constexpr std::size_t empty_run_of_zeros = 16;

// Whether the folder's records run from its first byte exactly to its last,
// as chronfold cuts them, with no run of `empty_run_of_zeros` empty records:
// then there is nothing to repair.
bool folder_is_whole(const char* bytes, std::size_t size);

// Finds the pieces of a folder's bytes. False, and `plan` incomplete, only
// where there is no memory for the plan.
bool plan_repair(const char* bytes, std::size_t size, repair_plan& plan);

// Where a folder's chain of records first goes wrong, as the repair finds
// it: the first byte of the first piece that is no record as it stands.
struct damage_place {
    bool damaged = false;            // the folder is not whole
    std::size_t message_number = 0;  // 1-based: the records before the damage, and one
    std::size_t offset = 0;          // of the damage's first byte
    bool messages_found = true;      // false where not one message can be read
};

// Finds it, walking the folder only as far as the damage (and, where it
// lies at the start, as far as the first message found). False only where
// there is no memory for the walk.
bool find_damage(const char* bytes, std::size_t size, damage_place& place);

}  // namespace chronfold
