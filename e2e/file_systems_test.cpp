// Whole runs on every file system a user keeps mail on: ext4, XFS, btrfs and
// vfat images, loop-mounted (as root). vfat has neither hard links nor
// O_TMPFILE, so it takes the fallbacks for real. Where an image cannot be
// made or mounted, the test says why and is skipped.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/posix_e2e_support.h"

namespace chronfold {
namespace {

using namespace chronfold::testing;

struct file_system_kind {
    const char* name;
    const char* mkfs;
    std::vector<std::string> options;
    int megabytes;  // the smallest image its mkfs accepts, and room to spare
};

const file_system_kind kinds[] = {
    {"ext4", "/usr/sbin/mkfs.ext4", {"-q", "-F", "-m", "0"}, 96},
    {"xfs", "/usr/sbin/mkfs.xfs", {"-q", "-f"}, 320},
    {"btrfs", "/usr/sbin/mkfs.btrfs", {"-q", "-f"}, 256},
    {"vfat", "/usr/sbin/mkfs.vfat", {}, 96},
};

// For the test's name in reports.
void PrintTo(const file_system_kind& kind, std::ostream* out) { *out << kind.name; }

// An image of one file system, loop-mounted at `mount_point`, unmounted by
// unmount() or at the end of its scope (before its directory is removed).
struct mounted_image {
    std::string mount_point;
    ~mounted_image() { unmount(); }
    void unmount() {
        if (!mount_point.empty()) run_program({"/usr/bin/umount", "-l", mount_point});
        mount_point.clear();
    }
};

// Makes an image of `kind` in `dir` and mounts it at dir/mnt; returns why it
// cannot, and then nothing is mounted.
std::string mount_image(const file_system_kind& kind, const std::string& dir,
                        mounted_image& mounted) {
    if (::geteuid() != 0) return "mounting an image needs root";
    if (!exists(kind.mkfs)) return std::string(kind.mkfs) + " is not installed";
    const std::string image = dir + "/image";
    const int fd = ::open(image.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, off_t{kind.megabytes} << 20) != 0) {
        // Not a missing tool: the scratch directory itself fails.
        const std::string reason = std::string("the image cannot be made: ") + std::strerror(errno);
        ADD_FAILURE() << reason;
        if (fd >= 0) ::close(fd);
        return reason;
    }
    ::close(fd);
    std::vector<std::string> mkfs = {kind.mkfs};
    mkfs.insert(mkfs.end(), kind.options.begin(), kind.options.end());
    mkfs.push_back(image);
    const program_run made = run_program(mkfs);
    if (made.status != 0) return std::string(kind.name) + " cannot be made here: " + made.err;
    const std::string mount_point = dir + "/mnt";
    make_directory(mount_point);
    const program_run run = run_program({"/usr/bin/mount", "-o", "loop", image, mount_point});
    if (run.status != 0) return std::string(kind.name) + " cannot be mounted here: " + run.err;
    mounted.mount_point = mount_point;
    return {};
}

// ext4 of its own size, for the tests beside the file system suite.
file_system_kind ext4_of(int megabytes) {
    file_system_kind kind = kinds[0];
    kind.megabytes = megabytes;
    return kind;
}

// A loop-mounted image of one file system, unmounted and removed at the end.
class file_system : public scratch, public ::testing::WithParamInterface<file_system_kind> {
  protected:
    void SetUp() override {
        scratch::SetUp();
        const std::string reason = mount_image(GetParam(), dir, image);
        if (!reason.empty()) GTEST_SKIP() << reason;
        where = image.mount_point + "/mail";
        make_directory(where);
    }

    void TearDown() override {
        image.unmount();
        scratch::TearDown();
    }

    // A generated folder and what a whole run makes of it; the run's time.
    std::chrono::microseconds sort_once(int messages, std::string& original, std::string& sorted) {
        const std::string folder = where + "/f";
        original = generate_folder(folder, messages, 31);
        const auto started = std::chrono::steady_clock::now();
        const program_run r = chronfold({folder});
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(r.status, 0) << r.out;
        sorted = read_file(folder);
        remove_file(folder + ".old");
        return std::chrono::duration_cast<std::chrono::microseconds>(took);
    }

    mounted_image image;
    std::string where;
};

TEST_P(file_system, a_run_sorts_byte_for_byte_and_keeps_the_backup) {
    const std::string folder = where + "/f";
    const std::string original = generate_folder(folder, 2000, 3);
    program_run r = chronfold({folder});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, success_text(folder));
    const std::string sorted = read_file(folder);
    expect_sorted_permutation(original, sorted);
    EXPECT_EQ(read_file(folder + ".old"), original);
    EXPECT_EQ(directory_entries(where), (std::vector<std::string>{"f", "f.old"}));

