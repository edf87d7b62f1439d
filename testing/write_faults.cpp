// The tests' side of the fault seam: a budget of bytes, after which every
// write fails as a full disk would.
#include "testing/write_faults.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/error.h"
#include "platform/fault_seam.h"

namespace chronfold {

namespace {

std::atomic<std::uint64_t> write_budget{UINT64_MAX};

}  // namespace

void testing::fail_writes_after(std::uint64_t bytes) { write_budget.store(bytes); }

platform::error_code platform::write_fault(std::size_t size) {
    const std::uint64_t budget = write_budget.load();
    if (budget == UINT64_MAX) return 0;
    // The tests write from one thread at a time.
    if (size > budget) {
        write_budget.store(0);
        return disk_full;
    }
    write_budget.store(budget - size);
    return 0;
}

}  // namespace chronfold
