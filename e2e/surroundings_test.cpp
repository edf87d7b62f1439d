// Whole runs in hostile surroundings, caused the way a shell, a neighbour or
// the system causes them: closed standard streams, a file size limit, a
// reader gone from the pipe, another program writing to the folder or
// moving its directory while a call is held, every fatal signal and a CPU
// time limit, a directory sync that fails, response files that never end,
// a small stack, a small memory cgroup, and a folder with an access control
// list and extended attributes.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/posix_e2e_support.h"

namespace chronfold {
namespace {

using namespace chronfold::testing;

const char* const shell = "/bin/sh";

class surroundings : public scratch {
  protected:
    // A generated folder in the scratch directory, and what a plain run
    // makes of it.
    void prepare(int messages = 300) {
        folder = dir + "/f";
        original = generate_folder(folder, messages, 41);
        ASSERT_EQ(chronfold({folder}).status, 0);
        sorted = read_file(folder);
        ASSERT_NE(sorted, original);
        write_file(folder, original);
        remove_file(folder + ".old");
    }

    // chronfold run by the shell after `setup` (shell words that change its
    // surroundings), as a user's shell runs it.
    program_run run_in_shell(const std::string& setup, const std::vector<std::string>& more = {}) {
        std::vector<std::string> argv = {shell, "-c", setup + " exec \"$0\" \"$@\"",
                                         chronfold_binary};
        if (more.empty()) {
            argv.push_back(folder);
        } else {
            argv.insert(argv.end(), more.begin(), more.end());
        }
        return run_program(argv);
    }

    void expect_sorted_with_backup() {
        EXPECT_TRUE(file_holds(folder, sorted)) << "the folder is not sorted";
        EXPECT_TRUE(file_holds(folder + ".old", original)) << "the backup is not the folder";
        EXPECT_EQ(directory_entries(dir), (std::vector<std::string>{"f", "f.old"}));
    }

