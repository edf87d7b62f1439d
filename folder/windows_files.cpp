// The folder module's system calls on Windows.
//
// Paths arrive as UTF-8 and go to the ...W calls as UTF-16. Windows differs
// from POSIX systems where it matters here: a file that is mapped or held
// open cannot be replaced, a read-only file cannot be replaced or deleted,
// and some volumes (FAT, exFAT, some shares) have no hard links.
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "folder/files.h"
#include "folder/system_files.h"

namespace chronfold::files {

namespace {

// Without memory for the converted path, it is empty: the system call then
// fails and reports it, and no exception leaves the module.
std::wstring wide(const char* utf8) {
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

std::string narrow(const wchar_t* text, int length) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    try {
        std::string utf8(static_cast<std::size_t>(size), '\0');
        ::WideCharToMultiByte(CP_UTF8, 0, text, length, utf8.data(), size, nullptr, nullptr);
        return utf8;
    } catch (const std::bad_alloc&) {
        return {};
    }
}

HANDLE handle_of(const new_file& file) { return reinterpret_cast<HANDLE>(file.handle); }

error_code last_error() { return static_cast<error_code>(::GetLastError()); }

file_identity identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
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

// The part of a path before its last name: "C:\mail\" of "C:\mail\folder",
// "C:" of "C:folder" (the current directory of drive C), nothing of "folder".
std::string directory_prefix(const char* path) {
    const std::string whole = path;
    const std::size_t separator = whole.find_last_of("\\/");
    if (separator != std::string::npos) return whole.substr(0, separator + 1);
    if (whole.size() >= 2 && whole[1] == ':') return whole.substr(0, 2);
    return {};
}

bool is_taken_error(DWORD error) {
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
}

// The errors of a volume or share that keeps no hard links.
bool is_no_links_error(DWORD error) {
    return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ||
           error == ERROR_CALL_NOT_IMPLEMENTED || error == ERROR_TOO_MANY_LINKS ||
           error == ERROR_NOT_SAME_DEVICE || error == ERROR_INVALID_PARAMETER;
}

// Deletes a name; where the file is read-only, clears the attribute for the
// delete. The attribute belongs to the file, not the name: where the file
// has another name left (`other_name`), the attribute is given back there.
error_code delete_name(const std::wstring& name, const std::wstring& other_name = {}) {
    if (::DeleteFileW(name.c_str())) return 0;
    const DWORD error = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (error != ERROR_ACCESS_DENIED || attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & FILE_ATTRIBUTE_READONLY) == 0) {
        return static_cast<error_code>(error);
    }
    if (!::SetFileAttributesW(name.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
        return last_error();
    }
    if (!::DeleteFileW(name.c_str())) {
        const error_code delete_error = last_error();
        ::SetFileAttributesW(name.c_str(), attributes);
        return delete_error;
    }
    if (!other_name.empty()) ::SetFileAttributesW(other_name.c_str(), attributes);
    return 0;
}

std::atomic<std::uint64_t> write_budget{UINT64_MAX};

// The finished new file, for an interruption to remove.
std::atomic<const char*> unfinished{nullptr};

// The console's control handler runs on a thread of its own; this lock
// keeps it from ending the process while the names are moved.
std::mutex interruption_lock;
bool interruptions_held_for_good = false;
std::atomic<const std::string*> interruption_report{nullptr};

// For good: the run then ends with its own report.
void hold_interruptions() {
    const std::lock_guard<std::mutex> held(interruption_lock);
    interruptions_held_for_good = true;
    unfinished.store(nullptr);
}

}  // namespace

const error_code no_memory = ERROR_NOT_ENOUGH_MEMORY;

std::string error_text(error_code error) {
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (length == 0 || text == nullptr) return "system error " + std::to_string(error);
    std::string utf8 = narrow(text, static_cast<int>(length));
    ::LocalFree(text);
    // The system's texts end in a line end, and mostly in a period, which
    // would stand before the comma of the report.
    while (!utf8.empty() && (utf8.back() == '\n' || utf8.back() == '\r' || utf8.back() == ' ')) {
        utf8.pop_back();
    }
    if (!utf8.empty() && utf8.back() == '.') utf8.pop_back();
    return utf8;
}

unsigned usable_processors() {
    DWORD_PTR process_mask = 0, system_mask = 0;
    unsigned count = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask)) {
        for (; process_mask != 0; process_mask &= process_mask - 1) ++count;
    }
    return count == 0 ? 1 : count;
}

