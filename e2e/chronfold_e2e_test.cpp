// Runs the built chronfold on fixture folders in a scratch directory and looks
// at what a user would see: the reports, the exit status and the files.
#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"

namespace chronfold {
namespace {

using namespace chronfold::testing;

using chronfold_run = scratch;

// No argument, two and three all end in the usage text on standard output with status 1. `folder`
// is a real folder, so the case that names it twice would leave a backup if the run went on to
// sort it.
TEST_F(chronfold_run, prints_the_usage_text_unless_given_exactly_one_argument) {
    const std::string folder = dir + "/f";
    write_file(folder, record(message("Mon, 12 Jun 1995 14:05:09 +0200")));
    for (const auto& args : {std::vector<std::string>{}, {folder, folder}, {"a", "b", "c"}}) {
        const program_run r = chronfold(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, usage_text);
        EXPECT_EQ(r.err, "");
    }
    // No f.old beside it: the run ended before any replace began.
    EXPECT_EQ(directory_entries(dir), std::vector<std::string>{"f"});
}

TEST_F(chronfold_run, help_and_version_are_answered_with_status_0) {
    std::vector<std::string> help = {"--help", "-h"};
    if (on_windows) help.push_back("/?");
    for (const std::string& word : help) {
        SCOPED_TRACE(word);
        const program_run r = chronfold({word});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, usage_text);
    }
    const program_run r = chronfold({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "chronfold " CHRONFOLD_VERSION "\n");
    // Among other words, they are words like any other.
    EXPECT_EQ(chronfold({"--help", "--version"}).status, 1);
    // The words were not taken for folder names, and nothing was made in the scratch directory.
    EXPECT_EQ(directory_entries(dir), std::vector<std::string>{});
}

TEST_F(chronfold_run, reports_a_missing_folder) {
    const std::string folder = dir + "/no such folder";
    const program_run r = chronfold({folder});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Folder " + folder + " does not exist\n");
    EXPECT_EQ(r.err, "");

    // So is one in a directory that is not there, and an empty argument,
    // which names no file at all (and no directory).
    EXPECT_EQ(chronfold({folder + "/f"}).out, "Folder " + folder + "/f does not exist\n");
    // The path fills its place in the line with nothing, hence the two spaces in the expected
    // text.
    const program_run empty = chronfold({""});
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.out, "Folder  does not exist\n");
    // chronfold-list keeps standard output for the listing, so its errors are looked for on
    // standard error.
    const program_run listed = run_program({list_binary, ""});
    EXPECT_EQ(listed.status, 1);
    EXPECT_EQ(listed.err, "chronfold-list: cannot open : no such file\n");
}

TEST_F(chronfold_run, says_what_a_name_holds_when_it_is_no_folder_file) {
    // A directory or a FIFO opens, but holds no folder; a FIFO must not hang
    // the run. The first line stays as scripts know it.
    struct name_case {
        std::string path;
        std::string holds;
    };
    // The trailing slash is a case of its own: the name must be reported as it was typed, slash
    // included.
    std::vector<name_case> cases = {{dir, "a directory"}, {dir + "/", "a directory"}};
#ifdef _WIN32
    cases.push_back({"NUL", "a device"});
#else
    // Nobody holds the other end of this FIFO, so a plain blocking open for reading would wait
    // forever.
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    cases.push_back({fifo, "a FIFO"});
    cases.push_back({"/dev/null", "a device"});
    // A socket cannot even be opened: what it is is the reason.
    const std::string socket_path = dir + "/socket";
    const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listening, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // `sun_path` is a short fixed array. The size must be strictly less, because the copy below
    // takes the closing zero along with size + 1 bytes.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    // It is bind that makes the socket's name in the directory; no listen or accept is needed for
    // the test.
    ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    cases.push_back({socket_path, "a socket"});
#endif
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.path);
        const program_run r = chronfold({c.path});
        EXPECT_EQ(r.status, 1);
        // Two lines for each case: the one for a missing folder, then what the name really holds.
        // In `report_load_failure` the second comes from the error text for the socket and from
        // the node kind for the others.
        EXPECT_EQ(r.out, "Folder " + c.path + " does not exist\n" + c.path + " is " + c.holds +
                             ", not a folder file\n");
        EXPECT_EQ(r.err, "");
    }
    const program_run listed = run_program({list_binary, dir});
    EXPECT_EQ(listed.status, 1);
    EXPECT_EQ(listed.err, "chronfold-list: " + dir + " is a directory, not a folder file\n");
    // Only the nodes made above may be left, no backup and no new file. On Windows none were made,
    // since NUL is no entry of the directory.
    const std::vector<std::string> left =
        on_windows ? std::vector<std::string>{} : std::vector<std::string>{"fifo", "socket"};
    EXPECT_EQ(directory_entries(dir), left);
