// Memory and page advice: the room the run may take, scratch room for short-
// lived arrays, and what the system is told of a mapped folder's pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace chronfold::platform {

// Whether the mapped bytes are in memory already, as far as a sample of
// their pages tells: reading them then never waits for a disk (a file system
// kept in memory, or a file read or written a moment ago). False where the
// system cannot tell.
bool mapped_bytes_in_memory(const char* from, std::size_t size);

// Tells the system that the mapped bytes were read for the last time: their
// pages are not counted as recently used when they are unmapped. A folder's
// pages become the backup's, seldom read again; and unmapping a large folder
// takes longer with every page promoted in the system's cache.
void mark_pages_cold(const char* from, std::size_t size);

// Takes a stretch of mapped bytes out of this process's page tables; the
// file's pages stay in the system's cache, and reading the bytes again maps
// them again. Tearing down the page tables of a large mapping is most of the
// cost of unmapping it, and stretches of it can be taken out on several
// threads at once. Does nothing where the system unmaps a view in one piece.
void unmap_pages(const char* from, std::size_t size);

// Asks the system to bring a stretch of mapped bytes into memory, so that
// reading them later does not wait on page faults; does nothing where the
// system has no such call.
void prefetch_pages(const char* from, std::size_t size);

// Room for a large array that lives a short while, in the system's large
// pages where it gives them on request (Linux's transparent huge pages):
// each fresh small page costs a fault, a large part of a radix sort's
// second array. Null where there is none. Give it back with free_scratch and the same size.
void* allocate_scratch(std::size_t size);
void free_scratch(void* room, std::size_t size);

// Gives back scratch room held by a std::unique_ptr.
struct scratch_release {
    std::size_t size = 0;
    void operator()(void* room) const { free_scratch(room, size); }
};

// Scratch room that goes back with its owner; null where there is none.
using scratch_room = std::unique_ptr<void, scratch_release>;
inline scratch_room take_scratch(std::size_t size) {
    return {allocate_scratch(size), scratch_release{size}};
}

// Asks the system to back a large array of this process's memory, not yet
// touched, with large pages where it gives them on request: the record list
// of a large folder would otherwise take a fault every few records.
void prefer_large_pages(void* from, std::size_t size);

// Asks the system to start reading a stretch of mapped bytes in the
// background, without waiting; does nothing where it cannot.
void read_ahead(const char* from, std::size_t size);

// Lets the system drop a stretch of mapped bytes from memory at once: they
// are not read again soon (reading them again is still allowed).
void release_pages(const char* from, std::size_t size);

// The memory this process may still take without pushing the system or its
// memory cgroup into reclaiming pages in use: the system's available memory,
// and the room under each cgroup limit above the process. UINT64_MAX where
// nothing tells.
std::uint64_t memory_available();

}  // namespace chronfold::platform
