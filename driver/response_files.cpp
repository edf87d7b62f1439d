// Expansion of "@file" words on the command line.
#include "driver/response_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace chronfold {

namespace {

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The whole file, or nothing when it cannot be opened or read to its end (a
// directory opens but does not read).
std::optional<std::string> read_whole_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::string text;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            if (n < 0) return std::nullopt;
            return text;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
}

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
        if (!word.empty() && word[0] == '@') text = read_whole_file(word.substr(1));
        if (!text) {
            expanded.push_back(word);
            continue;
        }
        for (std::string& inner : split_words(*text)) expanded.push_back(std::move(inner));
    }
    return expanded;
}

}  // namespace chronfold
