// The system's entry function of chronfold's programs on Windows.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/entry.h"
#include "platform/interruptions.h"
#include "platform/windows_system.h"

// The command line arrives as UTF-16; inside, every text is UTF-8, and the
// platform layer converts paths back for its calls.
int wmain(int argc, wchar_t** argv) {
    // No CR LF translation: every report is byte for byte what the Linux
    // build prints.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) words.push_back(chronfold::platform::narrow(argv[i], -1));
    const int status = program_main(words);
    // Ctrl-C while the run moved names ends it now, after its report.
    chronfold::platform::end_by_an_interruption_held_off();
    return status;
}
