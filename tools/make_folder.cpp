// make_folder: writes folder files for benchmarks, tests and the sample.
//
//   make_folder [--seed S] [--messages N] <out>    seeded realistic messages
//   make_folder --pack <out> <message-file>...     one record per file, as is
//   make_folder --reverse-tail P <in> <out>         the folder <in> with its last
//                                                   P percent of records reversed
//
// The realistic messages have 10 to 20 header lines (From, To, Subject,
// Message-ID, Received and others) with the Date line at varied positions,
// bodies of about 1 KB on average with a long tail up to 256 KB, the Date
// forms seen in real archives, CR LF or LF line ends, and a few messages
// without a Date line. Their dates are random, so the folder is unordered.
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dates/dates.h"
#include "folder/record.h"

namespace {

using namespace chronfold;

// splitmix64: small, fast and the same on every platform.
struct random_source {
    // The next value depends on this word alone, so a seed fixes the whole sequence of draws.
    std::uint64_t state;
};

// Each call moves the state on by one step and mixes a copy of it. An added or removed draw
// anywhere therefore shifts all later draws and changes the rest of the folder for a given seed.
std::uint64_t next(random_source& r) {
    std::uint64_t z = (r.state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// 0 to n - 1.
std::uint64_t below(random_source& r, std::uint64_t n) { return next(r) % n; }

// Keeps the top 53 bits, as many as a double holds exactly, and scales them to 0 up to but not
// including 1. Zero can come out, which matters to callers that take a logarithm.
double unit(random_source& r) { return static_cast<double>(next(r) >> 11) * 0x1.0p-53; }

// The array length is deduced from the argument, so a table can grow without a count to update.
// Costs one draw.
template <typename T, std::size_t n>
const T& pick(random_source& r, const T (&items)[n]) {
    return items[below(r, n)];
}

// Starts at Thursday because day 0 of the Unix epoch, 1 January 1970, was one; days since then
// modulo 7 index it directly.
const char* const weekdays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
const char* const full_months[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};
const char* const named_zones[] = {"GMT", "UT",  "EST", "EDT", "CST", "CDT", "MST",
                                   "MDT", "PST", "PDT", "MET", "CET", "EZT"};
const char* const numeric_zones[] = {"+0000", "+0100", "+0200", "-0500", "-0800",
                                     "+0530", "-0330", "+1000", "-0000", "+0900"};
const char* const people[] = {"alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi"};
const char* const hosts[] = {"example.org", "mail.example.net", "news.example.com",
                             "lists.example.org"};
const char* const words[] = {"the",   "folder", "message", "reader", "news", "date",   "offline",
                             "order", "mail",   "archive", "header", "body", "quoted", "reply"};

// Writes t in one of seven date forms. The zone is drawn apart from the clock fields, which are
// not shifted to match it, so a reader that applies the zone can arrive at another instant than t.
std::string date_value(random_source& r, std::int64_t t) {
    const calendar_time c = calendar_time_of(t);
    const int day = static_cast<int>(c.day);
    // Adding 7 before the second modulo keeps the index from going negative for times before 1970.
    // For t = 631152000 the day is 7305, and 7305 % 7 = 4 gives "Mon".
    const char* weekday = weekdays[((t / 86400) % 7 + 7) % 7];
    // Indexed by the month number itself, while full_months below needs the month less 1. The text
    // goes to %s, so it has to end in a null byte.
    const char* month = month_names[c.month].data();
    char text[160];
    // Cases 0 to 5 come up once in ten each; the remaining four values fall to the default form.
    switch (below(r, 10)) {
        case 0:  // named zone
            std::snprintf(text, sizeof text, "%s, %d %s %d %02d:%02d:%02d %s", weekday, day, month,
                          c.year, c.hour, c.minute, c.second, pick(r, named_zones));
            break;
        case 1:  // no weekday, two-digit year
            std::snprintf(text, sizeof text, "%02d %s %02d %02d:%02d:%02d %s", day, month,
                          c.year % 100, c.hour, c.minute, c.second, pick(r, numeric_zones));
            break;
        case 2:  // asctime
            // This form carries no zone, and %2d pads a one-digit day with a space rather than a
            // zero.
            std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %d", weekday, month, day,
                          c.hour, c.minute, c.second, c.year);
            break;
        case 3:  // dashed news form
            std::snprintf(text, sizeof text, "%s, %02d-%s-%02d %02d:%02d:%02d %s", weekday, day,
                          month, c.year % 100, c.hour, c.minute, c.second, pick(r, named_zones));
            break;
        case 4:  // comment after the zone
            std::snprintf(text, sizeof text, "%s, %d %s %d %02d:%02d:%02d %s (%s)", weekday, day,
                          month, c.year, c.hour, c.minute, c.second, pick(r, numeric_zones),
                          pick(r, named_zones));
            break;
        case 5:  // full month name, no seconds
            std::snprintf(text, sizeof text, "%d %s %d %02d:%02d %s", day, full_months[c.month - 1],
                          c.year, c.hour, c.minute, pick(r, numeric_zones));
            break;
        default:  // the common RFC 5322 form
            std::snprintf(text, sizeof text, "%s, %d %s %d %02d:%02d:%02d %s", weekday, day, month,
                          c.year, c.hour, c.minute, c.second, pick(r, numeric_zones));
            break;
    }
    return text;
}

// Collects the header lines in a vector first, so that the Date line can go in at any place, then
// joins them and appends the body.
std::string make_message(random_source& r, std::uint64_t number) {
    // Drawn once, so that one message uses the same line end in its headers, folded lines and
    // body.
    const bool crlf = below(r, 10) < 3;
    const char* eol = crlf ? "\r\n" : "\n";
    // 1990 to 2030.
    const std::int64_t t = 631152000 + static_cast<std::int64_t>(below(r, 1262304000));
    const char* from = pick(r, people);
    const char* host = pick(r, hosts);

    std::vector<std::string> lines;
    lines.push_back(std::string("From: ") + from + "@" + host);
    lines.push_back(std::string("To: ") + pick(r, people) + "@" + pick(r, hosts));
    std::string subject = "Subject:";
    // n is drawn once, as the loop starts, and gives 2 to 7 words.
    for (std::uint64_t w = 0, n = 2 + below(r, 6); w < n; ++w)
        subject += std::string(" ") + pick(r, words);
    lines.push_back(subject);
    char id[96];
    // The running number keeps the ids within one folder distinct even if the random part repeats.
    // The longest result is 13 + 20 + 1 + 16 + 1 + 17 + 1 = 69 characters, which fits the buffer.
    std::snprintf(id, sizeof id, "Message-ID: <%" PRIu64 ".%" PRIx64 "@%s>", number, next(r), host);
    lines.push_back(id);
    for (std::uint64_t k = 0, n = 1 + below(r, 4); k < n; ++k) {
        // The folded header is one element holding two physical lines, so the Date line inserted
        // later cannot split it. The first one carries t and each further one is a minute older.
        lines.push_back(std::string("Received: from ") + pick(r, hosts) + " by " + pick(r, hosts) +
                        " with SMTP;" + eol + "\t" +
                        date_value(r, t - static_cast<std::int64_t>(k) * 60));
    }
    const char* extra[] = {"MIME-Version: 1.0",
                           "Content-Type: text/plain; charset=us-ascii",
                           "Content-Transfer-Encoding: 7bit",
                           "X-Mailer: Offline Reader 2.1",
                           "Organization: Example Users' Group",
                           "Newsgroups: comp.mail.misc",
                           "Lines: 12",
                           "References: <1@example.org>",
                           "X-Priority: 3",
                           "Path: news.example.com!not-for-mail"};
    // Draws 4 to 11 lines with repeats allowed. With the four fixed lines and 1 to 4 Received
    // lines that makes 9 to 19, and Date brings it to 10 to 20.
    for (std::uint64_t k = 0, n = 4 + below(r, 8); k < n; ++k) lines.push_back(pick(r, extra));
    // A few messages carry no Date line at all.
    if (below(r, 100) >= 2) {
        // The + 1 lets the position equal the size, so Date can be the last header as well as the
        // first.
        const std::size_t at = below(r, lines.size() + 1);
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), "Date: " + date_value(r, t));
    }

