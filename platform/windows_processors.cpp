// The processors a run may use on Windows.
// After windows.h, which it needs.
#include <windows.h>

#include <thread>

#include "platform/processors.h"

namespace chronfold::platform {

unsigned usable_processors() {
    DWORD_PTR process_mask = 0, system_mask = 0;
    unsigned count = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask)) {
        for (; process_mask != 0; process_mask &= process_mask - 1) ++count;
    }
    return count == 0 ? 1 : count;
}

void keep_off_this_processor(std::thread& helper) {
    // Windows starts a new thread on an idle processor by itself.
    static_cast<void>(helper);
}

}  // namespace chronfold::platform
