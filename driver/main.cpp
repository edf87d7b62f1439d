// chronfold: puts the messages of a YARN folder file in the order of their
// Date headers, oldest first, keeping the former file as <folder>.old.
#include <cstdio>
#include <string>
#include <vector>

#include "driver/run.h"

int main(int argc, char** argv) {
    // Each report shows as its phase ends, also when output goes to a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
    return chronfold::run(words);
}
