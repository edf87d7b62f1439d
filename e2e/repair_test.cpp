// Runs the built chronfold-repair on folders of known messages, damaged as
// folders are in the world, and compares what it saves with what was there:
// every message whose own bytes are untouched comes back, in its order; the
// repaired folder and <folder>.damaged hold every byte of the former folder,
// only the length fields that the report names differing; the former folder
// is kept whole as <folder>.old.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#ifndef _WIN32
#include "e2e/posix_e2e_support.h"
#endif

namespace chronfold {
namespace {

using namespace chronfold::testing;

using repair_run = scratch;

program_run repair(const std::vector<std::string>& args) {
    std::vector<std::string> argv{repair_binary};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
}

// The repair's last line.
std::string summary(const std::string& folder, std::size_t kept, std::size_t set_aside) {
    std::string line = "Folder ";
    line += folder;
    line += " repaired: ";
    line += std::to_string(kept);
    line += " messages kept, ";
    if (set_aside == 0) {
        line += "no bytes set aside";
    } else {
        line += std::to_string(set_aside);
        line += " bytes set aside in ";
        line += folder;
        line += ".damaged";
    }
    line += "; the former folder is now ";
    line += folder;
    line += ".old";
    return line;
}

// The line after it: how to sort the repaired folder now.
std::string next_step(const std::string& folder) {
    return "To sort the repaired folder, first move " + folder +
           ".old away (keep it until the repaired folder is read and checked), then run "
           "chronfold " +
           folder;
}

// The repair's last two lines.
std::string finished(const std::string& folder, std::size_t kept, std::size_t set_aside) {
    return summary(folder, kept, set_aside) + "\n" + next_step(folder) + "\n";
}

// A damaged folder as pieces: a record of the known folder, untouched, or
// bytes that are not (a record's damaged bytes, or bytes of no record).
struct segment {
    int record = -1;  // the untouched record's index, or -1
    std::string bytes;
};

std::string bytes_of(const std::vector<segment>& segments) {
    std::string bytes;
    for (const segment& s : segments) bytes += s.bytes;
    return bytes;
}

// The segments of a folder's records, all untouched.
std::vector<segment> segments_of(const std::vector<std::string>& records) {
    std::vector<segment> segments;
    for (std::size_t i = 0; i < records.size(); ++i) {
        segments.push_back({static_cast<int>(i), record(records[i])});
    }
    return segments;
}

// Overwrites `size` bytes at `offset` of the folder's bytes with `with`,
// repeated: each record they touch becomes damaged bytes.
std::vector<segment> overwrite(const std::vector<segment>& segments, std::size_t offset,
                               std::size_t size, char with) {
    std::vector<segment> out;
    std::size_t at = 0;
    for (const segment& s : segments) {
        const std::size_t end = at + s.bytes.size();
        segment changed = s;
        if (offset < end && offset + size > at) {
            const std::size_t from = std::max(offset, at) - at;
            const std::size_t to = std::min(offset + size, end) - at;
            changed.bytes.replace(from, to - from, std::string(to - from, with));
            changed.record = -1;
        }
        out.push_back(changed);
        at = end;
    }
    return out;
}

std::size_t offset_of(const std::vector<segment>& segments, std::size_t index) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < index; ++i) at += segments[i].bytes.size();
    return at;
}

struct repair_case {
    std::string name;
    std::vector<segment> segments;
    std::size_t messages;  // that must come back
    std::size_t mended;    // of those, with a length taken from the next message
};

// What the report says: the stretches set aside and the messages mended,
// by their offsets in the former folder.
struct report {
    std::vector<std::pair<std::size_t, std::size_t>> stretches;  // offset, size
    std::vector<std::size_t> mended;
    std::string summary;
    std::string next_step;  // the line after the summary
};

