// The seam where tests fail the new file's writes as a full disk would
// (the system's own limits are not reachable on every system: wine cannot
// make a small full volume). Each write of write_bytes and write_bytes_at
// asks write_fault first. The programs link fault_seam.cpp, where no write
// fails; a test links its own definition in its place
// (testing/write_faults.cpp), and the linker then leaves this one out.
#pragma once

#include <cstddef>

#include "platform/error.h"

namespace chronfold::platform {

// The error that a write of `size` bytes is to fail with, or 0.
error_code write_fault(std::size_t size);

}  // namespace chronfold::platform
