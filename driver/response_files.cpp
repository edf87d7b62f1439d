// Expansion of "@file" words on the command line.
#include "driver/response_files.h"

#include <optional>

#include "platform/files.h"

namespace chronfold {

namespace {

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::vector<std::string> split_words(std::string_view text) {
    text = text.substr(0, text.find('\0'));
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_separator(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_separator(text[i])) ++i;
        if (i > start) words.emplace_back(text.substr(start, i - start));
    }
    return words;
}

std::vector<std::string> expand_response_files(const std::vector<std::string>& words) {
    std::vector<std::string> expanded;
    for (const std::string& word : words) {
        std::optional<std::string> text;
        if (!word.empty() && word[0] == '@') {
            // Only a regular file of a reasonable size: a device or a FIFO
            // would never end, and a huge file is no list of words.
            constexpr std::size_t most = std::size_t{64} << 20;
            std::string whole;
            if (platform::read_text_file(word.c_str() + 1, most, whole)) text = std::move(whole);
        }
        if (!text) {
            expanded.push_back(word);
            continue;
        }
        for (std::string& inner : split_words(*text)) expanded.push_back(std::move(inner));
    }
    return expanded;
}

}  // namespace chronfold
