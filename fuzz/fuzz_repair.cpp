// Feeds arbitrary bytes to the reader of damaged folders: its pieces must
// follow each other over every byte, each record's length field must match
// its size, a mended message must begin like one, and the counts must add up.
#include <cstdint>
#include <cstdlib>
#include <cstring>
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
    // The same bytes give the same plan.
    repair_plan again;
    if (!plan_repair(base, size, again) || again.pieces.size() != plan.pieces.size()) std::abort();
    if (size > 0 && std::memcmp(base, data, size) != 0) std::abort();  // never written
    return 0;
}