    // The backup name is taken now: the next run stops, and changes nothing.
    r = chronfold({folder});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, backup_exists_text(folder));
    EXPECT_EQ(read_file(folder), sorted);
    EXPECT_EQ(read_file(folder + ".old"), original);

    // A sorted folder comes back as it is.
    remove_file(folder + ".old");
    ASSERT_EQ(chronfold({folder}).status, 0);
    EXPECT_EQ(read_file(folder), sorted);
    EXPECT_EQ(read_file(folder + ".old"), sorted);

    // A damaged folder is left alone.
    remove_file(folder + ".old");
    const std::string damaged = sorted + length_field(1000) + "cut short";
    write_file(folder, damaged);
    r = chronfold({folder});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(folder), damaged);
    EXPECT_EQ(directory_entries(where), std::vector<std::string>{"f"});
}

TEST_P(file_system, killed_at_random_moments_the_folder_is_always_whole) {
    std::string original, sorted;
    const std::chrono::microseconds took = sort_once(20000, original, sorted);
    kill_at_random_moments(where, "f", original, sorted, took * 11 / 10, 20, 41);
}

TEST_P(file_system, an_interrupted_run_leaves_the_folder_as_it_was_or_finishes) {
    std::string original, sorted;
    const std::chrono::microseconds took = sort_once(20000, original, sorted);
    EXPECT_GT(interrupt_at_random_moments(where, "f", original, sorted, took * 12 / 10, 15, 43), 0);
}

TEST_P(file_system, a_sorted_folder_with_new_messages_at_its_end_shares_its_start) {
    // A sorted folder of 20 MB, then its newest 1% in the wrong order.
    std::string original, sorted;
    sort_once(20000, original, sorted);
    std::string folder_bytes = sorted;
    for (int i = 199; i >= 0; --i) {
        char date[64];
        std::snprintf(date, sizeof date, "Fri, 1 Jan 2100 00:%02d:%02d +0000", i / 60, i % 60);
        folder_bytes += record(message(date) + std::string(static_cast<std::size_t>(i) * 7, 'n'));
    }
    // The one-pass result, made where nothing is shared.
    const std::string plain = dir + "/plain";
    write_file(plain, folder_bytes);
    ASSERT_EQ(chronfold({plain}).status, 0);
    const std::string expected = read_file(plain);

    const std::string folder = where + "/f";
    write_file(folder, folder_bytes);
    ::sync();
    struct statvfs before {};
    ::statvfs(where.c_str(), &before);
    const program_run r = chronfold({folder});
    ASSERT_EQ(r.status, 0) << r.out;
    ::sync();
    struct statvfs after {};
    ::statvfs(where.c_str(), &after);
    EXPECT_TRUE(read_file(folder) == expected) << "not the one-pass result";
    EXPECT_TRUE(read_file(folder + ".old") == folder_bytes) << "the backup is not the folder";
    const double used = static_cast<double>(before.f_bfree - after.f_bfree) * after.f_frsize;
    const std::string name = GetParam().name;
    std::cout << "[ shared     ] " << name << ": the sorted folder took " << used / 1e6
              << " MB more on a folder of " << folder_bytes.size() / 1e6 << " MB\n";
    if (name == "xfs" || name == "btrfs") {
        EXPECT_LT(used, 0.25 * static_cast<double>(folder_bytes.size()))
            << "the leading records were copied, not shared";
    }
}

INSTANTIATE_TEST_SUITE_P(images, file_system, ::testing::ValuesIn(kinds),
                         [](const auto& info) { return std::string(info.param.name); });

// A FAT image served by fusefat at dir/mnt, or why there is none. Its new
// files have a name from the start: FUSE gives them no O_TMPFILE.
std::string mount_fusefat(const std::string& dir, mounted_image& mounted) {
    const char* const fusefat = "/usr/bin/fusefat";
    if (::geteuid() != 0) return "mounting an image needs root";
    if (!exists(fusefat)) return "fusefat is not installed";
    if (!exists("/usr/sbin/mkfs.vfat")) return "mkfs.vfat is not installed";
    const std::string image = dir + "/fat.image";
    if (run_program({"/usr/bin/truncate", "-s", "64M", image}).status != 0 ||
        run_program({"/usr/sbin/mkfs.vfat", image}).status != 0) {
        return "the FAT image cannot be made";
    }
    const std::string mount_point = dir + "/mnt";
    make_directory(mount_point);
    const program_run run = run_program({fusefat, "-o", "rw+", image, mount_point});
    if (run.status != 0) return "fusefat cannot mount here: " + run.err;
    mounted.mount_point = mount_point;
    return {};
}