    std::string text;
    for (const std::string& line : lines) text += line + eol;
    // The empty line that ends the header.
    text += eol;

    // Bodies: log-normal, mean about 0.35 KB, and a rare large one up to 256 KB.
    std::size_t body = below(r, 1000) == 0
                           ? 65536 + below(r, 196608)
                           : static_cast<std::size_t>(
                                 std::exp(5.2 + 1.1 * std::sqrt(-2 * std::log(unit(r) + 1e-12)) *
                                                    std::cos(6.283185307179586 * unit(r))));
    // Only the log-normal branch can pass this cap, since the large one stops at 262143. There the
    // 1e-12 keeps the logarithm finite when unit gives 0. A size that rounds down to 0 skips the
    // loop below.
    if (body > 262144) body = 262144;
    std::size_t line = 0;
    while (body > 0) {
        const std::string word = pick(r, words);
        text += word;
        line += word.size() + 1;
        // Tested after the word is added, so words stay whole. At most 68 counted characters plus
        // a seven-letter word and its separator make 76, or 75 visible ones.
        if (line > 68) {
            text += eol;
            line = 0;
        } else {
            text += ' ';
        }
        // The size is unsigned, so the last step is clamped rather than left to wrap: with 5 left,
        // "folder" costs 7 and gives 0. Bodies can thus run slightly over the drawn size.
        body = body > word.size() + 1 ? body - word.size() - 1 : 0;
    }
    text += eol;
    return text;
}

