// The system's entry function of chronfold's programs on Linux.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/entry.h"
#include "platform/interruptions.h"

int main(int argc, char** argv) {
    // Before anything is opened: a closed standard output would otherwise
    // be the first file the run opens, and its reports would go into it.
    if (!chronfold::platform::settle_surroundings()) return 1;
    // Each line of a program that prints through stdio shows at once, also
    // when output goes to a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
    const int status = program_main(words);
    // An interruption that came while the run moved names ends it now, after
    // its report.
    chronfold::platform::end_by_an_interruption_held_off();
    return status;
}