#ifndef _WIN32
    ::close(listening);
#endif
}

// Zero bytes are a valid folder of zero messages, not a damaged one, so the run goes through to
// the end and still moves the old file to the backup name.
TEST_F(chronfold_run, an_empty_folder_stays_empty_and_gets_its_backup) {
    const std::string folder = dir + "/empty";
    write_file(folder, "");
    const program_run r = chronfold({folder});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, success_text(folder));
    EXPECT_EQ(read_file(folder), "");
    EXPECT_TRUE(exists(folder + ".old"));
}

TEST_F(chronfold_run, a_sorted_folder_comes_back_byte_for_byte_and_the_backup_is_the_old_file) {
    const std::string folder = dir + "/sorted";
    // The records are already in key order: undated, 1850, 12:05:09 UTC in 1995, two at 19:05:09
    // UTC the same day, then 2040. The two equal keys differ in their line ends, so swapping them
    // would change the bytes. The explicit length of the last record keeps its zero bytes, where a
    // plain character pointer would stop at the first.
    const std::string bytes = folder_of({
        "Subject: no date\n\nfirst, it has the lowest key\n",
        message("Mon, 12 Jun 1850 14:05:09 +0200"),
        message("Mon, 12 Jun 1995 14:05:09 +0200"),
        "Subject: x\r\nDate: Mon, 12 Jun 1995 14:05:09 EST\r\n\r\nCR LF \x1a\r\n",
        message("Mon, 12 Jun 1995 14:05:09 EST"),  // the same key: file order stays
        std::string("Date: Tue, 12 Jun 2040 14:05:09 +0200\n\n\0binary\0", 48),
    });
    write_file(folder, bytes);
#ifndef _WIN32
    // Taken before the run, to compare the file's inode with that of the backup afterwards.
    struct stat before {};
    ::stat(folder.c_str(), &before);
#endif

    const program_run r = chronfold({folder});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, success_text(folder));
    EXPECT_EQ(read_file(folder), bytes);
    EXPECT_EQ(read_file(folder + ".old"), bytes);
#ifndef _WIN32
    struct stat backup {};
    ::stat((folder + ".old").c_str(), &backup);
    // The same inode means that the backup is the old file itself under another name; a copy with
    // equal bytes would fail here.
    EXPECT_EQ(backup.st_ino, before.st_ino);
#endif
}

TEST_F(chronfold_run, a_shuffled_folder_comes_back_in_date_order) {
    const std::string folder = dir + "/shuffled";
    // The fourth and fifth messages show the same clock time and differ only in their zones: +0200
    // gives 12:05:09 UTC and -0530 gives 19:35:09 UTC. The sixth has no Date line and takes its
    // place from Received.
    const std::vector<std::string> oldest_first = {
        "Subject: undated\n\n",
        message("Mon, 12 Jun 1900 14:05:09 +0200"),
        message("Friday, 19-Nov-82 16:14:55 EST"),
        message("12 Jun 95 14:05:09 +0200"),
        message("Mon, 12 Jun 1995 14:05:09 -0530"),
        "Received: from a by b; Tue, 13 Jun 1995 10:00:00 +0000\n\nno Date line\n",
        message("Sat Mar 24 21:23:03 EDT 2007"),
        message("Tue, 19 Jan 2038 03:14:08 +0000"),
    };
    // Position i of the file gets message shuffle[i], so the file starts with message 5, the one
    // without a Date line. Each index from 0 to 7 must occur exactly once, or the comparison with
    // `oldest_first` cannot hold.
    const std::vector<std::size_t> shuffle = {5, 2, 7, 0, 3, 6, 1, 4};
    std::vector<std::string> shuffled;
    for (std::size_t i : shuffle) shuffled.push_back(oldest_first[i]);
    write_file(folder, folder_of(shuffled));

    const program_run r = chronfold({folder});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(records_of(read_file(folder)), oldest_first);
    EXPECT_EQ(read_file(folder + ".old"), folder_of(shuffled));
}

