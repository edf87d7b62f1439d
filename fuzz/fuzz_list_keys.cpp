// chronfold-list's keys against the date reader: a folder file made from
// the fuzzer's bytes is loaded as chronfold-list loads it (mapped, its keys
// stepped on helper threads, or cut through the reader of a folder too
// large for memory, with or without sorted runs), and every message must
// carry the key that the header search and the date parser give when they
// are called on an exact copy of its bytes: the Date value's, else that of
// the date after the last semicolon of the first Received header, else the
// lowest key; chronfold-list's "(from Received)" must follow. The header
// search itself is checked against a plain line-by-line reading of what it
// promises. The records must be those that the cut of the same bytes in
// memory gives, the damage where the repair's reader finds it, and nothing
// may be left in the folder's directory.
//
// The first byte chooses the way: bits 0-1 the load (plain, passes, passes
// with sorted runs, or the plain cut in memory alone), bit 2 whether the
// rest is the folder's bytes as they are or messages parted by 0x1e bytes
// that are made into records, bit 3 whether those are repeated to two
// thousand records (enough for several blocks of helper threads). The
// second byte chooses the size of a pass.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dates/dates.h"
#include "folder/folder.h"
#include "folder/record.h"
#include "folder/repair.h"
#include "fuzz/fuzz_files.h"
#include "large/large.h"

using namespace chronfold;

namespace {

struct scratch_place {
    std::string dir;
    std::string folder;
    scratch_place() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                              "/chronfold-fuzz-list-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        folder = dir + "/folder";
    }
    ~scratch_place() {
        ::unlink(folder.c_str());
        ::rmdir(dir.c_str());
    }
};

scratch_place& place() {
    static scratch_place p;
    return p;
}

using fuzzing::write_whole;

std::vector<std::string> directory_entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) std::abort();
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    return names;
}

bool ascii_equal_folded(char a, char lower) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == lower;
}

// The header search as its comment tells it, a line at a time: the first
// line named `field` (lower case, without the colon; blanks may stand before
// the colon), its value with the continuation lines that begin with a space
// or a tab; the header ends at an empty line after the first one (a lone CR
// is empty too), the text at a zero byte.
std::optional<std::string_view> expected_header_value(std::string_view text,
                                                      std::string_view field) {
    text = text.substr(0, text.find('\0'));
    auto line_end = [&](std::size_t from) {
        const std::size_t feed = text.find('\n', from);
        return feed == std::string_view::npos ? text.size() : feed;
    };
    for (std::size_t begin = 0, number = 0; begin < text.size(); ++number) {
        const std::size_t end = line_end(begin);
        const std::string_view line = text.substr(begin, end - begin);
        if (number > 0 && (line.empty() || line == "\r")) return std::nullopt;
        bool named = line.size() > field.size();
        for (std::size_t i = 0; named && i < field.size(); ++i) {
            named = ascii_equal_folded(line[i], field[i]);
        }
        std::size_t colon = field.size();
        while (named && colon < line.size() && (line[colon] == ' ' || line[colon] == '\t')) {
            ++colon;
        }
        if (named && colon < line.size() && line[colon] == ':') {
            std::size_t value_end = end;
            for (std::size_t next = end + 1;
                 next < text.size() && (text[next] == ' ' || text[next] == '\t');) {
                value_end = line_end(next);
                next = value_end + 1;
            }
            const std::size_t value_begin = begin + colon + 1;
            return text.substr(value_begin, value_end - value_begin);
        }
        begin = end + 1;
    }
    return std::nullopt;
}

bool same_view(std::optional<std::string_view> a, std::optional<std::string_view> b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->data() == b->data() && a->size() == b->size());
}

struct expected_key {
    std::int64_t key = lowest_date_key;
    bool from_received = false;
};

expected_key key_of(std::string_view text) {
    const auto value = expected_header_value(text, "date");
    if (!same_view(value, find_header_value(text, "date:"))) std::abort();
    if (value) {
        if (const auto key = parse_date(*value)) return {*key, false};
    }
    const auto received = expected_header_value(text, "received");
    if (!same_view(received, find_header_value(text, "received:"))) std::abort();
    if (received) {
        const std::size_t semicolon = received->rfind(';');
        if (semicolon != std::string_view::npos) {
            if (const auto key = parse_date(received->substr(semicolon + 1))) return {*key, true};
        }
    }
    return {};
}

