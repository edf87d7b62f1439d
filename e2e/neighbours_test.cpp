// Whole runs beside other programs that save, change or guard the folder:
// a mail program that saves by renaming a whole new file over the folder,
// a user who narrows the folder's access while the replace waits, and
// directories whose defaults (a default access control list, a set-group-id
// bit) would hand the new file more than the folder had. Each call of the
// replace is held in turn with strace, and the neighbour acts meanwhile.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/posix_e2e_support.h"

namespace chronfold {
namespace {

using namespace chronfold::testing;

// Every call of the replace, each held in turn: the checks of the folder
// and the looks at what a name holds (statx), the new file's naming and the
// backup's link (linkat), the exchange of the names and the move of the
// second name to a name of the run's own (renameat2), its removal there,
// and the directory's sync.
const std::vector<held_call> replace_calls = {
    {"statx", 1},     {"statx", 2},    {"statx", 3},  {"statx", 4},  {"statx", 5},
    {"statx", 6},     {"statx", 7},    {"linkat", 1}, {"linkat", 2}, {"renameat2", 1},
    {"renameat2", 2}, {"unlinkat", 1}, {"fsync", 2},
};

// The calls of the replace that look at the folder's file: the checks, and
// the directory's sync before the last one.
const std::vector<held_call> checking_calls = {
    {"statx", 1}, {"statx", 2}, {"statx", 3}, {"statx", 7}, {"fsync", 2},
};

std::string changed_text(const std::string& folder) {
    return "Alle messages read\nMessages sortedon date\nFolder " + folder +
           " was changed while sorting, folder is left unchanged\n";
}

class neighbours : public scratch {
  protected:
    void prepare(int messages = 40) {
        folder = dir + "/f";
        original = generate_folder(folder, messages, 53);
        ASSERT_EQ(chronfold({folder}).status, 0);
        sorted = read_file(folder);
        reset();
    }
    void reset() {
        for (const std::string& entry : directory_entries(dir)) remove_file(dir + "/" + entry);
        write_file(folder, original);
        ASSERT_EQ(::chmod(folder.c_str(), 0644), 0);
    }
    std::string folder, original, sorted;
};

mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
    return st.st_mode & 07777;
}

TEST_F(neighbours, a_save_by_rename_while_the_replace_waits_is_never_lost) {
    if (const std::string why = why_not_traced(); !why.empty()) GTEST_SKIP() << why;
    prepare();
    // The other program's save: the folder as it read it, and one message more.
    const std::string saved =
        original + record(message("Mon, 1 Jan 2001 00:00:00 +0000") + "NEW-MESSAGE\n");
    // And the rename over the folder's name that an older replace made.
    std::vector<held_call> calls = replace_calls;
    calls.push_back({"renameat", 1});
    for (const auto& [held, when] : calls) {
        SCOPED_TRACE(std::string(held) + " #" + std::to_string(when));
        const program_run r =
            run_with_call_held({chronfold_binary, folder}, {held, when}, [&](process_id) {
                write_file(dir + "/save.tmp", saved);
                ASSERT_EQ(::rename((dir + "/save.tmp").c_str(), folder.c_str()), 0);
            });
        // Before the replace looked, the run gives way; after, the save is
        // simply the later one. Either way it is the folder now.
        EXPECT_TRUE(file_holds(folder, saved)) << "the other program's save is lost: " << r.out;
        if (r.status == 0) {
            EXPECT_EQ(r.out, success_text(folder));
            EXPECT_TRUE(file_holds(folder + ".old", original));
            EXPECT_EQ(directory_entries(dir), (std::vector<std::string>{"f", "f.old"}));
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, changed_text(folder));
            EXPECT_EQ(directory_entries(dir), std::vector<std::string>{"f"});
        }
        reset();
    }
}