report read_report(const std::string& out, const std::string& folder) {
    report r;
    std::size_t at = 0;
    while (at < out.size()) {
        const std::size_t end = out.find('\n', at);
        const std::string line = out.substr(at, end - at);
        at = end == std::string::npos ? out.size() : end + 1;
        std::size_t first = 0, last = 0, size = 0, kept = 0;
        if (std::sscanf(line.c_str(), "Bytes %zu to %zu (%zu bytes)", &first, &last, &size) == 3) {
            EXPECT_EQ(line, "Bytes " + std::to_string(first) + " to " + std::to_string(last) +
                                " (" + std::to_string(size) + " bytes) of folder " + folder +
                                " could not be read as messages");
            EXPECT_EQ(last - first + 1, size);
            r.stretches.emplace_back(first, size);
        } else if (std::sscanf(line.c_str(), "The message at byte %zu is kept with its %zu bytes",
                               &first, &kept) == 2) {
            EXPECT_NE(line.find("; its length field said "), std::string::npos) << line;
            r.mended.push_back(first);
        } else if (!r.summary.empty() && r.next_step.empty()) {
            r.next_step = line;
        } else {
            EXPECT_TRUE(r.summary.empty()) << "a second summary: " << line;
            r.summary = line;
        }
    }
    return r;
}

// The repaired folder's records and the bytes set aside, laid out again by
// the report's offsets, give the former folder's bytes: a record as it was,
// a mended message's text as it was, the stretches from the .damaged file.
void expect_every_byte_kept(const std::string& former, const std::string& repaired,
                            const std::string& set_aside, const report& r) {
    const std::vector<std::string> records = records_of(repaired);
    std::size_t in_former = 0, in_aside = 0, next_record = 0, next_stretch = 0;
    while (in_former < former.size()) {
        if (next_stretch < r.stretches.size() && r.stretches[next_stretch].first == in_former) {
            const std::size_t size = r.stretches[next_stretch].second;
            ASSERT_LE(in_aside + size, set_aside.size());
            ASSERT_TRUE(former.compare(in_former, size, set_aside, in_aside, size) == 0)
                << "the stretch at " << in_former;
            in_former += size;
            in_aside += size;
            ++next_stretch;
            continue;
        }
        ASSERT_LT(next_record, records.size()) << "no record for byte " << in_former;
        const std::string& text = records[next_record++];
        const bool mended =
            std::find(r.mended.begin(), r.mended.end(), in_former) != r.mended.end();
        if (mended) {
            ASSERT_TRUE(former.compare(in_former + 4, text.size(), text) == 0)
                << "at " << in_former;
        } else {
            ASSERT_TRUE(former.compare(in_former, 4 + text.size(), record(text)) == 0)
                << "at " << in_former;
        }
        in_former += 4 + text.size();
    }
    EXPECT_EQ(next_record, records.size());
    EXPECT_EQ(in_aside, set_aside.size());
    EXPECT_EQ(next_stretch, r.stretches.size());
    std::size_t whole_records = 0;
    for (const std::string& text : records) whole_records += 4 + text.size();
    EXPECT_EQ(whole_records, repaired.size()) << "the repaired folder ends in stray bytes";
}

