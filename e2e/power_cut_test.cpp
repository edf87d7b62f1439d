// Power cuts at every moment of a run, on ext4, XFS and btrfs images (as
// root). The image's loop device sits on a file that block_recorder serves:
// it records each write and each flush the device completes, in order. A
// power cut can leave the image with everything up to some flush, and any
// part of the writes between that flush and the next; each such state, cut
// from the record, is mounted (its journal or log replayed), and the folder
// must be there whole, the old or the sorted one, with the old one at its
// name or at the backup name. Careless writers (one that rewrites the folder
// in place, one that renames a file it did not sync over it) are recorded
// and cut the same way and must be caught, or the check proves nothing.
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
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

#ifdef BLOCK_RECORDER_BINARY
const std::string block_recorder_binary = BLOCK_RECORDER_BINARY;
#else
const std::string block_recorder_binary;
#endif

constexpr const char* losetup_binary = "/usr/sbin/losetup";
constexpr const char* mount_binary = "/usr/bin/mount";
constexpr const char* umount_binary = "/usr/bin/umount";

struct file_system_kind {
    const char* name;
    const char* mkfs;
    std::vector<std::string> options;
    int megabytes;  // the smallest image its mkfs accepts, and room to spare
    // For the mounts of the cut states: XFS refuses a second file system of
    // the same UUID, and every state is a copy of one.
    const char* state_mount_options;
    // Whether it starts to write a file's bytes of its own accord when the
    // file is renamed over another (ext4's auto_da_alloc).
    bool writes_renamed_files;
};

const file_system_kind kinds[] = {
    // Inode tables and journal written by mkfs, not by a thread of the mount.
    {"ext4",
     "/usr/sbin/mkfs.ext4",
     {"-q", "-F", "-m", "0", "-b", "4096", "-E", "lazy_itable_init=0,lazy_journal_init=0"},
     64,
     "defaults",
     true},
    {"xfs", "/usr/sbin/mkfs.xfs", {"-q", "-f"}, 320, "nouuid", false},
    {"btrfs", "/usr/sbin/mkfs.btrfs", {"-q", "-f"}, 256, "defaults", false},
};

// For the test's name in reports.
void PrintTo(const file_system_kind& kind, std::ostream* out) { *out << kind.name; }

// The program's error output, or why it failed; empty when it succeeded.
std::string failure_of(const std::vector<std::string>& argv) {
    const program_run r = run_program(argv);
    if (r.status == 0) return {};
    return argv[0] + " failed (" + std::to_string(r.status) + "): " + r.err + r.out;
}

// A loop device on an image file, detached at the end of its scope.
struct loop_device {
    std::string path;
    ~loop_device() { detach(); }
    loop_device() = default;
    loop_device(const loop_device&) = delete;
    loop_device& operator=(const loop_device&) = delete;

    // Returns why the image cannot be attached.
    std::string attach(const std::string& image, bool direct) {
        std::vector<std::string> argv = {losetup_binary, "--find", "--show"};
        if (direct) argv.push_back("--direct-io=on");
        argv.push_back(image);
        const program_run r = run_program(argv);
        if (r.status != 0) return "losetup failed: " + r.err;
        path = r.out.substr(0, r.out.find('\n'));
        return {};
    }
    void detach() {
        if (!path.empty()) run_program({losetup_binary, "--detach", path});
        path.clear();
    }
};

// A mounted file system, unmounted at the end of its scope; lazily, should
// something still hold it.
struct mounted_file_system {
    std::string point;
    ~mounted_file_system() { unmount(); }
    mounted_file_system() = default;
    mounted_file_system(const mounted_file_system&) = delete;
    mounted_file_system& operator=(const mounted_file_system&) = delete;

    std::string mount(const std::string& device, const std::string& at, const std::string& type,
                      const std::string& options) {
        make_directory(at);
        std::string failed = failure_of({mount_binary, "-t", type, "-o", options, device, at});
        if (failed.empty()) point = at;
        return failed;
    }
    // Returns why a clean unmount failed.
    std::string unmount() {
        if (point.empty()) return {};
        std::string failed = failure_of({umount_binary, point});
        if (!failed.empty()) run_program({umount_binary, "-l", point});
        point.clear();
        return failed;
    }
};