TEST_F(neighbours, a_message_appended_while_the_replace_waits_is_never_lost) {
    if (const std::string why = why_not_traced(); !why.empty()) GTEST_SKIP() << why;
    prepare();
    const std::string appended = record(message("Mon, 1 Jan 2001 00:00:00 +0000"));
    for (const bool opened_before : {false, true}) {
        for (const auto& [held, when] : replace_calls) {
            SCOPED_TRACE(
                std::string(held) + " #" + std::to_string(when) +
                (opened_before ? ", through a descriptor opened before the run" : ", by name"));
            // A reader that keeps the folder open writes into the file it
            // opened, wherever its names have gone since.
            const int kept = opened_before ? ::open(folder.c_str(), O_WRONLY | O_APPEND) : -1;
            const program_run r =
                run_with_call_held({chronfold_binary, folder}, {held, when}, [&](process_id) {
                    if (opened_before) {
                        ASSERT_EQ(::write(kept, appended.data(), appended.size()),
                                  static_cast<ssize_t>(appended.size()));
                    } else {
                        append_file(folder, appended);
                    }
                });
            if (kept >= 0) ::close(kept);
            if (r.status == 0) {
                // Appended to the sorted folder, once it had the name.
                EXPECT_FALSE(opened_before) << r.out;
                EXPECT_EQ(r.out, success_text(folder));
                EXPECT_TRUE(file_holds(folder, sorted + appended)) << "the message is lost";
                EXPECT_TRUE(file_holds(folder + ".old", original));
                EXPECT_EQ(directory_entries(dir), (std::vector<std::string>{"f", "f.old"}));
            } else {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.out, changed_text(folder));
                EXPECT_TRUE(file_holds(folder, original + appended)) << "the message is lost";
                EXPECT_EQ(directory_entries(dir), std::vector<std::string>{"f"});
            }
            reset();
        }
    }
}

// The promise of a run beside other programs: every record that any of them
// wrote, and every record of the former folder, is in a file of the
// directory; each file there but the folder and its backup is one the report
// names; and a report that the folder is left unchanged is true of the
// folder's name.
void expect_nothing_lost(const std::string& dir, const program_run& r,
                         const std::vector<std::string>& wanted, const std::string& sorted) {
    std::vector<std::string> kept;
    for (const std::string& entry : directory_entries(dir)) {
        const std::string path = dir + "/" + entry;
        for (const std::string& m : records_of(read_file(path))) kept.push_back(m);
        if (entry != "f" && entry != "f.old") {
            EXPECT_NE(r.out.find(path), std::string::npos)
                << entry << " is left, and the report does not name it: " << r.out;
        }
    }
    for (const std::string& m : wanted) {
        EXPECT_NE(std::find(kept.begin(), kept.end(), m), kept.end())
            << "a record is under no name:\n"
            << m.substr(0, 200) << "\nthe report: " << r.out;
    }
    if (r.out.find("folder is left unchanged") != std::string::npos) {
        EXPECT_FALSE(file_holds(dir + "/f", sorted))
            << "the sorted folder is in its place: " << r.out;
    }
    // A backup said to be left beside an unchanged folder is the user's to
    // remove: nothing may be in it alone.
    if (r.out.find("; the folder itself is unchanged") != std::string::npos) {
        const std::vector<std::string> in_folder = records_of(read_file(dir + "/f"));
        for (const std::string& m : records_of(read_file(dir + "/f.old"))) {
            EXPECT_NE(std::find(in_folder.begin(), in_folder.end(), m), in_folder.end())
                << "a record is only in the backup that the report calls left over:\n"
                << m.substr(0, 200) << "\nthe report: " << r.out;
        }
    }
}

