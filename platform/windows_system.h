// What the Windows files of the platform layer share among themselves. Not
// for use outside it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <new>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace chronfold::platform {

// Without memory for the converted path, it is empty: the system call then
// fails and reports it, and no exception leaves the module.
inline std::wstring wide(const char* utf8) {
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    if (size <= 0) return {};
    try {
        std::wstring text(static_cast<std::size_t>(size), L'\0');
        ::MultiByteToWideChar(CP_UTF8, 0, utf8, -1, text.data(), size);
        text.resize(static_cast<std::size_t>(size - 1));
        return text;
    } catch (const std::bad_alloc&) {
        return {};
    }
}

// UTF-8 of `length` UTF-16 letters, or of a whole zero-ended text where
// `length` is -1.
inline std::string narrow(const wchar_t* text, int length) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    try {
        std::string utf8(static_cast<std::size_t>(size), '\0');
        ::WideCharToMultiByte(CP_UTF8, 0, text, length, utf8.data(), size, nullptr, nullptr);
        if (length < 0) utf8.pop_back();  // the terminating zero
        return utf8;
    } catch (const std::bad_alloc&) {
        return {};
    }
}

inline HANDLE handle_of(const new_file& file) {
    return reinterpret_cast<HANDLE>(file.handle.value);
}

inline error_code last_error() { return static_cast<error_code>(::GetLastError()); }

// The identity without the change time, which this call does not give.
inline file_identity identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
    const std::uint64_t written = std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32 |
                                  info.ftLastWriteTime.dwLowDateTime;
    return {info.dwVolumeSerialNumber,
            std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow,
            static_cast<std::int64_t>(std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow),
            static_cast<std::int64_t>(written * 100),
            info.dwFileAttributes,
            0,
            0,
            0};
}

// The identity of an open file, its change time included (the last change of
// its bytes or attributes, which an edit that puts the size and the time of
// last write back cannot put back). Where the volume keeps no change time,
// it stays 0 and only the rest is compared.
error_code identity_of_handle(HANDLE file, file_identity& identity);

// A name in the folder's directory as a path; empty without memory for it.
inline std::string path_in(const folder_place& place, std::string_view name) {
    try {
        return place.directory_path + std::string(name);
    } catch (const std::bad_alloc&) {
        return {};
    }
}

}  // namespace chronfold::platform