// The folder's bytes: the input as it is, or its messages made into records.
std::string folder_bytes(std::string_view rest, bool raw, bool many) {
    if (raw) return std::string(rest);
    std::string one;
    std::size_t records = 0;
    for (std::size_t begin = 0; begin <= rest.size(); ++records) {
        std::size_t end = rest.find('\x1e', begin);
        if (end == std::string_view::npos) end = rest.size();
        char field[length_field_size];
        write_length_field(static_cast<std::int32_t>(end - begin), field);
        one.append(field, sizeof field);
        one.append(rest.substr(begin, end - begin));
        begin = end + 1;
    }
    if (!many) return one;
    // Two thousand records, 3 MiB at most.
    constexpr std::size_t wanted = 2100;
    constexpr std::size_t most = std::size_t{3} << 20;
    std::string bytes = one;
    for (std::size_t n = records; n < wanted && bytes.size() + one.size() <= most; n += records) {
        bytes += one;
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const unsigned way = data[0] & 3u;
    const bool raw = (data[0] & 4u) != 0;
    const bool many = (data[0] & 8u) != 0;
    constexpr std::size_t pass_sizes[] = {1, 4096, 100000, std::size_t{1} << 20,
                                          std::size_t{1} << 24};
    const std::size_t pass_size =
        pass_sizes[data[1] % std::size(pass_sizes)] + data[1] / std::size(pass_sizes);
    const std::string bytes =
        folder_bytes({reinterpret_cast<const char*>(data) + 2, size - 2}, raw, many);

    // The cut in memory, of an exact-size copy.
    auto copy = std::make_unique<char[]>(bytes.size() + 1);
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    message_list in_memory;
    load_result expected = split_records(copy.get(), bytes.size(), nullptr, in_memory);
    // A load reports damage where the chain of records first goes wrong, as
    // the repair finds it, which may lie before the record that stopped the
    // cut.
    damage_place damage;
    if (way != 3 && expected.status == load_status::damaged &&
        find_damage(copy.get(), bytes.size(), damage) && damage.damaged) {
        expected.message_number = damage.message_number;
        expected.offset = damage.offset;
        expected.no_message = !damage.messages_found;
    }

    message_list list;
    load_result result;
    const scratch_place& p = place();
    if (way == 3) {
        result = split_records(copy.get(), bytes.size(), find_date_header, list);
    } else {
        write_whole(p.folder, bytes);
        list.large = &large_folder;
        if (way == 0) {
            result = load_folder(p.folder.c_str(), find_date_header, list);
        } else {
            result = open_folder(p.folder.c_str(), list);
            if (result.status == load_status::loaded && list.bytes.get_deleter().mapped) {
                // Room for sorted runs of 1 MiB chunks, or passes alone.
                list.plan.pass_size = pass_size;
                list.plan.room = way == 2 ? std::uint64_t{16} << 20 : UINT64_MAX;
                list.plan.list_room = list.plan.room;
                result = read_records(list, find_date_header);
            } else if (result.status == load_status::loaded) {
                result = read_records(list, find_date_header);
            }
        }
    }

    if (result.status != expected.status || result.message_number != expected.message_number ||
        result.offset != expected.offset || result.no_message != expected.no_message ||
        list.messages.size() != in_memory.messages.size()) {
        std::abort();
    }
    const char* base = way == 3 ? copy.get() : list.bytes.get();
    // Repeated messages are read once.
    std::unordered_map<std::string_view, expected_key> known;
    for (std::size_t i = 0; i < list.messages.size(); ++i) {
        const folder_message& m = list.messages[i];
        const folder_message& plain = in_memory.messages[i];
        if (m.length != plain.length || m.text - base != plain.text - copy.get()) std::abort();
        const std::string_view bytes_of_message = message_text(plain);
        if (const auto found = known.find(bytes_of_message); found != known.end()) {
            if (m.date_key != found->second.key) std::abort();
            continue;
        }
        // An exact-size copy of the message, so that a read past its end is
        // caught.
        const auto length = static_cast<std::size_t>(m.length);
        auto text = std::make_unique<char[]>(length == 0 ? 1 : length);
        std::memcpy(text.get(), plain.text, length);
        const std::string_view message(text.get(), length);
        const expected_key want = key_of(message);
        if (m.date_key != want.key) std::abort();
        if (message_date_key(message) != want.key) std::abort();
        // chronfold-list's mark of a key that no Date line gave.
        const auto value = find_header_value(message, "date:");
        const bool from_received = m.date_key != lowest_date_key && !(value && parse_date(*value));
        if (from_received != want.from_received) std::abort();
        known.emplace(bytes_of_message, want);
    }
    if (list.runs != nullptr) list.runs.reset();
    if (way != 3) {
        const std::vector<std::string> left = directory_entries(p.dir);
        if (left.size() != 1 || left[0] != "folder") std::abort();
    }
    return 0;
}