TEST_F(neighbours, a_file_put_at_the_backup_name_while_the_replace_waits_is_never_lost) {
    if (const std::string why = why_not_traced(); !why.empty()) GTEST_SKIP() << why;
    prepare();
    const std::string theirs = message("Mon, 1 Jan 2001 00:00:00 +0000") + "THEIRS\n";
    std::vector<std::string> wanted = records_of(original);
    wanted.push_back(theirs);
    for (const auto& [held, when] : replace_calls) {
        for (const bool writes_into_the_folder : {false, true}) {
            SCOPED_TRACE(std::string(held) + " #" + std::to_string(when) +
                         (writes_into_the_folder ? ", the folder written to as well" : ""));
            // A reader that keeps the folder open, so that the run's checks
            // find it changed whatever name it has by then.
            const int kept = ::open(folder.c_str(), O_WRONLY | O_APPEND);
            const std::string extra = message("Tue, 2 Jan 2001 00:00:00 +0000") + "EXTRA\n";
            const program_run r =
                run_with_call_held({chronfold_binary, folder}, {held, when}, [&](process_id) {
                    write_file(dir + "/theirs.tmp", record(theirs));
                    ASSERT_EQ(::rename((dir + "/theirs.tmp").c_str(), (folder + ".old").c_str()),
                              0);
                    if (writes_into_the_folder) {
                        const std::string bytes = record(extra);
                        ASSERT_EQ(::write(kept, bytes.data(), bytes.size()),
                                  static_cast<ssize_t>(bytes.size()));
                    }
                });
            ::close(kept);
            std::vector<std::string> all = wanted;
            if (writes_into_the_folder) all.push_back(extra);
            expect_nothing_lost(dir, r, all, sorted);
            reset();
        }
    }
}

// Without an exchange (NFS), the sorted file is renamed over the folder's
// name once the former folder has the backup name, which is then its only
// name. A file another program renames over the backup name, or its removal,
// in the moment before the last look: the way back put nothing back and
// named the backup name, which held the other program's file, as the former
// folder. The former folder is kept from the handle the run holds.
TEST_F(neighbours, without_an_exchange_the_backup_name_taken_at_the_last_look_loses_nothing) {
    if (const std::string why = why_not_traced(); !why.empty()) GTEST_SKIP() << why;
    prepare();
    const std::vector<std::string> no_exchange = {"renameat2:error=EINVAL:when=1"};
    const std::string theirs = message("Mon, 1 Jan 2001 00:00:00 +0000") + "THEIRS\n";
    int taken_after_the_rename = 0;
    for (const bool removed : {false, true}) {
        for (int when = 1; when <= 8; ++when) {
            SCOPED_TRACE("statx #" + std::to_string(when) +
                         (removed ? ", the backup name removed" : ", a file put there"));
            bool sorted_in_place = false;
            const program_run r = run_with_call_held(
                {chronfold_binary, folder}, {"statx", when},
                [&](process_id) {
                    sorted_in_place = file_holds(folder, sorted);
                    if (removed) {
                        ::unlink((folder + ".old").c_str());
                        return;
                    }
                    write_file(dir + "/theirs.tmp", record(theirs));
                    ::rename((dir + "/theirs.tmp").c_str(), (folder + ".old").c_str());
                },
                {}, no_exchange);
            std::vector<std::string> wanted = records_of(original);
            if (!removed) wanted.push_back(theirs);
            if (sorted_in_place && r.status != 0) {
                ++taken_after_the_rename;
                expect_nothing_lost(dir, r, wanted, sorted);
                // The sorted folder holds the former one's messages too: the
                // report must say truly where the former folder itself is.
                const std::string now = "the former folder is now ";
                const std::size_t at = r.out.find(now);
                ASSERT_NE(at, std::string::npos) << r.out;
                const std::string named =
                    r.out.substr(at + now.size(), r.out.find('\n', at) - at - now.size());
                EXPECT_TRUE(exists(named) && file_holds(named, original))
                    << "the former folder is not where the report says: " << r.out;
                if (exists(named) && named != folder + ".old") remove_file(named);
            }
            reset();
        }
    }
    EXPECT_GT(taken_after_the_rename, 0) << "no hold came after the rename";
}

