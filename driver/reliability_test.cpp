// chronfold rewrites people's only copy of their mail. These tests run the
// built binary under write failures, full and read-only file systems, taken
// backup names, concurrent appends, hostile input and kill -9 at random
// moments, and check each time that no byte of the folder is lost.
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "driver/e2e_support.h"

namespace chronfold {
namespace {

using namespace chronfold::testing;

using reliability = scratch;

std::string write_failure_text(const std::string& folder, const std::string& reason) {
    return "Alle messages read\nMessages sortedon date\nWriting of folder " + folder +
           " failed: " + reason + ", folder is left unchanged\n";
}

// After a failed run: the folder holds its bytes, and nothing else is left.
void expect_left_unchanged(const std::string& dir, const std::string& name,
                           const std::string& bytes) {
    EXPECT_EQ(read_file(dir + "/" + name), bytes);
    EXPECT_EQ(directory_entries(dir), std::vector<std::string>{name});
}

// A small tmpfs for this test, or the reason there is none.
struct small_mount {
    // Empty when nothing was mounted; the tests and unmount decide by this field, and why_not then
    // holds the reason to show.
    std::string path;
    std::string why_not;
};

// Mounts under dir at "mnt". The size goes to tmpfs as its mount option, such as "size=512k", and
// is what makes the file system fill up early.
small_mount mount_tmpfs(const std::string& dir, const char* size) {
    if (::geteuid() != 0) return {"", "mounting a small file system needs root"};
    const std::string path = dir + "/mnt";
    ::mkdir(path.c_str(), 0755);
    const std::string options = std::string("size=") + size;
    // Being root is not enough everywhere, for instance in a container without the right to mount,
    // so a refusal becomes a reason to skip and not a test failure.
    if (::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        return {"", std::string("tmpfs cannot be mounted here: ") + std::strerror(errno)};
    }
    return {path, ""};
}

void unmount(const small_mount& m) {
    // MNT_DETACH takes the mount out of the directory tree at once, even if something still uses
    // it, so that the scratch directory can be removed. Without a mount there is nothing to do.
    if (!m.path.empty()) ::umount2(m.path.c_str(), MNT_DETACH);
}

TEST_F(reliability, a_write_failure_at_any_stage_leaves_the_folder_as_it_was) {
    const std::string folder = dir + "/f";
    const std::string bytes = generate_folder(folder, 300);
    // Keeps the middle limit meaningful: half of the folder is then more than 50000 bytes, so the
    // failure comes after a good part has been written.
    ASSERT_GT(bytes.size(), 100000u);
    // Limit 0 fails at the first byte, half the size fails midway, and one byte less than the size
    // fails only at the very end, when the new file is all but complete.
    for (const rlim_t limit : {rlim_t{0}, rlim_t{bytes.size() / 2}, rlim_t{bytes.size() - 1}}) {
        SCOPED_TRACE("file size limit " + std::to_string(limit));
        run_options options;
        // Going over the limit raises SIGXFSZ, which would end the process. With the signal
        // ignored, which lasts across exec, the write fails with EFBIG instead, and chronfold has
        // to report it.
        options.in_child = [limit] {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit l{limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &l);
        };
        const program_run r = chronfold({folder}, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, write_failure_text(folder, std::strerror(EFBIG)));
        expect_left_unchanged(dir, "f", bytes);
    }
}

TEST_F(reliability, a_full_file_system_leaves_the_folder_as_it_was) {
    // 512k is 524288 bytes. A folder of more than 300000 bytes leaves less than 224288 for its
    // sorted copy, so writing runs out of space partway.
    const small_mount m = mount_tmpfs(dir, "512k");
    if (m.path.empty()) GTEST_SKIP() << m.why_not;
    const std::string folder = m.path + "/f";
    const std::string bytes = generate_folder(folder, 340);
    ASSERT_GT(bytes.size(), 300000u);  // fits once, not twice
    const program_run r = chronfold({folder});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, write_failure_text(folder, std::strerror(ENOSPC)));
    // Has to come before unmount, since the contents of a tmpfs are gone with it.
    expect_left_unchanged(m.path, "f", bytes);
    unmount(m);
}

TEST_F(reliability, a_directory_that_cannot_be_written_leaves_the_folder_as_it_was) {
    const small_mount m = mount_tmpfs(dir, "4m");
    std::string where = m.path;
    int expected_error = EROFS;
    if (m.path.empty()) {
        // Not root: a directory without write permission does the same.
        where = dir + "/locked";
        ::mkdir(where.c_str(), 0755);
        expected_error = EACCES;
    }
    const std::string folder = where + "/f";
    // The folder is made while the directory can still be written; the lock follows.
    const std::string bytes = generate_folder(folder, 50);
    if (!m.path.empty()) {
        // MS_REMOUNT changes the flags of the mount that is already there and keeps its files, so
        // the folder stays readable while any new file is refused with EROFS.
        ASSERT_EQ(::mount(nullptr, where.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
            << std::strerror(errno);
    } else {
        ::chmod(where.c_str(), 0555);
    }
    const program_run r = chronfold({folder});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, write_failure_text(folder, std::strerror(expected_error)));
    expect_left_unchanged(where, "f", bytes);
    unmount(m);
}

TEST_F(reliability, a_backup_name_taken_by_anything_stops_the_run) {
    const std::string folder = dir + "/f";
    const std::string backup = folder + ".old";
    const std::string bytes = generate_folder(folder, 20);
    // One text serves all three cases below: a file, a directory and a symbolic link under the
    // backup name are refused alike, after the messages were read.
    const std::string refusal = "Alle messages read\nBackup " + backup +
                                " exists already, folder " + folder + " is left unchanged\n";

    write_file(backup, "an older backup");
    program_run r = chronfold({folder});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, refusal);
    EXPECT_EQ(read_file(backup), "an older backup");
    ::unlink(backup.c_str());

    ASSERT_EQ(::mkdir(backup.c_str(), 0755), 0);
    r = chronfold({folder});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, refusal);
    EXPECT_TRUE(directory_entries(backup).empty());
    ::rmdir(backup.c_str());

