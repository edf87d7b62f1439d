// What the folder module's door to the system does the same on every
// system, written once on top of the few calls each system's file gives
// (system_files.h).
#include <cstddef>
#include <new>
#include <string>
#include <utility>

#include "folder/files.h"
#include "folder/system_files.h"

namespace chronfold::files {

bool same_file_state(const file_identity& a, const file_identity& b) {
    return a.volume == b.volume && a.file_number == b.file_number && a.size == b.size &&
           a.modified == b.modified;
}

owned_handle& owned_handle::operator=(owned_handle&& other) noexcept {
    if (this != &other) {
        if (value != -1) close_handle(value);
        value = std::exchange(other.value, -1);
    }
    return *this;
}

owned_handle::~owned_handle() {
    if (value != -1) close_handle(value);
}

bool read_text_file(const char* path, std::size_t most, std::string& text) {
    owned_handle file;
    if (!open_text_file(path, most, file)) return false;
    text.clear();
    constexpr std::size_t chunk = 65536;
    for (;;) {
        const std::size_t at = text.size();
        if (at > most) return false;
        try {
            text.resize(at + chunk);
        } catch (const std::bad_alloc&) {
            return false;
        }
        std::size_t got = 0;
        if (read_some(file.value, text.data() + at, chunk, got) != 0) return false;
        text.resize(at + got);
        if (const std::size_t zero = text.find('\0', at); zero != std::string::npos) {
            text.resize(zero);
            return true;
        }
        if (got == 0) return text.size() <= most;
    }
}

}  // namespace chronfold::files