TEST_F(neighbours, bytes_written_into_the_sorted_folder_are_never_lost_by_a_way_back) {
    if (const std::string why = why_not_traced(); !why.empty()) GTEST_SKIP() << why;
    prepare();
    const std::string by_name = record(message("Mon, 1 Jan 2001 00:00:00 +0000") + "BY-NAME\n");
    const std::string held_open = record(message("Tue, 2 Jan 2001 00:00:00 +0000") + "HELD-OPEN\n");
    std::vector<std::string> wanted = records_of(original);
    wanted.push_back(by_name);
    wanted.push_back(held_open);
    for (const auto& [held, when] : replace_calls) {
        SCOPED_TRACE(std::string(held) + " #" + std::to_string(when));
        // One writer appends by the folder's name, which holds the sorted
        // folder once the names have moved; another through a descriptor
        // it opened before the run, into the former folder.
        const int kept = ::open(folder.c_str(), O_WRONLY | O_APPEND);
        const program_run r =
            run_with_call_held({chronfold_binary, folder}, {held, when}, [&](process_id) {
                append_file(folder, record(by_name));
                const std::string bytes = record(held_open);
                ASSERT_EQ(::write(kept, bytes.data(), bytes.size()),
                          static_cast<ssize_t>(bytes.size()));
            });
        ::close(kept);
        expect_nothing_lost(dir, r, wanted, sorted);
        reset();
    }
}

TEST_F(neighbours, an_edit_in_place_with_its_times_put_back_is_never_left_in_the_backup_alone) {
    if (const std::string why = why_not_traced(); !why.empty()) GTEST_SKIP() << why;
    prepare();
    // A byte of a message's body changed where it stands, through a
    // descriptor opened before the run, and the times of last access and
    // write put back as they were: only the change time tells, and the
    // run's own link and moves change it too.
    const std::size_t at = original.size() / 3;
    std::string edited = original;
    edited[at] = edited[at] == 'x' ? 'y' : 'x';
    for (const auto& [held, when] : checking_calls) {
        SCOPED_TRACE(std::string(held) + " #" + std::to_string(when));
        const int fd = ::open(folder.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const program_run r =
            run_with_call_held({chronfold_binary, folder}, {held, when}, [&](process_id) {
                struct stat before {};
                ASSERT_EQ(::fstat(fd, &before), 0);
                ASSERT_EQ(::pwrite(fd, edited.data() + at, 1, static_cast<off_t>(at)), 1);
                const struct timespec times[2] = {before.st_atim, before.st_mtim};
                ASSERT_EQ(::futimens(fd, times), 0);
            });
        ::close(fd);
        // The edit is never in the backup alone: the run gives way.
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.out, changed_text(folder));
        EXPECT_TRUE(file_holds(folder, edited)) << "the edit is lost";
        EXPECT_EQ(directory_entries(dir), std::vector<std::string>{"f"});
        reset();
    }
}

TEST_F(neighbours, a_second_run_on_the_folder_or_its_backup_name_stops_at_once) {
    if (const std::string why = why_not_traced(); !why.empty()) GTEST_SKIP() << why;
    prepare();
    const std::string repair_binary = CHRONFOLD_REPAIR_BINARY;
    std::string damaged = original;
    damaged.replace(0, 4, length_field(-1));
    // The first run held after its link, when the backup name is a second
    // name of the folder and looks like what a killed run leaves; the second
    // run on the folder, or on that second name.
    for (const bool repairing : {false, true}) {
        for (const std::string& name : {folder, folder + ".old"}) {
            SCOPED_TRACE(std::string(repairing ? "chronfold-repair" : "chronfold") + ", then on " +
                         name);
            if (repairing) write_file(folder, damaged);
            program_run second;
            const program_run first = run_with_call_held(
                {repairing ? repair_binary : chronfold_binary, folder}, {"statx", 2},
                [&](process_id) {
                    second = run_program({chronfold_binary, name});
                },
                {}, {}, repairing ? "" : "Messages sortedon date\n");
            EXPECT_EQ(first.status, 0) << first.out;
            if (!repairing) {
                EXPECT_EQ(first.out, success_text(folder));
                EXPECT_TRUE(file_holds(folder, sorted));
            }
            EXPECT_TRUE(file_holds(folder + ".old", repairing ? damaged : original));
            EXPECT_EQ(directory_entries(dir), (std::vector<std::string>{"f", "f.old"}));
            EXPECT_EQ(second.status, 1);
            EXPECT_EQ(second.out, "Folder " + name +
                                      " is being sorted or repaired by another run, folder is "
                                      "left unchanged\n");
            reset();
        }
    }
}

