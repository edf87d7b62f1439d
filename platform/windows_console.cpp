// Reports to standard output on Windows: UTF-16 to a console; to a file or
// pipe as the console would show them, in its code page with CR LF.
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
    // To a file or pipe, as the console would show it and as cmd writes its
    // own lines: in the console's code page (the system's OEM one where the
    // program has no console), a letter that it lacks as '?', and each line
    // ending in CR LF, so that `type` of a log shows the report.
    std::string shown;
    try {
        const UINT code_page = ::GetConsoleOutputCP() != 0 ? ::GetConsoleOutputCP() : ::GetOEMCP();
        std::wstring letters(text.size(), L'\0');
        const int count =
            ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                  letters.data(), static_cast<int>(letters.size()));
        letters.resize(static_cast<std::size_t>(count > 0 ? count : 0));
        std::wstring lines;
        lines.reserve(letters.size() + letters.size() / 16);
        for (const wchar_t letter : letters) {
            if (letter == L'\n' && (lines.empty() || lines.back() != L'\r')) lines += L'\r';
            lines += letter;
        }
        const int size =
            ::WideCharToMultiByte(code_page, 0, lines.data(), static_cast<int>(lines.size()),
                                  nullptr, 0, nullptr, nullptr);
        shown.resize(static_cast<std::size_t>(size > 0 ? size : 0));
        ::WideCharToMultiByte(code_page, 0, lines.data(), static_cast<int>(lines.size()),
                              shown.data(), size, nullptr, nullptr);
    } catch (const std::bad_alloc&) {
        return text_way::failed;
    }
    std::string_view left = shown;
    while (!left.empty()) {
        DWORD written = 0;
        const auto piece = static_cast<DWORD>(std::min<std::size_t>(left.size(), 1u << 30));
        if (!::WriteFile(h, left.data(), piece, &written, nullptr) || written == 0) {
            return text_way::failed;
        }
        left.remove_prefix(written);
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