TEST_F(chronfold_run, hundreds_of_generated_messages_come_back_in_order_byte_for_byte) {
    const std::string folder = dir + "/generated";
    // The fixed seed keeps the generated folder the same from run to run, so that a failure can be
    // repeated.
    ASSERT_EQ(run_program({make_folder_binary, "--seed", "7", "--messages", "600", folder}).status,
              0);
    const std::string before = read_file(folder);
    const program_run r = chronfold({folder});
    EXPECT_EQ(r.status, 0);
    const std::string after = read_file(folder);
    expect_sorted_permutation(before, after);

    // A second run on the sorted folder changes nothing.
    remove_file(folder + ".old");
    // The backup had to go first: while it exists, a run stops with status 1 and writes nothing.
    // With it gone, sorting a sorted folder must give the same bytes, which also shows that equal
    // keys keep their order.
    EXPECT_EQ(chronfold({folder}).status, 0);
    EXPECT_EQ(read_file(folder), after);
}

TEST_F(chronfold_run, the_sample_folder_comes_back_in_date_order) {
    const std::string folder = dir + "/sample.folder";
    write_file(folder, read_file(sample_folder));
    ASSERT_EQ(chronfold({folder}).status, 0);
    const program_run listed = run_program({list_binary, folder});
    ASSERT_EQ(listed.status, 0);
    std::vector<std::string> keys;
    std::size_t at = 0;
    // Each line of the listing ends in a line feed, and the key is what follows its last tab.
    // Searching from the end keeps this right whatever the Date column holds.
    while (at < listed.out.size()) {
        const std::size_t end = listed.out.find('\n', at);
        const std::string line = listed.out.substr(at, end - at);
        keys.push_back(line.substr(line.rfind('\t') + 1));
        at = end + 1;
    }
    // The keys are in UTC, whatever zone the message gave. The undated message comes first because
    // a missing date sorts below every real one, and one key is marked as taken from Received.
    const std::vector<std::string> expected = {
        "no date",
        "1900-01-01T12:00:00Z",
        "1982-11-19T21:14:55Z",
        "1995-03-14T08:12:44Z",
        "1995-06-12T12:05:09Z",
        "1995-06-12T17:00:00Z",
        "1997-11-21T15:55:06Z",
        "1999-07-04T23:30:00Z",
        "1999-07-04T23:59:59Z",
        "2000-12-03T02:30:00Z (from Received)",
        "2001-01-01T00:01:00Z",
        "2002-10-01T18:07:01Z",
        "2004-04-30T13:45:00Z",  // CEST is +2
        "2007-03-25T01:23:03Z",
        "2007-06-13T11:34:56Z",
        "2012-02-05T15:00:00Z",
        "2015-08-15T15:30:00Z",
        "2019-09-10T16:41:11Z",
        "2020-03-26T17:16:22Z",
        "2025-01-02T16:15:00Z",
        "2038-01-19T03:14:08Z",
    };
    EXPECT_EQ(keys, expected);
    // The keys alone would not show a message altered or lost in its body, so the bytes are
    // compared with the sample as well.
    expect_sorted_permutation(read_file(sample_folder), read_file(folder));
}

TEST_F(chronfold_run, the_sample_folder_gives_the_same_bytes_on_every_system) {
    // examples/sample.sorted is what the Linux build makes of the sample; the
    // Windows build runs this test too, under wine.
    const std::string folder = dir + "/sample.folder";
    write_file(folder, read_file(sample_folder));
    const program_run r = chronfold({folder});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, success_text(folder));
    EXPECT_EQ(r.err, "");
    // Compared inside EXPECT_TRUE, so that a failure prints the short note instead of two whole
    // folders.
    EXPECT_TRUE(read_file(folder) == read_file(sample_sorted)) << "not the sorted sample";
    EXPECT_TRUE(read_file(folder + ".old") == read_file(sample_folder)) << "not the sample";
    EXPECT_EQ(directory_entries(dir),
              (std::vector<std::string>{"sample.folder", "sample.folder.old"}));
}