    std::string folder, original, sorted;
};

TEST_F(surroundings, control_characters_of_a_name_are_shown_escaped_on_a_terminal) {
    // A name made to erase the line and print a success on a terminal.
    const std::string name = dir + "/f\033[2K\r\302\233Messages written to folder f";
    const std::string missing = "Folder " + name + " does not exist\n";
    // To a pipe or a file the report is the name's bytes, as scripts read it.
    const program_run piped = chronfold({name});
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(piped.out, missing);
    if (!exists("/usr/bin/script")) GTEST_SKIP() << "no script(1) to give the run a terminal";
    // On a terminal, as script(1) gives one, every control character shows.
    const program_run shown =
        run_program({"/usr/bin/script", "-qec", chronfold_binary + " '" + name + "'", "/dev/null"});
    std::string out;
    for (const char c : shown.out) {
        if (c != '\r') out += c;  // the terminal's own line ends
    }
    EXPECT_EQ(out, "Folder " + dir +
                       "/f\\033[2K\\r\\302\\233Messages written to folder f does not exist\n");
    EXPECT_EQ(out.find('\033'), std::string::npos);
}

// The output of a run on a terminal with its progress line taken out: each
// drawing of the line ("\rchronfold: ...") and each erasure ("\r   \r"),
// and the terminal's own line ends.
std::string without_progress(const std::string& out) {
    std::string text =
        std::regex_replace(out, std::regex("\r(chronfold|chronfold-repair): [^\r\n]*"), "");
    text = std::regex_replace(text, std::regex("\r +\r"), "");
    return std::regex_replace(text, std::regex("\r\n"), "\n");
}

TEST_F(surroundings, a_long_run_on_a_terminal_shows_its_progress_and_keeps_its_reports) {
    if (const std::string why = why_not_traced(); !why.empty()) GTEST_SKIP() << why;
    if (!exists("/usr/bin/script")) GTEST_SKIP() << "no script(1) to give the run a terminal";
    const std::string folder = dir + "/f";
    const std::string original = generate_folder(folder, 2000, 71);
    // Held at the new file's flush for a while: the run lasts longer than a
    // second, as a large folder's does.
    const program_run held =
        run_program({"/usr/bin/script", "-qec",
                     std::string(strace_binary) +
                         " -f -qq -o /dev/null -e inject=fsync:delay_enter=2500000:when=1 " +
                         chronfold_binary + " " + folder,
                     "/dev/null"});
    EXPECT_NE(held.out.find("\rchronfold: writing the new folder"), std::string::npos) << held.out;
    EXPECT_EQ(without_progress(held.out), success_text(folder));
    EXPECT_TRUE(file_holds(folder + ".old", original));
    // A run of less than a second shows nothing more, and neither does a
    // run whose output is no terminal.
    remove_file(folder + ".old");
    const program_run quick =
        run_program({"/usr/bin/script", "-qec", chronfold_binary + " " + folder, "/dev/null"});
    EXPECT_EQ(quick.out.find("chronfold:"), std::string::npos) << quick.out;
    EXPECT_EQ(without_progress(quick.out), success_text(folder));
    remove_file(folder + ".old");
    const program_run piped =
        run_with_call_held({chronfold_binary, folder}, {"fsync", 1}, [](process_id) {});
    EXPECT_EQ(piped.out, success_text(folder));
}

TEST_F(surroundings, a_folder_whose_backup_name_is_too_long_is_left_as_it_was) {
    // A name of 253 letters: with ".old" it is longer than a name may be.
    const std::string folder = dir + "/" + std::string(253, 'f');
    const std::string bytes = generate_folder(folder, 20, 73);
    const program_run r = chronfold({folder});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Alle messages read\nMessages sortedon date\nWriting of folder " + folder +
                         " failed: cannot give the folder its backup name: File name too long, "
                         "folder is left unchanged\n");
    EXPECT_TRUE(file_holds(folder, bytes));
    EXPECT_EQ(directory_entries(dir).size(), 1u);
}

TEST_F(surroundings, closed_standard_streams_never_become_a_file_of_the_run) {
    prepare();
    const struct {
        const char* closing;
        bool output_seen;
    } cases[] = {
        {">&-", false},     {"2>&-", true},     {"<&-", true},           {">&- 2>&-", false},
        {"<&- >&-", false}, {"<&- 2>&-", true}, {"<&- >&- 2>&-", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.closing);
        const program_run r = run_in_shell(std::string("exec ") + c.closing + ";");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.output_seen ? success_text(folder) : "");
        expect_sorted_with_backup();
        const program_run listed = run_program({list_binary, folder});
        EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
        write_file(folder, original);
        remove_file(folder + ".old");
    }
}

TEST_F(surroundings, a_file_size_limit_is_a_write_failure_and_leaves_nothing) {
    prepare();
    ASSERT_GT(original.size(), 100000u);
    // In blocks of 512 or 1024 bytes, as the shell counts them: either way
    // below the folder's size.
    for (const char* blocks : {"0", "20", "90"}) {
        SCOPED_TRACE(std::string("ulimit -f ") + blocks);
        const program_run r = run_in_shell(std::string("ulimit -f ") + blocks + ";");
        EXPECT_EQ(r.status, 1) << "ended by signal " << r.status - 128;
        EXPECT_EQ(r.out, write_failure_text(folder, std::string("cannot write the new file: ") +
                                                        std::strerror(EFBIG)));
        expect_left_unchanged(dir, "f", original);
    }
}

TEST_F(surroundings, a_reader_gone_from_the_pipe_changes_nothing_of_the_run) {
    prepare();
    // The pipe's reader has gone before the first report.
    run_options gone;
    gone.in_child = [] {
        int ends[2];
        if (::pipe(ends) != 0) ::_exit(125);
        ::close(ends[0]);
        ::dup2(ends[1], 1);
        ::close(ends[1]);
    };
    const program_run r = chronfold({folder}, gone);
    EXPECT_EQ(r.status, 0) << "ended by signal " << r.status - 128;
    expect_sorted_with_backup();

    // As a shell runs it: the reader takes one line and goes.
    for (const char* reader : {"head -1 >/dev/null", "true"}) {
        SCOPED_TRACE(reader);
        write_file(folder, original);
        remove_file(folder + ".old");
        const program_run piped =
            run_program({"/bin/bash", "-c",
                         "\"$0\" \"$1\" | " + std::string(reader) + "; echo ${PIPESTATUS[0]}",
                         chronfold_binary, folder});
        EXPECT_EQ(piped.out, "0\n");
        expect_sorted_with_backup();
    }
}

