// Faults that need POSIX calls to set up: file-size limits, small and
// read-only file systems, directories without write permission, permission
// bits, owners, and symbolic and hard links.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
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
    // The mount point, empty when nothing was mounted; the tests and unmount() branch on this, not
    // on why_not.
    std::string path;
    // Filled only when path is empty, and used as the skip message where a test cannot do without
    // the mount.
    std::string why_not;
};

// Mounts a tmpfs on a new directory "mnt" inside `dir`, limited to `size` in the form mount takes
// ("512k"). Exactly one field of the result is filled: the path on success, the reason otherwise.
// The caller passes the result to unmount() when it is done.
small_mount mount_tmpfs(const std::string& dir, const char* size) {
    // Checked before the directory is made, so a run without root leaves nothing behind in `dir`.
    if (::geteuid() != 0) return {"", "mounting a small file system needs root"};
    const std::string path = dir + "/mnt";
    ::mkdir(path.c_str(), 0755);
    const std::string options = std::string("size=") + size;
    if (::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        return {"", std::string("tmpfs cannot be mounted here: ") + std::strerror(errno)};
    }
    return {path, ""};
}

// Does nothing for an empty path, so a test that fell back to another directory can call it all
// the same. MNT_DETACH takes the mount out of the tree at once, even if something still holds it
// open.
void unmount(const small_mount& m) {
    if (!m.path.empty()) ::umount2(m.path.c_str(), MNT_DETACH);
}

// The limit decides how far the writing of the new file gets. For a folder of 120000 bytes the
// limits are 0, 60000 and 119999, so it fails at the first byte, halfway, and at the very last
// byte.
TEST_F(reliability, a_write_failure_at_any_stage_leaves_the_folder_as_it_was) {
    const std::string folder = dir + "/f";
    const std::string bytes = generate_folder(folder, 300);
    ASSERT_GT(bytes.size(), 100000u);
    for (const rlim_t limit : {rlim_t{0}, rlim_t{bytes.size() / 2}, rlim_t{bytes.size() - 1}}) {
        SCOPED_TRACE("file size limit " + std::to_string(limit));
        run_options options;
        // Runs in the child, so the test process keeps its own limits. SIGXFSZ kills a process by
        // default; ignored, which lasts across exec, it lets the write fail with EFBIG, the error
        // the report must name.
        options.in_child = [limit] {
            ::signal(SIGXFSZ, SIG_IGN);
            // Soft and hard limit are the same, so an ordinary user's run cannot raise its own
            // limit again.
            const rlimit l{limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &l);
        };
        const program_run r = chronfold({folder}, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, write_failure_text(folder, std::string("cannot write the new file: ") +
                                                        std::strerror(EFBIG)));
        // The folder is generated once before the loop, so each later limit also starts from what
        // the failed run before it left.
        expect_left_unchanged(dir, "f", bytes);
    }
}

TEST_F(reliability, a_full_file_system_leaves_the_folder_as_it_was) {
    const small_mount m = mount_tmpfs(dir, "512k");
    if (m.path.empty()) GTEST_SKIP() << m.why_not;
    const std::string folder = m.path + "/f";
    const std::string bytes = generate_folder(folder, 340);
    // 512k is 524288 bytes. Two copies of more than 300000 bytes need over 600000, so the space
    // runs out while the new file is written.
    ASSERT_GT(bytes.size(), 300000u);  // fits once, not twice
    const program_run r = chronfold({folder});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, write_failure_text(folder, std::string("cannot write the new file: ") +
                                                    std::strerror(ENOSPC)));
    expect_left_unchanged(m.path, "f", bytes);
    unmount(m);
}