TEST_F(neighbours, access_narrowed_while_the_replace_waits_is_never_widened_again) {
    if (const std::string why = why_not_traced(); !why.empty()) GTEST_SKIP() << why;
    if (!exists("/usr/bin/setfacl")) GTEST_SKIP() << "setfacl (acl) is not installed";
    prepare();
    // What the user does to the folder meanwhile, and how they look at it.
    const struct {
        const char* what;
        std::function<void(const std::string&)> narrow;
        const char* shown;  // in getfacl's lines afterwards
    } changes[] = {
        {"chmod 600", [](const std::string& f) { ASSERT_EQ(::chmod(f.c_str(), 0600), 0); },
         "other::---"},
        {"setfacl u:nobody:---",
         [](const std::string& f) {
             // An entry that takes a named user's rights and leaves the
             // permission bits as they are.
             const program_run acl = run_program({"/usr/bin/setfacl", "-m", "u:65534:-,m::r", f});
             ASSERT_EQ(acl.status, 0) << acl.err;
         },
         "user:65534:---"},
    };
    for (const auto& [held, when] : replace_calls) {
        for (const auto& change : changes) {
            SCOPED_TRACE(std::string(held) + " #" + std::to_string(when) + ", " + change.what);
            const program_run r = run_with_call_held({chronfold_binary, folder}, {held, when},
                                                     [&](process_id) { change.narrow(folder); });
            const std::string access = run_program({"/usr/bin/getfacl", "-c", "-n", folder}).out;
            if (r.status == 0) {
                EXPECT_EQ(r.out, success_text(folder));
                EXPECT_TRUE(file_holds(folder, sorted));
            } else {
                EXPECT_EQ(r.out, changed_text(folder));
                EXPECT_TRUE(file_holds(folder, original));
                EXPECT_EQ(directory_entries(dir), std::vector<std::string>{"f"});
            }
            // Whichever way it went, the folder grants what the user left.
            EXPECT_NE(access.find(change.shown), std::string::npos) << access;
            reset();
            run_program({"/usr/bin/setfacl", "-b", folder});
        }
    }
}

TEST_F(neighbours, a_default_access_list_of_the_directory_is_not_given_to_the_folder) {
    if (!exists("/usr/bin/setfacl")) GTEST_SKIP() << "setfacl (acl) is not installed";
    prepare();
    ASSERT_EQ(::chmod(folder.c_str(), 0640), 0);
    const program_run defaults = run_program({"/usr/bin/setfacl", "-d", "-m", "u:65534:rw", dir});
    if (defaults.status != 0) GTEST_SKIP() << "no access control lists here: " << defaults.err;
    const std::string before = run_program({"/usr/bin/getfacl", "-c", "-n", folder}).out;
    ASSERT_EQ(before.find("user:65534"), std::string::npos) << before;

    const program_run r = chronfold({folder});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(file_holds(folder, sorted));
    EXPECT_EQ(run_program({"/usr/bin/getfacl", "-c", "-n", folder}).out, before);
    EXPECT_EQ(mode_of(folder), 0640u);
}

// Runs as the user `nobody`, who owns the directory and the folder but is in
// none of the groups that the test gives them.
std::vector<std::string> as_nobody(const std::string& folder) {
    return {"/usr/bin/setpriv", "--reuid=65534",  "--regid=65534",
            "--clear-groups",   chronfold_binary, folder};
}

