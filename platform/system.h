// The few calls that each system's files give the code that is written once
// for both (handle.cpp, files.cpp). Not for use outside the platform layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/handle.h"

namespace chronfold::platform {

// Closes a descriptor or HANDLE.
void close_handle(std::intptr_t handle);

// Opens the file at `path` for reading, without waiting, where it is a
// regular file (a file on a disk) of at most `most` bytes as it says itself.
bool open_text_file(const char* path, std::size_t most, owned_handle& file);

// The first `size` bytes of the open file `handle` mapped read-only, or null
// where the system cannot map them.
const char* map_file(std::intptr_t handle, std::size_t size);

// One read of up to `size` bytes at the file's offset; `got` is 0 at its end.
error_code read_some(std::intptr_t handle, char* into, std::size_t size, std::size_t& got);

// One write of up to `size` bytes at `offset`, or at the file's offset where
// that is negative; `written` may be short.
error_code write_some(std::intptr_t handle, std::int64_t offset, const char* bytes,
                      std::size_t size, std::size_t& written);

// The directory part of `path` with its separator ("dir/" of "dir/name"),
// or nothing where `path` is a name alone.
std::string directory_prefix(const char* path);

}  // namespace chronfold::platform
