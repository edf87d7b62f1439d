// What the files do the same on every system, written once on top of each
// system's reads and writes (system.h).
#include "platform/files.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

#include "platform/fault_seam.h"
#include "platform/memory.h"
#include "platform/system.h"

namespace chronfold::platform {

namespace {

// Writes at `offset`, or at the file's offset where that is negative; short
// writes are continued.
error_code write_all(const new_file& file, std::int64_t offset, const char* bytes,
                     std::size_t size) {
    // Asked once for the whole size, before the first piece, so an injected fault leaves the file
    // as it was.
    if (const error_code fault = write_fault(size)) return fault;
    while (size > 0) {
        // Neither system moves more than about 2 GiB in one call.
        const std::size_t piece = std::min<std::size_t>(size, std::size_t{1} << 30);
        std::size_t written = 0;
        // Pieces written before a failing one stay in the file; nothing is rolled back.
        if (const error_code error = write_some(file.handle.value, offset, bytes, piece, written)) {
            return error;
        }
        bytes += written;
        size -= written;
        // A negative offset must stay negative: each further piece then follows on at the file's
        // own offset, which the system has moved. Otherwise 3 GiB at offset 0 go to 0, 1 GiB and 2
        // GiB, where no write is short.
        if (offset >= 0) offset += static_cast<std::int64_t>(written);
    }
    return 0;
}

}  // namespace

// A change of mode, owner, group or `changed` alone does not count here.
bool same_file_state(const file_identity& a, const file_identity& b) {
    return a.volume == b.volume && a.file_number == b.file_number && a.size == b.size &&
           a.modified == b.modified;
}

system_error write_bytes(const new_file& file, const char* bytes, std::size_t size) {
    return failed_at(step::write_new_file, write_all(file, -1, bytes, size));
}

system_error write_bytes_at(const new_file& file, std::int64_t offset, const char* bytes,
                            std::size_t size) {
    return failed_at(step::write_new_file, write_all(file, offset, bytes, size));
}

// The move assignment closes the old handle; the path and name stay in the record.
void close_file(new_file& file) { file.handle = owned_handle(); }

read_result hold_file_bytes(const owned_handle& file, std::int64_t size, file_bytes& bytes) {
    // Compared while both are 64-bit: a size cast to the process's own
    // first would keep only its low bits, and a part would pass for the whole.
    const auto whole = static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0));
    if (whole > SIZE_MAX) return {read_status::too_large, 0, {}, whole};
    const auto count = static_cast<std::size_t>(whole);
    // An empty file cannot be mapped.
    if (count > 0) {
        if (const char* mapped = map_file(file.value, count)) {
            bytes = {mapped, count, true};
            return {};
        }
    }
    // The copy's pages are granted by malloc and taken as the bytes come in:
    // one that the memory at hand cannot hold, with an eighth more for its
    // record list and 4 MiB for the buffers of its save, would get the run
    // killed in a memory cgroup, with nothing said.
    if (const std::uint64_t room = memory_available();
        room != UINT64_MAX && whole + whole / 8 + (std::uint64_t{4} << 20) > room) {
        return {read_status::no_memory, 0};
    }
    char* copy = static_cast<char*>(std::malloc(count == 0 ? 1 : count));
    if (copy == nullptr) {
        // A 32-bit program finds no room in its address space for a folder
        // of a few GB, however much memory the machine has free.
        if constexpr (SIZE_MAX <= UINT32_MAX) return {read_status::too_large, 0, {}, whole};
        return {read_status::no_memory, 0};
    }
    std::size_t got = 0;
    const error_code error = read_file_at(file, 0, copy, count, got);
    bytes = {copy, got, false};
    if (error != 0) return {read_status::read_failed, error};
    if (got != count) return {read_status::cut_short, 0};
    return {};
}

// On false, `text` may be left with part of the file.
bool read_text_file(const char* path, std::size_t most, std::string& text) {
    owned_handle file;
    if (!open_text_file(path, most, file)) return false;
    text.clear();
    constexpr std::size_t chunk = 65536;
    for (;;) {
        const std::size_t at = text.size();
        // Tested before each read, so a file that grows while it is read cannot fill memory: at
        // most one chunk past `most` is taken.
        if (at > most) return false;
        try {
            text.resize(at + chunk);
        } catch (const std::bad_alloc&) {
            return false;
        }
        std::size_t got = 0;
        if (read_some(file.value, text.data() + at, chunk, got) != 0) return false;
        text.resize(at + got);
        // Earlier chunks held no zero byte, so the search starts at the new bytes.
        if (const std::size_t zero = text.find('\0', at); zero != std::string::npos) {
            text.resize(zero);
            return true;
        }
        // Only a read of nothing marks the end; a short one just leads to another round.
        if (got == 0) return text.size() <= most;
    }
}

read_result name_place(const char* path, folder_place& place) {
    try {
        place.directory_path = directory_prefix(path);
        place.name = name_in_directory(path);
    } catch (const std::bad_alloc&) {
        return {read_status::not_opened, no_memory};
    }
    // An empty path names nothing; "mail/" names a directory, never a file
    // in it.
    if (*path == '\0') return {read_status::missing, 0};
    if (place.name.empty()) return {read_status::not_a_file, 0, node_kind::directory};
    return {};
}

std::string temporary_name() {
    static constexpr char letters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device seed;
    std::string name = "chronfold-XXXXXX.tmp";
    // Indexes 10 to 15 are the six X's after the ten characters of "chronfold-"; 62 counts the
    // letters and digits without the array's closing zero.
    for (std::size_t i = 10; i < 16; ++i) name[i] = letters[seed() % 62];
    return name;
}

}  // namespace chronfold::platform