    // The link's target does not exist. A check that follows links would take the name for free,
    // so this case shows that the name itself is looked at.
    ASSERT_EQ(::symlink("nowhere", backup.c_str()), 0);
    r = chronfold({folder});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, refusal);
    char target[64] = {};
    // readlink returns the length, 7 for "nowhere", and adds no terminating zero. The zeroed array
    // and the one byte held back make target a valid string for the next check.
    EXPECT_EQ(::readlink(backup.c_str(), target, sizeof target - 1), 7);
    EXPECT_STREQ(target, "nowhere");
    // Opening the backup name for writing would have created the link's target.
    EXPECT_FALSE(exists(dir + "/nowhere"));
    ::unlink(backup.c_str());

    expect_left_unchanged(dir, "f", bytes);
}

TEST_F(reliability, a_folder_appended_to_while_sorting_is_left_to_the_other_program) {
    const std::string folder = dir + "/f";
    // The folder is large so that sorting and writing are still under way when the append arrives.
    const std::string bytes = generate_folder(folder, 40000);
    const std::string appended =
        record("From: late@example.org\nDate: Mon, 1 Jan 2024 00:00:00 +0000\n\nlate\n");
    bool done = false;
    run_options options;
    // The other program appends as soon as chronfold has read the folder.
    options.on_output = [&](const std::string& out, pid_t) {
        // Waits for the report that reading has ended, then acts once: without done, later output
        // would append the record again.
        if (done || out.find("Alle messages read\n") == std::string::npos) return;
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the record is in the file at once.
        std::ofstream(folder, std::ios::binary | std::ios::app) << appended;
        done = true;
    };
    const program_run r = chronfold({folder}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Alle messages read\nMessages sortedon date\nFolder " + folder +
                         " was changed while sorting, folder is left unchanged\n");
    // The expected bytes include the late record: the other program's append must survive, and
    // neither a backup nor a new file may remain.
    expect_left_unchanged(dir, "f", bytes + appended);
}

