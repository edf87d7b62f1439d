// Feeds arbitrary bytes as a response file: "@file" must become the file's
// text up to its first zero byte, split at runs of spaces, tabs, CR and LF,
// in place of the word and in order; words read from a file are never
// expanded again (a pair "@@" in the bytes becomes the name of a second
// response file, which must stay a word as it is); a word whose file cannot
// be read or is no regular file (a directory, a FIFO without a writer,
// which must not make it wait, a device) stays as it is, and the file is
// never changed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "driver/response_files.h"
#include "fuzz/fuzz_files.h"

using namespace chronfold;

namespace {

// A directory of this process's own, removed at its end.
struct scratch_place {
    std::string dir;
    std::string outer;  // the fuzzer's bytes
    std::string inner;  // a response file that the outer one names
    std::string fifo;
    scratch_place() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                              "/chronfold-fuzz-response-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        outer = dir + "/outer";
        inner = dir + "/inner";
        fifo = dir + "/fifo";
        if (::mkfifo(fifo.c_str(), 0600) != 0) std::abort();
    }
    ~scratch_place() {
        ::unlink(outer.c_str());
        ::unlink(inner.c_str());
        ::unlink(fifo.c_str());
        ::rmdir(dir.c_str());
    }
};

scratch_place& place() {
    static scratch_place p;
    return p;
}

using fuzzing::write_whole;

std::string read_whole(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    std::string bytes;
    char chunk[65536];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

// The words of a response file's text, one byte at a time: a word is a run
// of bytes that are none of the four separators, up to the first zero.
std::vector<std::string> expected_words(std::string_view text) {
    std::vector<std::string> words;
    bool in_word = false;
    for (const char c : text) {
        if (c == '\0') break;
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            in_word = false;
            continue;
        }
        if (!in_word) words.emplace_back();
        in_word = true;
        words.back() += c;
    }
    return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const scratch_place& p = place();
    // "@@" names the second file, so that the bytes can hold a response
    // file's own "@file" word of a file that is there.
    const std::string nested = "@" + p.inner;
    std::string text;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input.compare(i, 2, "@@") == 0) {
            text += nested;
            ++i;
        } else {
            text += input[i];
        }
    }
    write_whole(p.outer, text);
    write_whole(p.inner, "nested words\n");

    const std::string at_outer = "@" + p.outer;
    const std::string missing = "@" + p.dir + "/missing";
    const std::string directory = "@" + p.dir;
    const std::vector<std::string> words = {at_outer, "plain",       at_outer,     missing,
                                            "@",      directory,     "@" + p.fifo, "@/dev/null",
                                            "",       "x@" + p.outer};
    const std::vector<std::string> file_words = expected_words(text);
    std::vector<std::string> expected = file_words;
    expected.emplace_back("plain");
    expected.insert(expected.end(), file_words.begin(), file_words.end());
    for (std::size_t i = 3; i < words.size(); ++i) expected.push_back(words[i]);

    if (expand_response_files(words) != expected) std::abort();
    if (split_words(text) != file_words) std::abort();
    if (read_whole(p.outer) != text) std::abort();  // never written
    return 0;
}