// chronfold on `folder` with `held` held at its call number `when` while
// `meanwhile` acts.
program_run run_holding(const std::string& held, const std::string& folder,
                        const std::function<void(process_id)>& meanwhile, int when = 1,
                        const std::function<void()>& in_child = {}) {
    return run_with_call_held({chronfold_binary, folder}, {held.c_str(), when}, meanwhile,
                              in_child);
}

// The calls that put the new file in place, held one at a time: the new
// file's naming, the former folder's link to the backup name, and the
// exchange of the new file's name with the folder's.
const held_call replace_calls[] = {{"linkat", 1}, {"linkat", 2}, {"renameat2", 1}};

TEST_F(surroundings, a_message_appended_while_the_replace_waits_is_never_lost) {
    if (const std::string why = why_not_traced(); !why.empty()) GTEST_SKIP() << why;
    prepare(40);
    const std::string appended = record(message("Mon, 1 Jan 2001 00:00:00 +0000"));
    for (const auto& [held, when] : replace_calls) {
        SCOPED_TRACE(std::string(held) + " #" + std::to_string(when));
        const program_run r = run_holding(
            held, folder, [&](process_id) { append_file(folder, appended); }, when);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Alle messages read\nMessages sortedon date\nFolder " + folder +
                             " was changed while sorting, folder is left unchanged\n");
        expect_left_unchanged(dir, "f", original + appended);
        write_file(folder, original);
    }
}

TEST_F(surroundings, a_directory_moved_while_the_replace_waits_gets_every_name) {
    if (const std::string why = why_not_traced(); !why.empty()) GTEST_SKIP() << why;
    const std::string home = dir;
    dir = home + "/mail";
    make_directory(dir);
    prepare(40);
    const std::string moved = home + "/moved";
    for (const auto& [held, when] : replace_calls) {
        SCOPED_TRACE(std::string(held) + " #" + std::to_string(when));
        const program_run r = run_holding(
            held, folder,
            [&](process_id) {
                ASSERT_EQ(::rename(dir.c_str(), moved.c_str()), 0) << std::strerror(errno);
            },
            when);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, success_text(folder));
        EXPECT_FALSE(exists(dir));
        EXPECT_TRUE(file_holds(moved + "/f", sorted));
        EXPECT_TRUE(file_holds(moved + "/f.old", original));
        EXPECT_EQ(directory_entries(moved), (std::vector<std::string>{"f", "f.old"}));
        remove_tree(moved);
        make_directory(dir);
        write_file(folder, original);
    }
    dir = home;
}

// kill -9 while a call of the replace waits: the folder's name holds the
// former or the sorted folder, and the former folder is at the folder's
// name or the backup name, never at a name the user does not know. Each
// call of the replace is held in turn, the first, second and third of its
// kind.
TEST_F(surroundings, a_run_killed_while_the_replace_waits_keeps_the_former_folder_named) {
    if (const std::string why = why_not_traced(); !why.empty()) GTEST_SKIP() << why;
    prepare(40);
    auto kill_run = [](process_id tracer) { send_to_run(tracer, SIGKILL); };
    // Every call the replace makes: the four looks, the new file's naming
    // and the backup's link, the exchange, the removal of the new file's
    // former name, and the two syncs.
    const held_call every_call[] = {{"statx", 1},  {"statx", 2},  {"statx", 3},     {"statx", 4},
                                    {"linkat", 1}, {"linkat", 2}, {"renameat2", 1}, {"unlinkat", 1},
                                    {"fsync", 1},  {"fsync", 2}};
    for (const auto& [held, when] : every_call) {
        SCOPED_TRACE(std::string(held) + " #" + std::to_string(when));
        run_holding(held, folder, kill_run, when);
        const bool is_original = file_holds(folder, original);
        ASSERT_TRUE(is_original || file_holds(folder, sorted));
        if (!is_original) {
            ASSERT_TRUE(file_holds(folder + ".old", original)) << "the former folder is not "
                                                                  "under the backup name";
        }
        // Left over at most: the sorted folder, or a second name of the
        // backup (killed between the exchange and the removal of the new
        // file's former name).
        for (const std::string& entry : directory_entries(dir)) {
            if (entry == "f" || entry == "f.old") continue;
            EXPECT_TRUE(file_holds(dir + "/" + entry, sorted) ||
                        same_file(dir + "/" + entry, folder + ".old"))
                << entry << " is left, and neither the sorted folder nor the backup";
            remove_file(dir + "/" + entry);
        }
        remove_file(folder + ".old");
        write_file(folder, original);
    }
}

