// The programs' side of the fault seam (fault_seam.h): no write fails. In
// a file of its own, so that a test's definition takes its place.
#include "platform/fault_seam.h"

#include <cstddef>

namespace chronfold::platform {

error_code write_fault(std::size_t) { return 0; }

}  // namespace chronfold::platform
