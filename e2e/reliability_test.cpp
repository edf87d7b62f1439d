// What a run leaves behind when things go wrong around it: a backup name
// taken, another program writing to the folder, hostile length fields,
// random folders, kills at random moments, read-only folders and paths of
// every kind. These hold on every system; posix_reliability_test.cpp has the
// ones that need POSIX calls to set up.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_support.h"

namespace chronfold {
namespace {

using namespace chronfold::testing;

using reliability = scratch;

// Both halves use the same folder: a refused run must change nothing, so the second run can start
// from what the first one left, and the check at the end covers both.
TEST_F(reliability, a_backup_name_taken_by_anything_stops_the_run) {
    const std::string folder = dir + "/f";
    const std::string backup = folder + ".old";
    const std::string bytes = generate_folder(folder, 20);
    const std::string refusal = backup_exists_text(folder);

    write_file(backup, "an older backup");
    program_run r = chronfold({folder});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, refusal);
    EXPECT_EQ(read_file(backup), "an older backup");
    remove_file(backup);

    // A directory is the other thing that can hold the name. It has to stay, and stay empty:
    // nothing may be moved into it.
    make_directory(backup);
    r = chronfold({folder});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, refusal);
    EXPECT_TRUE(exists(backup));
    EXPECT_TRUE(directory_entries(backup).empty());
    remove_file(backup);

    expect_left_unchanged(dir, "f", bytes);
}

TEST_F(reliability, a_folder_appended_to_while_sorting_is_left_to_the_other_program) {
    const std::string folder = dir + "/f";
    // The folder is large so that sorting it takes a while, and the append can land after the
    // reading and before the folder is replaced.
    const std::string bytes = generate_folder(folder, 40000);
    // The addition is a well-formed record, so the run has to stop because the folder changed and
    // not because it looks damaged.
    const std::string appended =
        record("From: late@example.org\nDate: Mon, 1 Jan 2024 00:00:00 +0000\n\nlate\n");
    // Set at the first append, so that a later call whose output still holds the awaited line does
    // not append a second time.
    bool done = false;
    run_options options;
    // The other program appends as soon as chronfold has read the folder.
    bool refused = false;
    options.on_output = [&](const std::string& out, process_id) {
        if (done || out.find("Alle messages read\n") == std::string::npos) return;
        // The stream is local to the callback: its destructor writes out the bytes and closes the
        // file before the callback returns. Where the open is refused, the output goes nowhere and
        // the refusal is noted for the check below.
        std::ofstream other(fs_path(folder), std::ios::binary | std::ios::app);
        refused = !other.is_open();
        other << appended;
        done = true;
    };
    const program_run r = chronfold({folder}, options);
    if (on_windows) {
        // There chronfold holds the folder against other writers: the
        // append is refused, and the run sorts what it read.
        EXPECT_TRUE(refused) << "another program could write to the folder while it was sorted";
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(file_holds(folder + ".old", bytes));
        return;
    }
    // The expected output has the line about sorting in it, so the change is noticed after the
    // sort and before the folder is replaced.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Alle messages read\nMessages sortedon date\nFolder " + folder +
                         " was changed while sorting, folder is left unchanged\n");
    // The added message must survive: the folder is compared with the old bytes plus the addition,
    // not with the old bytes alone.
    expect_left_unchanged(dir, "f", bytes + appended);
}

TEST_F(reliability, hostile_length_fields_are_reported_without_taking_memory) {
    const std::string folder = dir + "/f";
    for (const std::int32_t length : {INT32_MAX, -1, -2}) {
        SCOPED_TRACE("length field " + std::to_string(length));
        const std::string bytes = length_field(length) + std::string(96, 'x');
        write_file(folder, bytes);
        const program_run r = chronfold({folder});
        EXPECT_EQ(r.status, 1);
        // Not one message can be read: the repair could not help.
        EXPECT_EQ(r.out, folder +
                             " does not look like a YARN folder file: not one message of it "
                             "can be read, folder is left unchanged\n");
        // A sanitizer's own memory aside, the run needs a few MiB at most
        // (where the runner can tell).
        if (!on_windows) {
            EXPECT_LT(r.peak_kib, 64 * 1024);
        }
        expect_left_unchanged(dir, "f", bytes);
    }
}