TEST_F(chronfold_run, messages_with_every_date_form_come_back_in_order) {
    // One message per form, oldest first, each with the key chronfold-list shows.
    const struct {
        std::string message;
        // The key is the time in UTC: 11:30 PM at GMT+5:30 is 23:30 less 5:30, so 18:00. A zone
        // without a sign counts as positive, so 19:22:28 0200 becomes 17:22:28, and a date without
        // a time counts from midnight.
        const char* key;
    } oldest_first[] = {
        {message("Fri, 21 Nov 1997 09 (x) : 55 : 06 -0600"), "1997-11-21T15:55:06Z"},
        {message("Jul/13/1999"), "1999-07-13T00:00:00Z"},
        {message("07/Nov/2000:16:45:56 +0100"), "2000-11-07T15:45:56Z"},
        {message("2001-02-26T13:44:12-0700"), "2001-02-26T20:44:12Z"},
        {message("20020722T100000Z"), "2002-07-22T10:00:00Z"},
        {message("February 5, 2003 13:47:26 -0800"), "2003-02-05T21:47:26Z"},
        {message("28May2004 1:23P.M. EST5EDT"), "2004-05-28T17:23:00Z"},  // summer: EDT
        {message("Wed., 13 Jun. 2007 12.34.56 MESZ"), "2007-06-13T10:34:56Z"},
        {message("2008.11.30 22:35 CET"), "2008-11-30T21:35:00Z"},
        {"Date : Tue, 12 Jun 2012 19:22:28 0200\n\nobsolete header syntax\n",
         "2012-06-12T17:22:28Z"},
        {message("Sat, Sep 10 2022 11:30:00 PM GMT+5:30"), "2022-09-10T18:00:00Z"},
    };
    // Holds each index from 0 to 10 once. A new form in the list above needs its index here too,
    // or it never gets into the folder and the count check below fails.
    const std::vector<std::size_t> shuffle = {6, 2, 9, 0, 10, 4, 7, 1, 5, 3, 8};
    std::vector<std::string> shuffled;
    for (std::size_t i : shuffle) shuffled.push_back(oldest_first[i].message);
    const std::string folder = dir + "/forms";
    write_file(folder, folder_of(shuffled));

    ASSERT_EQ(chronfold({folder}).status, 0);
    const std::vector<std::string> records = records_of(read_file(folder));
    // Has to stop the test rather than just note the failure, since the loop below uses one index
    // for both lists.
    ASSERT_EQ(records.size(), std::size(oldest_first));
    const program_run listed = run_program({list_binary, folder});
    ASSERT_EQ(listed.status, 0);
    // Moves through the listing in step with the records: line i of the listing must belong to
    // record i of the sorted folder, so each message is checked for its place, its bytes and its
    // key.
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(oldest_first[i].key);
        EXPECT_EQ(records[i], oldest_first[i].message);
        const std::size_t line_end = listed.out.find('\n', line_start);
        const std::string line = listed.out.substr(line_start, line_end - line_start);
        EXPECT_EQ(line.substr(line.rfind('\t') + 1), oldest_first[i].key);
        line_start = line_end + 1;
    }
}

TEST_F(chronfold_run, an_existing_backup_stops_the_run_and_both_files_stay) {
    const std::string folder = dir + "/f";
    // Deliberately out of order, 13 June before 12 June, so that a run which sorted in spite of
    // the backup would show in the bytes.
    const std::string bytes = folder_of(
        {message("Tue, 13 Jun 1995 10:00:00 +0000"), message("Mon, 12 Jun 1995 14:05:09 +0200")});
    write_file(folder, bytes);
    write_file(folder + ".old", "an older backup");
    const program_run r = chronfold({folder});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, backup_exists_text(folder));
    EXPECT_EQ(read_file(folder), bytes);
    EXPECT_EQ(read_file(folder + ".old"), "an older backup");
    // The new file begun for the replace must be gone too, not only the folder and the backup
    // unchanged.
    EXPECT_EQ(directory_entries(dir), (std::vector<std::string>{"f", "f.old"}));
}

TEST_F(chronfold_run, a_damaged_folder_is_reported_and_left_unchanged) {
    const std::string two = folder_of(
        {message("Tue, 13 Jun 1995 10:00:00 +0000"), message("Mon, 12 Jun 1995 14:05:09 +0200")});
    const struct {
        // Two good messages put the damage at number 3, whether the next length is negative or
        // promises 100 bytes where 9 follow. A bad first length with good messages behind it gives
        // number 1. The last case has nothing readable after its bad length, so it gets the other
        // report.
        std::string bytes;
        int number;  // 0: not one message can be read
    } cases[] = {
        {two + length_field(-1) + "rest", 3},
        {length_field(-2) + two, 1},
        {two + length_field(100) + "cut short", 3},
        {length_field(INT32_MAX) + std::string(96, 'x'), 0},
    };
    for (const auto& c : cases) {
        const std::string folder = dir + "/damaged";
        write_file(folder, c.bytes);
        const program_run r = chronfold({folder});
        EXPECT_EQ(r.status, 1);
        // Starts as the bare path because the report for number 0 begins with it; the other branch
        // replaces the whole text. Only that other branch advises chronfold-repair.
        std::string report = folder;
        if (c.number == 0) {
            report +=
                " does not look like a YARN folder file: not one message of it can be read, "
                "folder is left unchanged\n";
        } else {
            report = "Folder " + folder + " is damaged at message nr " + std::to_string(c.number);
            report += ", folder is left unchanged\nRun chronfold-repair " + folder;
            report += " to save its messages\n";
        }
        EXPECT_EQ(r.out, report);
        EXPECT_EQ(read_file(folder), c.bytes);
        EXPECT_EQ(directory_entries(dir), std::vector<std::string>{"damaged"});
    }
}