// block_recorder serving `image` as `mount_point`/disk, ended at the end of
// its scope: its mount is taken away, which ends it, and it is reaped.
struct recorder_process {
    process_id process = 0;
    std::string point;
    ~recorder_process() { stop(); }
    recorder_process() = default;
    recorder_process(const recorder_process&) = delete;
    recorder_process& operator=(const recorder_process&) = delete;

    std::string start(const std::string& image, const std::string& record, const std::string& at) {
        make_directory(at);
        process = start_quiet_program({block_recorder_binary, image, record, at});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            struct stat about {};
            if (::stat((at + "/disk").c_str(), &about) == 0 && S_ISREG(about.st_mode)) {
                point = at;
                return {};
            }
            int status = 0;
            if (::waitpid(static_cast<pid_t>(process), &status, WNOHANG) ==
                static_cast<pid_t>(process)) {
                process = 0;
                return "block_recorder ended before it served the image";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "block_recorder did not serve the image within 20 seconds";
    }
    void stop() {
        if (!point.empty()) {
            if (run_program({umount_binary, point}).status != 0) {
                run_program({umount_binary, "-l", point});
            }
        }
        point.clear();
        if (process != 0) kill_program(process);
        process = 0;
    }
};

// A stretch of a sparse file that holds data.
struct extent {
    off_t offset;
    off_t length;
};

std::vector<extent> data_extents(int fd) {
    std::vector<extent> extents;
    const off_t end = ::lseek(fd, 0, SEEK_END);
    for (off_t at = 0; at < end;) {
        const off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0) break;
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0) hole = end;
        extents.push_back({data, hole - data});
        at = hole;
    }
    return extents;
}

// Copies the image `from` to `to` as a sparse file; returns whether it could.
bool copy_image(const std::string& from, const std::string& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool copied = out >= 0 && ::ftruncate(out, ::lseek(in, 0, SEEK_END)) == 0;
    for (const extent& e : copied ? data_extents(in) : std::vector<extent>{}) {
        loff_t source = e.offset, target = e.offset;
        for (off_t left = e.length; copied && left > 0;) {
            const ssize_t n =
                ::copy_file_range(in, &source, out, &target, static_cast<std::size_t>(left), 0);
            copied = n > 0;
            left -= n;
        }
    }
    ::close(in);
    if (out >= 0) ::close(out);
    return copied;
}

// One entry of the record: a write (its bytes in the record at `bytes_at`),
// a range that now reads as zeroes, or a flush.
enum entry_kind : std::uint64_t { write_entry = 1, zero_entry = 2, flush_entry = 3 };

struct entry {
    std::uint64_t kind;
    std::uint64_t offset;
    std::uint64_t length;
    std::size_t bytes_at;
};

struct device_record {
    std::string bytes;
    std::vector<entry> entries;
    std::size_t run_starts = 0;  // the first entry after the folder's file system was synced
    std::size_t flushes = 0;
};

// The entries of a record file; false if it ends within an entry.
bool parse_record(device_record& record) {
    const std::string& bytes = record.bytes;
    for (std::size_t at = 0; at < bytes.size();) {
        if (bytes.size() - at < 24) return false;
        std::uint64_t header[3];
        std::memcpy(header, bytes.data() + at, sizeof header);
        at += sizeof header;
        entry e{header[0], header[1], header[2], at};
        if (e.kind == write_entry) {
            if (bytes.size() - at < e.length) return false;
            at += e.length;
        }
        if (e.kind == flush_entry) ++record.flushes;
        record.entries.push_back(e);
    }
    return true;
}

bool apply_entry(int fd, const device_record& record, const entry& e) {
    if (e.kind == write_entry) {
        return ::pwrite(fd, record.bytes.data() + e.bytes_at, e.length,
                        static_cast<off_t>(e.offset)) == static_cast<ssize_t>(e.length);
    }
    if (e.kind == zero_entry) {
        return ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                           static_cast<off_t>(e.offset), static_cast<off_t>(e.length)) == 0;
    }
    return true;
}