// Random folders: random sizes (0 included), bytes of every kind, the date
// forms of real archives and messages without a date.
std::string random_folder(std::mt19937_64& random) {
    // Besides common forms there are edge cases: 19 Jan 2038 03:14:08 UTC is second 2147483648 of
    // Unix time, one more than a signed 32-bit count holds, 1850 lies before its start, and 31 Feb
    // 25:61:61 is no real moment. The first date is listed twice, which makes equal keys likelier.
    const char* const dates[] = {
        "Mon, 12 Jun 1995 14:05:09 +0200",
        "12 Jun 95 14:05:09 EST",
        "Sat Mar 24 21:23:03 EDT 2007",
        "Friday, 19-Nov-82 16:14:55 EST",
        "Tue, 19 Jan 2038 03:14:08 +0000",
        "31 Feb 1995 25:61:61",
        "Mon, 12 Jun 1850 14:05:09 -0530",
        "garbage",
        "",
        "Mon, 12 Jun 1995 14:05:09 +0200",
        "12 Jun 1995",  // repeated keys keep their order
    };
    std::string folder;
    // From 0 to 39 messages; with 0 the folder is an empty file, which the caller expects to be
    // sorted with success like the others.
    const int messages = static_cast<int>(random() % 40);
    for (int i = 0; i < messages; ++i) {
        std::string text;
        // Drawn for each message, so one folder can mix both line endings.
        const bool crlf = random() % 2 == 0;
        const char* eol = crlf ? "\r\n" : "\n";
        // Cases 0 to 2 come up once in five each: no header, a header without a date, and a date
        // in a Received line alone. The default takes 3 and 4, so two messages in five have a Date
        // line, though its value may be garbage or empty.
        switch (random() % 5) {
            case 0:
                break;  // an empty message
            case 1:
                text = std::string("Subject: none") + eol + eol;
                break;
            case 2:
                text = std::string("Received: from a by b; ") + dates[random() % std::size(dates)] +
                       eol + eol;
                break;
            default:
                text = std::string("Subject: x") + eol +
                       "Date: " + dates[random() % std::size(dates)] + eol + eol;
        }
        // Up to 299 body bytes follow in every case, so case 0 gives a message without headers,
        // and one of no bytes when this draw is 0 too.
        const std::size_t body = random() % 300;
        for (std::size_t b = 0; b < body; ++b) {
            // About one byte in four is one that careless reading trips over: NUL ends a C string,
            // CR and LF are changed by text mode on Windows, 0x1a can end a text file there, and
            // 0xff is negative as a signed char.
            const char special[] = {'\0', '\r', '\n', '\x1a', '\xff'};
            text +=
                random() % 4 == 0 ? special[random() % 5] : static_cast<char>('a' + random() % 26);
        }
        folder += record(text);
    }
    return folder;
}

TEST_F(reliability, random_folders_come_back_as_permutations_in_key_order) {
    // A fixed seed, and remainders in place of library distributions, give the same folders on
    // every run, so a failing round can be repeated by its number.
    std::mt19937_64 random(2024);
    const std::string folder = dir + "/f";
    for (int round = 0; round < 150; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string records = random_folder(random);
        // Up to three stray bytes after the last record must not stop the run. They are missing
        // from the sorted folder, whose size is that of the records alone, and kept in the backup.
        const std::string stray(random() % 4, '\x7f');
        write_file(folder, records + stray);
        const program_run r = chronfold({folder});
        ASSERT_EQ(r.status, 0) << r.out;
        const std::string written = read_file(folder);
        EXPECT_EQ(written.size(), records.size());
        expect_sorted_permutation(records, written);
        EXPECT_EQ(read_file(folder + ".old"), records + stray);
        // Without this the next round would be refused, since its backup name would be taken.
        remove_file(folder + ".old");
    }
}

// Where a large scratch folder is cheapest: RAM where there is a tmpfs.
std::string large_scratch(const std::string& fallback) {
    if (!on_windows && exists("/dev/shm")) {
        const std::string dir = make_scratch_directory("/dev/shm", "chronfold-kill-");
        // An empty name means that no directory could be made there; the fallback is then tried.
        if (!dir.empty()) return dir;
    }
    return make_scratch_directory(fallback, "kill-");
}