// The lines of a listing, each with its line feed.
std::vector<std::string> lines_of(const std::string& out) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < out.size();) {
        // A last line without a line feed ends at the last character: in "a\nb" the search from 2
        // finds nothing, so the end becomes 2 and the line is "b". This also keeps `at` moving
        // forward, so the loop ends.
        const std::size_t end = std::min(out.find('\n', at), out.size() - 1);
        lines.push_back(out.substr(at, end + 1 - at));
        at = end + 1;
    }
    return lines;
}

TEST_F(chronfold_run, chronfold_list_shows_the_true_keys_up_to_the_damage_and_where_it_is) {
    // The sample, and a folder large enough that its keys are given block by
    // block behind the cut or on helper threads; each damaged as folders are:
    // a length field overwritten (past the end of the file, negative) or the
    // file cut short inside a body.
    const std::string sample = read_file(sample_folder);
    const std::string large = generate_folder(dir + "/generated", 3000, 5);
    const std::string folder = dir + "/damaged";
    struct damage_case {
        // Points at one of the two strings above, which must outlive the table; the large one is
        // generated once and used by two cases.
        const std::string* intact;
        std::size_t number;  // of the damaged message, from 1
        enum { past_the_end, negative, cut_short } how;
        const char* what;
    };
    const damage_case cases[] = {
        {&sample, 3, damage_case::past_the_end, "the sample: a length as large as the file"},
        {&sample, 1, damage_case::negative, "the sample: the first length negative"},
        {&sample, 21, damage_case::cut_short, "the sample: its last body cut short"},
        {&large, 2999, damage_case::past_the_end, "a large folder near its end"},
        {&large, 1500, damage_case::negative, "a large folder in its middle"},
    };
    for (const damage_case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(folder, *c.intact);
        // The listing of the undamaged folder is the measure: its lines before the damage must
        // come back unchanged.
        const program_run intact = run_program({list_binary, folder});
        ASSERT_EQ(intact.status, 0) << intact.err;
        const std::vector<std::string> lines = lines_of(intact.out);
        const std::vector<std::string> records = records_of(*c.intact);
        ASSERT_EQ(lines.size(), records.size());
        ASSERT_LE(c.number, records.size());

        std::size_t offset = 0;
        // Finds the length field of the damaged message: each record before it takes 4 bytes of
        // length and then its body. For message 1 the loop does not run and the offset is 0.
        for (std::size_t i = 0; i + 1 < c.number; ++i) offset += 4 + records[i].size();
        std::string bytes = *c.intact;
        if (c.how == damage_case::cut_short) {
            // Keeps the length field and the first half of the body, so the field promises more
            // bytes than the file still has.
            bytes.resize(offset + 4 + records[c.number - 1].size() / 2);
        } else {
            // A length as large as the whole file cannot fit behind its own field, wherever the
            // record stands, so one value serves every position.
            const std::int32_t length =
                c.how == damage_case::negative ? -5 : static_cast<std::int32_t>(bytes.size());
            // Four bytes replace four, so no other record moves and `offset` stays the place the
            // report has to name.
            bytes.replace(offset, 4, length_field(length));
        }
        write_file(folder, bytes);

        const program_run r = run_program({list_binary, folder});
        EXPECT_EQ(r.status, 1);
        std::string expected;
        for (std::size_t i = 0; i + 1 < c.number; ++i) expected += lines[i];
        EXPECT_TRUE(r.out == expected) << "the messages before the damage are not listed as in "
                                          "the whole folder:\n"
                                       << r.out.substr(0, 2000);
        std::string damaged = "chronfold-list: " + folder + " is damaged at message nr ";
        damaged += std::to_string(c.number) + ", byte offset " + std::to_string(offset);
        damaged += "\nchronfold-list: run chronfold-repair " + folder + " to save its messages\n";
        EXPECT_EQ(r.err, damaged);
        EXPECT_EQ(read_file(folder), bytes);
    }
}