void keep_off_this_processor(std::thread& helper) {
    // Windows starts a new thread on an idle processor by itself.
    static_cast<void>(helper);
}

void close_handle(std::intptr_t handle) { ::CloseHandle(reinterpret_cast<HANDLE>(handle)); }

std::string_view name_in_directory(std::string_view path) {
    const std::size_t separator = path.find_last_of("\\/");
    if (separator != std::string_view::npos) return path.substr(separator + 1);
    if (path.size() >= 2 && path[1] == ':') return path.substr(2);
    return path;
}

read_result open_place(const char* path, folder_place& place) {
    try {
        place.directory_path = directory_prefix(path);
        place.name = name_in_directory(path);
    } catch (const std::bad_alloc&) {
        return {read_status::not_opened, no_memory};
    }
    // Windows names each file by its whole path: nothing to hold here.
    if (place.name.empty()) return {read_status::not_a_file, 0, node_kind::directory};
    return {};
}

namespace {

std::string path_in(const folder_place& place, std::string_view name) {
    try {
        return place.directory_path + std::string(name);
    } catch (const std::bad_alloc&) {
        return {};
    }
}

}  // namespace

read_result read_folder_file(folder_place& place, file_bytes& bytes, file_identity& identity) {
    // Held with read and delete sharing only: no other program may write to
    // the folder while it is sorted, and one that has it open for writing
    // already makes this fail with the system's reason. Renaming it and
    // putting the new file in its place stay allowed.
    const HANDLE file = ::CreateFileW(wide(path_in(place, place.name).c_str()).c_str(),
                                      GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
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
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info)) return {read_status::not_opened, last_error()};
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return {read_status::not_a_file, 0, node_kind::directory};
    }
    identity = identity_of(info);
    const auto size = static_cast<std::size_t>(identity.size);

    // An empty file cannot be mapped. The view keeps the mapping alive by
    // itself.
    if (size > 0) {
        if (const HANDLE mapping =
                ::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr)) {
            const void* view = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
            ::CloseHandle(mapping);
            if (view != nullptr) {
                bytes = {static_cast<const char*>(view), size, true};
                return {};
            }
        }
    }
    char* copy = static_cast<char*>(std::malloc(size == 0 ? 1 : size));
    if (copy == nullptr) return {read_status::no_memory, 0};
    std::size_t done = 0;
    while (done < size) {
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
        DWORD got = 0;
        if (!::ReadFile(file, copy + done, chunk, &got, nullptr)) {
            bytes = {copy, 0, false};
            return {read_status::read_failed, last_error()};
        }
        if (got == 0) break;
        done += got;
    }
    bytes = {copy, done, false};
    return {};
}

void release_bytes(const file_bytes& bytes) {
    if (bytes.mapped) {
        ::UnmapViewOfFile(bytes.data);
    } else {
        std::free(const_cast<char*>(bytes.data));
    }
}

void* allocate_scratch(std::size_t size) {
    // Large pages need a privilege that users' accounts do not have.
    return ::VirtualAlloc(nullptr, std::max<std::size_t>(size, 1), MEM_RESERVE | MEM_COMMIT,
                          PAGE_READWRITE);
}

void free_scratch(void* room, std::size_t) {
    if (room != nullptr) ::VirtualFree(room, 0, MEM_RELEASE);
}

void prefer_large_pages(void*, std::size_t) {
    // Large pages are allocated as such, with a privilege, or not at all.
}

void prefetch_pages(const char*, std::size_t) {
    // The pages come in as they are read.
}

error_code open_uncached(const folder_place&, const file_identity&, std::intptr_t&) {
    // Unbuffered reads want the volume's sector size; the mapped view serves.
    return ERROR_NOT_SUPPORTED;
}

