// The fault sweep: every system call that a run makes is failed, one
// occurrence at a time, with the errors a real system gives for it (strace's
// fault injection), and then pairs of faults where the second hits the
// cleanup after the first: the removal of the new file, the undo of the
// backup link, the move back. After each run the promise must hold:
//
//   status 0: the folder is sorted and the backup is the former folder;
//   status 1: the folder is byte for byte as it was, the same file with the
//             same owner, group and mode, and nothing else is in its
//             directory, or an extra line names exactly what is left where;
//   never a death by signal, never a hang.
//
// Faults in the dynamic loader before main end the run with status 127
// before anything is touched; they are counted apart.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/posix_e2e_support.h"

namespace chronfold {
namespace {

using namespace chronfold::testing;

// The program run on the folder: chronfold, whose whole run leaves `sorted`
// at the folder's name, or chronfold-repair, whose whole run leaves the
// repaired folder there (in `sorted`) and `set_aside` in <folder>.damaged.
struct sweep_state {
    std::string dir;
    std::string folder;
    std::string original;
    std::string sorted;
    struct stat before {};
    std::string program = chronfold_binary;
    std::string set_aside;
};

struct sweep_counts {
    int runs = 0;
    int in_the_loader = 0;
    int thread_stacks = 0;
    int sorted = 0;
    int left_unchanged = 0;
    int told_what_is_left = 0;
};

// The lines after the failure report that say what is left.
std::string line_after(const std::string& out, const std::string& start) {
    const std::size_t at = out.find(start);
    if (at == std::string::npos) return {};
    const std::size_t end = out.find('\n', at);
    return out.substr(at + start.size(), end - at - start.size());
}

// Whether a munmap that the trace shows injected released a thread's stack:
// the size of one (the stack limit and a guard page), not a folder's. strace
// counts calls per thread, so one injection may hit several threads.
bool is_thread_stack_release(const std::string& trace) {
    struct rlimit stack {};
    if (::getrlimit(RLIMIT_STACK, &stack) != 0) return false;
    const std::string stack_size =
        ", " +
        std::to_string(static_cast<unsigned long long>(stack.rlim_cur) +
                       static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE))) +
        ")";
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("(INJECTED)") != std::string::npos &&
            line.find("munmap(") != std::string::npos &&
            line.find(stack_size) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Runs chronfold on a fresh copy of the folder with the given injections and
// checks the promise; returns a description of what broke it, or nothing.
std::string run_with_faults(sweep_state& s, const std::vector<std::string>& injections,
                            sweep_counts& counts) {
    remove_tree(s.dir);
    make_directory(s.dir);
    write_file(s.folder, s.original);
    ::chmod(s.folder.c_str(), 0640);
    ::stat(s.folder.c_str(), &s.before);
    // Only traced calls are injected; the trace of munmap also tells whose
    // mapping a failed one was.
    const std::string trace = s.dir + ".trace";
    std::string traced_calls = "trace=munmap";
    for (const std::string& injection : injections) {
        traced_calls.append(",").append(injection, 0, injection.find(':'));
    }
    std::vector<std::string> argv = {"/usr/bin/timeout", "-s", "KILL", "120",
                                     strace_binary,      "-f", "-qq",  "-e",
                                     traced_calls,       "-o", trace};
    for (const std::string& injection : injections) {
        argv.push_back("-e");
        argv.push_back("inject=" + injection);
    }
    argv.push_back(s.program);
    argv.push_back(s.folder);
    const program_run r = run_program(argv);
    ++counts.runs;
    std::string faults;
    for (const std::string& injection : injections) faults += " " + injection;
    const std::string what =
        "with" + faults + ": status " + std::to_string(r.status) + ", output:\n" + r.out + r.err;

    const std::vector<std::string> entries = directory_entries(s.dir);
    const std::string traced = read_file(trace);
    remove_file(trace);
    // The C library ends the process (SIGABRT) when it cannot unmap the stack
    // of a thread that has ended, by design: its munmap cannot fail unless the
    // process is broken. Such a fault is counted apart, and nothing may be
    // changed.
    if (r.status == 128 + SIGABRT && is_thread_stack_release(traced)) {
        ++counts.thread_stacks;
        if (!file_holds(s.folder, s.original) || entries.size() != 1) {
            return "thread stack fault " + what;
        }
        return {};
    }
    if (r.status == 127 && r.out.empty()) {
        ++counts.in_the_loader;
        if (!file_holds(s.folder, s.original) || entries.size() != 1) return "loader fault " + what;
        return {};
    }
    if (r.status == 0) {
        ++counts.sorted;
        if (!file_holds(s.folder, s.sorted)) return "status 0, the folder is not sorted " + what;
        if (!file_holds(s.folder + ".old", s.original)) return "status 0, bad backup " + what;
        std::size_t names = 2;
        if (!s.set_aside.empty()) {
            if (!file_holds(s.folder + ".damaged", s.set_aside)) {
                return "status 0, the bytes set aside are not all there " + what;
            }
            ++names;
        }
        if (entries.size() != names) return "status 0, debris " + what;
        return {};
    }
    if (r.status != 1) return "no status 0 or 1 " + what;

    // What the run says is left.
    const std::string moved_report = ", the former folder is now " + s.folder + ".old\n";
    const std::string swapped_report =
        "; the sorted folder is in its place, the former folder is now ";
    const std::string former_at = line_after(r.out, swapped_report);
    const bool folder_moved = former_at.empty() && r.out.find(moved_report) != std::string::npos;
    // A repair whose bytes set aside could not be written after the replace:
    // they are in the backup, which holds the whole former folder.
    const bool repaired = r.out.find("Folder " + s.folder + " repaired: ") != std::string::npos;
    const bool backup_left = r.out.find("The backup " + s.folder +
                                        ".old is left; the folder "
                                        "itself is unchanged\n") != std::string::npos;
    std::vector<std::string> expected = {"f"};
    if (!former_at.empty()) {
        if (!file_holds(s.folder, s.sorted)) return "the sorted folder is not in place " + what;
        if (!file_holds(former_at, s.original)) return "the former folder is lost " + what;
        expected.push_back(former_at.substr(former_at.rfind('/') + 1));
    } else if (folder_moved) {
        if (exists(s.folder)) return "the folder is said to be moved but is there " + what;
        if (!file_holds(s.folder + ".old", s.original)) return "the moved folder is lost " + what;
        expected = {"f.old"};
    } else if (repaired) {
        if (!file_holds(s.folder, s.sorted)) return "the repaired folder is not in place " + what;
        if (!file_holds(s.folder + ".old", s.original)) return "the former folder is lost " + what;
        expected.push_back("f.old");
    } else {
        struct stat now {};
        if (!file_holds(s.folder, s.original) || ::stat(s.folder.c_str(), &now) != 0 ||
            now.st_ino != s.before.st_ino || now.st_mode != s.before.st_mode ||
            now.st_uid != s.before.st_uid || now.st_gid != s.before.st_gid) {
            return "status 1, the folder is changed " + what;
        }
    }
    if (backup_left) {
        if (!exists(s.folder + ".old")) return "a backup is said to be left, but is not " + what;
        expected.push_back("f.old");
    }
    // Each file the report says is left: the run's unfinished file, or a
    // name a way back found and left.
    bool files_left = false;
    std::istringstream report(r.out);
    for (std::string line; std::getline(report, line);) {
        const std::string suffix = " is left in the folder's directory";
        std::string path;
        for (const std::string start : {"The unfinished file ", "The file "}) {
            if (line.rfind(start, 0) == 0) path = line.substr(start.size());
        }
        if (path.empty()) continue;
        if (path.size() <= suffix.size() ||
            path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) {
            return "a bad extra line " + what;
        }
        path.resize(path.size() - suffix.size());
        if (!exists(path)) return "a file is said to be left, but is not " + what;
        expected.push_back(path.substr(path.rfind('/') + 1));
        files_left = true;
    }
    std::sort(expected.begin(), expected.end());
    if (entries != expected) {
        std::string listed;
        for (const std::string& e : entries) listed += " " + e;
        return "status 1, the directory holds" + listed + " " + what;
    }
    ++(folder_moved || repaired || backup_left || files_left ? counts.told_what_is_left
                                                             : counts.left_unchanged);
    return {};
}

// How often a run calls each system call, as strace counts them (all
// threads together).
std::map<std::string, int> call_counts(sweep_state& s) {
    const std::string summary = s.dir + ".summary";
    remove_tree(s.dir);
    make_directory(s.dir);
    write_file(s.folder, s.original);
    run_program({strace_binary, "-f", "-qq", "-c", "-o", summary, s.program, s.folder});
    std::map<std::string, int> counts;
    std::istringstream lines(read_file(summary));
    remove_file(summary);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string w; fields >> w;) words.push_back(w);
        if (words.size() < 5 || words.back() == "total" || words.back() == "syscall") continue;
        if (words[3].find_first_not_of("0123456789") != std::string::npos) continue;
        counts[words.back()] = std::stoi(words[3]);
    }
    return counts;
}