// A state a power cut can leave: every entry before `cut`, and of the writes
// after it (up to the next flush) those in `also`.
struct cut_state {
    std::size_t cut;
    std::vector<std::size_t> also;
};

// The writes and flushes of the run, for reports.
std::string run_span(const device_record& record) {
    std::size_t writes = 0, flushes = 0;
    for (std::size_t i = record.run_starts; i < record.entries.size(); ++i) {
        (record.entries[i].kind == flush_entry ? flushes : writes) += 1;
    }
    return std::to_string(writes) + " writes and " + std::to_string(flushes) + " flushes";
}

std::string describe(const cut_state& state, const device_record& record) {
    std::size_t flushes = 0;
    for (std::size_t i = 0; i < state.cut; ++i) flushes += record.entries[i].kind == flush_entry;
    std::string text = "entries 0.." + std::to_string(state.cut) + " of " +
                       std::to_string(record.entries.size()) + " (after flush " +
                       std::to_string(flushes) + ")";
    if (!state.also.empty()) {
        text += " and of the writes after it";
        for (const std::size_t i : state.also) text += " " + std::to_string(i);
    }
    return text;
}

// The states to check, from the flush before the run to the end: each flush,
// up to `prefixes` cuts within the writes after it, and up to `subsets`
// random choices of those writes; and the whole record.
std::vector<cut_state> cut_states(const device_record& record, int prefixes, int subsets,
                                  std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<cut_state> states;
    const std::vector<entry>& entries = record.entries;
    std::size_t start = record.run_starts;
    while (start < entries.size()) {
        std::size_t end = start;
        while (end < entries.size() && entries[end].kind != flush_entry) ++end;
        const std::size_t writes = end - start;
        states.push_back({start, {}});
        const std::size_t inner = writes > 1 ? writes - 1 : 0;
        const std::size_t cuts = std::min<std::size_t>(inner, static_cast<std::size_t>(prefixes));
        for (std::size_t k = 1; k <= cuts; ++k) {
            states.push_back({start + k * writes / (cuts + 1), {}});
        }
        for (int k = 0; writes > 1 && k < subsets; ++k) {
            cut_state state{start, {}};
            for (std::size_t i = start; i < end; ++i) {
                if (random() % 2 == 0) state.also.push_back(i);
            }
            if (!state.also.empty() && state.also.size() < writes) states.push_back(state);
        }
        start = end + 1;
    }
    states.push_back({entries.size(), {}});
    std::stable_sort(states.begin(), states.end(),
                     [](const cut_state& a, const cut_state& b) { return a.cut < b.cut; });
    return states;
}

// What one mounted state showed.
enum class verdict { as_it_was, backup_made, sorted, broken };

struct state_check {
    verdict found = verdict::broken;
    std::string why;            // for a broken state
    bool torn = false;          // the folder's name holds neither folder, or nothing
    int leftovers = 0;          // other files beside the folder and its backup
    bool backup_other = false;  // the folder as it was, and something else at the backup name
};

// Mounts the state image (its journal replayed) and looks at the folder.
state_check check_state(const file_system_kind& kind, const std::string& image,
                        const std::string& at, const std::string& original,
                        const std::string& sorted) {
    state_check check;
    loop_device loop;
    if (std::string failed = loop.attach(image, false); !failed.empty()) {
        check.why = failed;
        return check;
    }
    mounted_file_system mounted;
    if (std::string failed = mounted.mount(loop.path, at, kind.name, kind.state_mount_options);
        !failed.empty()) {
        check.why = "the state cannot be mounted: " + failed;
        return check;
    }
    const std::string folder = at + "/mail/f";
    const std::string backup = folder + ".old";
    const bool has_backup = exists(backup);
    if (file_holds(folder, original)) {
        check.found = has_backup ? verdict::backup_made : verdict::as_it_was;
        check.backup_other = has_backup && !file_holds(backup, original);
    } else if (file_holds(folder, sorted)) {
        if (file_holds(backup, original)) {
            check.found = verdict::sorted;
        } else {
            check.why = has_backup ? "the folder is sorted and its backup is not the old folder"
                                   : "the folder is sorted and the old folder is gone";
        }
    } else if (exists(folder)) {
        check.torn = true;
        check.why = "the folder holds " + std::to_string(read_file(folder).size()) +
                    " bytes that are neither the old nor the sorted folder (of " +
                    std::to_string(original.size()) + ")";
    } else {
        check.torn = true;
        check.why = "the folder's name is gone";
    }
    for (const std::string& name : directory_entries(at + "/mail")) {
        if (name != "f" && name != "f.old") ++check.leftovers;
    }
    if (std::string failed = mounted.unmount(); !failed.empty() && check.why.empty()) {
        check.found = verdict::broken;
        check.why = "the state cannot be unmounted: " + failed;
    }
    return check;
}

