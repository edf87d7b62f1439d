// Whole runs on the FAT and exFAT file systems of USB sticks and memory
// cards as Linux often mounts them, through FUSE (fusefat, exfat-fuse), as
// root. They keep no hard links, no owners (fusefat) and no exchange of two
// names, and cannot be asked not to replace a name: the replace takes its
// last fallback there for real.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <iostream>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/posix_e2e_support.h"

namespace chronfold {
namespace {

using namespace chronfold::testing;

struct fuse_kind {
    const char* name;
    const char* mkfs;
    std::vector<std::string> mkfs_options;
    const char* mount;
    bool needs_block_device;  // exfat-fuse opens a block device only
};

const fuse_kind kinds[] = {
    {"fusefat", "/usr/sbin/mkfs.vfat", {}, "/usr/bin/fusefat", false},
    {"exfat-fuse", "/usr/sbin/mkfs.exfat", {}, "/usr/sbin/mount.exfat-fuse", true},
};

void PrintTo(const fuse_kind& kind, std::ostream* out) { *out << kind.name; }

// An image mounted through FUSE, unmounted (and its loop device let go) at
// the end of its scope.
struct fuse_mount {
    std::string mount_point;
    std::string loop_device;
    ~fuse_mount() { unmount(); }
    void unmount() {
        if (!mount_point.empty()) run_program({"/usr/bin/umount", mount_point});
        if (!loop_device.empty()) run_program({"/usr/sbin/losetup", "-d", loop_device});
        mount_point.clear();
        loop_device.clear();
    }
};

std::string mount_fuse(const fuse_kind& kind, const std::string& dir, fuse_mount& mounted) {
    if (::geteuid() != 0) return "mounting an image needs root";
    if (!exists("/dev/fuse")) return "there is no /dev/fuse";
    for (const char* tool : {kind.mkfs, kind.mount}) {
        if (!exists(tool)) return std::string(tool) + " is not installed";
    }
    const std::string image = dir + "/image";
    write_file(image, std::string());
    if (::truncate(image.c_str(), off_t{96} << 20) != 0) return "the image cannot be made";
    std::vector<std::string> mkfs = {kind.mkfs};
    mkfs.insert(mkfs.end(), kind.mkfs_options.begin(), kind.mkfs_options.end());
    mkfs.push_back(image);
    if (const program_run made = run_program(mkfs); made.status != 0) {
        return std::string(kind.name) + " cannot be made here: " + made.err;
    }
    std::string device = image;
    if (kind.needs_block_device) {
        const program_run loop = run_program({"/usr/sbin/losetup", "-f", "--show", image});
        if (loop.status != 0) return "no loop device: " + loop.err;
        mounted.loop_device = loop.out.substr(0, loop.out.find('\n'));
        device = mounted.loop_device;
    }
    const std::string mount_point = dir + "/mnt";
    make_directory(mount_point);
    std::vector<std::string> mount = {kind.mount};
    if (!kind.needs_block_device) mount.insert(mount.end(), {"-o", "rw+"});
    mount.insert(mount.end(), {device, mount_point});
    if (const program_run run = run_program(mount); run.status != 0) {
        return std::string(kind.name) + " cannot be mounted here: " + run.err + run.out;
    }
    mounted.mount_point = mount_point;
    return {};
}

class fuse_file_system : public scratch, public ::testing::WithParamInterface<fuse_kind> {
  protected:
    void SetUp() override {
        scratch::SetUp();
        const std::string reason = mount_fuse(GetParam(), dir, mounted);
        if (!reason.empty()) GTEST_SKIP() << reason;
        where = mounted.mount_point + "/mail";
        make_directory(where);
        folder = where + "/f";
        original = generate_folder(folder, 300, 59);
        settle(folder);
    }
    void TearDown() override {
        mounted.unmount();
        scratch::TearDown();
    }
    // A folder as users have them, last written an hour ago. fusefat gives
    // a file written a moment ago a new time of last write when it is
    // renamed, a moment later; that is a change, and the run says so.
    static void settle(const std::string& path) {
        const timespec hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), hour_ago, 0), 0);
    }
    void write_folder(const std::string& bytes) {
        write_file(folder, bytes);
        settle(folder);
    }
    fuse_mount mounted;
    std::string where, folder, original;
};

TEST_P(fuse_file_system, a_folder_is_sorted_with_its_backup_beside_it) {
    const program_run r = chronfold({folder});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, success_text(folder));
    expect_sorted_permutation(original, read_file(folder));
    EXPECT_TRUE(file_holds(folder + ".old", original));
    EXPECT_EQ(directory_entries(where), (std::vector<std::string>{"f", "f.old"}));

    // The backup name taken: nothing is done. (fusefat cannot write a file
    // again in place: it is made anew.)
    remove_file(folder);
    write_folder(original);
    const program_run again = chronfold({folder});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.out, backup_exists_text(folder));
    EXPECT_TRUE(file_holds(folder, original));
}