TEST_F(neighbours, a_group_that_cannot_be_kept_gets_no_more_than_others) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give files to another user";
    if (!exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    prepare();
    // A set-group-id directory of group 100 holds a folder of group 0 that
    // its group may read; the user running the sort is in neither group, so
    // the new file keeps the directory's group.
    ASSERT_EQ(::chown(dir.c_str(), 65534, 100), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 02775), 0);
    const struct {
        mode_t mode;
        mode_t expected;
    } cases[] = {{0640, 0600}, {0664, 0644}, {0604, 0604}, {0660, 0600}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(::chown(folder.c_str(), 65534, 0), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        const program_run r = run_program(as_nobody(folder));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(file_holds(folder, sorted));
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 100u);
        EXPECT_EQ(st.st_mode & 07777, c.expected);
        reset();
    }
}

TEST_F(neighbours, set_id_bits_and_capabilities_go_with_the_folder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run as another user and set capabilities";
    if (!exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    prepare();
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    // Written by their owner, who may not keep set-id bits through a write.
    for (const mode_t mode : {04755, 02755, 06755, 06750}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
        const program_run r = run_program(as_nobody(folder));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(file_holds(folder, sorted));
        EXPECT_EQ(mode_of(folder), mode);
        reset();
    }
    // Written by root, whose writes take a file's capabilities away.
    if (!exists("/usr/sbin/setcap")) GTEST_SKIP() << "setcap (libcap2-bin) is not installed";
    const program_run set = run_program({"/usr/sbin/setcap", "cap_net_raw+ep", folder});
    if (set.status != 0) GTEST_SKIP() << "no file capabilities here: " << set.err;
    const std::string before = run_program({"/usr/sbin/getcap", folder}).out;
    ASSERT_NE(before.find("cap_net_raw"), std::string::npos) << before;
    const program_run r = chronfold({folder});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(file_holds(folder, sorted));
    EXPECT_NE(run_program({"/usr/sbin/getcap", folder}).out.find("cap_net_raw"), std::string::npos);
}

// The shapes that a replace killed between two of its calls leaves, and
// the next run on them. Killed before the exchange: the folder and its
// backup name are one file, and the sorted file lies beside them. Killed
// after it: the sorted folder, its backup, and the new file's former name
// still on the backup.
TEST_F(neighbours, the_traces_of_a_killed_run_are_cleared_by_the_next) {
    if (const std::string why = why_not_traced(); !why.empty()) GTEST_SKIP() << why;
    prepare();
    const struct {
        held_call held;
        bool exchanged;
    } cases[] = {{{"statx", 2}, false}, {{"renameat2", 1}, false}, {{"unlinkat", 1}, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.held.call) + " #" + std::to_string(c.held.when));
        run_with_call_held({chronfold_binary, folder}, c.held,
                           [](process_id tracer) { send_to_run(tracer, SIGKILL); });
        ASSERT_EQ(directory_entries(dir).size(), 3u) << "not the shape of a killed replace";
        ASSERT_TRUE(file_holds(folder, c.exchanged ? sorted : original));
        ASSERT_TRUE(c.exchanged ? file_holds(folder + ".old", original)
                                : same_file(folder, folder + ".old"));

        const program_run next = chronfold({folder});
        if (c.exchanged) {
            // A true backup still stops the run; the second name goes.
            EXPECT_EQ(next.status, 1);
            EXPECT_EQ(next.out, backup_exists_text(folder));
            EXPECT_TRUE(file_holds(folder, sorted));
        } else {
            EXPECT_EQ(next.status, 0) << next.out;
            EXPECT_EQ(next.out, success_text(folder));
            EXPECT_TRUE(file_holds(folder, sorted));
        }
        EXPECT_TRUE(file_holds(folder + ".old", original));
        EXPECT_EQ(directory_entries(dir), (std::vector<std::string>{"f", "f.old"}));
        reset();
    }
}