TEST_F(reliability, the_rewritten_folder_keeps_its_permission_bits_owner_and_group) {
    const std::string folder = dir + "/f";
    for (const mode_t mode : {0600, 0640, 0604, 0444}) {
        generate_folder(folder, 10);
        ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
        ASSERT_EQ(chronfold({folder}).status, 0);
        struct stat st {};
        ::stat(folder.c_str(), &st);
        // The mask drops the file type from st_mode but keeps the set-user-ID, set-group-ID and
        // sticky bits, so one of these turning up would fail the check too.
        EXPECT_EQ(st.st_mode & 07777, mode);
        ::unlink((folder + ".old").c_str());
    }
    // Giving a file to another user takes root. This part stands last so that returning here
    // leaves out nothing else.
    if (::geteuid() != 0) {
        std::cout << "[ skipped part ] keeping another user's ownership needs root\n";
        return;
    }
    // Two different numbers, so that a mix-up of owner and group would show.
    ASSERT_EQ(::chown(folder.c_str(), 4321, 4322), 0);
    ASSERT_EQ(chronfold({folder}).status, 0);
    struct stat st {};
    ::stat(folder.c_str(), &st);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
}

TEST_F(reliability, hostile_length_fields_are_reported_without_taking_memory) {
    const std::string folder = dir + "/f";
    // One length far beyond the 96 bytes that follow the field, and two negative ones, which would
    // become huge sizes if converted to an unsigned type.
    for (const std::int32_t length : {INT32_MAX, -1, -2}) {
        SCOPED_TRACE("length field " + std::to_string(length));
        const std::string bytes = length_field(length) + std::string(96, 'x');
        write_file(folder, bytes);
        const program_run r = chronfold({folder});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out,
                  "Folder " + folder + " is damaged at message nr 1, folder is left unchanged\n");
        // A sanitizer's own memory aside, the run needs a few MiB at most.
        EXPECT_LT(r.peak_kib, 64 * 1024);
        expect_left_unchanged(dir, "f", bytes);
    }
}

// Random folders: random sizes (0 included), bytes of every kind, the date
// forms of real archives and messages without a date.
std::string random_folder(std::mt19937_64& random) {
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
    // From 0 to 39 messages, so an empty folder is among the inputs.
    const int messages = static_cast<int>(random() % 40);
    for (int i = 0; i < messages; ++i) {
        std::string text;
        const bool crlf = random() % 2 == 0;
        const char* eol = crlf ? "\r\n" : "\n";
        // Of five equally likely values, 0 gives no header, 1 a header without a date, 2 a date in
        // a Received line only, and the default takes 3 and 4 for a Date header.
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
        // The body has 0 to 299 bytes. Together with case 0, a body of 0 gives a record without
        // any text, and a longer one gives a message that starts right in its random bytes.
        const std::size_t body = random() % 300;
        for (std::size_t b = 0; b < body; ++b) {
            // About a quarter of the body's bytes come from this list, among them zero bytes and
            // bare line ends, so code that treats a message as a C string or as clean lines would
            // fail.
            const char special[] = {'\0', '\r', '\n', '\x1a', '\xff'};
            text +=
                random() % 4 == 0 ? special[random() % 5] : static_cast<char>('a' + random() % 26);
        }
        folder += record(text);
    }
    return folder;
}

TEST_F(reliability, random_folders_come_back_as_permutations_in_key_order) {
    // The fixed seed gives the same folders in each run of the test, so a round number from a
    // failure can be reproduced.
    std::mt19937_64 random(2024);
    const std::string folder = dir + "/f";
    for (int round = 0; round < 150; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string records = random_folder(random);
        // Up to three bytes after the last record, too few for a 32-bit length. The run must still
        // succeed, leave them out of the sorted folder and keep them in the backup.
        const std::string stray(random() % 4, '\x7f');
        write_file(folder, records + stray);
        const program_run r = chronfold({folder});
        ASSERT_EQ(r.status, 0) << r.out;
        const std::string written = read_file(folder);
        EXPECT_EQ(written.size(), records.size());
        expect_sorted_permutation(records, written);
        EXPECT_EQ(read_file(folder + ".old"), records + stray);
        ::unlink((folder + ".old").c_str());
    }
}

// Where a large scratch folder is cheapest: RAM where there is a tmpfs.
std::string large_scratch(const std::string& fallback) {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char name[] = "/dev/shm/chronfold-kill-XXXXXX";
    // The fallback is used both when the directory cannot be written and when making a
    // subdirectory in it fails.
    if (::access("/dev/shm", W_OK) == 0 && ::mkdtemp(name) != nullptr) return name;
    return fallback;
}