std::vector<repair_case> repair_cases(const std::vector<std::string>& known,
                                      const std::vector<std::string>& other) {
    const std::vector<segment> whole = segments_of(known);
    const std::size_t n = known.size();
    std::vector<repair_case> cases;
    auto with_length = [&](std::size_t index, std::int32_t length) {
        std::vector<segment> s = whole;
        s[index].bytes.replace(0, 4, length_field(length));
        s[index].record = -1;
        return s;
    };
    {
        // The end cut short in the last message's text, past its first line.
        std::vector<segment> s = whole;
        s.back().bytes.resize(s.back().bytes.size() / 2);
        s.back().record = -1;
        cases.push_back({"cut_short_mid_record", s, n, 1});
    }
    {
        std::vector<segment> s = whole;
        s.back().bytes.resize(2);
        s.back().record = -1;
        cases.push_back({"cut_short_mid_length_field", s, n - 1, 0});
    }
    const auto too_large =
        static_cast<std::int32_t>(known[10].size() + 4 + known[11].size() + 4 + known[12].size() +
                                  100);  // into message 13's text
    cases.push_back({"length_too_large_in_range", with_length(10, too_large), n, 1});
    cases.push_back({"length_negative", with_length(10, -300), n, 1});
    cases.push_back({"length_zero", with_length(10, 0), n, 1});
    {
        // A lost sector: the one that holds message 20's length field. The
        // messages whose length field the zeros hit are set aside (in this
        // seeded folder one of 512 bytes, five of 4 KiB); the message
        // before, whose length field is whole, keeps its bytes, zeros and all.
        const std::size_t sector = (offset_of(whole, 20) + 2) / 512 * 512;
        cases.push_back({"zeros_512_bytes", overwrite(whole, sector, 512, '\0'), n - 1, 0});
    }
    {
        const std::size_t block = (offset_of(whole, 30) + 2) / 4096 * 4096;
        cases.push_back({"zeros_4_kib", overwrite(whole, block, 4096, '\0'), n - 5, 0});
    }
    {
        std::vector<segment> s = whole;
        std::mt19937 random(28);
        std::string garbage(300, '\0');
        for (char& c : garbage) c = static_cast<char>(random() % 256);
        s.insert(s.begin() + 25, segment{-1, garbage});
        cases.push_back({"garbage_between_two_records", s, n, 0});
    }
    {
        // Two folders glued together, the first part of a message between.
        std::vector<segment> s = whole;
        s.push_back({-1, record(other[0]).substr(0, 4 + other[0].size() * 2 / 5)});
        for (std::size_t i = 1; i < other.size(); ++i) {
            s.push_back({static_cast<int>(n + i), record(other[i])});
        }
        cases.push_back({"two_folders_glued", s, n + other.size(), 1});
    }
    cases.push_back({"first_length_field_damaged", with_length(0, 0x7fffff00), n, 1});
    {
        // A length field made smaller, by 100, 50 or 7, or far too short:
        // the message comes back whole, its length taken from the next one.
        const struct {
            const char* name;
            std::size_t index;
            std::int32_t length;
        } smaller[] = {
            {"length_100_smaller", 15, static_cast<std::int32_t>(known[15].size() - 100)},
            {"length_50_smaller", 16, static_cast<std::int32_t>(known[16].size() - 50)},
            {"length_7_smaller", 17, static_cast<std::int32_t>(known[17].size() - 7)},
            {"length_far_too_short", 40, 3},
        };
        for (const auto& c : smaller)
            cases.push_back({c.name, with_length(c.index, c.length), n, 1});
    }
    {
        // Zeros lined up with records read as empty records: a 4 KiB tail
        // (head -c 4096 /dev/zero >> folder), and a stretch of zeros from
        // inside message 20 up to the start of a later message.
        std::vector<segment> s = whole;
        s.push_back({-1, std::string(4096, '\0')});
        cases.push_back({"zeros_lined_up_at_the_end", s, n, 0});
        // Zeros over the end of message 20 and the next three messages, as
        // many as make 600 empty records after it.
        std::vector<segment> inside = overwrite(whole, offset_of(whole, 21) - 8, 8, '\0');
        inside.erase(inside.begin() + 21, inside.begin() + 24);
        inside.insert(inside.begin() + 21, segment{-1, std::string(std::size_t{4} * 600, '\0')});
        cases.push_back({"zeros_lined_up_inside", inside, n - 3, 0});
    }
    cases.push_back({"first_record_start_zeroed", overwrite(whole, 0, 16, '\0'), n - 1, 0});
    return cases;
}

TEST_F(repair_run, saves_every_untouched_message_of_each_kind_of_damage) {
    const std::vector<std::string> known = records_of(generate_folder(dir + "/known", 60, 11));
    const std::vector<std::string> other = records_of(generate_folder(dir + "/other", 12, 12));
    remove_file(dir + "/known");
    remove_file(dir + "/other");
    ASSERT_EQ(known.size(), 60u);
    std::vector<std::string> all = known;
    all.insert(all.end(), other.begin(), other.end());
    for (const repair_case& c : repair_cases(known, other)) {
        SCOPED_TRACE(c.name);
        const std::string folder = dir + "/" + c.name;
        const std::string former = bytes_of(c.segments);
        write_file(folder, former);
        const program_run r = repair({folder});
        EXPECT_EQ(r.status, 0) << r.out;
        const report said = read_report(r.out, folder);
        const std::string repaired = read_file(folder);
        const std::string set_aside = read_file(folder + ".damaged");
        EXPECT_TRUE(read_file(folder + ".old") == former);
        expect_every_byte_kept(former, repaired, set_aside, said);
        const std::vector<std::string> saved = records_of(repaired);
        EXPECT_EQ(saved.size(), c.messages);
        EXPECT_EQ(said.mended.size(), c.mended);
        // Every untouched message, in its order.
        std::size_t next = 0;
        for (const segment& s : c.segments) {
            if (s.record < 0) continue;
            while (next < saved.size() && saved[next] != all[static_cast<std::size_t>(s.record)]) {
                ++next;
            }
            ASSERT_LT(next, saved.size()) << "message " << s.record << " did not come back";
            ++next;
        }
        const std::string backup = folder + ".old";
        if (set_aside.empty()) {
            EXPECT_FALSE(exists(folder + ".damaged"));
        }
        EXPECT_EQ(said.summary, summary(folder, saved.size(), set_aside.size()));
        EXPECT_EQ(said.next_step, next_step(folder));
        // chronfold sorts what the repair made.
        remove_file(backup);
        const program_run sorted = chronfold({folder});
        EXPECT_EQ(sorted.status, 0) << sorted.out;
        remove_file(folder);
        remove_file(folder + ".old");
        remove_file(folder + ".damaged");
    }
}

