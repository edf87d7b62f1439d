// Reading the folder, the identity of files and writing the new file, on
// Windows.
// After windows.h, which it needs.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/system.h"
#include "platform/windows_system.h"

namespace chronfold::platform {

void close_handle(std::intptr_t handle) { ::CloseHandle(reinterpret_cast<HANDLE>(handle)); }

std::string_view name_in_directory(std::string_view path) {
    const std::size_t separator = path.find_last_of("\\/");
    if (separator != std::string_view::npos) return path.substr(separator + 1);
    if (path.size() >= 2 && path[1] == ':') return path.substr(2);
    return path;
}

// The part of a path before its last name: "C:\mail\" of "C:\mail\folder",
// "C:" of "C:folder" (the current directory of drive C), nothing of "folder".
std::string directory_prefix(const char* path) {
    const std::string whole = path;
    const std::size_t separator = whole.find_last_of("\\/");
    if (separator != std::string::npos) return whole.substr(0, separator + 1);
    if (whole.size() >= 2 && whole[1] == ':') return whole.substr(0, 2);
    return {};
}

read_result open_place(const char* path, folder_place& place) {
    if (const read_result named = name_place(path, place); named.status != read_status::opened) {
        return named;
    }
    // The directory is held without delete sharing, so that no other program
    // renames or removes it while the run moves names in it; the moves are
    // made relative to this handle. "C:" alone is the drive's current
    // directory, which CreateFileW reaches as "C:.".
    std::string directory = place.directory_path.empty() ? "." : place.directory_path;
    if (directory.size() == 2 && directory[1] == ':') directory += '.';
    const HANDLE handle =
        ::CreateFileW(wide(directory.c_str()).c_str(), FILE_TRAVERSE | SYNCHRONIZE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const error_code error = last_error();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
            error == ERROR_INVALID_NAME || error == ERROR_DIRECTORY) {
            return {read_status::missing, error};
        }
        return {read_status::not_opened, error};
    }
    place.directory = owned_handle(reinterpret_cast<std::intptr_t>(handle));
    return {};
}

namespace {

// The folder's name as its directory keeps it. Windows opens "f.", "f " and
// "F" as the file f, but the moves of the replace go by name in the
// directory, where those are other names (or, on a disk that tells case,
// another file): they must name the file that was read. A symbolic link's
// handle is its target's, in another directory, and keeps the name typed.
void take_name_as_kept(HANDLE file, folder_place& place) {
    try {
        const DWORD attributes =
            ::GetFileAttributesW(wide(path_in(place, place.name).c_str()).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES ||
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            return;
        }
        std::wstring path(MAX_PATH, L'\0');
        for (;;) {
            const DWORD size = ::GetFinalPathNameByHandleW(
                file, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
            if (size == 0) return;
            if (size < path.size()) {
                path.resize(size);
                break;
            }
            path.resize(size);
        }
        const std::size_t separator = path.find_last_of(L"\\/");
        const std::wstring kept =
            separator == std::wstring::npos ? path : path.substr(separator + 1);
        if (!kept.empty()) place.name = narrow(kept.c_str(), static_cast<int>(kept.size()));
    } catch (const std::exception&) {
        // Out of memory: the name stays as typed.
    }
}

}  // namespace

read_result read_folder_file(folder_place& place, file_bytes& bytes, file_identity& identity) {
    // Held with read sharing only: no other program may write to the folder,
    // delete it or rename anything over it while it is sorted, and one that
    // has it open for writing already makes this fail with the system's
    // reason. Readers that share reading still open it.
    const HANDLE file =
        ::CreateFileW(wide(path_in(place, place.name).c_str()).c_str(), GENERIC_READ,
                      FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const error_code error = last_error();
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) {
            return {read_status::read_failed, error};
        }
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
            error == ERROR_INVALID_NAME) {
            return {read_status::missing, error};
        }
        // A directory cannot be opened as a file: "access denied".
        const DWORD attributes =
            ::GetFileAttributesW(wide(path_in(place, place.name).c_str()).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return {read_status::not_a_file, 0, node_kind::directory};
        }
        return {read_status::not_opened, error};
    }
    place.folder = owned_handle(reinterpret_cast<std::intptr_t>(file));
    // Devices and pipes (NUL, COM1, a named pipe) hold no folder.
    switch (::GetFileType(file)) {
        case FILE_TYPE_DISK:
            break;
        case FILE_TYPE_CHAR:
            return {read_status::not_a_file, 0, node_kind::device};
        case FILE_TYPE_PIPE:
            return {read_status::not_a_file, 0, node_kind::fifo};
        default:
            return {read_status::not_a_file, 0, node_kind::other};
    }
    if (const error_code error = identity_of_handle(file, identity)) {
        return {read_status::not_opened, error};
    }
    if ((identity.mode & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return {read_status::not_a_file, 0, node_kind::directory};
    }
    take_name_as_kept(file, place);
    return hold_file_bytes(place.folder, identity.size, bytes);
}

const char* map_file(std::intptr_t handle, std::size_t size) {
    const HANDLE mapping = ::CreateFileMappingW(reinterpret_cast<HANDLE>(handle), nullptr,
                                                PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr) return nullptr;
    // The view keeps the mapping alive by itself.
    const void* view = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, size);
    ::CloseHandle(mapping);
    return static_cast<const char*>(view);
}