// Every signal that ends a process and can be caught, as a user, another
// program or the system sends it; the fault signals too, sent by another
// process. Not SIGPIPE and SIGXFSZ, the failures of a write.
struct named_signal {
    int number;
    const char* name;
};
const named_signal fatal_signals[] = {
    {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"},
    {SIGTERM, "SIGTERM"},     {SIGUSR1, "SIGUSR1"},     {SIGUSR2, "SIGUSR2"},
    {SIGALRM, "SIGALRM"},     {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},
    {SIGXCPU, "SIGXCPU"},     {SIGIO, "SIGIO"},         {SIGPWR, "SIGPWR"},
    {SIGSTKFLT, "SIGSTKFLT"}, {SIGRTMIN, "SIGRTMIN"},   {SIGRTMAX, "SIGRTMAX"},
    {SIGSEGV, "SIGSEGV"},     {SIGBUS, "SIGBUS"},       {SIGILL, "SIGILL"},
    {SIGFPE, "SIGFPE"},       {SIGABRT, "SIGABRT"},     {SIGSYS, "SIGSYS"},
    {SIGTRAP, "SIGTRAP"},
};

// Each signal sent while the new file is synced, before the replace: the
// run is interrupted, nothing is left, and it ends by that signal. Sent
// while the backup link waits, in the replace, the run finishes and tells
// so itself, and then ends by that signal, so that a loop of runs stops.
TEST_F(surroundings, every_fatal_signal_is_an_interruption_until_the_replace) {
    if (const std::string why = why_not_traced(); !why.empty()) GTEST_SKIP() << why;
    prepare(40);
    const std::string interrupted =
        "Alle messages read\nMessages sortedon date\nSorting of folder " + folder +
        " was interrupted, folder is left unchanged\n";
    for (const auto& [number, name] : fatal_signals) {
        SCOPED_TRACE(name);
        const int signal = number;
        const program_run r =
            run_holding("fsync", folder, [&](process_id tracer) { send_to_run(tracer, signal); });
        EXPECT_EQ(r.signal, signal) << "status " << r.status;
        EXPECT_EQ(r.out, interrupted);
        expect_left_unchanged(dir, "f", original);
    }
    for (const int signal : {SIGINT, SIGUSR1, SIGXCPU, SIGRTMIN, SIGSEGV, SIGBUS}) {
        SCOPED_TRACE("in the replace, signal " + std::to_string(signal));
        const program_run r = run_holding(
            "linkat", folder, [&](process_id tracer) { send_to_run(tracer, signal); }, 2);
        EXPECT_EQ(r.signal, signal) << "status " << r.status;
        EXPECT_EQ(r.out, success_text(folder));
        expect_sorted_with_backup();
        write_file(folder, original);
        remove_file(folder + ".old");
    }
    // Started with the signal ignored, as nohup does with SIGHUP: it ends
    // nothing.
    for (const int signal : {SIGHUP, SIGUSR1}) {
        SCOPED_TRACE("ignored from the start, signal " + std::to_string(signal));
        const program_run r = run_holding(
            "fsync", folder, [&](process_id tracer) { send_to_run(tracer, signal); }, 1,
            [signal] { ::signal(signal, SIG_IGN); });
        EXPECT_EQ(r.status, 0) << "ended by signal " << r.status - 128;
        EXPECT_EQ(r.out, success_text(folder));
        expect_sorted_with_backup();
        write_file(folder, original);
        remove_file(folder + ".old");
    }
}

// Runs `program` in a bash loop on the folders `a` and `b`, each run
// under strace with the first call `held` held for 1.5 s, in a process
// group of its own as a terminal's foreground job, with SIGINT as a shell
// that was not started ignoring it has it; sends SIGINT to the group, as
// Ctrl-C does, once the output shows `after`. `sent` tells whether it was.
program_run interrupted_loop(const std::string& program, const char* held, const std::string& after,
                             const std::string& a, const std::string& b, bool& sent) {
    const std::string loop = "for f in \"$@\"; do " + std::string(strace_binary) +
                             " -f -qq -o /dev/null -e inject=" + held +
                             ":delay_enter=1500000:when=1 \"$0\" \"$f\"; done";
    run_options options;
    options.in_child = [] {
        ::setpgid(0, 0);
        ::signal(SIGINT, SIG_DFL);
    };
    sent = false;
    options.on_output = [&](const std::string& out, process_id shell_process) {
        if (sent || out.find(after) == std::string::npos) return;
        sent = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ::kill(-static_cast<pid_t>(shell_process), SIGINT);
    };
    return run_program({"/bin/bash", "-c", loop, program, a, b}, options);
}

TEST_F(surroundings, ctrl_c_while_the_names_move_stops_a_shell_loop_after_the_report) {
    // Ctrl-C while the replace moves names: the run finishes the replace and
    // says so, and then ends by the signal, so that the loop stops there too.
    if (const std::string why = why_not_traced(); !why.empty()) GTEST_SKIP() << why;
    if (!exists("/bin/bash")) GTEST_SKIP() << "bash is not installed";
    const std::string sample = read_file(sample_folder);
    const std::string a = dir + "/a";
    const std::string b = dir + "/b";
    write_file(a, sample);
    write_file(b, sample);
    // The exchange of the names, held.
    bool sent = false;
    const program_run r =
        interrupted_loop(chronfold_binary, "renameat2", "Messages sortedon date\n", a, b, sent);
    EXPECT_TRUE(sent) << r.out << r.err;
    EXPECT_EQ(r.signal, SIGINT) << "the loop went on, status " << r.status;
    EXPECT_EQ(r.out, success_text(a));
    EXPECT_TRUE(file_holds(a + ".old", sample));
    EXPECT_EQ(read_file(b), sample) << "the loop went on to the second folder";
    EXPECT_EQ(directory_entries(dir), (std::vector<std::string>{"a", "a.old", "b"}));
}

// Ctrl-C in a shell loop of runs, as a terminal sends it: SIGINT to the
// whole process group, the shell's and the run's, while the first run waits
// at its first sync. The run cleans up, reports and ends by the signal, and
// so the shell stops the loop: the second folder is never touched. Sorting
// and repairing alike.
TEST_F(surroundings, ctrl_c_stops_a_shell_loop_of_runs) {
    if (const std::string why = why_not_traced(); !why.empty()) GTEST_SKIP() << why;
    if (!exists("/bin/bash")) GTEST_SKIP() << "bash is not installed";
    const std::string sample = read_file(sample_folder);
    const std::string damaged = sample + std::string(40, '\0') + "xy";
    const std::string a = dir + "/a";
    const std::string b = dir + "/b";
    const struct {
        const std::string& program;
        const std::string& bytes;
        std::string first_lines;  // before the signal
        std::string report;
    } cases[] = {
        {chronfold_binary, sample, "Alle messages read\nMessages sortedon date\n",
         "Sorting of folder " + a + " was interrupted, folder is left unchanged\n"},
        {repair_binary, damaged,
         "Bytes 3419 to 3460 (42 bytes) of folder " + a + " could not be read as messages\n",
         "Repairing of folder " + a + " was interrupted, folder is left unchanged\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        write_file(a, c.bytes);
        write_file(b, c.bytes);
        bool sent = false;
        const program_run r = interrupted_loop(c.program, "fsync", c.first_lines, a, b, sent);
        EXPECT_TRUE(sent) << r.out << r.err;
        EXPECT_EQ(r.signal, SIGINT) << "the loop went on, status " << r.status;
        EXPECT_EQ(r.out, c.first_lines + c.report);
        EXPECT_EQ(read_file(a), c.bytes);
        EXPECT_EQ(read_file(b), c.bytes) << "the loop went on to the second folder";
        EXPECT_EQ(directory_entries(dir), (std::vector<std::string>{"a", "b"}));
        remove_file(a);
        remove_file(b);
    }
}

// A CPU time limit (ulimit -St) sends SIGXCPU once the run has used it up.
// The process spends most of the second before it becomes the run, and the
// run on a large folder takes more than the rest before its replace.
TEST_F(surroundings, a_cpu_time_limit_reached_while_sorting_is_an_interruption) {
    const std::string where = exists("/dev/shm")
                                  ? make_scratch_directory("/dev/shm", "chronfold-cpu-")
                                  : make_scratch_directory(dir, "cpu-");
    struct remove_on_exit {
        std::string path;
        ~remove_on_exit() { remove_tree(path); }
    } cleanup{where};
    folder = where + "/f";
    original = generate_folder(folder, 200000, 13);
    run_options options;
    options.in_child = [] {
        for (;;) {
            timespec used{};
            ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
            if (used.tv_sec * 1000 + used.tv_nsec / 1000000 >= 900) break;
        }
        const rlimit limit{1, RLIM_INFINITY};
        ::setrlimit(RLIMIT_CPU, &limit);
    };
    const program_run r = chronfold({folder}, options);
    EXPECT_EQ(r.signal, SIGXCPU) << "status " << r.status;
    const std::string report =
        "Sorting of folder " + folder + " was interrupted, folder is left unchanged\n";
    ASSERT_GE(r.out.size(), report.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - report.size()), report);
    expect_left_unchanged(where, "f", original);
}

// A symbolic link as the folder, changed by another program while the run
// reads it: what the link names then is checked against what the system
// found at its end, and the link is followed again. The file sorted is the
// one the link names at last; the one it named before is not touched.
TEST_F(surroundings, a_link_changed_while_it_is_followed_is_followed_again) {
    if (const std::string why = why_not_traced(); !why.empty()) GTEST_SKIP() << why;
    prepare(40);
    const std::string other = dir + "/g";
    write_file(other, original);
    const std::string link = dir + "/link";
    ASSERT_EQ(::symlink("f", link.c_str()), 0);
    run_options options;
    options.on_start = [&](process_id) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const std::string changed = dir + "/changed";
        ASSERT_EQ(::symlink("g", changed.c_str()), 0);
        ASSERT_EQ(::rename(changed.c_str(), link.c_str()), 0);
    };
    const program_run r =
        run_program({strace_binary, "-f", "-qq", "-o", "/dev/null", "-e",
                     "inject=readlinkat:delay_enter=1500000:when=1", chronfold_binary, link},
                    options);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "Alle messages read\nMessages sortedon date\nMessages written to folder " +
                         link + "\nold prvious folder is renamed to " + other + ".old\n");
    EXPECT_TRUE(file_holds(other, sorted));
    EXPECT_TRUE(file_holds(other + ".old", original));
    EXPECT_TRUE(file_holds(folder, original)) << "the file the link named before was changed";
    char text[16] = {};
    EXPECT_EQ(::readlink(link.c_str(), text, sizeof text - 1), 1);
    EXPECT_STREQ(text, "g");
    EXPECT_EQ(directory_entries(dir), (std::vector<std::string>{"f", "g", "g.old", "link"}));
}