struct sweep_result {
    int states = 0;
    int broken = 0;
    int as_it_was = 0, backup_made = 0, sorted = 0;
    int torn = 0;
    int with_leftovers = 0, backup_other = 0;
    std::string first_broken;
    verdict last = verdict::broken;
};

// Builds and checks each state, in the order of their cuts: one image holds
// the entries up to the current cut, and each state is a copy of it.
sweep_result sweep(const file_system_kind& kind, const std::string& dir, const std::string& base,
                   const device_record& record, const std::vector<cut_state>& states,
                   const std::string& original, const std::string& sorted) {
    sweep_result result;
    const std::string prefix = dir + "/prefix";
    const std::string state_image = dir + "/state";
    if (!copy_image(base, prefix)) {
        ADD_FAILURE() << "cannot copy the image";
        return result;
    }
    const int fd = ::open(prefix.c_str(), O_RDWR | O_CLOEXEC);
    std::size_t applied = 0;
    for (const cut_state& state : states) {
        for (; applied < state.cut; ++applied) {
            if (!apply_entry(fd, record, record.entries[applied])) {
                ADD_FAILURE() << "cannot write the state image: " << std::strerror(errno);
                ::close(fd);
                return result;
            }
        }
        if (!copy_image(prefix, state_image)) {
            ADD_FAILURE() << "cannot copy the state image";
            break;
        }
        const int state_fd = ::open(state_image.c_str(), O_RDWR | O_CLOEXEC);
        for (const std::size_t i : state.also) apply_entry(state_fd, record, record.entries[i]);
        ::close(state_fd);
        const state_check check =
            check_state(kind, state_image, dir + "/state-mnt", original, sorted);
        ++result.states;
        switch (check.found) {
            case verdict::as_it_was:
                ++result.as_it_was;
                break;
            case verdict::backup_made:
                ++result.backup_made;
                break;
            case verdict::sorted:
                ++result.sorted;
                break;
            case verdict::broken:
                if (result.broken++ == 0) {
                    result.first_broken = describe(state, record) + ": " + check.why;
                }
                break;
        }
        result.torn += check.torn;
        result.with_leftovers += check.leftovers > 0;
        result.backup_other += check.backup_other;
        result.last = check.found;
        remove_file(state_image);
    }
    ::close(fd);
    remove_file(prefix);
    return result;
}