// Where the file system keeps no hard links (the backup's link fails with
// EPERM), the new file takes the backup name and is exchanged with the
// folder: a kill between any two calls leaves the former folder at the
// folder's name or the backup name, and the next run clears or keeps what
// is left without losing either.
TEST_F(neighbours, without_links_a_killed_run_keeps_the_former_folder_named) {
    if (const std::string why = why_not_traced(); !why.empty()) GTEST_SKIP() << why;
    prepare();
    const std::vector<std::string> no_links = {"linkat:error=EPERM:when=2"};
    for (const held_call& held :
         {held_call{"statx", 2}, held_call{"renameat2", 1}, held_call{"renameat2", 2},
          held_call{"statx", 3}, held_call{"fsync", 2}}) {
        SCOPED_TRACE(std::string(held.call) + " #" + std::to_string(held.when));
        run_with_call_held(
            {chronfold_binary, folder}, held,
            [](process_id tracer) { send_to_run(tracer, SIGKILL); }, {}, no_links);
        const bool is_original = file_holds(folder, original);
        ASSERT_TRUE(is_original || file_holds(folder, sorted));
        if (!is_original) {
            ASSERT_TRUE(file_holds(folder + ".old", original)) << "the former is lost";
        }
        for (const std::string& entry : directory_entries(dir)) {
            if (entry == "f") continue;
            EXPECT_TRUE(
                file_holds(dir + "/" + entry, entry == "f.old" && !is_original ? original : sorted))
                << entry << " is neither the sorted folder nor the backup";
        }
        // The next run loses nothing: it sorts, or stops at a backup name
        // that holds a whole folder.
        const program_run next = chronfold({folder});
        EXPECT_TRUE(next.status == 0 || next.out == backup_exists_text(folder)) << next.out;
        EXPECT_TRUE(file_holds(folder, sorted) || file_holds(folder, original));
        reset();
    }
}