TEST_F(reliability, killed_at_random_moments_the_folder_is_always_whole) {
    const std::string where = large_scratch(dir);
    // Removed however the test ends.
    struct remove_on_exit {
        std::string path;
        // A failed ASSERT returns from the test at once, so a removal written at its end would be
        // skipped and leave hundreds of megabytes behind, possibly in memory.
        ~remove_on_exit() { remove_tree(path); }
    } cleanup{where};
    const std::string folder = where + "/big";
    // Wine makes each run slow to start; a smaller folder keeps the kills
    // spread over the whole run there.
    const std::string original = generate_folder(folder, on_windows ? 20000 : 200000, 11);
    // Guards the size the test relies on: a small folder would be sorted too quickly for kills to
    // land in the different steps of a run.
    ASSERT_GT(original.size(), on_windows ? 20'000'000u : 200'000'000u);

    // One whole run gives the sorted result and how long a run takes.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(chronfold({folder}).status, 0);
    const auto run_time = std::chrono::steady_clock::now() - started;
    const std::string sorted = read_file(folder);
    // If both were equal, a killed run could not be told from a finished one.
    ASSERT_NE(sorted, original);
    // The finished run left a backup, and a run that finds one refuses to start; the runs to be
    // killed must get past that check.
    remove_file(folder + ".old");

    // A tenth more than the measured time, so that moments near and past the end are covered
    // although runs vary: 2 s becomes 2.2 s. The product is taken before the division, as 11 / 10
    // alone would be 1 in whole numbers.
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(run_time * 11 / 10);
    kill_at_random_moments(where, "big", original, sorted, span, 50, 99);
}

TEST_F(reliability, a_read_only_folder_is_sorted_and_both_files_stay_read_only) {
    // Windows refuses to replace a read-only file: the attribute is lifted
    // for the replace and set again on the sorted folder and on the backup.
    namespace fs = std::filesystem;
    const std::string folder = dir + "/f";
    const std::string bytes = generate_folder(folder, 30);
    fs::permissions(fs_path(folder),
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    // On POSIX systems a rename needs write permission on the directory and not on the file it
    // replaces, so missing write bits on the folder are no obstacle there.
    const program_run r = chronfold({folder});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, success_text(folder));
    expect_sorted_permutation(bytes, read_file(folder));
    EXPECT_EQ(read_file(folder + ".old"), bytes);
    for (const std::string& name : {folder, folder + ".old"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fs::status(fs_path(name)).permissions() & fs::perms::owner_write,
                  fs::perms::none);
    }
}

TEST_F(reliability, a_path_with_letters_of_any_script_works) {
    const std::string sub = dir + "/Z\u00fcrich \u65e5\u672c";
    make_directory(sub);
    const std::string folder = sub + "/Post \u00e4\u00f6\u00fc \u041f\u043e\u0447\u0442\u0430";
    const std::string bytes = folder_of(
        {message("Tue, 13 Jun 1995 10:00:00 +0000"), message("Mon, 12 Jun 1995 14:05:09 +0200")});
    write_file(folder, bytes);
    const program_run r = chronfold({folder});
    EXPECT_EQ(r.status, 0);
    // Through a pipe on Windows the letters are the console's code page's,
    // and '?' where it has none, as cmd's own lines are.
    EXPECT_EQ(r.out, as_piped_report(success_text(folder)));
    EXPECT_EQ(records_of(read_file(folder))[0], message("Mon, 12 Jun 1995 14:05:09 +0200"));
    EXPECT_EQ(read_file(folder + ".old"), bytes);
    EXPECT_EQ(directory_entries(sub).size(), 2u);
}

TEST_F(reliability, the_new_file_goes_into_the_folders_own_directory_for_every_form_of_path) {
    make_directory(dir + "/mail");
    make_directory(dir + "/other");
    const std::string bytes = folder_of(
        {message("Tue, 13 Jun 1995 10:00:00 +0000"), message("Mon, 12 Jun 1995 14:05:09 +0200")});
    struct path_case {
        std::string argument;
        std::string working_directory;
    };
    // Relative forms are run from a directory that gives them their meaning; an absolute path
    // needs none, so its working directory is left empty.
    std::vector<path_case> cases = {
        {"f", dir + "/mail"},
        {"../mail/f", dir + "/other"},
        {"./f", dir + "/mail"},
        {dir + "/mail/f", ""},
    };
    if (on_windows) {
        // dir is a drive path such as C:\users\...\Temp\chronfold-test-1.
        const std::string drive = dir.substr(0, 2);
        // The Windows cases cover the backslash, the slash, and a drive letter followed by a bare
        // name, where the path has no separator to cut the directory at.
        cases.push_back({"..\\mail\\f", dir + "/other"});
        cases.push_back({drive + "f", dir + "/mail"});  // the drive's current directory
        std::string backslashed = dir + "\\mail\\f";
        cases.push_back({backslashed, ""});
        std::string slashed = dir + "/mail/f";
        std::replace(slashed.begin(), slashed.end(), '\\', '/');
        cases.push_back({slashed, ""});
    }
    for (const path_case& c : cases) {
        SCOPED_TRACE(c.argument + " in " + c.working_directory);
        // The run before left the folder sorted, so each case writes the unsorted bytes again, and
        // its backup is removed at the end of the loop.
        write_file(dir + "/mail/f", bytes);
        run_options options;
        options.working_directory = c.working_directory;
        const program_run r = chronfold({c.argument}, options);
        EXPECT_EQ(r.status, 0) << r.out;
        // The report names the folder as it was given, not as a full path.
        EXPECT_EQ(r.out, success_text(c.argument));
        EXPECT_EQ(records_of(read_file(dir + "/mail/f"))[0],
                  message("Mon, 12 Jun 1995 14:05:09 +0200"));
        EXPECT_EQ(read_file(dir + "/mail/f.old"), bytes);
        EXPECT_EQ(directory_entries(dir + "/mail"), (std::vector<std::string>{"f", "f.old"}));
        // This is the working directory of the ../mail/f case, so a file misplaced and left there
        // would show.
        EXPECT_TRUE(directory_entries(dir + "/other").empty());
        remove_file(dir + "/mail/f.old");
    }
}