TEST_F(surroundings, a_failed_check_or_directory_sync_is_a_write_failure) {
    if (const std::string why = why_not_traced(); !why.empty()) GTEST_SKIP() << why;
    prepare(40);
    // The check before the exchange and the one after (statx #1 and #2),
    // and the directory's sync (fsync #2, after the new file's), failed with
    // EIO; a file system that cannot sync a directory says EINVAL.
    const struct {
        const char* fault;
        int error;  // 0: the run succeeds
        const char* step;
    } cases[] = {
        {"statx:error=EIO:when=1", EIO, "cannot look at the folder once more"},
        {"statx:error=EIO:when=2", EIO, "cannot look at the folder once more"},
        {"fsync:error=EIO:when=2", EIO, "cannot write the folder's directory to the disk"},
        {"fsync:error=EINVAL:when=2", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        const program_run r =
            run_program({strace_binary, "-f", "-qq", "-o", "/dev/null", "-e",
                         std::string("inject=") + c.fault, chronfold_binary, folder});
        if (c.error == 0) {
            EXPECT_EQ(r.status, 0) << r.out;
            expect_sorted_with_backup();
            write_file(folder, original);
            remove_file(folder + ".old");
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out,
                  write_failure_text(folder, c.step + std::string(": ") + std::strerror(c.error)));
        expect_left_unchanged(dir, "f", original);
    }
}

TEST_F(surroundings, a_folder_cut_short_under_several_threads_is_reported_once) {
    // Read from the disk, the records are stepped on helper threads right
    // behind the cut; a folder cut short then takes them all at once.
    folder = dir + "/f";
    original = generate_folder(folder, 30000, 43);
    std::mt19937 random(7);
    int cut_while_read = 0;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        write_file(folder, original);
        const int fd = ::open(folder.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
        const auto delay = std::chrono::microseconds(random() % 10000);
        std::thread cutter;
        run_options options;
        options.on_start = [&](process_id) {
            cutter = std::thread([&] {
                std::this_thread::sleep_for(delay);
                EXPECT_EQ(::truncate(folder.c_str(), 0), 0);
            });
        };
        const program_run r = chronfold({folder}, options);
        cutter.join();
        // Whatever the moment: one report at most of each kind, and nothing
        // left but what the other program made of the folder.
        for (const char* line : {"cut short while it was read", "cut short by another program",
                                 "was changed while sorting"}) {
            std::size_t count = 0;
            for (std::size_t at = r.out.find(line); at != std::string::npos;
                 at = r.out.find(line, at + 1)) {
                ++count;
            }
            EXPECT_LE(count, 1u) << r.out;
        }
        cut_while_read += r.out.find("cut short while it was read") != std::string::npos;
        if (r.status == 0) {
            remove_file(folder + ".old");
        } else {
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_EQ(directory_entries(dir), std::vector<std::string>{"f"});
        }
    }
    std::cout << "[ cuts       ] 40 runs, cut short while read in " << cut_while_read << "\n";
}

TEST_F(surroundings, a_folder_read_into_memory_and_cut_short_meanwhile_is_never_taken_in_part) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own mappings would take the fault";
#endif
    if (const std::string why = why_not_traced(); !why.empty()) GTEST_SKIP() << why;
    // Where the folder cannot be mapped (a FUSE file system with direct
    // I/O, a shim), it is read into memory. Cut short at a record boundary
    // while the read waits, what was read looks like a whole folder.
    folder = dir + "/f";
    original = generate_folder(folder, 3000, 11);
    const std::vector<std::string> records = records_of(original);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < 100; ++i) kept += 4 + records[i].size();
    const std::string mapping = "mmap(NULL, " + std::to_string(original.size()) + ", PROT_READ,";
    const struct {
        std::string program;
        const char* expected_out;
        std::string expected_err;
    } cases[] = {
        {chronfold_binary, "Reading of folder f failed: the file was cut short while it was read\n",
         ""},
        {list_binary, "",
         "chronfold-list: cannot read f: the file was cut short while it was read\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        write_file(folder, original);
        const int map = call_number(c.program, folder, "mmap", mapping);
        ASSERT_GT(map, 0) << "the folder is not mapped in one call";
        run_options options;
        options.working_directory = dir;
        std::thread cutter;
        options.on_start = [&](process_id) {
            cutter = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(700));
                EXPECT_EQ(::truncate(folder.c_str(), static_cast<off_t>(kept)), 0);
            });
        };
        // The mapping refused, and the answer held back while the folder is
        // cut short.
        const program_run r =
            run_program({strace_binary, "-qq", "-o", "/dev/null", "-e",
                         "inject=mmap:error=ENOMEM:delay_exit=1500000:when=" + std::to_string(map),
                         c.program, "f"},
                        options);
        cutter.join();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.expected_out);
        EXPECT_EQ(r.err, c.expected_err);
        EXPECT_TRUE(read_file(folder) == original.substr(0, kept));
        EXPECT_EQ(directory_entries(dir), std::vector<std::string>{"f"});
    }
}