// A folder grown with zeros to far more than its messages (as a crash can
// leave a file, here sparse): in a file that large, text before a header
// line inside the last message reads as a length that lands within the
// zeros. The messages come back whole, the zeros are set aside.
TEST_F(repair_run, a_long_tail_of_zeros_leaves_the_messages_whole) {
    const std::string folder = dir + "/f";
    const std::string messages = generate_folder(folder, 30, 13);
    constexpr std::uintmax_t size = std::uintmax_t{192} << 20;
    std::filesystem::resize_file(fs_path(folder), size);
    const program_run r = repair({folder});
    EXPECT_EQ(r.status, 0) << r.out.substr(0, 2000);
    const std::size_t tail = size - messages.size();
    EXPECT_EQ(r.out, "Bytes " + std::to_string(messages.size()) + " to " +
                         std::to_string(size - 1) + " (" + std::to_string(tail) +
                         " bytes) of folder " + folder + " could not be read as messages\n" +
                         finished(folder, 30, tail));
    EXPECT_TRUE(read_file(folder) == messages);
    EXPECT_EQ(std::filesystem::file_size(fs_path(folder + ".damaged")), tail);
    std::ifstream set_aside(fs_path(folder + ".damaged"), std::ios::binary);
    std::vector<char> block(1 << 20);
    bool zeros = true;
    while (set_aside.read(block.data(), static_cast<std::streamsize>(block.size())) ||
           set_aside.gcount() > 0) {
        const auto got = static_cast<std::size_t>(set_aside.gcount());
        zeros =
            zeros && std::all_of(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got),
                                 [](char c) { return c == 0; });
    }
    EXPECT_TRUE(zeros);
#ifndef _WIN32
    // The zeros are set aside as a gap, which takes no room, and the
    // repaired folder gives back the room reserved for the whole folder.
    struct stat st {};
    ASSERT_EQ(::stat((folder + ".damaged").c_str(), &st), 0);
    EXPECT_LT(static_cast<std::uintmax_t>(st.st_blocks) * 512, std::uintmax_t{1} << 20)
        << "the zeros set aside take room";
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_LT(static_cast<std::uintmax_t>(st.st_blocks) * 512, messages.size() + (1u << 20))
        << "the repaired folder keeps the room reserved for the whole folder";
#endif
}

// The lines of a listing, each with its line end.
std::vector<std::string> lines_of(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    return lines;
}