TEST_F(reliability, ctrl_c_is_left_to_a_real_windows_console) {
    // GTEST_SKIP returns from the test, so a single reason is reported: this one on POSIX systems,
    // the next on Windows.
    if (!on_windows) GTEST_SKIP() << "posix_reliability_test.cpp interrupts runs with signals";
    GTEST_SKIP() << "wine gives the test's children no console to send Ctrl-C to; the control "
                    "handler takes the same path as the POSIX signal handler";
}

TEST_F(reliability, a_share_path_is_left_to_a_real_windows_machine) {
    if (!on_windows) GTEST_SKIP() << "\\\\server\\share paths are Windows paths";
    GTEST_SKIP() << "wine serves no \\\\server\\share; such a path goes through the same "
                    "directory rule as C:\\mail\\folder (everything up to the last separator)";
}

TEST_F(reliability, a_folder_open_for_writing_in_another_program_on_windows_stops_the_run) {
    if (!on_windows) GTEST_SKIP() << "POSIX systems let every program write to a file";
    const std::string folder = dir + "/f";
    const std::string bytes = generate_folder(folder, 100);
    // Opened to append but never written to, so the folder keeps its bytes; being held open is
    // what the run must stop at.
    std::ofstream writer(fs_path(folder), std::ios::binary | std::ios::app);
    ASSERT_TRUE(writer.is_open());
    const program_run r = chronfold({folder});
    writer.close();
    EXPECT_EQ(r.status, 1);
    const std::string report = "Reading of folder " + folder + " failed: ";
    // A search from the back that may start no later than position 0 matches at the very beginning
    // or not at all, so this asks whether the output starts with the report.
    EXPECT_EQ(r.out.rfind(report, 0), 0u) << r.out;
    // The one extra character is the newline, so anything longer has a reason in it. Its wording
    // comes from the system and is not compared; the next check asks that the output be a single
    // line.
    EXPECT_GT(r.out.size(), report.size() + 1) << "no reason given";
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    expect_left_unchanged(dir, "f", bytes);
}

TEST_F(reliability, a_folder_held_open_by_another_program_on_windows_is_left_as_it_was) {
    if (!on_windows) GTEST_SKIP() << "POSIX systems replace a file that another program holds open";
    // The C runtime's streams open a file without FILE_SHARE_DELETE, as many
    // programs do: Windows then refuses to replace it.
    const std::string folder = dir + "/f";
    const std::string bytes = generate_folder(folder, 40000);
    // Declared outside the callback so that the file stays open after the callback returns, until
    // the run has ended.
    std::ifstream holder;
    run_options options;
    options.on_output = [&](const std::string& out, process_id) {
        // The folder is opened only after it has been read, so that the run fails at the replacing
        // and not at the reading; an open stream also keeps later calls from opening it again.
        if (!holder.is_open() && out.find("Alle messages read\n") != std::string::npos) {
            holder.open(fs_path(folder), std::ios::binary);
        }
    };
    const program_run r = chronfold({folder}, options);
    holder.close();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("Alle messages read\nMessages sortedon date\nWriting of folder " +
                              folder + " failed: ",
                          0),
              0u)
        << r.out;
    // The system's reason stands between the beginning checked above and this ending, so the two
    // are checked apart.
    EXPECT_NE(r.out.find(", folder is left unchanged\n"), std::string::npos) << r.out;
    expect_left_unchanged(dir, "f", bytes);
}

}  // namespace
}  // namespace chronfold