TEST_P(fuse_file_system, a_run_interrupted_at_any_moment_leaves_the_folder_or_finishes) {
    // The interruptions put the folder back by writing it again in place.
    if (std::string(GetParam().name) == "fusefat") GTEST_SKIP() << "fusefat cannot rewrite a file";
    const program_run first = chronfold({folder});
    ASSERT_EQ(first.status, 0) << first.out;
    const std::string sorted = read_file(folder);
    remove_file(folder + ".old");
    interrupt_at_random_moments(where, "f", original, sorted, std::chrono::milliseconds(300), 12,
                                67);
}

// Without links or an exchange the former folder is moved to the backup name
// before the new file takes the folder's name: a kill -9 between the two
// leaves the folder's name empty for that moment. Every message is still
// kept whole, at the folder's name or at the backup name beside the sorted
// file.
TEST_P(fuse_file_system, a_run_killed_at_any_moment_keeps_every_message_whole) {
    const program_run first = chronfold({folder});
    ASSERT_EQ(first.status, 0) << first.out;
    const std::string sorted = read_file(folder);
    std::mt19937_64 random(61);
    int emptied = 0;
    for (int kill = 0; kill < 20; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        for (const std::string& entry : directory_entries(where)) remove_file(where + "/" + entry);
        write_folder(original);
        const process_id process = start_quiet_program({chronfold_binary, folder});
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 300000));
        kill_program(process);
        bool sorted_whole = false;
        for (const std::string& entry : directory_entries(where)) {
            if (entry != "f" && entry != "f.old")
                sorted_whole |= file_holds(where + "/" + entry, sorted);
        }
        if (file_holds(folder, original)) continue;
        if (file_holds(folder, sorted)) {
            EXPECT_TRUE(file_holds(folder + ".old", original)) << "the former folder is lost";
            continue;
        }
        ASSERT_FALSE(exists(folder)) << "the folder is neither the old nor the new one";
        EXPECT_TRUE(file_holds(folder + ".old", original)) << "the former folder is lost";
        EXPECT_TRUE(sorted_whole) << "the sorted folder is not whole";
        ++emptied;
    }
    std::cout << "[ kills      ] 20 kills, the folder's name empty after " << emptied << "\n";
}

INSTANTIATE_TEST_SUITE_P(images, fuse_file_system, ::testing::ValuesIn(kinds),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 if (c == '-') c = '_';
                             }
                             return name;
                         });

#ifdef RENAMING_EXCHANGE_FS_BINARY
const std::string renaming_exchange_fs_binary = RENAMING_EXCHANGE_FS_BINARY;
#else
const std::string renaming_exchange_fs_binary;
#endif

// A FUSE file system that answers an exchange of two names with success
// and renames the first over the second instead, as some FUSE daemons do,
// and keeps no hard links; ended, and its mount taken away, with its scope.
struct renaming_exchange_mount {
    process_id process = 0;
    std::string point;
    ~renaming_exchange_mount() {
        if (!point.empty() && run_program({"/usr/bin/umount", point}).status != 0) {
            run_program({"/usr/bin/umount", "-l", point});
        }
        if (process != 0) kill_program(process);
    }
    std::string start(const std::string& backing, const std::string& at) {
        make_directory(backing);
        make_directory(at);
        struct stat before {};
        if (::stat(at.c_str(), &before) != 0) return "no mount point";
        process = start_quiet_program({renaming_exchange_fs_binary, backing, at});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            struct stat now {};
            if (::stat(at.c_str(), &now) == 0 && now.st_dev != before.st_dev) {
                point = at;
                return {};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "renaming_exchange_fs did not mount within 20 seconds";
    }
};

using fuse_exchange = scratch;

TEST_F(fuse_exchange, an_exchange_that_renames_over_is_never_trusted_with_the_folder) {
    if (renaming_exchange_fs_binary.empty()) GTEST_SKIP() << "libfuse3 was not found at the build";
    if (::geteuid() != 0) GTEST_SKIP() << "mounting through FUSE needs root";
    if (!exists("/dev/fuse")) GTEST_SKIP() << "there is no /dev/fuse";
    renaming_exchange_mount mounted;
    const std::string why = mounted.start(dir + "/backing", dir + "/mnt");
    ASSERT_TRUE(why.empty()) << why;
    const std::string folder = mounted.point + "/f";
    const std::string original = generate_folder(folder, 300, 59);
    // Each run sorts the folder and keeps it whole at the backup name, or
    // leaves it as it was; the second one finds that backup and stops.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const program_run r = chronfold({folder});
        if (run == 0) {
            ASSERT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(r.out, success_text(folder));
            expect_sorted_permutation(original, read_file(folder));
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, backup_exists_text(folder));
        }
        EXPECT_TRUE(file_holds(folder + ".old", original)) << "the former folder is lost";
        EXPECT_EQ(directory_entries(mounted.point), (std::vector<std::string>{"f", "f.old"}));
    }
}

}  // namespace
}  // namespace chronfold
