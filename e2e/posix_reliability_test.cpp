// Faults that need POSIX calls to set up: file-size limits, small and
// read-only file systems, directories without write permission, permission
// bits, owners and symbolic links.
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/posix_e2e_support.h"

namespace chronfold {
namespace {

using namespace chronfold::testing;

using reliability = scratch;

// A small tmpfs for this test, or the reason there is none.
struct small_mount {
    std::string path;
    std::string why_not;
};

small_mount mount_tmpfs(const std::string& dir, const char* size) {
    if (::geteuid() != 0) return {"", "mounting a small file system needs root"};
    const std::string path = dir + "/mnt";
    ::mkdir(path.c_str(), 0755);
    const std::string options = std::string("size=") + size;
    if (::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        return {"", std::string("tmpfs cannot be mounted here: ") + std::strerror(errno)};
    }
    return {path, ""};
}

void unmount(const small_mount& m) {
    if (!m.path.empty()) ::umount2(m.path.c_str(), MNT_DETACH);
}

TEST_F(reliability, a_write_failure_at_any_stage_leaves_the_folder_as_it_was) {
    const std::string folder = dir + "/f";
    const std::string bytes = generate_folder(folder, 300);
    ASSERT_GT(bytes.size(), 100000u);
    for (const rlim_t limit : {rlim_t{0}, rlim_t{bytes.size() / 2}, rlim_t{bytes.size() - 1}}) {
        SCOPED_TRACE("file size limit " + std::to_string(limit));
        run_options options;
        options.in_child = [limit] {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit l{limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &l);
        };
        const program_run r = chronfold({folder}, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, write_failure_text(folder, std::string("cannot write the new file: ") +
                                                        std::strerror(EFBIG)));
        expect_left_unchanged(dir, "f", bytes);
    }
}

TEST_F(reliability, a_full_file_system_leaves_the_folder_as_it_was) {
    const small_mount m = mount_tmpfs(dir, "512k");
    if (m.path.empty()) GTEST_SKIP() << m.why_not;
    const std::string folder = m.path + "/f";
    const std::string bytes = generate_folder(folder, 340);
    ASSERT_GT(bytes.size(), 300000u);  // fits once, not twice
    const program_run r = chronfold({folder});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, write_failure_text(folder, std::string("cannot write the new file: ") +
                                                    std::strerror(ENOSPC)));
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
    const std::string bytes = generate_folder(folder, 50);
    if (!m.path.empty()) {
        ASSERT_EQ(::mount(nullptr, where.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
            << std::strerror(errno);
    } else {
        ::chmod(where.c_str(), 0555);
    }
    const program_run r = chronfold({folder});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, write_failure_text(folder, std::string("cannot make the new file in the "
                                                            "folder's directory: ") +
                                                    std::strerror(expected_error)));
    expect_left_unchanged(where, "f", bytes);
    unmount(m);
}

TEST_F(reliability, a_folder_that_cannot_be_read_says_why_and_stays_as_it_was) {
    // Root reads whatever the bits say: the run gives up the right to
    // override them, as an ordinary user's run never had it.
    std::vector<std::string> prefix;
    if (::geteuid() == 0) {
        if (!exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is not installed";
        prefix = {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search"};
    }
    const std::string locked = dir + "/locked";
    ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
    const std::string bytes = generate_folder(locked + "/f", 20);
    write_file(dir + "/f", bytes);
    struct unreadable {
        const char* what;
        std::string folder;
        std::string path_to_lock;
        mode_t mode;
    };
    for (const unreadable& c :
         {unreadable{"no read permission", dir + "/f", dir + "/f", 0200},
          unreadable{"a directory that cannot be searched", locked + "/f", locked, 0600}}) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::chmod(c.path_to_lock.c_str(), c.mode), 0);
        std::vector<std::string> argv = prefix;
        argv.push_back(chronfold_binary);
        argv.push_back(c.folder);
        const program_run r = run_program(argv);
        ::chmod(c.path_to_lock.c_str(), c.path_to_lock == locked ? 0755 : 0644);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Folder " + c.folder + " does not exist\n" + c.folder +
                             " cannot be opened: " + std::strerror(EACCES) + "\n");
        EXPECT_EQ(read_file(c.folder), bytes);
    }
    expect_left_unchanged(locked, "f", bytes);
}

TEST_F(reliability, the_rewritten_folder_keeps_its_permission_bits_owner_and_group) {
    const std::string folder = dir + "/f";
    for (const mode_t mode : {0600, 0640, 0604, 0444}) {
        generate_folder(folder, 10);
        ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
        ASSERT_EQ(chronfold({folder}).status, 0);
        struct stat st {};
        ::stat(folder.c_str(), &st);
        EXPECT_EQ(st.st_mode & 07777, mode);
        ::unlink((folder + ".old").c_str());
    }
    if (::geteuid() != 0) {
        std::cout << "[ skipped part ] keeping another user's ownership needs root\n";
        return;
    }
    ASSERT_EQ(::chown(folder.c_str(), 4321, 4322), 0);
    ASSERT_EQ(chronfold({folder}).status, 0);
    struct stat st {};
    ::stat(folder.c_str(), &st);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
}

TEST_F(reliability, a_folder_reached_through_a_link_leaves_the_other_names_the_former_file) {
    // A symbolic link: its name gets the sorted file, the backup is the
    // link itself, and the file it points to keeps the former content.
    const std::string target = dir + "/target";
    const std::string bytes = generate_folder(target, 30);
    const std::string link = dir + "/link";
    ASSERT_EQ(::symlink("target", link.c_str()), 0);
    ASSERT_EQ(chronfold({link}).status, 0);
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    const std::string sorted = read_file(link);
    expect_sorted_permutation(bytes, sorted);
    ASSERT_EQ(::lstat((link + ".old").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_file(link + ".old"), bytes);
    EXPECT_EQ(read_file(target), bytes);

    // A hard link: the folder's name gets the sorted file, and the other
    // name keeps the former file, the backup's inode.
    const std::string folder = dir + "/f";
    const std::string other = dir + "/other";
    write_file(folder, bytes);
    ASSERT_EQ(::link(folder.c_str(), other.c_str()), 0);
    ASSERT_EQ(chronfold({folder}).status, 0);
    EXPECT_EQ(read_file(folder), sorted);
    EXPECT_EQ(read_file(other), bytes);
    struct stat backup {};
    struct stat kept {};
    ASSERT_EQ(::stat((folder + ".old").c_str(), &backup), 0);
    ASSERT_EQ(::stat(other.c_str(), &kept), 0);
    EXPECT_EQ(backup.st_ino, kept.st_ino);
    EXPECT_EQ(kept.st_nlink, 2u);
}

TEST_F(reliability, a_backup_name_taken_by_a_dangling_symbolic_link_stops_the_run) {
    const std::string folder = dir + "/f";
    const std::string backup = folder + ".old";
    const std::string bytes = generate_folder(folder, 20);
    const std::string refusal = backup_exists_text(folder);
    ASSERT_EQ(::symlink("nowhere", backup.c_str()), 0);
    const program_run r = chronfold({folder});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, refusal);
    char target[64] = {};
    EXPECT_EQ(::readlink(backup.c_str(), target, sizeof target - 1), 7);
    EXPECT_STREQ(target, "nowhere");
    EXPECT_FALSE(exists(dir + "/nowhere"));
    ::unlink(backup.c_str());

    expect_left_unchanged(dir, "f", bytes);
}

TEST_F(reliability, an_interrupted_run_leaves_the_folder_as_it_was_or_finishes) {
    // A large folder in memory, so that the signals fall into every phase.
    const std::string where = exists("/dev/shm")
                                  ? make_scratch_directory("/dev/shm", "chronfold-int-")
                                  : make_scratch_directory(dir, "int-");
    struct remove_on_exit {
        std::string path;
        ~remove_on_exit() { remove_tree(path); }
    } cleanup{where};
    const std::string folder = where + "/f";
    const std::string original = generate_folder(folder, 60000, 5);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(chronfold({folder}).status, 0);
    const auto run_time = std::chrono::steady_clock::now() - started;
    const std::string sorted = read_file(folder);
    remove_file(folder + ".old");

    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(run_time * 12 / 10);
    EXPECT_GT(interrupt_at_random_moments(where, "f", original, sorted, span, 30, 17), 0);
}

}  // namespace
}  // namespace chronfold