// Three messages, then records of zeros of `record` bytes each with its
// length field, sparse on the disk, up to `size` bytes in all; the last
// one is shorter where that leaves it whole.
void write_large_folder(const std::string& path, const std::string& head, std::uint64_t size,
                        std::uint64_t record) {
    write_file(path, head);
    // Opened for reading and writing together, which keeps the content; opening for output alone
    // would empty the file and lose `head`.
    std::fstream file(fs_path(path), std::ios::binary | std::ios::in | std::ios::out);
    // Runs only while a length field still fits. The last record is cut down to the room left, and
    // adding that to `at` lands exactly on `size`, which ends the loop.
    for (std::uint64_t at = head.size(); at + 4 <= size; at += record) {
        file.seekp(static_cast<std::streamoff>(at));
        record = std::min(record, size - at);
        // The length does not count its own 4 bytes. That also keeps a record of 2 GiB within a
        // signed 32-bit field: 2147483648 - 4 = 2147483644.
        file << length_field(static_cast<std::int32_t>(record - 4));
    }
    file.close();
    // Stretches the file to its full size after the last length field; the bytes in between were
    // not written and read as zeros.
    std::filesystem::resize_file(fs_path(path), size);
}

TEST_F(chronfold_run, a_folder_larger_than_the_program_can_hold_is_refused_never_read_in_part) {
    const std::string folder = dir + "/large";
    const std::string head = folder_of({message("Tue, 13 Jun 1995 10:00:00 +0000"),
                                        message("Mon, 12 Jun 1995 14:05:09 +0200"),
                                        message("Wed, 1 Jan 2020 00:00:00 +0000")});
    const struct {
        std::uint64_t size;
        std::uint64_t record;
        const char* what;
    } cases[] = {
        // Two records of 2 GiB after the messages: the messages end where
        // the size less 4 GiB does, so a program that kept only the size's
        // low 32 bits would take them for the whole folder.
        {head.size() + (std::uint64_t{1} << 32), std::uint64_t{1} << 31, "past 4 GiB"},
        {2'200'000'000, std::uint64_t{1} << 20, "2.2 GB, more than a 32-bit address space holds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_large_folder(folder, head, c.size, c.record);
        const std::uintmax_t size = std::filesystem::file_size(fs_path(folder));
        // The pointer size of this test stands for that of the programs it runs, so both have to
        // be built for the same width.
        if (sizeof(void*) == 8) {
            // A 64-bit program reads the folder past 4 GiB whole: its three
            // messages and the two large ones.
            if (c.record != std::uint64_t{1} << 31) continue;
            const program_run listed = run_program({list_binary, folder});
            EXPECT_EQ(listed.status, 0) << listed.err;
            // One line for each message, so 3 + 2: counting the two large records shows that the
            // reader went on past 4 GiB.
            EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 5) << listed.out;
            continue;
        }
#if !defined(_WIN32)
        // A 32-bit Linux program maps 2.2 GB in its 4 GiB of address space,
        // and sorts it as the 64-bit one does: the records without a date
        // first, then the three messages in their order.
        if (c.record != std::uint64_t{1} << 31) {
            const program_run r = chronfold({folder});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, success_text(folder));
            EXPECT_EQ(std::filesystem::file_size(fs_path(folder)), size);
            // Reads just the first bytes of the backup, since the whole is over 2 GB. The three
            // messages at its front show that it is the unsorted file.
            EXPECT_EQ(read_file_part(folder + ".old", 0, head.size()), head);
            const program_run listed = run_program({list_binary, folder});
            EXPECT_EQ(listed.status, 0) << listed.err;
            // Rounds up, so that the shorter last record counts too: 2.2 GB holds 2098 records of
            // 1 MiB and a rest, which makes 2099, and with the three messages 2102.
            const std::size_t records = 3 + (c.size - head.size() + c.record - 1) / c.record;
            EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), records);
            // Finds the end of the undated records; the 9 characters skipped below are the tab,
            // "no date" and the line feed.
            const std::size_t last = listed.out.rfind("\tno date\n");
            ASSERT_NE(last, std::string::npos);
            EXPECT_EQ(listed.out.substr(last + 9).find("\tno date"), std::string::npos);
            // The line after the 12 June message must begin with the number records - 1, so that
            // message is third from the end. It stood second among the three before the run, which
            // shows that they were sorted and not just moved behind the undated ones.
            EXPECT_NE(listed.out.find("1995-06-12T12:05:09Z\n" + std::to_string(records - 1)),
                      std::string::npos)
                << listed.out.substr(last);
            remove_file(folder + ".old");
            continue;
        }
