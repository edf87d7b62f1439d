// Feeds arbitrary bytes to the reader of damaged folders: its pieces must
// follow each other over every byte, each record's length field must match
// its size, a mended message must begin like one, and the counts must add
// up. The repaired folder and the bytes
// set aside, made from the pieces as chronfold-repair writes them, must
// hold every byte of the former folder but the mended length fields: the
// folder read as records again and the set-aside bytes, laid out by the
// pieces, give the former bytes back. Where the damage is found, and
// whether a message is, must agree with the pieces.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "folder/record.h"
#include "folder/repair.h"

using namespace chronfold;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size copy, so that any read past the end is caught.
    std::vector<char> bytes(data, data + size);
    const char* base = bytes.data();
    repair_plan plan;
    if (!plan_repair(base, size, plan)) std::abort();
    std::size_t at = 0;
    std::size_t messages = 0;
    std::size_t mended = 0;
    std::size_t aside = 0;
    for (const repair_piece& piece : plan.pieces) {
        if (piece.offset != at || piece.size == 0 || piece.size > size - at) std::abort();
        switch (piece.kind) {
            case piece_kind::record: {
                const std::int32_t length = read_length_field(base + at);
                if (length < 1 || static_cast<std::size_t>(length) + 4 != piece.size) std::abort();
                ++messages;
                break;
            }
            case piece_kind::mended:
                if (piece.size <= 4 || piece.stored_length != read_length_field(base + at)) {
                    std::abort();
                }
                if (base[at + 4] == ':' || static_cast<unsigned char>(base[at + 4]) <= 32) {
                    std::abort();
                }
                ++messages;
                ++mended;
                break;
            case piece_kind::damaged:
                aside += piece.size;
                break;
        }
        at += piece.size;
    }
    if (at != size || messages != plan.messages || mended != plan.mended ||
        aside != plan.set_aside) {
        std::abort();
    }
    // The two files, as the repair writes them.
    std::string repaired;
    std::string set_aside;
    for (const repair_piece& piece : plan.pieces) {
        if (piece.kind == piece_kind::damaged) {
            set_aside.append(base + piece.offset, piece.size);
            continue;
        }
        char field[length_field_size];
        write_length_field(static_cast<std::int32_t>(piece.size - length_field_size), field);
        repaired.append(field, length_field_size);
        repaired.append(base + piece.offset + length_field_size, piece.size - length_field_size);
    }
    if (repaired.size() + set_aside.size() != size) std::abort();
    // The repaired folder is whole, and its records with the set-aside bytes
    // give the former folder back, only the mended pieces' length fields
    // differing.
    if (!folder_is_whole(repaired.data(), repaired.size())) std::abort();
    std::size_t in_repaired = 0;
    std::size_t in_aside = 0;
    for (const repair_piece& piece : plan.pieces) {
        if (piece.kind == piece_kind::damaged) {
            if (std::memcmp(set_aside.data() + in_aside, base + piece.offset, piece.size) != 0) {
                std::abort();
            }
            in_aside += piece.size;
            continue;
        }
        const auto length =
            static_cast<std::size_t>(read_length_field(repaired.data() + in_repaired));
        if (length + length_field_size != piece.size) std::abort();
        const std::size_t field = piece.kind == piece_kind::mended ? length_field_size : 0;
        if (std::memcmp(repaired.data() + in_repaired + field, base + piece.offset + field,
                        piece.size - field) != 0) {
            std::abort();
        }
        in_repaired += piece.size;
    }
    if (in_repaired != repaired.size() || in_aside != set_aside.size()) std::abort();
    // Where the damage is found: the first piece that is no record, the
    // records before it counted, and whether any message is found.
    damage_place place;
    if (!find_damage(base, size, place)) std::abort();
    if (place.damaged != !folder_is_whole(base, size)) std::abort();
    if (place.damaged) {
        std::size_t records = 0;
        while (records < plan.pieces.size() && plan.pieces[records].kind == piece_kind::record) {
            ++records;
        }
        if (records == plan.pieces.size() || place.message_number != records + 1 ||
            place.offset != plan.pieces[records].offset ||
            place.messages_found != (plan.messages > 0)) {
            std::abort();
        }
    }
    // The same bytes give the same plan.
    repair_plan again;
    if (!plan_repair(base, size, again) || again.pieces.size() != plan.pieces.size()) std::abort();
    if (size > 0 && std::memcmp(base, data, size) != 0) std::abort();  // never written
    return 0;
}