TEST_F(reliability, killed_at_random_moments_the_folder_is_always_whole) {
    const std::string where = large_scratch(dir);
    // Removed however the test ends.
    struct remove_on_exit {
        // A failed ASSERT returns from the test at once, so the removal is left to a destructor.
        std::string path;
        ~remove_on_exit() { remove_tree(path); }
    } cleanup{where};
    const std::string folder = where + "/big";
    const std::string original = generate_folder(folder, 200000, 11);
    // The size stretches the run, so that random kills can land while it reads, sorts and writes.
    ASSERT_GT(original.size(), 200'000'000u);

    // One whole run gives the sorted result and how long a run takes.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(chronfold({folder}).status, 0);
    const auto run_time = std::chrono::steady_clock::now() - started;
    const std::string sorted = read_file(folder);
    // If the folder were already in order, the checks below could not tell the old content from
    // the new.
    ASSERT_NE(sorted, original);
    ::unlink((folder + ".old").c_str());

    std::mt19937_64 random(99);
    // Delays reach a tenth past the measured time: for a run of 2 s they lie between 0 and 2.2 s,
    // so the last steps are covered even when a run is somewhat slower.
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(run_time * 11 / 10);
    int original_kept = 0, backup_made = 0, sorted_in_place = 0;
    const int kills = 50;
    bool folder_is_original = false;
    for (int kill = 0; kill < kills; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        // Writing the large file is skipped when the last round left the original in place.
        if (!folder_is_original) write_file(folder, original);
        const auto delay =
            std::chrono::microseconds(random() % static_cast<std::uint64_t>(span.count()));
        // The child sends its reports to /dev/null and becomes chronfold. If exec fails it leaves
        // by _exit, so that it does not go on running the test's code.
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::execl(chronfold_binary.c_str(), chronfold_binary.c_str(), folder.c_str(), nullptr);
            ::_exit(127);
        }
        // The run may have ended by itself before the delay is over. Its process number stays
        // reserved until waitpid collects it, so the signal cannot reach an unrelated process.
        std::this_thread::sleep_for(delay);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);

        // The folder's name holds a whole folder, the old one or the new one;
        // the old content is there or under the backup name; a temporary file
        // is the only debris.
        const bool is_original = file_holds(folder, original);
        ASSERT_TRUE(is_original || file_holds(folder, sorted))
            << "the folder is neither the old nor the new one";
        // A backup beside the original folder is a valid state: the kill came after the backup was
        // made and before the sorted file took the folder's name.
        const bool has_backup = exists(folder + ".old");
        if (has_backup) {
            ASSERT_TRUE(file_holds(folder + ".old", original));
        }
        if (!is_original) {
            ASSERT_TRUE(has_backup) << "the old content is lost";
        }
        for (const std::string& name : directory_entries(where)) {
            if (name == "big" || name == "big.old") continue;
            // rfind with position 0 tests only for the prefix. Accepted leftovers are then
            // removed, so that each round judges its own debris and space does not run out.
            ASSERT_TRUE(name.rfind("chronfold-", 0) == 0 && name.size() > 4 &&
                        name.compare(name.size() - 4, 4, ".tmp") == 0)
                << "unexpected file " << name;
            ::unlink((where + "/" + name).c_str());
        }
        (is_original ? (has_backup ? backup_made : original_kept) : sorted_in_place) += 1;
        ::unlink((folder + ".old").c_str());
        // A sorted folder must be replaced before the next kill, or the next run would start from
        // the wrong input.
        folder_is_original = is_original;

        // A run on the restored folder succeeds.
        if (kill % 10 == 9) {
            write_file(folder, original);
            ASSERT_EQ(chronfold({folder}).status, 0);
            ASSERT_TRUE(file_holds(folder, sorted));
            ::unlink((folder + ".old").c_str());
            folder_is_original = false;
        }
    }
    // The three counts add up to the number of kills. How they spread depends on the machine's
    // timing, so they are printed for the reader and not checked.
    std::cout << "[ kills      ] " << kills << " kills over " << span.count() / 1000
              << " ms: original untouched " << original_kept << ", backup made " << backup_made
              << ", sorted " << sorted_in_place << "\n";
}

}  // namespace
}  // namespace chronfold
