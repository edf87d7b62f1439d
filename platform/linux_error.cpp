// The system's error texts on Linux.
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/error.h"

namespace chronfold::platform {

const error_code disk_full = ENOSPC;
const error_code no_memory = ENOMEM;

std::string error_text(error_code error) { return std::strerror(error); }

}  // namespace chronfold::platform
