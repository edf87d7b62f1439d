// chronfold: puts the messages of a YARN folder file in the order of their
// Date headers, oldest first, keeping the former file as <folder>.old.
#include <string>
#include <vector>

#include "driver/run.h"

int main(int argc, char** argv) {
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
    return chronfold::run(words);
}
