// The processors a run may use, and where its helper threads start.
#pragma once

#include <thread>

namespace chronfold::platform {

// How many processors this process may run on at once: those its affinity
// mask allows, fewer where a CPU quota (a cgroup's cpu.max) is set; at
// least 1. std::thread::hardware_concurrency counts the machine's.
unsigned usable_processors();

// Keeps a helper thread, just started, off the processor the calling thread
// runs on, where the process may use others. Some schedulers (virtual
// machines that pack their threads onto few processors) queue a new thread
// behind its creator for milliseconds while another processor idles; a
// helper that shares its creator's processor helps nothing. Does nothing
// where the system places threads well by itself.
void keep_off_this_processor(std::thread& helper);

}  // namespace chronfold::platform