class power_cut : public scratch, public ::testing::WithParamInterface<file_system_kind> {
  protected:
    void SetUp() override {
        scratch::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "mounting an image needs root";
        if (block_recorder_binary.empty()) {
            GTEST_SKIP() << "block_recorder was not built: libfuse3 was not found";
        }
        if (!exists("/dev/fuse") ||
            read_file("/proc/filesystems").find("\tfuse\n") == std::string::npos) {
            GTEST_SKIP() << "this kernel has no FUSE (/dev/fuse, fuse in /proc/filesystems)";
        }
        if (!exists(GetParam().mkfs)) GTEST_SKIP() << GetParam().mkfs << " is not installed";
        if (!exists(losetup_binary)) GTEST_SKIP() << losetup_binary << " is not installed";

        // The images in memory where there is room (a gibibyte): their
        // syncs, one at each flush of the device, then cost nothing.
        struct statvfs memory {};
        if (::statvfs("/dev/shm", &memory) == 0 &&
            std::uint64_t{memory.f_bavail} * memory.f_frsize >= std::uint64_t{1} << 30) {
            images = make_scratch_directory("/dev/shm", "chronfold-power-");
        }
        if (images.empty()) images = dir;

        const std::string plain = dir + "/plain";
        original = generate_folder(plain, 1500, 47);
        ASSERT_EQ(chronfold({plain}).status, 0);
        sorted = read_file(plain);
        ASSERT_NE(sorted, original);

        // The image with the folder on it, as the user left it.
        base = images + "/base";
        const int fd = ::open(base.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{GetParam().megabytes} << 20), 0);
        ::close(fd);
        std::vector<std::string> mkfs = {GetParam().mkfs};
        mkfs.insert(mkfs.end(), GetParam().options.begin(), GetParam().options.end());
        mkfs.push_back(base);
        if (std::string failed = failure_of(mkfs); !failed.empty()) {
            GTEST_SKIP() << GetParam().name << " cannot be made here: " << failed;
        }
        loop_device loop;
        if (std::string failed = loop.attach(base, false); !failed.empty()) {
            GTEST_SKIP() << failed;
        }
        mounted_file_system mounted;
        if (std::string failed =
                mounted.mount(loop.path, dir + "/mnt", GetParam().name, "defaults");
            !failed.empty()) {
            GTEST_SKIP() << GetParam().name << " cannot be mounted here: " << failed;
        }
        make_directory(mounted.point + "/mail");
        write_file(mounted.point + "/mail/f", original);
        ASSERT_TRUE(file_holds(mounted.point + "/mail/f", original));
        ASSERT_EQ(mounted.unmount(), "");
    }

    // Runs `writer` on the folder of the image, its device recorded: the
    // image is mounted through block_recorder and a loop device with direct
    // I/O, synced, written, and unmounted.
    void record_writer(const std::function<void(const std::string& folder)>& writer,
                       device_record& record) {
        const std::string working = images + "/working";
        const std::string record_file = images + "/record";
        ASSERT_TRUE(copy_image(base, working));
        recorder_process recorder;
        ASSERT_EQ(recorder.start(working, record_file, dir + "/fuse"), "");
        loop_device loop;
        ASSERT_EQ(loop.attach(recorder.point + "/disk", true), "");
        mounted_file_system mounted;
        ASSERT_EQ(mounted.mount(loop.path, dir + "/mnt", GetParam().name, "defaults"), "");
        {
            const int fd = ::open(mounted.point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::syncfs(fd), 0);
            ::close(fd);
        }
        const std::size_t synced = read_file(record_file).size();
        writer(mounted.point + "/mail/f");
        ASSERT_EQ(mounted.unmount(), "");
        loop.detach();
        recorder.stop();
        record.bytes = read_file(record_file);
        remove_file(record_file);
        remove_file(working);
        ASSERT_TRUE(parse_record(record)) << "the record ends within an entry";
        record.run_starts = record.entries.size();
        for (std::size_t at = 0; at < record.entries.size(); ++at) {
            if (record.entries[at].bytes_at - 24 >= synced) {
                record.run_starts = at;
                break;
            }
        }
        ASSERT_GT(record.flushes, 0u) << "no flush reached block_recorder";
    }

    void TearDown() override {
        if (!images.empty() && images != dir) remove_tree(images);
        scratch::TearDown();
    }

    std::string original, sorted, base;
    std::string images;  // the scratch directory of the images
};

TEST_P(power_cut, every_cut_of_a_run_leaves_the_folder_whole) {
    device_record record;
    record_writer(
        [](const std::string& folder) {
            const program_run r = chronfold({folder});
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(r.out, success_text(folder));
        },
        record);
    if (HasFatalFailure() || IsSkipped()) return;
    const std::vector<cut_state> states = cut_states(record, 64, 16, 61);
    const sweep_result result = sweep(GetParam(), images, base, record, states, original, sorted);
    EXPECT_EQ(result.broken, 0) << result.first_broken;
    EXPECT_EQ(result.last, verdict::sorted) << "the whole record is not the finished run";
    EXPECT_GT(result.as_it_was + result.backup_made, 0);
    std::cout << "[ power cuts ] " << GetParam().name << ": " << result.states << " states of "
              << run_span(record) << ", "
              << (result.broken == 0 ? "all hold" : std::to_string(result.broken) + " do not hold")
              << " (as it was " << result.as_it_was << ", backup made " << result.backup_made
              << ", sorted " << result.sorted << "; another file beside them in "
              << result.with_leftovers << ", the backup name holding another file in "
              << result.backup_other << ")\n";
}

