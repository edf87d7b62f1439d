// Response files: a command-line word "@path" stands for the words of the file
// at path.
#pragma once

#include <string>
#include <vector>

namespace chronfold {

// Replaces each word that begins with '@' and names a file that can be read to
// its end by that file's words: its text up to the first zero byte, split at
// runs of spaces, tabs, CR and LF. Words from a file are not expanded again; a
// word whose file cannot be read stays as it is, at sign included.
std::vector<std::string> expand_response_files(const std::vector<std::string>& words);

// The words of a response file's text.
std::vector<std::string> split_words(std::string_view text);

}  // namespace chronfold
