// The system's entry function for each of chronfold's programs.
#include "driver/entry.h"

#include "folder/files.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

#include <cstdio>
#include <string>
#include <vector>

#ifdef _WIN32

// The command line arrives as UTF-16; inside, every text is UTF-8, and the
// folder module converts paths back for its calls.
int wmain(int argc, wchar_t** argv) {
    // No CR LF translation: every report is byte for byte what the POSIX
    // build prints.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const int size =
            ::WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string word(size > 0 ? static_cast<std::size_t>(size) : 1, '\0');
        if (size > 0) {
            ::WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, word.data(), size, nullptr, nullptr);
        }
        word.pop_back();  // the terminating zero
        words.push_back(std::move(word));
    }
    return program_main(words);
}

#else

int main(int argc, char** argv) {
    // Before anything is opened: a closed standard output would otherwise
    // be the first file the run opens, and its reports would go into it.
    if (!chronfold::files::settle_surroundings()) return 1;
    // Each report shows as its phase ends, also when output goes to a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
    return program_main(words);
}

#endif