void write_file_synced(const std::string& path, const std::string& bytes, bool synced) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    if (synced) {
        ASSERT_EQ(::fsync(fd), 0);
    }
    ::close(fd);
}

void sync_directory_of(const std::string& path) {
    const std::string where = path.substr(0, path.rfind('/'));
    const int directory = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    ASSERT_EQ(::fsync(directory), 0);
    ::close(directory);
}

// Writers that leave a whole sorted folder and the old one at the backup
// name when they finish, but not at every moment between.
struct careless_writer {
    const char* name;
    void (*write)(const std::string& folder, const std::string& old_bytes,
                  const std::string& new_bytes);
    // Caught only where the file system does not write a renamed file for it.
    bool needs_no_rename_flush;
};

const careless_writer careless_writers[] = {
    // A synced copy at the backup name, then the folder truncated and the
    // sorted bytes written into it, half of them synced: where the write
    // takes longer than the file system's commit interval, a commit comes
    // between.
    {"a writer in place",
     [](const std::string& folder, const std::string& old_bytes, const std::string& new_bytes) {
         write_file_synced(folder + ".old", old_bytes, true);
         sync_directory_of(folder);
         const int fd = ::open(folder.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         const std::size_t half = new_bytes.size() / 2;
         ASSERT_EQ(::write(fd, new_bytes.data(), half), static_cast<ssize_t>(half));
         ASSERT_EQ(::fsync(fd), 0);
         const std::size_t rest = new_bytes.size() - half;
         ASSERT_EQ(::write(fd, new_bytes.data() + half, rest), static_cast<ssize_t>(rest));
         ASSERT_EQ(::fsync(fd), 0);
         ::close(fd);
     },
     false},
    // chronfold's order of steps without the sync of the new file: the
    // names can reach the disk before the bytes. ext4 starts to write a file
    // renamed over another at once, and the names mostly come after it.
    {"a rename of an unsynced file",
     [](const std::string& folder, const std::string&, const std::string& new_bytes) {
         write_file_synced(folder + ".new", new_bytes, false);
         ASSERT_EQ(::link(folder.c_str(), (folder + ".old").c_str()), 0);
         ASSERT_EQ(::rename((folder + ".new").c_str(), folder.c_str()), 0);
         sync_directory_of(folder);
     },
     true},
};

// Each careless writer finishes with the folder sorted and the old one at
// the backup name, and the check must find a state between where the
// folder is neither the old nor the sorted one.
TEST_P(power_cut, careless_writers_are_caught) {
    for (const careless_writer& writer : careless_writers) {
        SCOPED_TRACE(writer.name);
        device_record record;
        const std::string& old_bytes = original;
        const std::string& new_bytes = sorted;
        record_writer(
            [&](const std::string& folder) { writer.write(folder, old_bytes, new_bytes); }, record);
        if (HasFatalFailure() || IsSkipped()) return;
        const std::vector<cut_state> states = cut_states(record, 64, 16, 67);
        const sweep_result result =
            sweep(GetParam(), images, base, record, states, original, sorted);
        EXPECT_EQ(result.last, verdict::sorted) << "the whole record is not the finished writer";
        const bool caught_here = !(writer.needs_no_rename_flush && GetParam().writes_renamed_files);
        if (caught_here) {
            EXPECT_GT(result.torn, 0) << "no state of the careless writer was caught";
        }
        std::cout << "[ power cuts ] " << GetParam().name << ", " << writer.name << ": "
                  << result.states << " states of " << run_span(record) << ", " << result.broken
                  << " do not hold, the folder torn in " << result.torn
                  << (caught_here ? "" : ", not required here")
                  << (result.broken > 0 ? " (first: " + result.first_broken + ")" : "") << "\n";
    }
}

INSTANTIATE_TEST_SUITE_P(images, power_cut, ::testing::ValuesIn(kinds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace chronfold