// How often each call is made before main begins, by the dynamic loader and
// the libraries' start-up: up to the first thing main does, taking SIGINT.
std::map<std::string, int> calls_before_main(sweep_state& s) {
    const std::string trace = s.dir + ".trace";
    remove_tree(s.dir);
    make_directory(s.dir);
    write_file(s.folder, s.original);
    run_program({strace_binary, "-f", "-qq", "-o", trace, s.program, s.folder});
    std::map<std::string, int> counts;
    std::istringstream lines(read_file(trace));
    remove_file(trace);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("rt_sigaction(SIGINT") != std::string::npos) break;
        const std::size_t open = line.find('(');
        if (open == std::string::npos) continue;
        std::size_t start = line.find_last_of(' ', open);
        start = start == std::string::npos ? 0 : start + 1;
        ++counts[line.substr(start, open - start)];
    }
    return counts;
}

// The errors that each call chronfold's own code makes can really give.
const std::map<std::string, std::vector<std::string>> fitting_errors = {
    {"openat", {"EACCES", "EIO", "ENOMEM", "EINTR"}},
    {"read", {"EIO", "EINTR"}},
    {"write", {"EIO", "ENOSPC", "EDQUOT", "EINTR"}},
    {"close", {"EIO", "EINTR"}},
    {"fsync", {"EIO", "ENOSPC", "EDQUOT"}},
    {"newfstatat", {"EIO", "EACCES", "ENOMEM"}},
    {"fstat", {"EIO"}},
    {"mmap", {"ENOMEM"}},
    {"munmap", {"EINVAL"}},
    {"madvise", {"EINVAL", "ENOMEM"}},
    {"fallocate", {"ENOSPC", "EOPNOTSUPP"}},
    {"fchown", {"EPERM", "EIO", "EINVAL"}},
    {"fchmod", {"EPERM", "EIO"}},
    {"link", {"EEXIST", "EMLINK", "EPERM", "EXDEV", "EIO"}},
    {"linkat", {"EEXIST", "ENOENT", "EIO", "ENOSPC"}},
    {"rename", {"EIO", "EXDEV", "EACCES", "ENOSPC"}},
    {"renameat", {"EIO", "EXDEV", "EACCES", "ENOSPC"}},
    {"renameat2", {"EIO", "EINVAL", "EEXIST"}},
    {"unlink", {"EIO", "EACCES", "EPERM"}},
    {"unlinkat", {"EIO", "EACCES", "EPERM"}},
    {"statx", {"EIO", "EACCES", "ENOMEM"}},
    {"flistxattr", {"EIO", "ENOMEM"}},
    {"fgetxattr", {"EIO", "ENOMEM"}},
    {"fsetxattr", {"EIO", "ENOSPC", "EDQUOT", "EPERM"}},
    {"getrandom", {"EINTR", "ENOSYS"}},
    {"clone3", {"EAGAIN", "ENOMEM"}},
    {"clone", {"EAGAIN", "ENOMEM"}},
    {"rt_sigaction", {"EINVAL"}},
    {"rt_sigprocmask", {"EINVAL"}},
    {"ioctl", {"EIO"}},
};