error_code read_uncached(std::intptr_t, std::int64_t, char*, std::size_t, std::size_t& got) {
    got = 0;
    return ERROR_NOT_SUPPORTED;
}

void close_uncached(std::intptr_t) {}

void read_ahead(const char*, std::size_t) {
    // The system reads ahead of page faults in a mapped view by itself.
}

bool mapped_bytes_in_memory(const char*, std::size_t) {
    // The system tells what is in this process's working set, not what is
    // in its file cache.
    return false;
}

void mark_pages_cold(const char*, std::size_t) {
    // A view's pages go to the standby list as they are when it is unmapped.
}

void unmap_pages(const char*, std::size_t) {
    // UnmapViewOfFile takes the whole view out at once.
}

void release_pages(const char*, std::size_t) {
    // The system trims the working set of a view it needs room for.
}

std::uint64_t memory_available() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    return ::GlobalMemoryStatusEx(&status) ? status.ullAvailPhys : UINT64_MAX;
}

error_code create_file_beside(const folder_place& place, new_file& file) {
    static constexpr char letters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    try {
        std::random_device seed;
        std::mt19937 random(seed());
        file.directory = place.directory_path;
        // CREATE_NEW never goes through an existing file; a taken name is
        // tried again under another.
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string name = "chronfold-XXXXXX.tmp";
            for (std::size_t i = 10; i < 16; ++i) name[i] = letters[random() % 62];
            const std::string path = file.directory + name;
            const HANDLE handle =
                ::CreateFileW(wide(path.c_str()).c_str(), GENERIC_WRITE | DELETE | WRITE_DAC, 0,
                              nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (handle != INVALID_HANDLE_VALUE) {
                file.path = path;
                file.name = name;
                file.handle = reinterpret_cast<std::intptr_t>(handle);
                // Marked for deletion until it is finished: should the
                // process end before, the system removes it with the last
                // handle. Where the volume cannot, it stays an ordinary file.
                // (No flag of CreateFileW marks it so and can be undone on
                // every Windows version: a kill just before this call leaves
                // the file, empty.)
                FILE_DISPOSITION_INFO dispose{TRUE};
                ::SetFileInformationByHandle(handle, FileDispositionInfo, &dispose, sizeof dispose);
                return 0;
            }
            if (!is_taken_error(::GetLastError())) return last_error();
        }
        return ERROR_FILE_EXISTS;
    } catch (const std::exception&) {
        return no_memory;
    }
}

error_code take_ownership_of(const new_file& file, const folder_place& place,
                             const file_identity&) {
    // The folder's own access entries, not only those its directory passes
    // on: a folder a user kept from others stays so. A volume without
    // security (FAT) has none to give.
    PACL entries = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD got = ::GetSecurityInfo(reinterpret_cast<HANDLE>(place.folder.value),
                                        SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                        &entries, nullptr, &descriptor);
    if (got == ERROR_NOT_SUPPORTED || got == ERROR_CALL_NOT_IMPLEMENTED) return 0;
    if (got != ERROR_SUCCESS) return static_cast<error_code>(got);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(descriptor, &control, &revision);
    // A folder that takes nothing from its directory keeps it so.
    const SECURITY_INFORMATION which =
        DACL_SECURITY_INFORMATION |
        ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                            : UNPROTECTED_DACL_SECURITY_INFORMATION);
    const DWORD set = entries == nullptr ? ERROR_SUCCESS
                                         : ::SetSecurityInfo(handle_of(file), SE_FILE_OBJECT, which,
                                                             nullptr, nullptr, entries, nullptr);
    ::LocalFree(descriptor);
    if (set == ERROR_NOT_SUPPORTED || set == ERROR_CALL_NOT_IMPLEMENTED) return 0;
    return static_cast<error_code>(set);
}

bool reserving_room_pays(const new_file&) { return true; }

error_code reserve_room(const new_file& file, std::int64_t offset, std::int64_t size) {
    FILE_ALLOCATION_INFO info{};
    info.AllocationSize.QuadPart = offset + size;
    return ::SetFileInformationByHandle(handle_of(file), FileAllocationInfo, &info, sizeof info)
               ? 0
               : last_error();
}