// Here the new file cannot even be created. With root the directory is a tmpfs remounted read-only
// (EROFS); without, it is a plain directory of mode 0555 (EACCES). Only the error text differs
// between the two.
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
    // The folder has to be written while the directory still takes new files; only then is it
    // locked.
    const std::string bytes = generate_folder(folder, 50);
    if (!m.path.empty()) {
        // A remount changes the flags of the mount already there, so source, type and options are
        // not needed and are null.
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
        // A program started by root gains at exec only the capabilities in the bounding set. With
        // these two dropped, permission bits bind the run although its user is still root.
        prefix = {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search"};
    }
    const std::string locked = dir + "/locked";
    ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
    const std::string bytes = generate_folder(locked + "/f", 20);
    write_file(dir + "/f", bytes);
    // One way to make a folder unreadable. What is locked need not be the folder itself: in the
    // second case it is the directory above it.
    struct unreadable {
        const char* what;
        std::string folder;
        std::string path_to_lock;
        mode_t mode;
    };
    // 0200 leaves the owner write permission only. 0600 on a directory lacks the search bit, so
    // looking up locked/f fails with EACCES although the file's own bits would allow reading.
    for (const unreadable& c :
         {unreadable{"no read permission", dir + "/f", dir + "/f", 0200},
          unreadable{"a directory that cannot be searched", locked + "/f", locked, 0600}}) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::chmod(c.path_to_lock.c_str(), c.mode), 0);
        // The command line is built by hand because setpriv, where it is used, must stand before
        // the program.
        std::vector<std::string> argv = prefix;
        argv.push_back(chronfold_binary);
        argv.push_back(c.folder);
        const program_run r = run_program(argv);
        ::chmod(c.path_to_lock.c_str(), c.path_to_lock == locked ? 0755 : 0644);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Folder " + c.folder + " does not exist\n" + c.folder +
                             " cannot be opened: " + std::strerror(EACCES) + "\n");
        // This works for an ordinary user too because the bits are put back right after the run,
        // before the checks.
        EXPECT_EQ(read_file(c.folder), bytes);
    }
    expect_left_unchanged(locked, "f", bytes);
}

TEST_F(reliability, the_rewritten_folder_keeps_its_permission_bits_owner_and_group) {
    const std::string folder = dir + "/f";
    // 0444 comes last, so no later round has to begin with a folder its owner may not write. It
    // also shows that a read-only folder is still replaced and stays read-only.
    for (const mode_t mode : {0600, 0640, 0604, 0444}) {
        generate_folder(folder, 10);
        ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
        // Leaves f.old behind. It is unlinked at the end of the round, since a run stops when the
        // backup's name is taken.
        ASSERT_EQ(chronfold({folder}).status, 0);
        struct stat st {};
        ::stat(folder.c_str(), &st);
        // The mask drops the file type: a regular file of mode 0640 has st_mode 0100640, and 0640
        // is left. The set-id and sticky bits stay in the comparison.
        EXPECT_EQ(st.st_mode & 07777, mode);
        ::unlink((folder + ".old").c_str());
    }
    if (::geteuid() != 0) {
        std::cout << "[ skipped part ] keeping another user's ownership needs root\n";
        return;
    }
    // Owner and group get different numbers, so a run that mixed them up would not pass.
    ASSERT_EQ(::chown(folder.c_str(), 4321, 4322), 0);
    ASSERT_EQ(chronfold({folder}).status, 0);
    struct stat st {};
    ::stat(folder.c_str(), &st);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
}

// The directory's own path, without links, as the run reports it.
std::string real_path(const std::string& path) {
    // With a null buffer realpath allocates the result, which is freed here. On failure it is
    // null: the path is then returned as given, and free does nothing.
    char* real = ::realpath(path.c_str(), nullptr);
    std::string result = real == nullptr ? path : real;
    std::free(real);
    return result;
}

// The text stored in the link itself, not followed; empty if `link` is not a symbolic link or
// cannot be read.
std::string link_text(const std::string& link) {
    char text[4096] = {};
    // readlink writes no terminating zero, so the string is built from the length it returns.
    const ssize_t n = ::readlink(link.c_str(), text, sizeof text - 1);
    return n < 0 ? std::string() : std::string(text, static_cast<std::size_t>(n));
}