// chronfold and chronfold-list name where the chain of records first goes
// wrong, as the repair finds it, not where reading it broke: a length made
// larger that lands in a later message's text, zeros from inside a message
// on, read as empty records up to where they end inside another; and
// chronfold-list, unlike chronfold, takes a run of empty records in a
// folder that reads whole for what it is.
TEST_F(repair_run, chronfold_and_chronfold_list_name_where_the_chain_first_goes_wrong) {
    const std::string folder = dir + "/f";
    const std::string whole = generate_folder(folder, 40, 17);
    const std::vector<std::string> records = records_of(whole);
    const std::vector<std::string> listed = lines_of(run_program({list_binary, folder}).out);
    ASSERT_EQ(listed.size(), records.size());
    auto offset_of = [&](std::size_t index) {
        std::size_t at = 0;
        for (std::size_t i = 0; i < index; ++i) at += 4 + records[i].size();
        return at;
    };
    std::string larger = whole;
    larger.replace(
        offset_of(12), 4,
        length_field(static_cast<std::int32_t>(records[12].size() + 40 + records[13].size())));
    std::string zeros = whole;
    const std::size_t from = offset_of(20) - 30;
    zeros.replace(from, offset_of(26) + 10 - from, offset_of(26) + 10 - from, '\0');
    std::string lined_up = whole;
    lined_up.insert(offset_of(30), std::string(std::size_t{4} * 100, '\0'));
    const struct {
        const char* name;
        std::string bytes;
        std::size_t number;  // of the message where the chain first goes wrong
        std::size_t offset;
        bool chronfold_reads_it;  // whole, as chronfold reads it
    } cases[] = {
        {"length_larger", larger, 13, offset_of(12), false},
        {"zeros", zeros, 21, offset_of(20), false},
        {"zeros_lined_up", lined_up, 31, offset_of(30), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(folder, c.bytes);
        const program_run l = run_program({list_binary, folder});
        EXPECT_EQ(l.status, 1);
        std::string damaged = "chronfold-list: " + folder;
        damaged += " is damaged at message nr " + std::to_string(c.number);
        damaged += ", byte offset " + std::to_string(c.offset);
        damaged += "\nchronfold-list: run chronfold-repair " + folder + " to save its messages\n";
        EXPECT_EQ(l.err, damaged);
        std::string before;
        for (std::size_t i = 0; i + 1 < c.number; ++i) before += listed[i];
        EXPECT_EQ(l.out, before);
        if (c.chronfold_reads_it) continue;  // and sorts it: chronfold_run's tests
        const program_run r = chronfold({folder});
        EXPECT_EQ(r.status, 1);
        std::string refused = "Folder " + folder;
        refused += " is damaged at message nr " + std::to_string(c.number);
        refused += ", folder is left unchanged\nRun chronfold-repair " + folder;
        refused += " to save its messages\n";
        EXPECT_EQ(r.out, refused);
        expect_left_unchanged(dir, "f", c.bytes);
    }
}

// A file of another program given by mistake: no program sends the user to
// the repair, which could not help.
TEST_F(repair_run, a_file_that_is_no_folder_is_called_so) {
    const std::string folder = dir + "/services";
    const std::string text =
        "# Network services, Internet style\n#\nftp\t\t21/tcp\nssh\t\t22/tcp\t\t\t\t# SSH "
        "Remote Login Protocol\nsmtp\t\t25/tcp\t\tmail\n";
    write_file(folder, text);
    const program_run r = chronfold({folder});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, folder +
                         " does not look like a YARN folder file: not one message of it can "
                         "be read, folder is left unchanged\n");
    const program_run l = run_program({list_binary, folder});
    EXPECT_EQ(l.status, 1);
    EXPECT_EQ(l.out, "");
    EXPECT_EQ(l.err, "chronfold-list: " + folder +
                         " does not look like a YARN folder file: not one message of it can be "
                         "read\n");
    const program_run repaired = repair({folder});
    EXPECT_EQ(repaired.status, 1);
    EXPECT_EQ(repaired.out,
              "No message of folder " + folder + " could be read, folder is left unchanged\n");
    expect_left_unchanged(dir, "services", text);
}

TEST_F(repair_run, a_folder_that_is_not_damaged_is_left_alone) {
    for (const std::string& bytes : {read_file(sample_folder), std::string()}) {
        const std::string folder = dir + "/f";
        write_file(folder, bytes);
        const program_run r = repair({folder});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Folder " + folder + " is not damaged, nothing to repair\n");
        expect_left_unchanged(dir, "f", bytes);
    }
}

// Refusals and failures leave the folder as it was and nothing beside it
// that was not there.
TEST_F(repair_run, refuses_where_it_would_replace_a_file_and_reports_failures) {
    const std::string folder = dir + "/f";
    const std::string damaged = read_file(sample_folder) + "xy";
    const struct {
        const char* taken;  // a name beside the folder that is there already
        std::string report;
    } cases[] = {
        {"f.old",
         "Backup " + folder + ".old exists already, folder " + folder + " is left unchanged\n"},
        {"f.damaged",
         folder + ".damaged exists already, folder " + folder + " is left unchanged\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.taken);
        write_file(folder, damaged);
        write_file(dir + "/" + c.taken, "mine");
        const program_run r = repair({folder});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.report);
        EXPECT_EQ(read_file(folder), damaged);
        EXPECT_EQ(read_file(dir + "/" + c.taken), "mine");
        EXPECT_EQ(directory_entries(dir).size(), 2u);
        remove_file(dir + "/" + c.taken);
    }
    // A file of no messages at all is no folder: it stays as it is.
    for (const std::string& no_folder : {std::string("From someone Mon Jan  1 00:00:00 2001\n"
                                                     "Subject: an mbox file\n\nbody\n"),
                                         std::string(600, '\xff')}) {
        write_file(folder, no_folder);
        const program_run r = repair({folder});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out,
                  "No message of folder " + folder + " could be read, folder is left unchanged\n");
        expect_left_unchanged(dir, "f", no_folder);
    }
    const program_run missing = repair({dir + "/none"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "Folder " + dir + "/none does not exist\n");
    const program_run none = repair({});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out.rfind("Call: chronfold-repair <folder>\n", 0), 0u);
    const program_run version = repair({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("chronfold-repair ") + CHRONFOLD_VERSION + "\n");
}