// A fatal signal of each kind, sent while the run waits at its first write
// to the new file: on a file system without O_TMPFILE that file has a name,
// and the interruption removes it.
TEST_F(scratch, a_fatal_signal_before_the_replace_leaves_no_unfinished_file) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's leak check fails under strace";
#endif
    if (!exists(strace_binary)) GTEST_SKIP() << "strace is not installed";
    mounted_image image;
    const std::string reason = mount_fusefat(dir, image);
    if (!reason.empty()) GTEST_SKIP() << reason;
    const std::string where = image.mount_point;
    ASSERT_FALSE(unfinished_files_vanish(where));
    const std::string folder = where + "/f";
    const std::string original = generate_folder(folder, 300, 5);
    for (const int signal : {SIGINT, SIGUSR1, SIGQUIT, SIGXCPU, SIGRTMIN, SIGSEGV}) {
        SCOPED_TRACE("signal " + std::to_string(signal));
        bool sent = false;
        run_options options;
        options.on_output = [&](const std::string& out, process_id tracer) {
            if (sent || out.find("Messages sortedon date\n") == std::string::npos) return;
            sent = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const std::string children =
                "/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) + "/children";
            const long run = exists(children) ? std::atol(read_file(children).c_str()) : 0;
            if (run > 0) ::kill(static_cast<pid_t>(run), signal);
        };
        // The third write: the two reports', then the new file's first.
        const program_run r =
            run_program({strace_binary, "-f", "-qq", "-o", "/dev/null", "-e",
                         "inject=write:delay_enter=1500000:when=3", chronfold_binary, folder},
                        options);
        EXPECT_TRUE(sent) << "the run never reported its sort";
        EXPECT_EQ(r.signal, signal) << "status " << r.status;
        EXPECT_EQ(r.out, "Alle messages read\nMessages sortedon date\nSorting of folder " + folder +
                             " was interrupted, folder is left unchanged\n");
        expect_left_unchanged(where, "f", original);
    }
}

// ext4 filled to its last block: the folder is there, the sorted copy finds
// no room.
TEST_F(scratch, a_file_system_filled_to_the_last_block_leaves_the_folder_as_it_was) {
    mounted_image image;
    const std::string reason = mount_image(ext4_of(32), dir, image);
    if (!reason.empty()) GTEST_SKIP() << reason;
    const std::string mount_point = image.mount_point;

    const std::string folder = mount_point + "/f";
    const std::string bytes = generate_folder(folder, 3000, 9);
    // Every block that is left goes to a filler file.
    const std::string filler = mount_point + "/filler";
    const int fill = ::open(filler.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fill, 0);
    const std::string chunk(4096, 'x');
    while (::write(fill, chunk.data(), chunk.size()) > 0) {
    }
    while (::write(fill, chunk.data(), 1) > 0) {
    }
    ::fsync(fill);
    ::close(fill);

    const program_run r = chronfold({folder});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, write_failure_text(folder, std::string("cannot write the new file: ") +
                                                    std::strerror(ENOSPC)));
    EXPECT_EQ(read_file(folder), bytes);
    EXPECT_EQ(directory_entries(mount_point),
              (std::vector<std::string>{"f", "filler", "lost+found"}));
}

// A memory cgroup of its own for the test's child, removed at the end; the
// cgroup v1 memory controller or cgroup v2, whichever the system mounts.
struct memory_cgroup {
    std::string directory;
    std::string limit_file, events_file;
    std::string skip_reason;

    explicit memory_cgroup(std::uint64_t limit) {
        const std::string name = "/chronfold-test-" + std::to_string(::getpid());
        if (exists("/sys/fs/cgroup/memory/memory.limit_in_bytes")) {
            directory = "/sys/fs/cgroup/memory" + name;
            limit_file = "memory.limit_in_bytes";
            events_file = "memory.oom_control";
        } else if (exists("/sys/fs/cgroup/cgroup.subtree_control") &&
                   read_file("/sys/fs/cgroup/cgroup.subtree_control").find("memory") !=
                       std::string::npos) {
            directory = "/sys/fs/cgroup" + name;
            limit_file = "memory.max";
            events_file = "memory.events";
        } else {
            skip_reason = "no memory cgroup controller is mounted";
            return;
        }
        if (::mkdir(directory.c_str(), 0755) != 0) {
            skip_reason = "cannot make " + directory + ": " + std::strerror(errno);
            directory.clear();
            return;
        }
        write_file(directory + "/" + limit_file, std::to_string(limit));
    }
    ~memory_cgroup() {
        if (!directory.empty()) ::rmdir(directory.c_str());
    }
    // Runs `argv` in the cgroup: a shell joins it, then becomes the program.
    program_run run(const std::vector<std::string>& argv, const run_options& options = {}) const {
        std::vector<std::string> words = {
            "/bin/sh", "-c", "echo $$ > " + directory + "/cgroup.procs && exec \"$0\" \"$@\""};
        words.insert(words.end(), argv.begin(), argv.end());
        return run_program(words, options);
    }
    // The kills of the cgroup's out-of-memory killer so far.
    int kills() const {
        const std::string events = read_file(directory + "/" + events_file);
        const std::size_t at = events.find("oom_kill ");
        return at == std::string::npos ? 0 : std::atoi(events.c_str() + at + 9);
    }
};

