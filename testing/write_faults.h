// Writes failed as a full disk fails them, for the tests of what a failed
// write leaves: linked in place of the programs' fault seam
// (platform/fault_seam.h), by linking chronfold_write_faults.
#pragma once

#include <cstdint>

namespace chronfold::testing {

// Every write of the new file after `bytes` bytes in all fails as a full
// disk would, until the next call; UINT64_MAX lifts the limit.
void fail_writes_after(std::uint64_t bytes);

}  // namespace chronfold::testing