namespace {

// Writes at `offset`, or at the file's offset where that is negative.
error_code write_all(const new_file& file, std::int64_t offset, const char* bytes,
                     std::size_t size) {
    if (const std::uint64_t budget = write_budget.load(); budget != UINT64_MAX) {
        // Only tests set a budget, and one thread writes.
        if (size > budget) {
            write_budget.store(0);
            return ERROR_DISK_FULL;
        }
        write_budget.store(budget - size);
    }
    while (size > 0) {
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        DWORD written = 0;
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
        at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
        if (!::WriteFile(handle_of(file), bytes, chunk, &written, offset < 0 ? nullptr : &at)) {
            return last_error();
        }
        bytes += written;
        size -= written;
        if (offset >= 0) offset += written;
    }
    return 0;
}

}  // namespace

error_code write_bytes(const new_file& file, const char* bytes, std::size_t size) {
    return write_all(file, -1, bytes, size);
}

error_code write_bytes_at(const new_file& file, std::int64_t offset, const char* bytes,
                          std::size_t size) {
    return write_all(file, offset, bytes, size);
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

error_code finish_file(new_file& file) {
    const HANDLE handle = handle_of(file);
    file.handle = -1;
    FILE_DISPOSITION_INFO keep{FALSE};
    if (!::FlushFileBuffers(handle) ||
        !::SetFileInformationByHandle(handle, FileDispositionInfo, &keep, sizeof keep)) {
        const error_code error = last_error();
        ::CloseHandle(handle);
        return error;
    }
    if (!::CloseHandle(handle)) return last_error();
    set_unfinished_file(&file);
    return 0;
}

void close_file(new_file& file) {
    if (file.handle == -1) return;
    ::CloseHandle(handle_of(file));
    file.handle = -1;
}

error_code remove_new_file(const new_file& file) {
    // Gone already is removed.
    const error_code error = delete_name(wide(file.path.c_str()));
    return error == ERROR_FILE_NOT_FOUND ? 0 : error;
}

error_code identity_of_path(const char* path, file_identity& identity) {
    const HANDLE file = ::CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return last_error();
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = ::GetFileInformationByHandle(file, &info);
    const error_code error = known ? 0 : last_error();
    ::CloseHandle(file);
    if (known) identity = identity_of(info);
    return error;
}

bool name_taken(const folder_place& place, std::string_view name) {
    // A symbolic link answers for itself, dangling or not.
    return ::GetFileAttributesW(wide(path_in(place, name).c_str()).c_str()) !=
           INVALID_FILE_ATTRIBUTES;
}

namespace {

replace_result outcome(replace_status status, error_code error) {
    replace_result result;
    result.status = status;
    result.error = error;
    return result;
}

replace_result replace_by_moves(const char* new_path, const char* path, const char* backup_path,
                                const file_identity& source) {
    const std::wstring folder = wide(path);
    const std::wstring backup = wide(backup_path);
    const std::wstring replacement = wide(new_path);
    // A program that holds the folder open without FILE_SHARE_DELETE keeps it
    // from being replaced, and a hard link to it from being removed again.
    // Asking for DELETE access finds that out before anything is made.
    const HANDLE probe = ::CreateFileW(folder.c_str(), DELETE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE) return outcome(replace_status::failed, last_error());
    ::CloseHandle(probe);

    bool linked = true;
    if (!::CreateHardLinkW(backup.c_str(), folder.c_str(), nullptr)) {
        const DWORD link_error = ::GetLastError();
        if (is_taken_error(link_error)) return outcome(replace_status::backup_taken, 0);
        if (!is_no_links_error(link_error)) {
            return outcome(replace_status::failed, static_cast<error_code>(link_error));
        }
        // No hard links on this volume, and no exchange of two names in
        // Windows: the folder is moved to the backup name, and back again
        // should the new file not take its place. Without
        // MOVEFILE_REPLACE_EXISTING the move never replaces anything.
        if (!::MoveFileExW(folder.c_str(), backup.c_str(), MOVEFILE_WRITE_THROUGH)) {
            const DWORD move_error = ::GetLastError();
            if (is_taken_error(move_error)) return outcome(replace_status::backup_taken, 0);
            return outcome(replace_status::failed, static_cast<error_code>(move_error));
        }
        linked = false;
    }

    // MoveFileExW replaces in one step; ReplaceFileW is not used, since its
    // partial failures can leave the folder's name empty. Windows will not
    // replace a read-only file, so the folder's attribute is cleared for the
    // move (a hard-linked backup shares it) and set again on both files.
    const DWORD attributes = ::GetFileAttributesW(folder.c_str());
    const bool read_only =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    error_code error = 0;
    if (read_only && !::SetFileAttributesW(folder.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
        error = last_error();
    } else if (!::MoveFileExW(replacement.c_str(), folder.c_str(),
                              MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = last_error();
        if (read_only) ::SetFileAttributesW(folder.c_str(), attributes);
    }
    if (error != 0) {
        replace_result result = outcome(replace_status::failed, error);
        if (linked) {
            result.backup_left = delete_name(backup, folder) != 0;
        } else {
            result.folder_moved =
                !::MoveFileExW(backup.c_str(), folder.c_str(), MOVEFILE_WRITE_THROUGH);
        }
        return result;
    }
    if ((source.mode & FILE_ATTRIBUTE_READONLY) != 0) {
        for (const std::wstring* name : {&folder, &backup}) {
            const DWORD now = ::GetFileAttributesW(name->c_str());
            if (now != INVALID_FILE_ATTRIBUTES) {
                ::SetFileAttributesW(name->c_str(), now | FILE_ATTRIBUTE_READONLY);
            }
        }
    }
    return {};
}

}  // namespace

replace_result replace_keeping_backup(folder_place& place, new_file& file,
                                      std::string_view backup_name, const file_identity& source) {
    hold_interruptions();
    // No other program can have written to the folder, held as it is
    // without write sharing; a check costs little all the same.
    const std::string folder = path_in(place, place.name);
    const std::string backup = path_in(place, backup_name);
    file_identity now;
    if (const error_code error = identity_of_path(folder.c_str(), now)) {
        if (error == ERROR_FILE_NOT_FOUND) return outcome(replace_status::changed, 0);
        return outcome(replace_status::failed, error);
    }
    if (!same_file_state(now, source)) return outcome(replace_status::changed, 0);
    // Windows lets no file be renamed over one that is open, whatever its
    // share mode: the folder is let go for the moves, checked just now.
    place.folder = owned_handle();
    // MOVEFILE_WRITE_THROUGH makes the moves durable: no directory to sync.
    return replace_by_moves(file.path.c_str(), folder.c_str(), backup.c_str(), source);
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

namespace {

BOOL WINAPI on_interruption(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    const std::lock_guard<std::mutex> held(interruption_lock);
    if (interruptions_held_for_good) return TRUE;  // the run finishes with its own report
    // An unfinished file marked for deletion goes with the process; a
    // finished one is removed here.
    if (const char* path = unfinished.load()) ::DeleteFileW(wide(path).c_str());
    if (const std::string* report = interruption_report.load()) {
        write_text(standard_output(), *report);
    }
    ::ExitProcess(1);
}

}  // namespace

void report_interruption_as(const std::string* report) {
    interruption_report.store(report);
    ::SetConsoleCtrlHandler(on_interruption, TRUE);
}

void report_lost_bytes_as(const std::string*) {
    // Windows refuses to cut a mapped file short (ERROR_USER_MAPPED_FILE),
    // so the mapped bytes cannot get lost under a run.
}

void set_unfinished_file(const new_file* file) {
    unfinished.store(file == nullptr || file->path.empty() ? nullptr : file->path.c_str());
}

bool settle_surroundings() {
    // A missing standard handle stays missing: reports then go nowhere, and
    // no file the run opens ever takes its place.
    return true;
}

void fail_writes_after(std::uint64_t bytes) { write_budget.store(bytes); }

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

}  // namespace chronfold::files
