// chronfold: puts the messages of a YARN folder file in the order of their
// Date headers, oldest first, keeping the former file as <folder>.old.
#include "driver/run.h"
#include "platform/entry.h"

int program_main(const std::vector<std::string>& words) { return chronfold::run(words); }
