// What linux_interruptions.cpp gives the other Linux files of the platform
// layer. Not for use outside it.
#pragma once

#include <signal.h>

namespace chronfold::platform {

// Holds interruptions off this thread for a step that must not be cut in
// two (a file made and not yet known to the handler); gives back the mask
// to restore after it.
sigset_t hold_interruptions_for_now();
void let_interruptions_in(const sigset_t& before);

}  // namespace chronfold::platform