TEST_F(surroundings, response_files_that_never_end_are_words_as_they_are) {
    prepare(10);
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string large = dir + "/large";
    write_file(large, folder);
    ASSERT_EQ(::truncate(large.c_str(), (off_t{64} << 20) + 1), 0);
    run_options bounded;
    bounded.in_child = [] {
        // A run that blocks or takes all memory ends here instead.
        ::alarm(20);
        if (!sanitized) {
            const rlimit memory{rlim_t{2} << 30, rlim_t{2} << 30};
            ::setrlimit(RLIMIT_AS, &memory);
        }
    };
    for (const std::string& word :
         {std::string("@/dev/zero"), "@" + fifo, "@" + large, "@" + dir}) {
        SCOPED_TRACE(word);
        const program_run r = chronfold({word}, bounded);
        EXPECT_EQ(r.status, 1) << "ended by signal " << r.status - 128;
        EXPECT_EQ(r.out, "Folder " + word + " does not exist\n");
    }
    EXPECT_TRUE(file_holds(folder, original));

    // A response file is read up to its first zero byte.
    const std::string words = dir + "/words";
    write_file(words, folder + std::string(1, '\0') + " more words");
    const program_run r = chronfold({"@" + words}, bounded);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(file_holds(folder, sorted));
}

TEST_F(surroundings, a_small_stack_is_enough) {
    // Large enough for the helper threads, whose stacks the limit sizes too.
    folder = dir + "/f";
    original = generate_folder(folder, 20000, 47);
    const std::string words = dir + "/words";
    write_file(words, folder);
    const program_run r = run_in_shell("ulimit -s 64;", {"@" + words});
    EXPECT_EQ(r.status, 0) << "ended by signal " << r.status - 128;
    EXPECT_EQ(r.out, success_text(folder));
    EXPECT_TRUE(file_holds(folder + ".old", original));
}