// Writes the byte count, then the bytes with no terminator. The count has to fit a signed 32-bit
// value. Output is buffered, so true does not yet mean the data is on disk; the callers' fclose
// check covers the rest.
bool put_record(std::FILE* out, const std::string& text) {
    char field[length_field_size];
    write_length_field(static_cast<std::int32_t>(text.size()), field);
    return std::fwrite(field, 1, sizeof field, out) == sizeof field &&
           std::fwrite(text.data(), 1, text.size(), out) == text.size();
}

int usage() {
    std::fputs(
        "Call: make_folder [--seed S] [--messages N] <out>\n"
        "      make_folder --pack <out> <message-file>...\n"
        "      make_folder --reverse-tail P <in> <out>\n",
        stderr);
    return 1;
}

// Records follow the order of the arguments. The first file that cannot be opened ends the run
// with status 1, and no files at all give an empty folder.
int pack(const char* out_path, int count, char** files) {
    std::FILE* out = std::fopen(out_path, "wb");
    if (out == nullptr) return std::perror(out_path), 1;
    for (int i = 0; i < count; ++i) {
        // Binary mode keeps CR LF as it is on platforms that translate line ends in text mode.
        std::FILE* in = std::fopen(files[i], "rb");
        if (in == nullptr) return std::perror(files[i]), 1;
        std::string text;
        char chunk[65536];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) text.append(chunk, n);
        std::fclose(in);
        if (!put_record(out, text)) return std::perror(out_path), 1;
    }
    // fclose flushes what is still buffered, so a full disk may show only here.
    return std::fclose(out) == 0 ? 0 : (std::perror(out_path), 1);
}

// A sorted folder (chronfold's output) with its newest records written in
// reverse, as if they had come in out of order: the folder of the
// shared-extent benchmark.
int reverse_tail(const char* percent_text, const char* in_path, const char* out_path) {
    std::FILE* in = std::fopen(in_path, "rb");
    if (in == nullptr) return std::perror(in_path), 1;
    std::string bytes;
    char chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) bytes.append(chunk, n);
    std::fclose(in);
    // Offsets of the records plus one end mark, so record i spans starts[i] to starts[i + 1].
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at + 4 <= bytes.size();) {
        starts.push_back(at);
        // Read as unsigned, the length can only move the position forward, so the loop ends on any
        // input.
        at += 4 + static_cast<std::uint32_t>(read_length_field(bytes.data() + at));
    }
    // The mark is the file size, so a last record that claims more, or a few stray bytes after it,
    // is written just as far as the file goes.
    starts.push_back(bytes.size());
    const std::size_t records = starts.size() - 1;
    // Rounds down: 5 percent of 250 records is 12. P must be 0 to 100, as the subtractions below
    // rely on tail not exceeding records; text that is no number counts as 0 and gives a plain
    // copy.
    const std::size_t tail = records * std::strtoull(percent_text, nullptr, 10) / 100;
    // Opened only after the input is read and closed, so both paths may name the same file.
    std::FILE* out = std::fopen(out_path, "wb");
    if (out == nullptr) return std::perror(out_path), 1;
    std::fwrite(bytes.data(), 1, starts[records - tail], out);
    // i stays one above the record written, which lets the unsigned counter stop at 0 when the
    // tail is the whole folder. With 10 records and a tail of 3 it writes records 9, 8 and 7.
    for (std::size_t i = records; i > records - tail; --i) {
        std::fwrite(bytes.data() + starts[i - 1], 1, starts[i] - starts[i - 1], out);
    }
    return std::fclose(out) == 0 ? 0 : (std::perror(out_path), 1);
}

}  // namespace

int main(int argc, char** argv) {
    // The two special modes must come first on the command line. With a wrong argument count they
    // fall through to the loop below, which rejects them as unknown options.
    if (argc >= 3 && std::strcmp(argv[1], "--pack") == 0) return pack(argv[2], argc - 3, argv + 3);
    if (argc == 5 && std::strcmp(argv[1], "--reverse-tail") == 0) {
        return reverse_tail(argv[2], argv[3], argv[4]);
    }
    std::uint64_t seed = 1;
    std::uint64_t messages = 1000;
    const char* out_path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
            seed = std::strtoull(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--messages") == 0 && i + 1 < argc) {
            messages = std::strtoull(argv[++i], nullptr, 10);
        } else if (out_path == nullptr && argv[i][0] != '-') {
            out_path = argv[i];
        } else {
            // Reached by an unknown option, a second path, or --seed or --messages without a value
            // after it.
            return usage();
        }
    }
    if (out_path == nullptr) return usage();
    std::FILE* out = std::fopen(out_path, "wb");
    if (out == nullptr) return std::perror(out_path), 1;
    // Static, because the stream uses it until it is closed, even past an early return, and 1 MB
    // is a lot for the stack. setvbuf has to come before the first write.
    static char buffer[1 << 20];
    std::setvbuf(out, buffer, _IOFBF, sizeof buffer);
    random_source r{seed};
    for (std::uint64_t i = 0; i < messages; ++i) {
        if (!put_record(out, make_message(r, i))) return std::perror(out_path), 1;
    }
    return std::fclose(out) == 0 ? 0 : (std::perror(out_path), 1);
}
