// The process's surroundings, interruptions and lost pages: each ends the
// run with its report, and without the unfinished new file.
#pragma once

#include <string>

#include "platform/files.h"

namespace chronfold::platform {

// Makes the process's surroundings safe before anything is opened: each of
// the standard descriptors 0, 1 and 2 that is not open is opened on the null
// device, so that no file of the run can become standard output; a file size
// limit and a standard output whose reader is gone make writes fail with
// their error (EFBIG, EPIPE) instead of ending the process by a signal.
// False where a standard descriptor could be neither found open nor opened.
// Nothing to do on Windows, where a missing standard handle is never taken
// by a file of the run.
bool settle_surroundings();

// While a folder is mapped, another program may cut the file short; reading
// the lost pages then raises a signal on Linux (Windows refuses to
// cut a mapped file short). From this call on, that signal prints `report`
// on standard output, removes the file named by set_unfinished_file and ends
// the process with status 1. `report` must stay alive.
void report_lost_bytes_as(const std::string* report);

// The new file of a save in progress, for that signal and for an
// interruption to remove; null when there is none or it has no name.
// `file` must stay where it is while it is set.
void set_unfinished_file(const new_file* file);

// From this call on, an interruption before replace_keeping_backup removes
// the unfinished file, prints `report` on standard output and ends the
// process as the interruption would have without the run's handler: by the
// same signal on Linux (without a core dump), with STATUS_CONTROL_C_EXIT on
// Windows, so that a shell or a script sees it and a loop of runs stops.
// `report` must stay alive. An interruption is any
// signal that would end the process and can be caught (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGXCPU of a CPU time limit and their
// kin), a fault signal only where another process sends it; Ctrl-C and
// Ctrl-Break on Windows. A signal that the process was started with
// ignored stays ignored.
void report_interruption_as(const std::string* report);

// Holds interruptions for good, from the replace's first move of a name on:
// the run then ends with its own report.
void hold_interruptions();

// Where an interruption came while interruptions were held for good, ends
// the process now as that interruption would have (by its signal, or with
// STATUS_CONTROL_C_EXIT on Windows), after the run's own report, so that a
// shell loop of runs stops there too. Else returns.
void end_by_an_interruption_held_off();

}  // namespace chronfold::platform