void release_bytes(const file_bytes& bytes) {
    if (bytes.mapped) {
        ::UnmapViewOfFile(bytes.data);
    } else {
        std::free(const_cast<char*>(bytes.data));
    }
}

error_code open_uncached(const folder_place&, const file_identity&, owned_handle&) {
    // Unbuffered reads want the volume's sector size; the mapped view serves.
    return ERROR_NOT_SUPPORTED;
}

error_code read_uncached(const owned_handle&, std::int64_t, char*, std::size_t, std::size_t& got) {
    got = 0;
    return ERROR_NOT_SUPPORTED;
}

bool files_in_memory(const folder_place&) { return false; }

bool reserving_room_pays(const new_file&) { return true; }

system_error set_file_size(const new_file& file, std::int64_t size) {
    FILE_END_OF_FILE_INFO info{};
    info.EndOfFile.QuadPart = size;
    return failed_at(
        step::write_new_file,
        ::SetFileInformationByHandle(handle_of(file), FileEndOfFileInfo, &info, sizeof info)
            ? 0
            : last_error());
}

error_code reserve_room(const new_file& file, std::int64_t offset, std::int64_t size) {
    FILE_ALLOCATION_INFO info{};
    info.AllocationSize.QuadPart = offset + size;
    return ::SetFileInformationByHandle(handle_of(file), FileAllocationInfo, &info, sizeof info)
               ? 0
               : last_error();
}

error_code write_some(std::intptr_t handle, std::int64_t offset, const char* bytes,
                      std::size_t size, std::size_t& written) {
    DWORD done = 0;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    if (!::WriteFile(reinterpret_cast<HANDLE>(handle), bytes, static_cast<DWORD>(size), &done,
                     offset < 0 ? nullptr : &at)) {
        return last_error();
    }
    written = done;
    return 0;
}

std::int64_t share_prefix(const new_file&, const folder_place&, const file_identity&,
                          std::int64_t) {
    // Block cloning (ReFS) is left to a later version: the bytes are copied.
    return 0;
}

void start_writeback(const new_file&, std::int64_t, std::int64_t) {
    // FlushFileBuffers at the end does it all.
}

void drop_written(const new_file&, std::int64_t, std::int64_t) {
    // The system's cache manager writes behind and trims on its own.
}

error_code read_file_at(const owned_handle& handle, std::int64_t offset, char* into,
                        std::size_t size, std::size_t& got) {
    got = 0;
    while (got < size) {
        const auto piece = static_cast<DWORD>(std::min<std::size_t>(size - got, 1u << 30));
        const auto at = static_cast<std::uint64_t>(offset) + got;
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD read = 0;
        if (!::ReadFile(reinterpret_cast<HANDLE>(handle.value), into + got, piece, &read, &where)) {
            const error_code error = last_error();
            return error == ERROR_HANDLE_EOF ? 0 : error;
        }
        if (read == 0) break;
        got += read;
    }
    return 0;
}

bool bypass_cache(const new_file&) {
    // Unbuffered handles are opened so, and want the volume's sector size;
    // the scratch file is a temporary one, whose pages the cache manager
    // writes only when it must.
    return false;
}

void read_file_ahead(const owned_handle&, std::int64_t, std::uint64_t) {
    // The cache manager reads ahead of sequential reads by itself.
}

std::uint64_t free_room(const folder_place& place) {
    ULARGE_INTEGER available{};
    const std::string directory = place.directory_path.empty() ? "." : place.directory_path;
    if (!::GetDiskFreeSpaceExW(wide(directory.c_str()).c_str(), &available, nullptr, nullptr)) {
        return UINT64_MAX;
    }
    return available.QuadPart;
}

error_code identity_of_handle(HANDLE file, file_identity& identity) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info)) return last_error();
    identity = identity_of(info);
    FILE_BASIC_INFO basic{};
    if (::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
        identity.changed = basic.ChangeTime.QuadPart * 100;
    }
    return 0;
}

error_code identity_of_path(const char* path, file_identity& identity) {
    const HANDLE file = ::CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return last_error();
    const error_code error = identity_of_handle(file, identity);
    ::CloseHandle(file);
    return error;
}

bool open_text_file(const char* path, std::size_t most, owned_handle& file) {
    const HANDLE handle =
        ::CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    file = owned_handle(reinterpret_cast<std::intptr_t>(handle));
    // Only a file on a disk: a pipe or a device would never end.
    BY_HANDLE_FILE_INFORMATION info{};
    return ::GetFileType(handle) == FILE_TYPE_DISK && ::GetFileInformationByHandle(handle, &info) &&
           (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
           (std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow) <= most;
}

error_code read_some(std::intptr_t handle, char* into, std::size_t size, std::size_t& got) {
    DWORD read = 0;
    if (!::ReadFile(reinterpret_cast<HANDLE>(handle), into,
                    static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)), &read, nullptr)) {
        return last_error();
    }
    got = read;
    return 0;
}

}  // namespace chronfold::platform