// Drops the file's pages from the cache, so that a run reads it from the disk.
void forget_cached_pages(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// A folder several times the memory the run may use is written in passes
// or in sorted runs merged from a scratch file, whichever reads less: the
// run is not killed, and its result is the one-pass result, for a shuffled
// folder and for one in order. Also in a cgroup so small that the buffers
// must shrink to fit, and in one large enough that the folder's end stays
// in memory (128 MiB, three times the limit). The largest folders (256 MiB
// and ten times that) run where CHRONFOLD_LARGE_TESTS is set.
TEST_F(scratch, a_folder_larger_than_the_memory_limit_is_sorted_and_not_killed) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own memory (shadow, quarantine) is more than the limit";
#endif
    if (::geteuid() != 0) GTEST_SKIP() << "memory cgroups and mounts need root";
    const bool large = std::getenv("CHRONFOLD_LARGE_TESTS") != nullptr;
    struct memory_case {
        int mebibytes;
        int times;  // the folder is this many times the limit
    };
    std::vector<memory_case> cases = {{16, 3}, {16, 10}, {48, 3}, {48, 10}, {128, 3}};
    if (large) cases.insert(cases.end(), {{256, 3}, {256, 10}});
    int largest = 0;
    for (const memory_case& c : cases) largest = std::max(largest, c.mebibytes * c.times);
    // The folder, its new file and the scratch file side by side.
    mounted_image image;
    const std::string reason = mount_image(ext4_of(largest * 7 / 2 + 64), dir, image);
    if (!reason.empty()) GTEST_SKIP() << reason;
    const std::string mount_point = image.mount_point;

    for (const memory_case& c : cases) {
        const std::uint64_t limit = std::uint64_t(c.mebibytes) << 20;
        // make_folder's messages are some 1.1 KB on average.
        const std::uint64_t messages = limit * static_cast<std::uint64_t>(c.times) / 1000;
        const std::string plain = dir + "/plain";
        ASSERT_EQ(run_program({make_folder_binary, "--seed", "5", "--messages",
                               std::to_string(messages), plain})
                      .status,
                  0);
        const std::string shuffled = read_file(plain);
        ASSERT_GT(shuffled.size(), static_cast<std::uint64_t>(c.times) * limit);
        // The one-pass result, made outside the cgroup.
        ASSERT_EQ(chronfold({plain}).status, 0);
        const std::string sorted = read_file(plain);
        remove_file(plain);
        remove_file(plain + ".old");
        for (const std::string* original : {&shuffled, &sorted}) {
            SCOPED_TRACE(std::to_string(c.mebibytes) + " MiB, " + std::to_string(c.times) +
                         " times the limit, " + (original == &sorted ? "in order" : "shuffled"));
            memory_cgroup cgroup(limit);
            if (!cgroup.skip_reason.empty()) GTEST_SKIP() << cgroup.skip_reason;
            const std::string folder = mount_point + "/f";
            write_file(folder, *original);
            forget_cached_pages(folder);
            const int kills_before = cgroup.kills();
            const program_run r = cgroup.run({chronfold_binary, folder});
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(r.out, success_text(folder));
            EXPECT_EQ(cgroup.kills(), kills_before);
            EXPECT_TRUE(read_file(folder) == sorted) << "not the one-pass result";
            EXPECT_TRUE(read_file(folder + ".old") == *original) << "the backup is not the folder";
            EXPECT_EQ(directory_entries(mount_point),
                      (std::vector<std::string>{"f", "f.old", "lost+found"}));
            remove_file(folder);
            remove_file(folder + ".old");
        }
    }
}

