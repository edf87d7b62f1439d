// The programs' side of the name seam (name_seam.h): every call is made.
// In a file of its own, so that a test's definition takes its place.
#include "platform/name_seam.h"

namespace chronfold::platform {

error_code before_name_call(name_call, const char*) { return 0; }

}  // namespace chronfold::platform
