// The entry of chronfold's programs. Each program defines program_main; the
// system's own entry function (main, or wmain on Windows) hands it the
// command-line words after the program's name, in UTF-8 on every system,
// with standard output set to pass its bytes unchanged.
#pragma once

#include <string>
#include <vector>

int program_main(const std::vector<std::string>& words);