class fault_sweep : public scratch {
  protected:
    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "the sanitizer's own calls would take the faults";
#endif
        if (!exists(strace_binary)) GTEST_SKIP() << "strace is not installed";
        scratch::SetUp();
    }

    void prepare(int messages) {
        s.dir = dir + "/d";
        s.folder = s.dir + "/f";
        make_directory(s.dir);
        s.original = generate_folder(s.folder, messages, 23);
        ASSERT_EQ(chronfold({s.folder}).status, 0);
        s.sorted = read_file(s.folder);
        ASSERT_NE(s.sorted, s.original);
    }

    void expect_promise(const std::vector<std::string>& injections) {
        const std::string broken = run_with_faults(s, injections, counts);
        EXPECT_TRUE(broken.empty()) << broken;
    }

    void report(const char* what) {
        std::cout << "[ faults     ] " << what << ": " << counts.runs
                  << " runs with faults: " << counts.sorted << " sorted all the same, "
                  << counts.left_unchanged << " left the folder unchanged, "
                  << counts.told_what_is_left << " told what is left; " << counts.in_the_loader
                  << " more would fall before main, in the dynamic loader (not run); "
                  << counts.thread_stacks
                  << " hit the C library's release of a thread's stack, which it ends the "
                     "process for\n";
    }

    sweep_state s;
    sweep_counts counts;
};