// A folder of few long messages, three times the memory the run may use:
// its run takes the path of a folder larger than memory (sorted runs and
// their merge, or passes) with a record list of a few thousand entries, and
// gives the one-pass result, shuffled and in order. Some messages are
// longer than a run's chunk. Its small list leaves room in the limit for
// ThreadSanitizer's shadow of what the run touches, so the suite runs the
// path whole under it here. ThreadSanitizer marks a mapped file as written
// the moment it is mapped, a shadow of several times the folder, so it is
// told to leave alone the accesses of the calls it intercepts (a setting
// the other builds never read).
TEST_F(scratch, a_folder_of_long_messages_beyond_the_memory_at_hand_is_sorted_and_not_killed) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own memory (shadow, quarantine) is more than the limit";
#endif
    if (::geteuid() != 0) GTEST_SKIP() << "memory cgroups and mounts need root";
    const std::uint64_t limit = std::uint64_t{48} << 20;
    mounted_image image;
    const std::string reason = mount_image(ext4_of(600), dir, image);
    if (!reason.empty()) GTEST_SKIP() << reason;
    const std::string mount_point = image.mount_point;

    const std::string shuffled = [limit] {
        std::mt19937_64 random(17);
        std::string bytes;
        for (int i = 0; bytes.size() < 3 * limit; ++i) {
            const std::time_t when = 700000000 + static_cast<std::time_t>(random() % 900000000);
            char date[64];
            std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", std::gmtime(&when));
            const std::size_t size =
                i % 400 == 7 ? std::size_t{6} << 20 : 16384 + random() % 114688;
            std::string text = message(date);
            text.resize(text.size() + size, static_cast<char>('a' + i % 26));
            bytes += record(text);
        }
        return bytes;
    }();
    const std::string plain = dir + "/plain";
    write_file(plain, shuffled);
    ASSERT_EQ(chronfold({plain}).status, 0);
    // Read in one go, and compared in pieces: a folder this large costs
    // seconds a byte at a time under ThreadSanitizer.
    const std::string sorted = read_file_part(plain, 0, shuffled.size());
    ASSERT_EQ(sorted.size(), shuffled.size());
    remove_file(plain);
    remove_file(plain + ".old");
    for (const std::string* original : {&shuffled, &sorted}) {
        SCOPED_TRACE(original == &sorted ? "in order" : "shuffled");
        memory_cgroup cgroup(limit);
        if (!cgroup.skip_reason.empty()) GTEST_SKIP() << cgroup.skip_reason;
        const std::string folder = mount_point + "/f";
        write_file(folder, *original);
        forget_cached_pages(folder);
        const int kills_before = cgroup.kills();
        const program_run r =
            run_program({"/bin/sh", "-c",
                         "echo $$ > " + cgroup.directory +
                             "/cgroup.procs && export TSAN_OPTIONS=\"$TSAN_OPTIONS:"
                             "ignore_interceptors_accesses=1\" && exec \"$0\" \"$1\"",
                         chronfold_binary, folder});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out, success_text(folder));
        EXPECT_EQ(cgroup.kills(), kills_before);
        EXPECT_TRUE(file_holds(folder, sorted)) << "not the one-pass result";
        EXPECT_TRUE(file_holds(folder + ".old", *original)) << "the backup is not the folder";
        EXPECT_EQ(directory_entries(mount_point),
                  (std::vector<std::string>{"f", "f.old", "lost+found"}));
        remove_file(folder);
        remove_file(folder + ".old");
    }
}

// The bytes that this process may still take on the file system at `path`.
std::uint64_t free_bytes(const std::string& path) {
    struct statvfs about {};
    return ::statvfs(path.c_str(), &about) == 0 ? std::uint64_t{about.f_bavail} * about.f_frsize
                                                : 0;
}

// The files without a name in `mount_point` that process `pid` holds open:
// its new file and, once the runs begin, their scratch file.
int unnamed_files_held(long pid, const std::string& mount_point) {
    int held = 0;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const std::string& fd : directory_entries(fds)) {
        char target[4096];
        const ssize_t n = ::readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string link(target, static_cast<std::size_t>(n));
        if (link.rfind(mount_point + "/", 0) == 0 && link.find("(deleted)") != std::string::npos) {
            ++held;
        }
    }
    return held;
}