#endif
        // A 32-bit one cannot hold it and says so; nothing is moved or written.
        const program_run listed = run_program({list_binary, folder});
        EXPECT_EQ(listed.status, 1);
        EXPECT_EQ(listed.out, "");
        EXPECT_EQ(listed.err, "chronfold-list: " + folder + " is " + std::to_string(size) +
                                  " bytes, too large for a 32-bit program\n");
        // Two lines, as `report_load_failure` prints them for `too_large`: the failed buffer with
        // its message number, then the size of the file and the advice.
        const std::string refused =
            "Creation of buffer failed, message nr 1\nFolder " + folder + " is " +
            std::to_string(size) +
            " bytes, too large for a 32-bit program; sort it with the 64-bit chronfold, folder is "
            "left unchanged\n";
        // Both programs share that report, so one expected text serves for the two. Neither may
        // change the folder, which lets the second run use the same file.
        for (const std::string& program : {chronfold_binary, repair_binary}) {
            SCOPED_TRACE(program);
            const program_run r = run_program({program, folder});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, refused);
            EXPECT_EQ(std::filesystem::file_size(fs_path(folder)), size);
            // The file is too large to compare whole, so its size above and its first bytes here
            // stand in for that.
            EXPECT_EQ(read_file_part(folder, 0, head.size()), head);
            EXPECT_EQ(directory_entries(dir), std::vector<std::string>{"large"});
        }
    }
}

TEST_F(chronfold_run, stray_bytes_after_the_last_record_stay_only_in_the_backup) {
    const std::string folder = dir + "/f";
    const std::string records = folder_of({message("Mon, 12 Jun 1995 14:05:09 +0200")});
    // Three bytes are too few for a length field of 4, so they are no record and no damage either.
    // The sort writes records only and leaves them out; the backup keeps them, as it is the old
    // file.
    write_file(folder, records + "\x01\x02\x03");
    EXPECT_EQ(chronfold({folder}).status, 0);
    EXPECT_EQ(read_file(folder), records);
    EXPECT_EQ(read_file(folder + ".old"), records + "\x01\x02\x03");
}

TEST_F(chronfold_run, works_with_a_path_longer_than_75_characters) {
    // Each level adds 34 characters, so four levels alone make 136, well past the limit in the
    // test's name before the folder's own name is added.
    std::string deep = dir;
    for (int i = 0; i < 4; ++i) {
        deep += "/a-directory-name-of-some-length-" + std::to_string(i);
        make_directory(deep);
        ASSERT_TRUE(exists(deep));
    }
    const std::string folder = deep + "/a-folder-name-that-is-itself-rather-long-for-an-old-reader";
    // Guards the test itself: with shorter names it would pass without trying a long path.
    ASSERT_GT(folder.size(), 75u);
    write_file(folder, folder_of({message("Tue, 13 Jun 1995 10:00:00 +0000"),
                                  message("Mon, 12 Jun 1995 14:05:09 +0200")}));
    const program_run r = chronfold({folder});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, success_text(folder));
    EXPECT_EQ(records_of(read_file(folder))[0], message("Mon, 12 Jun 1995 14:05:09 +0200"));
}