// A symbolic link given as the folder stays as it is: the file it names is
// sorted in its own directory, and its backup goes beside it. A relative
// link is taken from the link's directory, a chain is followed to its end.
TEST_F(reliability, a_symbolic_link_as_the_folder_sorts_the_file_it_names_and_stays) {
    const std::string mail = dir + "/mail";
    const std::string links = dir + "/links";
    make_directory(mail);
    make_directory(links);
    const std::string target = mail + "/inbox";
    const std::string original = generate_folder(target, 30);
    // A run on the plain path supplies the expected result for the links below.
    ASSERT_EQ(chronfold({target}).status, 0);
    const std::string sorted = read_file(target);
    // Without a difference, a run that changed nothing would pass as sorted.
    ASSERT_NE(sorted, original);
    remove_file(target + ".old");
    // In the chain, links/first leads to links/second, that to mail/again, and that to mail/inbox:
    // each text is taken from the directory of the link that holds it. The first link of `made` is
    // the one given to the program.
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> made;  // link, its text
        // For links in another directory the report names the target's directory resolved by
        // real_path; for a link beside the folder it keeps the directory as it was given.
        std::string backup;                                     // as reported
    } cases[] = {
        {"an absolute link", {{links + "/inbox", target}}, real_path(mail) + "/inbox.old"},
        {"a relative link", {{links + "/inbox", "../mail/inbox"}}, real_path(mail) + "/inbox.old"},
        {"a chain of links",
         {{links + "/first", "second"},
          {links + "/second", "../mail/again"},
          {mail + "/again", "inbox"}},
         real_path(mail) + "/inbox.old"},
        {"a link beside the folder", {{mail + "/same", "inbox"}}, mail + "/inbox.old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The case before left the target sorted, so the unsorted bytes are put back.
        write_file(target, original);
        for (const auto& [link, text] : c.made) {
            ASSERT_EQ(::symlink(text.c_str(), link.c_str()), 0) << std::strerror(errno);
        }
        const std::string folder = c.made.front().first;
        const program_run r = chronfold({folder});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "Alle messages read\nMessages sortedon date\nMessages written to folder " +
                             folder + "\nold prvious folder is renamed to " + c.backup + "\n");
        EXPECT_TRUE(file_holds(target, sorted)) << "the file the link names is not sorted";
        EXPECT_TRUE(file_holds(target + ".old", original)) << "its backup is not beside it";
        for (const auto& [link, text] : c.made) {
            struct stat st {};
            // lstat looks at the link itself; stat would follow it and report the regular file it
            // names.
            ASSERT_EQ(::lstat(link.c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << link << " is no longer a link";
            EXPECT_EQ(link_text(link), text);
            EXPECT_FALSE(exists(link + ".old"));
            remove_file(link);
        }
        // With the links removed nothing may remain, so a new file or backup made beside the link
        // would show here.
        EXPECT_EQ(directory_entries(links), std::vector<std::string>{});
        EXPECT_EQ(directory_entries(mail), (std::vector<std::string>{"inbox", "inbox.old"}));
        remove_file(target + ".old");
    }

    // A link that names no folder file gets the report of what it names,
    // and nothing changes.
    write_file(target, original);
    const std::string link = links + "/inbox";
    // The whole report for a dangling link; the other cases add a second line with the cause.
    const std::string missing = "Folder " + link + " does not exist\n";
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> made;
        std::string report;
    } refused[] = {
        {"a dangling link", {{link, "../mail/nothing"}}, missing},
        {"a loop",
         {{link, "other"}, {links + "/other", "inbox"}},
         missing + link + " cannot be opened: " + std::strerror(ELOOP) + "\n"},
        {"a link to a device",
         {{link, "/dev/null"}},
         missing + link + " is a device, not a folder file\n"},
        {"a link to a directory",
         {{link, "../mail"}},
         missing + link + " is a directory, not a folder file\n"},
        {"a link to a directory's path",
         {{link, "../mail/"}},
         missing + link + " is a directory, not a folder file\n"},
    };
    // Unlike above, the target is not rewritten between cases, because a refused run must leave it
    // as it was.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        for (const auto& [from, text] : c.made) {
            ASSERT_EQ(::symlink(text.c_str(), from.c_str()), 0) << std::strerror(errno);
        }
        const program_run r = chronfold({link});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.report);
        for (const auto& [from, text] : c.made) {
            EXPECT_EQ(link_text(from), text);
            remove_file(from);
        }
        EXPECT_EQ(directory_entries(links), std::vector<std::string>{});
        expect_left_unchanged(mail, "inbox", original);
    }
}

// A link like /dev/stdin, to the standard input through /proc: the file
// given as standard input is sorted where it is, and the link stays; a pipe
// is no folder file.
TEST_F(reliability, a_link_to_the_standard_input_sorts_the_file_given_or_refuses_a_pipe) {
    if (!exists("/proc/self/fd/0")) GTEST_SKIP() << "there is no /proc";
    const std::string mail = dir + "/mail";
    make_directory(mail);
    const std::string target = mail + "/inbox";
    const std::string original = generate_folder(target, 30);
    const std::string link = dir + "/stdin";
    // /proc/self is resolved for the process that follows it, so the same link means the run's own
    // standard input, whatever in_child has put there.
    ASSERT_EQ(::symlink("/proc/self/fd/0", link.c_str()), 0);
    run_options from_file;
    from_file.in_child = [&target] {
        // Descriptor 0 made by dup2 does not inherit close-on-exec, so the program keeps it while
        // the first descriptor closes at exec. If the set-up fails, _exit ends the child with 125,
        // which the status check then catches.
        const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::dup2(fd, 0) != 0) ::_exit(125);
    };
    program_run r = chronfold({link}, from_file);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "Alle messages read\nMessages sortedon date\nMessages written to folder " +
                         link + "\nold prvious folder is renamed to " + real_path(mail) +
                         "/inbox.old\n");
    expect_sorted_permutation(original, read_file(target));
    EXPECT_EQ(read_file(target + ".old"), original);
    EXPECT_EQ(link_text(link), "/proc/self/fd/0");
    // Neither a backup nor a new file may appear beside the link; both belong in mail.
    EXPECT_EQ(directory_entries(dir), (std::vector<std::string>{"mail", "stdin"}));

    run_options from_pipe;
    from_pipe.in_child = [] {
        int ends[2];
        // The read end becomes the standard input. Nothing is ever written to the pipe, so the
        // refusal comes from the kind of file and not from its contents.
        if (::pipe(ends) != 0 || ::dup2(ends[0], 0) != 0) ::_exit(125);
    };
    r = chronfold({link}, from_pipe);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "Folder " + link + " does not exist\n" + link + " is a FIFO, not a folder file\n");
    EXPECT_EQ(link_text(link), "/proc/self/fd/0");
    EXPECT_EQ(directory_entries(dir), (std::vector<std::string>{"mail", "stdin"}));
}