// Another program takes the room of a disk for a while, as the sorted runs
// of a folder larger than memory are made, after the run found room for
// them: the scratch file's writes fail with a full disk, the runs are given
// up and their scratch file with them, the new file is written in passes
// once the room is back, and the folder is the one-pass result. strace
// holds the run at the scratch file's first fcntl, where it turns to reads
// and writes past the cache, while the test fills the disk; the room comes
// back once the trace shows the full disk.
TEST_F(scratch, a_disk_that_fills_while_the_runs_are_made_still_gets_the_sorted_folder) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own memory (shadow, quarantine) is more than the limit";
#endif
    if (::geteuid() != 0) GTEST_SKIP() << "memory cgroups and mounts need root";
    if (!exists(strace_binary)) GTEST_SKIP() << "strace is not installed";
    const std::uint64_t limit = std::uint64_t{48} << 20;
    mounted_image image;
    const std::string reason = mount_image(ext4_of(720), dir, image);
    if (!reason.empty()) GTEST_SKIP() << reason;
    const std::string mount_point = image.mount_point;
    const std::string plain = dir + "/plain";
    ASSERT_EQ(run_program({make_folder_binary, "--seed", "6", "--messages",
                           std::to_string(3 * limit / 1000), plain})
                  .status,
              0);
    const std::string shuffled = read_file(plain);
    ASSERT_EQ(chronfold({plain}).status, 0);
    const std::string sorted = read_file(plain);
    const std::string folder = mount_point + "/f";
    write_file(folder, shuffled);
    forget_cached_pages(folder);
    const std::string filler = mount_point + "/filler";
    memory_cgroup cgroup(limit);
    if (!cgroup.skip_reason.empty()) GTEST_SKIP() << cgroup.skip_reason;

    const std::string trace = dir + "/trace";
    bool filled = false;
    run_options options;
    options.on_start = [&](process_id shell_pid) {
        // The shell becomes strace, whose child is the run; it holds its new
        // file from the start and the scratch file once the room is checked.
        // strace forks short-lived children of its own first, to learn what
        // the kernel can trace: every child is looked at, each time.
        const std::string children = "/proc/" + std::to_string(shell_pid) + "/task/" +
                                     std::to_string(shell_pid) + "/children";
        auto run_holds_both = [&] {
            std::istringstream pids(exists(children) ? read_file(children) : std::string());
            for (long pid = 0; pids >> pid;) {
                if (unnamed_files_held(pid, mount_point) >= 2) return true;
            }
            return false;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool held = false;
        while (!held && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            held = run_holds_both();
        }
        if (!held) return;
        // Room for a third of the folder is left beside the new file's.
        const int fill = ::open(filler.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fill < 0) return;
        const std::uint64_t keep = shuffled.size() / 3;
        const std::uint64_t room = free_bytes(mount_point);
        filled = room > keep && ::fallocate(fill, 0, 0, static_cast<off_t>(room - keep)) == 0;
        ::close(fill);
        while (filled && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(20) &&
               read_file(trace).find("ENOSPC") == std::string::npos) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        remove_file(filler);
    };
    const program_run r =
        cgroup.run({strace_binary, "-f", "-qq", "-o", trace, "-e", "trace=fcntl,pwrite64", "-e",
                    "inject=fcntl:delay_exit=2000000:when=4+", chronfold_binary, folder},
                   options);
    const std::string calls = read_file(trace);
    ASSERT_TRUE(filled) << "the run was not seen to make its scratch file\n"
                        << r.out << r.err << calls.substr(0, 2000);
    EXPECT_NE(calls.find("O_DIRECT"), std::string::npos) << "no runs were made";
    EXPECT_NE(calls.find("ENOSPC"), std::string::npos) << "the scratch file never filled";
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, success_text(folder));
    EXPECT_TRUE(read_file(folder) == sorted) << "not the one-pass result";
    EXPECT_TRUE(read_file(folder + ".old") == shuffled) << "the backup is not the folder";
    EXPECT_EQ(directory_entries(mount_point),
              (std::vector<std::string>{"f", "f.old", "lost+found"}));
}

// A folder of many small messages needs more memory for its record list
// than for its bytes. In a cgroup too small for the list the run reports so
// and leaves the folder; it is never killed.
// Whether files in `directory` are held in memory for good (tmpfs, ramfs):
// their pages count against a memory limit and can never leave it.
bool held_in_memory(const std::string& directory) {
    constexpr long tmpfs_magic = 0x01021994;
    constexpr long ramfs_magic = 0x858458f6;
    struct statfs about {};
    if (::statfs(directory.c_str(), &about) != 0) return false;
    const auto type = static_cast<long>(about.f_type);
    return type == tmpfs_magic || type == ramfs_magic;
}

// A scratch directory on a disk: the test's own, or, where TMPDIR is on a
// tmpfs (as Debian 13 mounts /tmp), one in /var/tmp or in the working
// directory, removed at the end. Empty where each of them is in memory.
struct disk_directory {
    std::string path;
    bool made = false;
    explicit disk_directory(const std::string& scratch) {
        if (!held_in_memory(scratch)) {
            path = scratch;
            return;
        }
        for (const char* parent : {"/var/tmp", "."}) {
            if (!exists(parent) || held_in_memory(parent)) continue;
            path = make_scratch_directory(parent, "chronfold-disk-");
            made = !path.empty();
            if (made) return;
        }
    }
    ~disk_directory() {
        if (made) remove_tree(path);
    }
};