// The sample folder with the length field of its third message overwritten
// (-1), and the line by which the repair mends it.
struct damaged_sample {
    std::string bytes;
    std::string mended;
};

damaged_sample sample_with_third_length_lost() {
    damaged_sample damaged{read_file(sample_folder), ""};
    const std::size_t third = 4 + 229 + 4 + 212;
    damaged.bytes.replace(third, 4, length_field(-1));
    damaged.mended = "The message at byte " + std::to_string(third) +
                     " is kept with its 213 bytes up to the next message; its length field said "
                     "-1\n";
    return damaged;
}

// What chronfold says of a damaged folder leads to the repair, and after it
// chronfold sorts the folder.
TEST_F(repair_run, chronfold_names_the_repair_and_sorts_the_repaired_folder) {
    const std::string folder = dir + "/inbox";
    const damaged_sample damaged = sample_with_third_length_lost();
    write_file(folder, damaged.bytes);
    const program_run refused = chronfold({folder});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "Folder " + folder +
                               " is damaged at message nr 3, folder is left unchanged\n"
                               "Run chronfold-repair " +
                               folder + " to save its messages\n");
    const program_run repaired = repair({folder});
    EXPECT_EQ(repaired.status, 0);
    EXPECT_EQ(repaired.out, damaged.mended + "Folder " + folder +
                                " repaired: 21 messages kept, no bytes set aside; the former "
                                "folder is now " +
                                folder + ".old\n" + next_step(folder) + "\n");
    EXPECT_EQ(read_file(folder), read_file(sample_folder));
    remove_file(folder + ".old");
    const program_run sorted = chronfold({folder});
    EXPECT_EQ(sorted.status, 0);
    EXPECT_EQ(read_file(folder), read_file(sample_sorted));
}

#ifndef _WIN32
// A run killed after its link leaves the backup name as a second name of
// the folder; the repair, as chronfold, clears it and goes on.
TEST_F(repair_run, a_backup_name_left_as_a_second_name_of_the_folder_is_cleared) {
    const std::string folder = dir + "/f";
    const damaged_sample damaged = sample_with_third_length_lost();
    write_file(folder, damaged.bytes);
    ASSERT_EQ(::link(folder.c_str(), (folder + ".old").c_str()), 0);
    const program_run r = repair({folder});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, damaged.mended + "Folder " + folder +
                         " repaired: 21 messages kept, no bytes set aside; the former folder is "
                         "now " +
                         folder + ".old\n" + next_step(folder) + "\n");
    EXPECT_EQ(read_file(folder), read_file(sample_folder));
    EXPECT_EQ(read_file(folder + ".old"), damaged.bytes);
    EXPECT_EQ(directory_entries(dir), (std::vector<std::string>{"f", "f.old"}));
}