TEST_F(neighbours, without_links_or_exchange_a_file_made_at_the_free_name_is_never_lost) {
    if (const std::string why = why_not_traced(); !why.empty()) GTEST_SKIP() << why;
    prepare();
    // No links and no exchange, as on FAT through FUSE: the folder is moved
    // to the backup name and its own name is free until the sorted file
    // takes it. An appender that creates the file where it finds none gets
    // in at that moment; its message and every message of the former folder
    // must be under a name that the report gives truly.
    const std::vector<std::string> neither = {"linkat:error=EPERM:when=2",
                                              "renameat2:error=EINVAL:when=2"};
    const std::string their_message = message("Mon, 1 Jan 2001 00:00:00 +0000") + "THEIRS\n";
    const std::string theirs = record(their_message);
    std::vector<std::string> wanted = records_of(original);
    wanted.push_back(their_message);
    int free_moments = 0;
    for (int when = 1; when <= 8; ++when) {
        SCOPED_TRACE("statx #" + std::to_string(when));
        bool made = false;
        const program_run r = run_with_call_held(
            {chronfold_binary, folder}, {"statx", when},
            [&](process_id) {
                // O_CREAT | O_EXCL: only where the name is free.
                const int fd = ::open(folder.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                if (fd < 0) return;
                made = true;
                ASSERT_EQ(::write(fd, theirs.data(), theirs.size()),
                          static_cast<ssize_t>(theirs.size()));
                ::close(fd);
            },
            {}, neither);
        if (made) {
            ++free_moments;
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_TRUE(file_holds(folder, theirs)) << "the other program's file is lost";
            EXPECT_TRUE(file_holds(folder + ".old", original)) << r.out;
            EXPECT_NE(r.out.find(folder + ".old"), std::string::npos)
                << "the report does not say where the former folder is: " << r.out;
        }
        expect_nothing_lost(dir, r, made ? wanted : records_of(original), sorted);
        reset();
    }
    EXPECT_GT(free_moments, 0) << "no hold found the folder's name free";
}

TEST_F(neighbours, without_links_or_exchange_a_run_killed_while_the_name_is_free_is_named_next) {
    if (const std::string why = why_not_traced(); !why.empty()) GTEST_SKIP() << why;
    prepare();
    const std::vector<std::string> neither = {"linkat:error=EPERM:when=2",
                                              "renameat2:error=EINVAL:when=2"};
    const std::string repair_binary = CHRONFOLD_REPAIR_BINARY;
    int killed = 0;
    for (int when = 1; when <= 8; ++when) {
        SCOPED_TRACE("statx #" + std::to_string(when));
        bool free = false;
        run_with_call_held(
            {chronfold_binary, folder}, {"statx", when},
            [&](process_id tracer) {
                free = !exists(folder);
                if (free) send_to_run(tracer, SIGKILL);
            },
            {}, neither);
        if (free) {
            ++killed;
            // Every message is at the backup name, and the next run of
            // either program says so, and names the sorted file beside it.
            ASSERT_TRUE(file_holds(folder + ".old", original));
            std::string named;
            for (const std::string& entry : directory_entries(dir)) {
                if (entry == "f.old") continue;
                EXPECT_TRUE(file_holds(dir + "/" + entry, sorted)) << entry;
                named += "The file " + dir + "/" + entry +
                         " is left from an earlier run; it can be removed once no other run is "
                         "under way\n";
            }
            const std::string expected = "Folder " + folder + " does not exist\n" + folder +
                                         ".old is there: if a run was stopped while it put the "
                                         "sorted folder in place, it is the former folder; "
                                         "rename it back to " +
                                         folder + "\n" + named;
            for (const std::string& program : {chronfold_binary, repair_binary}) {
                const program_run next = run_program({program, folder});
                EXPECT_EQ(next.status, 1);
                EXPECT_EQ(next.out, expected) << program;
            }
            EXPECT_TRUE(file_holds(folder + ".old", original)) << "the next run touched it";
        }
        reset();
    }
    EXPECT_GT(killed, 0) << "no hold found the folder's name free";
}

TEST_F(neighbours, the_new_file_of_a_run_under_way_is_left_to_it) {
    if (const std::string why = why_not_traced(); !why.empty()) GTEST_SKIP() << why;
    prepare();
    // A second folder in the same directory is sorted while the first run
    // waits at its exchange, its finished new file beside the folder.
    const std::string other = dir + "/g";
    write_file(other, original);
    program_run second;
    const program_run first =
        run_with_call_held({chronfold_binary, folder}, {"renameat2", 1}, [&](process_id) {
            ASSERT_EQ(directory_entries(dir).size(), 4u) << "no new file of the first run";
            second = chronfold({other});
        });
    EXPECT_EQ(second.status, 0) << second.out;
    EXPECT_EQ(second.out, success_text(other));
    EXPECT_EQ(first.status, 0) << first.out;
    EXPECT_EQ(first.out, success_text(folder));
    EXPECT_TRUE(file_holds(folder, sorted));
    EXPECT_TRUE(file_holds(other, sorted));
    EXPECT_EQ(directory_entries(dir), (std::vector<std::string>{"f", "f.old", "g", "g.old"}));
}

// A file of the user's or another program's that only has a name like a
// run's new file is no trace: a run names it and leaves it, on every file
// system, whether it keeps locks or not.
TEST_F(neighbours, a_file_only_named_like_a_new_file_is_never_cleared) {
    prepare();
    const std::string mine = dir + "/chronfold-AbC123.tmp";
    write_file(mine, "the user's own notes\n");
    const program_run r = chronfold({folder});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "The file " + mine +
                         " is left from an earlier run; it can be removed once no other run is "
                         "under way\n" +
                         success_text(folder));
    EXPECT_EQ(read_file(mine), "the user's own notes\n");
    EXPECT_TRUE(file_holds(folder, sorted));
    // The sorted folder carries no mark of a run.
    EXPECT_EQ(::getxattr(folder.c_str(), "user.chronfold.new-file", nullptr, 0), -1);
}

}  // namespace
}  // namespace chronfold