// 400000 messages of a Date line and a word, some 18 MB: their record list
// (24 bytes a message) is half the size of the folder.
std::string small_records() {
    std::mt19937_64 random(11);
    std::string folder;
    for (int i = 0; i < 400000; ++i) {
        const std::time_t when = 700000000 + static_cast<std::time_t>(random() % 900000000);
        char date[64];
        std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", std::gmtime(&when));
        folder += record(std::string("Date: ") + date + "\n\nx\n");
    }
    return folder;
}

TEST_F(scratch, a_record_list_larger_than_the_memory_limit_is_reported_not_killed) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own memory (shadow, quarantine) is more than the limit";
#endif
    if (::geteuid() != 0) GTEST_SKIP() << "memory cgroups need root";
    // The folder's pages and the new file's must be free to leave memory,
    // as on a disk: on a tmpfs they would take the limit themselves.
    const disk_directory disk(dir);
    if (disk.path.empty()) GTEST_SKIP() << "no directory here is on a disk, not in memory";
    const std::string folder = disk.path + "/f";
    const std::string original = small_records();
    write_file(folder, original);
    ASSERT_EQ(chronfold({folder}).status, 0);
    const std::string expected = read_file(folder);
    remove_file(folder + ".old");
    // 12 and 13 MiB: the list fits and leaves the save in passes a MiB or
    // two, which was too little, and the run was killed while it wrote.
    for (const int mebibytes : {24, 16, 14, 13, 12, 11, 10, 8}) {
        SCOPED_TRACE(std::to_string(mebibytes) + " MiB");
        memory_cgroup cgroup(std::uint64_t(mebibytes) << 20);
        if (!cgroup.skip_reason.empty()) GTEST_SKIP() << cgroup.skip_reason;
        write_file(folder, original);
        const int kills_before = cgroup.kills();
        const program_run r = cgroup.run({chronfold_binary, folder});
        EXPECT_EQ(cgroup.kills(), kills_before);
        if (r.status == 0) {
            EXPECT_EQ(r.out, success_text(folder));
            EXPECT_TRUE(read_file(folder) == expected) << "not the one-pass result";
            EXPECT_TRUE(read_file(folder + ".old") == original);
            remove_file(folder + ".old");
        } else {
            EXPECT_EQ(r.status, 1) << "ended by signal " << r.status - 128;
            EXPECT_EQ(r.out.rfind("Increasing of message-array failed, message nr ", 0), 0u)
                << r.out;
            expect_left_unchanged(disk.path, "f", original);
        }
        std::cout << "[ memory     ] " << mebibytes << " MiB: " << r.out.substr(0, r.out.find('\n'))
                  << "\n";
    }
}

// A folder on a file system that keeps its files in memory (a tmpfs of
// the test's own, whatever TMPDIR is on), sorted under a memory limit: the
// new file's pages can never leave memory. Where they do not fit at all
// the run is refused at once; where they leave too little for the record
// list, it is refused as the list grows; either way with the folder as it
// was, and never killed. Where they fit, it sorts. Long messages (some
// 24 MB, few records) and small ones (18 MB, a list of 9.6 MB).
// Where the folder cannot be mapped (a FUSE file system with direct I/O, a
// shim), it is read into memory whole: a copy that the memory at hand
// cannot hold beside its list and its save is refused before a byte is
// read. The mapping is refused by strace, in a cgroup too small for the
// copy, about as large as it, and large enough.
TEST_F(scratch, a_folder_that_cannot_be_mapped_is_read_into_memory_only_where_it_fits) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own memory (shadow, quarantine) is more than the limit";
#endif
    if (::geteuid() != 0) GTEST_SKIP() << "memory cgroups need root";
    if (const std::string why = why_not_traced(); !why.empty()) GTEST_SKIP() << why;
    const disk_directory disk(dir);
    if (disk.path.empty()) GTEST_SKIP() << "no directory here is on a disk, not in memory";
    const std::string folder = disk.path + "/f";
    const std::string original = generate_folder(folder, 12000, 23);
    ASSERT_GT(original.size(), std::uint64_t{12} << 20);
    ASSERT_EQ(chronfold({folder}).status, 0);
    const std::string sorted = read_file(folder);
    remove_file(folder + ".old");
    write_file(folder, original);
    const int map = call_number(chronfold_binary, folder, "mmap",
                                "mmap(NULL, " + std::to_string(original.size()) + ", PROT_READ,");
    ASSERT_GT(map, 0) << "the folder is not mapped in one call";
    // Less than the copy, about as much, a little more; 24 and 64 MiB leave
    // room for it and its save.
    const std::uint64_t folder_mib = original.size() >> 20;
    for (const std::uint64_t mebibytes :
         {folder_mib - 2, folder_mib + 2, folder_mib + 6, std::uint64_t{24}, std::uint64_t{64}}) {
        SCOPED_TRACE(std::to_string(mebibytes) + " MiB");
        memory_cgroup cgroup(mebibytes << 20);
        if (!cgroup.skip_reason.empty()) GTEST_SKIP() << cgroup.skip_reason;
        write_file(folder, original);
        forget_cached_pages(folder);
        const int kills_before = cgroup.kills();
        const program_run r = cgroup.run({strace_binary, "-f", "-qq", "-o", "/dev/null", "-e",
                                          "inject=mmap:error=ENODEV:when=" + std::to_string(map),
                                          chronfold_binary, folder});
        EXPECT_EQ(cgroup.kills(), kills_before) << "killed, status " << r.status;
        if (r.status == 0) {
            EXPECT_EQ(r.out, success_text(folder));
            EXPECT_TRUE(read_file(folder) == sorted) << "not the one-pass result";
            EXPECT_TRUE(read_file(folder + ".old") == original);
            remove_file(folder + ".old");
        } else {
            EXPECT_EQ(r.status, 1) << "ended by signal " << r.status - 128;
            EXPECT_EQ(r.out, "Creation of buffer failed, message nr 1\nFolder " + folder +
                                 " cannot be mapped, and a copy of it does not fit the memory at "
                                 "hand, folder is left unchanged\n");
            expect_left_unchanged(disk.path, "f", original);
        }
        if (mebibytes >= 24) {
            EXPECT_EQ(r.status, 0) << "refused with room at hand";
        }
        std::cout << "[ memory     ] unmapped, " << mebibytes << " MiB: " << r.status << " "
                  << r.out.substr(0, r.out.find('\n')) << "\n";
    }
}