void fail_every_call_once(sweep_state& s, const std::function<void(const std::string&)>& expect) {
    std::map<std::string, int> before_main = calls_before_main(s);
    for (const auto& [call, calls] : call_counts(s)) {
        const auto errors = fitting_errors.find(call);
        if (errors == fitting_errors.end()) continue;
        for (int when = before_main[call] + 1; when <= calls; ++when) {
            for (const std::string& error : errors->second) {
                expect(call + ":error=" + error + ":when=" + std::to_string(when));
            }
        }
    }
}

TEST_F(fault_sweep, every_call_of_a_small_run_failed_once) {
    prepare(40);
    std::map<std::string, int> before_main = calls_before_main(s);
    for (const auto& [call, calls] : call_counts(s)) {
        const auto errors = fitting_errors.find(call);
        if (errors == fitting_errors.end()) continue;
        counts.in_the_loader += before_main[call] * static_cast<int>(errors->second.size());
        for (int when = before_main[call] + 1; when <= calls; ++when) {
            for (const std::string& error : errors->second) {
                expect_promise({call + ":error=" + error + ":when=" + std::to_string(when)});
            }
        }
    }
    report("small folder");
}

// chronfold-repair under the same faults, on a damaged folder whose repair
// mends a length field and sets bytes aside.
TEST_F(fault_sweep, every_call_of_a_repair_failed_once) {
    s.dir = dir + "/d";
    s.folder = s.dir + "/f";
    make_directory(s.dir);
    const std::vector<std::string> records = records_of(generate_folder(s.folder, 40, 23));
    std::string damaged;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i == 20) damaged += std::string("\x93\xff\x01 of no message\x02", 18);
        damaged += i == 10 ? length_field(-1) + records[i] : record(records[i]);
    }
    s.original = damaged;
    s.program = repair_binary;
    write_file(s.folder, s.original);
    ASSERT_EQ(run_program({s.program, s.folder}).status, 0);
    s.sorted = read_file(s.folder);
    s.set_aside = read_file(s.folder + ".damaged");
    ASSERT_FALSE(s.set_aside.empty());
    fail_every_call_once(s, [this](const std::string& injection) { expect_promise({injection}); });
    // A second fault in the cleanup: every removal of a name fails after
    // each first fault in the writes, syncs, links, moves and checks.
    const std::map<std::string, int> before_main = calls_before_main(s);
    for (const auto& [call, calls] : call_counts(s)) {
        if (call != "write" && call != "fsync" && call != "linkat" && call != "renameat2" &&
            call != "statx" && call != "close") {
            continue;
        }
        const int first = before_main.count(call) != 0 ? before_main.at(call) : 0;
        for (int when = first + 1; when <= calls; ++when) {
            expect_promise(
                {call + ":error=EIO:when=" + std::to_string(when), "unlinkat:error=EIO:when=1+"});
        }
    }
    report("repair");
}

TEST_F(fault_sweep, calls_of_a_threaded_run_failed_once_sampled) {
    // Large enough for the step threads, the gatherers and the reserving thread.
    prepare(20000);
    std::mt19937 random(7);
    std::map<std::string, int> before_main = calls_before_main(s);
    for (const auto& [call, calls] : call_counts(s)) {
        const auto errors = fitting_errors.find(call);
        if (errors == fitting_errors.end() || calls <= before_main[call]) continue;
        const auto after_start = static_cast<unsigned>(calls - before_main[call]);
        for (int sample = 0; sample < 6; ++sample) {
            const int when = before_main[call] + 1 + static_cast<int>(random() % after_start);
            const std::string& error = errors->second[random() % errors->second.size()];
            expect_promise({call + ":error=" + error + ":when=" + std::to_string(when)});
        }
    }
    report("threaded run");
}