// A real Ctrl-C while a call of the repair is held: before the replace the
// run ends with the folder as it was and nothing beside it; from the replace
// on it finishes the repair.
TEST_F(repair_run, an_interruption_leaves_the_folder_or_finishes_the_repair) {
    if (const std::string why = why_not_traced(); !why.empty()) GTEST_SKIP() << why;
    const std::string folder = dir + "/f";
    const std::string former = read_file(sample_folder) + std::string(40, '\0') + "xy";
    const std::string stretch =
        "Bytes 3419 to 3460 (42 bytes) of folder " + folder + " could not be read as messages\n";
    const struct {
        held_call held;
        bool repaired;
    } cases[] = {
        {{"fsync", 1}, false},  // the repaired folder synced, before the replace
        {{"linkat", 2}, true},  // the former folder linked to its backup name
        {{"fsync", 3}, true},   // the bytes set aside synced, after the replace
    };
    auto interrupt = [](process_id tracer) { send_to_run(tracer, SIGINT); };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.held.call) + " #" + std::to_string(c.held.when));
        write_file(folder, former);
        const program_run r =
            run_with_call_held({repair_binary, folder}, c.held, interrupt, {}, {}, stretch);
        if (c.repaired) {
            // Interrupted once the names moved: the repair finishes, tells
            // so, and then ends by the signal.
            EXPECT_EQ(r.signal, SIGINT) << "status " << r.status << ": " << r.out;
            EXPECT_EQ(r.out, stretch + finished(folder, 21, 42));
            EXPECT_EQ(read_file(folder), read_file(sample_folder));
            EXPECT_EQ(read_file(folder + ".damaged"), former.substr(3419));
            EXPECT_EQ(read_file(folder + ".old"), former);
            remove_file(folder + ".damaged");
            remove_file(folder + ".old");
        } else {
            EXPECT_EQ(r.signal, SIGINT) << "status " << r.status;
            std::string interrupted = stretch;
            interrupted += "Repairing of folder ";
            interrupted += folder;
            interrupted += " was interrupted, folder is left unchanged\n";
            EXPECT_EQ(r.out, interrupted);
            expect_left_unchanged(dir, "f", former);
        }
    }
}

// Where new files have names from the start (a file system without
// O_TMPFILE, as strace makes one by refusing those opens), the repair goes as
// elsewhere, and an interrupted one names the unfinished file of the bytes
// set aside, which the interruption's handler does not remove.
TEST_F(repair_run, with_named_new_files_an_interruption_names_what_is_left) {
    if (const std::string why = why_not_traced(); !why.empty()) GTEST_SKIP() << why;
    const std::string folder = dir + "/f";
    const std::string former = read_file(sample_folder) + std::string(40, '\0') + "xy";
    const std::string stretch =
        "Bytes 3419 to 3460 (42 bytes) of folder " + folder + " could not be read as messages\n";
    // Which opens make the new files.
    const std::string trace = dir + "/trace";
    write_file(folder, former);
    run_program(
        {strace_binary, "-f", "-qq", "-e", "trace=openat", "-o", trace, repair_binary, folder});
    std::vector<int> nameless;
    std::istringstream lines(read_file(trace));
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        if (line.find("O_TMPFILE") != std::string::npos) nameless.push_back(number);
    }
    ASSERT_EQ(nameless.size(), 2u);
    remove_file(trace);
    remove_file(folder + ".old");
    remove_file(folder + ".damaged");
    // Each refused open is followed by the open of a named file.
    ASSERT_EQ(nameless[1], nameless[0] + 1);
    const std::string refused = "openat:error=EOPNOTSUPP:when=" + std::to_string(nameless[0]) +
                                ".." + std::to_string(nameless[0] + 2) + "+2";

    write_file(folder, former);
    const program_run whole = run_program({strace_binary, "-f", "-qq", "-o", "/dev/null", "-e",
                                           "inject=" + refused, repair_binary, folder});
    EXPECT_EQ(whole.status, 0);
    EXPECT_EQ(whole.out, stretch + finished(folder, 21, 42));
    EXPECT_EQ(read_file(folder + ".damaged"), former.substr(3419));
    EXPECT_EQ(directory_entries(dir), (std::vector<std::string>{"f", "f.damaged", "f.old"}));
    remove_file(folder + ".old");
    remove_file(folder + ".damaged");

    write_file(folder, former);
    const program_run r = run_with_call_held(
        {repair_binary, folder}, {"fsync", 1},
        [](process_id tracer) { send_to_run(tracer, SIGINT); }, {}, {refused}, stretch);
    EXPECT_EQ(r.signal, SIGINT) << "status " << r.status;
    std::vector<std::string> entries = directory_entries(dir);
    ASSERT_EQ(entries.size(), 2u);
    const std::string left = dir + "/" + entries[0];
    EXPECT_EQ(entries[1], "f");
    std::string expected = stretch;
    expected += "Repairing of folder " + folder + " was interrupted, folder is left unchanged\n";
    expected += "The unfinished file " + left + " is left in the folder's directory\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(read_file(folder), former);
    EXPECT_EQ(read_file(left), former.substr(3419));
}
#endif

}  // namespace
}  // namespace chronfold