TEST_F(scratch, a_folder_in_memory_larger_than_the_memory_limit_is_refused_not_killed) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own memory (shadow, quarantine) is more than the limit";
#endif
    if (::geteuid() != 0) GTEST_SKIP() << "memory cgroups and mounts need root";
    const std::string where = dir + "/memory";
    make_directory(where);
    const program_run mounted =
        run_program({"/usr/bin/mount", "-t", "tmpfs", "-o", "size=128m", "tmpfs", where});
    if (mounted.status != 0) GTEST_SKIP() << "a tmpfs cannot be mounted here: " << mounted.err;
    struct unmount_on_exit {
        std::string path;
        ~unmount_on_exit() { run_program({"/usr/bin/umount", "-l", path}); }
    } unmount{where};
    const std::string folder = where + "/f";
    // The folders' pages are the test's, outside the run's cgroup.
    const std::string long_messages = generate_folder(folder, 22000, 17);
    ASSERT_GT(long_messages.size(), std::uint64_t{20} << 20);
    const std::string small_messages = small_records();
    const std::string refused_at_once = "Creation of buffer failed, message nr 1\n";
    const std::string refused_as_it_grows = "Increasing of message-array failed, message nr ";
    const struct {
        const char* what;
        const std::string& original;
        int mebibytes;
        const std::string& refusal;  // empty: sorted
    } cases[] = {
        {"long messages", long_messages, 16, refused_at_once},
        {"long messages", long_messages, 96, {}},
        {"small messages", small_messages, 24, refused_as_it_grows},
        {"small messages", small_messages, 96, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(c.mebibytes) + " MiB");
        write_file(folder, c.original);
        ASSERT_EQ(chronfold({folder}).status, 0);
        const std::string sorted = read_file(folder);
        remove_file(folder + ".old");
        memory_cgroup cgroup(std::uint64_t(c.mebibytes) << 20);
        if (!cgroup.skip_reason.empty()) GTEST_SKIP() << cgroup.skip_reason;
        write_file(folder, c.original);
        const int kills_before = cgroup.kills();
        const program_run r = cgroup.run({chronfold_binary, folder});
        EXPECT_EQ(cgroup.kills(), kills_before) << "killed, status " << r.status;
        if (c.refusal.empty()) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(r.out, success_text(folder));
            EXPECT_TRUE(read_file(folder) == sorted);
            EXPECT_TRUE(read_file(folder + ".old") == c.original);
            remove_file(folder + ".old");
        } else {
            EXPECT_EQ(r.status, 1) << "ended by signal " << r.status - 128;
            EXPECT_EQ(r.out.substr(0, c.refusal.size()), c.refusal);
            if (&c.refusal == &refused_at_once) {
                EXPECT_EQ(r.out, refused_at_once + "Folder " + folder +
                                     " is on a file system kept in memory, where its sorted copy "
                                     "needs as much memory again, folder is left unchanged\n");
            }
            expect_left_unchanged(where, "f", c.original);
        }
    }
}

}  // namespace
}  // namespace chronfold