TEST_F(fault_sweep, a_second_fault_in_the_cleanup_is_told) {
    prepare(40);
    std::map<std::string, int> before_main = calls_before_main(s);
    // The k-th call of its kind after main begins.
    auto at = [&](const std::string& call, const char* error, int k) {
        return call + ":error=" + error + ":when=" + std::to_string(before_main[call] + k);
    };
    // First faults late in the run, each followed by a failing cleanup.
    // The new file is named (linkat #1), the folder checked (statx #1),
    // linked to the backup name (linkat #2) and checked there (statx #2),
    // the names of the new file and the folder exchanged (renameat2 #1),
    // what came out checked to be the former folder (statx #3), the new
    // file's former name, a second name of the backup now, removed
    // (unlinkat #1), the directory synced (fsync #2) and the former folder
    // looked at once more (statx #4). Before the exchange a failure removes
    // the backup's link (unlinkat); after it the names are exchanged back
    // (renameat2 #2) first.
    const std::vector<std::string> first = {
        at("write", "ENOSPC", 1),   at("fsync", "EIO", 1),      at("linkat", "EIO", 1),
        at("close", "EIO", 1),      at("close", "EIO", 2),      at("linkat", "EIO", 2),
        at("linkat", "EXDEV", 2),   at("renameat2", "EIO", 1),  at("renameat2", "EXDEV", 1),
        at("statx", "EIO", 1),      at("statx", "EIO", 2),      at("statx", "EIO", 3),
        at("statx", "EIO", 4),      at("unlinkat", "EIO", 1),   at("fsync", "EIO", 2),
        at("fchown", "EIO", 1),     at("fsetxattr", "EIO", 1),  at("newfstatat", "EIO", 2),
        at("newfstatat", "EIO", 3), at("flistxattr", "EIO", 3), at("flistxattr", "EIO", 4),
    };
    const std::vector<std::string> second = {at("unlinkat", "EIO", 1), at("unlinkat", "EACCES", 1),
                                             at("unlinkat", "EIO", 2), at("renameat2", "EIO", 2)};
    for (const std::string& a : first) {
        expect_promise({a});
        for (const std::string& b : second) expect_promise({a, b});
    }
    // strace takes one injection per call, so faults of several
    // occurrences of one call are written as a step: when=2+3 is the
    // second, fifth, eighth and so on.
    auto every = [&](const std::string& call, const char* error, int k, int step) {
        return at(call, error, k) + "+" + std::to_string(step);
    };
    // No hard links (linkat #2 says EPERM): the new file is given the backup
    // name (renameat2 #1) and exchanged with the folder (renameat2 #2), the
    // former folder checked at the backup name (statx #2), the directory
    // synced (fsync #2); should anything after the exchange fail, the names
    // are exchanged back (renameat2 #3) and the new file given its own name
    // again (renameat2 #4). Here every later move fails: the way back too.
    const std::string no_links = at("linkat", "EPERM", 2);
    expect_promise({no_links});
    for (const char* error : {"EIO", "EEXIST"}) {
        expect_promise({no_links, at("renameat2", error, 2)});
    }
    expect_promise({no_links, every("renameat2", "EIO", 2, 1)});
    expect_promise({no_links, at("statx", "EIO", 2), every("renameat2", "EIO", 2, 1)});
    expect_promise({no_links, at("fsync", "EIO", 2), every("renameat2", "EIO", 3, 1)});
    // Neither links nor an exchange (renameat2 #1 says EINVAL, taken for a
    // file system that cannot be asked not to replace): the folder is moved
    // to the backup name, and moved back should the new file not take its
    // place.
    const std::string no_exchange = at("renameat2", "EINVAL", 1);
    for (const char* error : {"EIO", "EEXIST"}) {
        expect_promise({no_exchange, no_links, at("renameat2", error, 2)});
    }
    expect_promise({no_exchange, no_links, at("renameat", "EIO", 1)});
    expect_promise({no_exchange, no_links, at("renameat", "EIO", 1), at("renameat", "EIO", 2)});
    expect_promise({no_exchange, no_links, at("statx", "EIO", 2), at("renameat", "EIO", 1)});
    report("double faults");
}

}  // namespace
}  // namespace chronfold
