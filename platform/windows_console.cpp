// Reports to standard output on Windows: UTF-16 to a console, the bytes
// as they are to a file or pipe.
// After windows.h, which it needs.
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>

#include "platform/console.h"

namespace chronfold::platform {

text_way write_text(std::intptr_t handle, std::string_view text) {
    const auto h = reinterpret_cast<HANDLE>(handle);
    DWORD mode = 0;
    if (::GetConsoleMode(h, &mode)) {
        // A report is a line or two; a text too long for one call is
        // written in pieces that end on a whole character.
        std::wstring letters;
        try {
            const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(),
                                                   static_cast<int>(text.size()), nullptr, 0);
            letters.resize(static_cast<std::size_t>(size > 0 ? size : 0));
            ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                  letters.data(), size);
        } catch (const std::bad_alloc&) {
            return text_way::failed;
        }
        std::wstring_view left = letters;
        while (!left.empty()) {
            DWORD written = 0;
            const auto piece = static_cast<DWORD>(std::min<std::size_t>(left.size(), 8192));
            if (!::WriteConsoleW(h, left.data(), piece, &written, nullptr) || written == 0) {
                return text_way::failed;
            }
            left.remove_prefix(written);
        }
        return text_way::console;
    }
    while (!text.empty()) {
        DWORD written = 0;
        const auto piece = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
        if (!::WriteFile(h, text.data(), piece, &written, nullptr) || written == 0) {
            return text_way::failed;
        }
        text.remove_prefix(written);
    }
    return text_way::bytes;
}

std::intptr_t standard_output() {
    return reinterpret_cast<std::intptr_t>(::GetStdHandle(STD_OUTPUT_HANDLE));
}

bool is_terminal(std::intptr_t handle) {
    DWORD mode = 0;
    return ::GetConsoleMode(reinterpret_cast<HANDLE>(handle), &mode) != FALSE;
}

}  // namespace chronfold::platform