// The access control list and the user attributes of a file, as the
// system's tools show them, without the file's name.
std::string access_of(const std::string& path) {
    const program_run acl = run_program({"/usr/bin/getfacl", "--omit-header", "-n", path});
    const program_run attributes =
        run_program({"/usr/bin/getfattr", "--absolute-names", "-d", "-m", "-", path});
    std::string shown = acl.out;
    // getfattr starts with "# file: <path>".
    const std::size_t header = attributes.out.find('\n');
    if (header != std::string::npos) shown += attributes.out.substr(header + 1);
    return shown;
}

TEST_F(surroundings, the_access_control_list_and_attributes_go_with_the_folder) {
    if (!exists("/usr/bin/setfacl") || !exists("/usr/bin/setfattr")) {
        GTEST_SKIP() << "setfacl and setfattr (acl and attr) are not installed";
    }
    prepare(40);
    ASSERT_EQ(::chmod(folder.c_str(), 0640), 0);
    const program_run acl = run_program({"/usr/bin/setfacl", "-m", "u:1000:rw,g::r", folder});
    if (acl.status != 0) GTEST_SKIP() << "no access control lists here: " << acl.err;
    const program_run attribute =
        run_program({"/usr/bin/setfattr", "-n", "user.note", "-v", "kept", folder});
    if (attribute.status != 0) GTEST_SKIP() << "no user attributes here: " << attribute.err;
    const std::string before = access_of(folder);
    ASSERT_NE(before.find("user:1000:rw-"), std::string::npos) << before;
    ASSERT_NE(before.find("group::r--"), std::string::npos) << before;
    ASSERT_NE(before.find("user.note=\"kept\""), std::string::npos) << before;

    const program_run r = chronfold({folder});
    EXPECT_EQ(r.status, 0) << r.out;
    expect_sorted_with_backup();
    EXPECT_EQ(access_of(folder), before);
    EXPECT_EQ(access_of(folder + ".old"), before);

    // An attribute that cannot be set fails the run: the folder stays as it
    // was, its access and attributes too. The first attribute set is the
    // mark a run gives its new file; the folder's come after it.
    if (const std::string why = why_not_traced(); !why.empty()) GTEST_SKIP() << why;
    remove_file(folder);
    ASSERT_EQ(::rename((folder + ".old").c_str(), folder.c_str()), 0);
    const program_run failed =
        run_program({strace_binary, "-f", "-qq", "-o", "/dev/null", "-e",
                     "inject=fsetxattr:error=ENOSPC:when=2", chronfold_binary, folder});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out,
              write_failure_text(folder,
                                 std::string("cannot give the new file the folder's access rights "
                                             "and attributes: ") +
                                     std::strerror(ENOSPC)));
    expect_left_unchanged(dir, "f", original);
    EXPECT_EQ(access_of(folder), before);
}

}  // namespace
}  // namespace chronfold
