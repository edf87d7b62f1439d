// The system's errors, as values: the system's own number, and its text.
#pragma once

#include <string>

namespace chronfold::platform {

// 0 for success, else the system's own error number: errno on Linux,
// GetLastError() on Windows.
using error_code = int;

// The system's error numbers for memory that could not be had, and for a
// full disk.
extern const error_code no_memory;
extern const error_code disk_full;

// The system's own text for an error, in UTF-8, without a line end.
std::string error_text(error_code error);

}  // namespace chronfold::platform