TEST_F(chronfold_run, takes_its_argument_from_a_response_file) {
    const std::string folder = dir + "/f";
    write_file(folder, folder_of({message("Tue, 13 Jun 1995 10:00:00 +0000"),
                                  message("Mon, 12 Jun 1995 14:05:09 +0200")}));
    // The blank line, the indent and the CR LF are all separators to `split_words`, so exactly one
    // word is left. It knows no quotes, so the scratch path must not hold a space.
    write_file(dir + "/args", "\n  " + folder + "\r\n");
    const program_run r = chronfold({"@" + dir + "/args"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, success_text(folder));
    EXPECT_EQ(records_of(read_file(folder))[0], message("Mon, 12 Jun 1995 14:05:09 +0200"));

    // Two words from the file make two arguments.
    write_file(dir + "/two", folder + " " + folder);
    // The count is checked after the expansion: one word on the command line became two arguments,
    // which is a wrong call.
    EXPECT_EQ(chronfold({"@" + dir + "/two"}).out, usage_text);
}

TEST_F(chronfold_run, chronfold_list_shows_each_message) {
    const std::string folder = dir + "/f";
    // "soon" is no date, so the key has to come from the Received line. The listing still shows
    // the Date value as it stands and marks where the key was found.
    const std::string received =
        "Received: from a by b; Tue, 13 Jun 1995 08:00:00 +0000\nDate: soon\n\nx\n";
    // The first Date value is folded over two lines. The listing joins it with a single space, but
    // its length column counts the body as stored, which is why the expected number is computed
    // from the folded text.
    write_file(folder, folder_of({message("Mon, 12 Jun 1995\n  14:05:09 +0200"), "Subject: x\n\n",
                                  received}));
    const program_run r = run_program({list_binary, folder});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "1\t" + std::to_string(message("Mon, 12 Jun 1995\n  14:05:09 +0200").size()) +
                         "\tMon, 12 Jun 1995 14:05:09 +0200\t1995-06-12T12:05:09Z\n"
                         "2\t12\t-\tno date\n"
                         "3\t" +
                         std::to_string(received.size()) +
                         "\tsoon\t1995-06-13T08:00:00Z (from Received)\n");
    const program_run missing = run_program({list_binary, dir + "/missing"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "chronfold-list: cannot open " + dir + "/missing: no such file\n");
}

TEST_F(chronfold_run, chronfold_list_and_chronfold_repair_take_a_response_file_too) {
    const std::string folder = dir + "/f";
    const std::string bytes = folder_of({message("Tue, 13 Jun 1995 10:00:00 +0000")});
    write_file(folder, bytes);
    write_file(dir + "/args", folder + "\r\n");
    const program_run listed = run_program({list_binary, "@" + dir + "/args"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    // Compared with a run that gets the path directly, so only the way the argument arrives is
    // tested, not the form of the listing.
    EXPECT_EQ(listed.out, run_program({list_binary, folder}).out);
    const program_run repaired = run_program({repair_binary, "@" + dir + "/args"});
    EXPECT_EQ(repaired.status, 0) << repaired.out;
    // An intact folder is a success for chronfold-repair, with status 0, and the file keeps its
    // bytes.
    EXPECT_EQ(repaired.out, "Folder " + folder + " is not damaged, nothing to repair\n");
    EXPECT_TRUE(file_holds(folder, bytes));
}

TEST_F(chronfold_run, chronfold_list_answers_help_and_version) {
    const std::string usage =
        "Call: chronfold-list <folder>\n"
        "\nShows each message of a YARN folder: number, length, Date value and date key.\n"
        "Written by the chronfold authors.\n";
    // The same words that chronfold answers, with /? again only on Windows, where it is the usual
    // way to ask.
    std::vector<std::string> help = {"--help", "-h"};
    if (on_windows) help.push_back("/?");
    for (const std::string& word : help) {
        SCOPED_TRACE(word);
        const program_run r = run_program({list_binary, word});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, usage);
        EXPECT_EQ(r.err, "");
    }
    const program_run version = run_program({list_binary, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "chronfold-list " CHRONFOLD_VERSION "\n");
    // Any other count of words is a mistake, told on standard error.
    for (const auto& words :
         {std::vector<std::string>{list_binary}, std::vector<std::string>{list_binary, "a", "b"}}) {
        // The first word is the program itself, so the two cases are no argument and two
        // arguments. Unlike chronfold, which prints its usage on standard output in this case too,
        // chronfold-list leaves that empty.
        const program_run wrong = run_program(words);
        EXPECT_EQ(wrong.status, 1);
        EXPECT_EQ(wrong.out, "");
        EXPECT_EQ(wrong.err, usage);
    }
}

TEST_F(chronfold_run, valgrind_finds_no_invalid_access) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "this build runs under AddressSanitizer, which valgrind cannot host";
#else
    if (on_windows) GTEST_SKIP() << "valgrind does not run Windows programs";
    if (!exists("/usr/bin/valgrind")) GTEST_SKIP() << "valgrind is not installed";
    const std::string folder = dir + "/sample.folder";
    write_file(folder, read_file(sample_folder));
    // With this exit code any error that valgrind finds turns the status into 99, so the check for
    // status 0 covers both the run and its memory accesses.
    const program_run r = run_program({"/usr/bin/valgrind", "--quiet", "--error-exitcode=99",
                                       "--leak-check=no", chronfold_binary, folder});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, success_text(folder));
    remove_file(folder + ".old");
    const program_run listed =
        run_program({"/usr/bin/valgrind", "--quiet", "--error-exitcode=99", list_binary, folder});
    EXPECT_EQ(listed.status, 0) << listed.err;
#endif
}

}  // namespace
}  // namespace chronfold
