// Memory and page advice on Windows, where the system decides most of it.
// After windows.h, which it needs.
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/memory.h"

namespace chronfold::platform {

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
    if (!::GlobalMemoryStatusEx(&status)) return UINT64_MAX;
    // A 32-bit program runs out of address space long before a machine's
    // memory; a 64-bit one never does.
    return std::min(status.ullAvailPhys, status.ullAvailVirtual);
}

}  // namespace chronfold::platform