// A hard link: the folder's name gets the sorted file, and the other name
// keeps the former file, the backup's inode.
TEST_F(reliability, a_hard_link_of_the_folder_keeps_the_former_file) {
    const std::string folder = dir + "/f";
    const std::string bytes = generate_folder(folder, 30);
    const std::string other = dir + "/other";
    ASSERT_EQ(::link(folder.c_str(), other.c_str()), 0);
    ASSERT_EQ(chronfold({folder}).status, 0);
    expect_sorted_permutation(bytes, read_file(folder));
    EXPECT_EQ(read_file(other), bytes);
    struct stat backup {};
    struct stat kept {};
    ASSERT_EQ(::stat((folder + ".old").c_str(), &backup), 0);
    ASSERT_EQ(::stat(other.c_str(), &kept), 0);
    // One inode shows that the backup is the former file under a new name, not a copy of it. Both
    // names are in one directory, so comparing inode numbers is enough.
    EXPECT_EQ(backup.st_ino, kept.st_ino);
    // Before the run the two names were f and other; after it they are f.old and other, and f is a
    // file of its own.
    EXPECT_EQ(kept.st_nlink, 2u);
}

// A check that followed the link would find nothing there and take the name for free, so the link
// itself has to count as an existing backup.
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
    // The text "nowhere" has 7 bytes. The zeroed buffer supplies the terminator that the string
    // comparison needs.
    EXPECT_EQ(::readlink(backup.c_str(), target, sizeof target - 1), 7);
    EXPECT_STREQ(target, "nowhere");
    // Writing the backup through the link would have created this file.
    EXPECT_FALSE(exists(dir + "/nowhere"));
    ::unlink(backup.c_str());

    expect_left_unchanged(dir, "f", bytes);
}

TEST_F(reliability, an_interrupted_run_leaves_the_folder_as_it_was_or_finishes) {
    // A large folder in memory, so that the signals fall into every phase.
    const std::string where = exists("/dev/shm")
                                  ? make_scratch_directory("/dev/shm", "chronfold-int-")
                                  : make_scratch_directory(dir, "int-");
    // Removes the directory also when an ASSERT leaves the test early; under /dev/shm it lies
    // outside the test's own scratch directory.
    struct remove_on_exit {
        std::string path;
        ~remove_on_exit() { remove_tree(path); }
    } cleanup{where};
    const std::string folder = where + "/f";
    const std::string original = generate_folder(folder, 60000, 5);
    // This undisturbed run gives both the time over which to spread the signals and the sorted
    // bytes to expect from runs that finish.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(chronfold({folder}).status, 0);
    const auto run_time = std::chrono::steady_clock::now() - started;
    const std::string sorted = read_file(folder);
    // The directory must hold the folder alone, as that is what is compared after an interrupted
    // run.
    remove_file(folder + ".old");

    // Multiplied before dividing, since 12 / 10 alone would be 1 in integers. A run of 500 ms
    // gives a span of 600 ms, so the moments reach past the measured end and cover somewhat slower
    // runs too.
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(run_time * 12 / 10);
    // 30 rounds over the eight signals send each at least three times. At least one run must
    // really be interrupted, or the test would have shown nothing about interruption. The seed
    // fixes the random numbers, but the delays still depend on the measured span.
    EXPECT_GT(interrupt_at_random_moments(where, "f", original, sorted, span, 30, 17), 0);
}

}  // namespace
}  // namespace chronfold
