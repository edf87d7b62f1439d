// The calls that each system's file (posix_files.cpp, windows_files.cpp)
// gives the code that files.cpp writes once for both.
#pragma once

#include <cstddef>
#include <cstdint>

#include "folder/files.h"

namespace chronfold::files {

// Closes a descriptor or HANDLE.
void close_handle(std::intptr_t handle);

// Opens the file at `path` for reading, without waiting, where it is a
// regular file (a file on a disk) of at most `most` bytes as it says itself.
bool open_text_file(const char* path, std::size_t most, owned_handle& file);

// One read of up to `size` bytes at the file's offset; `got` is 0 at its end.
error_code read_some(std::intptr_t handle, char* into, std::size_t size, std::size_t& got);

}  // namespace chronfold::files
