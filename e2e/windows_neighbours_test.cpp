// Other programs at work on the folder while the Windows build sorts it: the
// reader or another mail program saving the folder the Windows ways,
// appending with each share mode, changing its read-only attribute,
// renaming its directory or deleting it, and Linux processes on the same
// disk renaming over it, appending and editing in place, as a share's other
// clients or a WSL neighbour would. Each acts from the moment chronfold
// reports that it has read the folder, while it sorts, writes and replaces. Nothing another program
// saves or appends may be lost, and every report must be true.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_support.h"

namespace chronfold {
namespace {

using namespace chronfold::testing;

using windows_neighbours = scratch;

const std::string late_message =
    "From: late@example.org\nDate: Mon, 1 Jan 2024 00:00:00 +0000\n\nlate\n";
const std::string late = record(late_message);

std::wstring wide_of(const std::string& utf8) { return fs_path(utf8).wstring(); }

bool holds_late(const std::string& path) {
    const std::vector<std::string> records = records_of(read_file(path));
    return std::find(records.begin(), records.end(), late_message) != records.end();
}

// Removes everything in `where` but the folder f.
void keep_only_the_folder(const std::string& where) {
    for (const std::string& entry : directory_entries(where)) {
        if (entry == "f") continue;
        std::string path = where;
        path += "/" + entry;
        remove_file(path);
    }
}

std::string changed_text(const std::string& folder) {
    return "Alle messages read\nMessages sortedon date\nFolder " + folder +
           " was changed while sorting, folder is left unchanged\n";
}

// Another program made its own file at the folder's name in the moment it
// was free: the former folder's only name is then the backup name, and the
// report says so; it never calls that backup a leftover.
std::string taken_text(const std::string& folder) {
    return "Alle messages read\nMessages sortedon date\nFolder " + folder +
           " was changed meanwhile; another program's file is in its place, and the former "
           "folder is now " +
           folder + ".old\n";
}

// Runs chronfold on `folder`; once it has read the folder, `neighbour`
// runs on a thread of this process, told whether chronfold has ended.
// `at_start` runs as soon as chronfold has started.
program_run run_beside(const std::string& folder,
                       const std::function<void(const std::atomic<bool>& ended)>& neighbour,
                       const std::function<void()>& at_start = {}) {
    std::atomic<bool> ended{false};
    std::thread other;
    run_options options;
    if (at_start) options.on_start = [&](process_id) { at_start(); };
    options.on_output = [&](const std::string& out, process_id) {
        if (!other.joinable() && out.find("Alle messages read\n") != std::string::npos) {
            other = std::thread([&] { neighbour(ended); });
        }
    };
    program_run r = chronfold({folder}, options);
    ended = true;
    if (other.joinable()) other.join();
    return r;
}

// A save or an append of another program whose outcome is told by its own
// success: its message is in the folder afterwards. chronfold either sorted
// the folder, the former one under the backup name, or left it to the
// other program with a report that names everything it leaves.
void expect_nothing_lost(const std::string& dir, const std::string& folder,
                         const std::string& bytes, const program_run& r) {
    EXPECT_TRUE(holds_late(folder)) << "the other program's message is lost: " << r.out;
    if (r.status == 0) {
        EXPECT_EQ(r.out, success_text(folder));
        EXPECT_TRUE(file_holds(folder + ".old", bytes));
    } else if (r.out.find(" failed: ") != std::string::npos) {
        // It held the folder open the moment chronfold came to replace it.
        EXPECT_EQ(r.status, 1);
        const std::string start =
            "Alle messages read\nMessages sortedon date\nWriting of folder " + folder + " failed: ";
        EXPECT_EQ(r.out.rfind(start, 0), 0u) << r.out;
        EXPECT_NE(r.out.find(", folder is left unchanged\n"), std::string::npos) << r.out;
        EXPECT_FALSE(exists(folder + ".old"));
    } else {
        EXPECT_EQ(r.status, 1);
        const bool backup_left = exists(folder + ".old");
        EXPECT_EQ(r.out, backup_left ? taken_text(folder) : changed_text(folder));
        if (backup_left) {
            EXPECT_TRUE(file_holds(folder + ".old", bytes));
        }
    }
    for (const std::string& entry : directory_entries(dir)) {
        EXPECT_NE(entry.rfind("chronfold-", 0), 0u) << entry << " is left where no line says";
    }
}

// Writes the folder with the late message to f.tmp and puts it in the
// folder's place, as the reader does, trying again at once while it is
// refused.
void save_by(const std::string& folder, const std::string& bytes, bool replace_file,
             const std::atomic<bool>& ended) {
    const std::string saved = folder + ".tmp";
    const std::wstring from = wide_of(saved), to = wide_of(folder);
    for (;;) {
        const bool last = ended;
        // A failed ReplaceFileW may have moved the new copy aside.
        if (!exists(saved)) write_file(saved, bytes + late);
        const bool done =
            replace_file
                ? ::ReplaceFileW(to.c_str(), from.c_str(), nullptr, 0, nullptr, nullptr) != FALSE
                : ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
        if (done) return;
        ASSERT_FALSE(last) << "the folder could not be saved after the run: " << ::GetLastError();
    }
}

// Appends the late message through a handle of this share mode, trying
// again while the open is refused.
void append_with(const std::string& folder, DWORD share, const std::atomic<bool>& ended) {
    for (;;) {
        const bool last = ended;
        const HANDLE file = ::CreateFileW(wide_of(folder).c_str(), FILE_APPEND_DATA, share, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            ASSERT_TRUE(
                ::WriteFile(file, late.data(), static_cast<DWORD>(late.size()), &written, nullptr));
            ::CloseHandle(file);
            return;
        }
        ASSERT_FALSE(last) << "the folder could not be opened after the run: " << ::GetLastError();
    }
}

// The host's path of a path under wine.
std::string unix_path(const std::string& path) {
    using unix_name_call = char*(CDECL*)(const wchar_t*);
    const auto unix_name = reinterpret_cast<unix_name_call>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (unix_name == nullptr) return {};
    char* name = unix_name(wide_of(path).c_str());
    if (name == nullptr) return {};
    std::string result = name;
    ::HeapFree(::GetProcessHeap(), 0, name);
    return result;
}

// Starts a Linux shell on the host with `script` in the directory `where`;
// it touches `done` there when it has finished. The script goes through a
// file in `scripts`, named for `name`.
bool start_host_shell(const std::string& scripts, const std::string& name, const std::string& where,
                      const std::string& script) {
    const std::string file = scripts + "/" + name + ".sh";
    write_file(file, "cd '" + unix_path(where) + "' && { " + script + "\n}; touch done\n");
    std::wstring words = wide_of("/bin/sh \"" + unix_path(file) + "\"");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // wine runs the host's program itself and gives back no handle to wait on.
    return ::CreateProcessW(L"Z:\\bin\\sh", words.data(), nullptr, nullptr, FALSE, 0, nullptr,
                            nullptr, &startup, &process) != FALSE;
}

void wait_for(const std::string& path) {
    for (int wait = 0; wait < 100 && !exists(path); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(exists(path)) << "the Linux process did not finish";
}

// Holds chronfold's main thread for a moment at each close() it makes from
// now on, through strace on the host: in wine, letting go of a handle
// closes its descriptor too, so that the run lingers at each handle it lets
// go of, the folder's among them. With `call` fsync, at each flush of a
// file instead. Returns once strace is attached, or has given up.
void hold_each_close(const std::string& scratch_dir, const std::string& call = "close") {
    const std::string tag = scratch_dir.substr(scratch_dir.find_last_of("/\\") + 1);
    remove_file(scratch_dir + "/attached");
    // The run is stopped while strace attaches, so that the hold is in place
    // from the moment its process is found, however busy the machine is.
    const std::string script =
        "for try in $(seq 100); do pid=$(grep -las -- '" + tag +
        "' /proc/[0-9]*/cmdline | xargs -r grep -las chronfold.exe | head -1 | cut -d/ -f3); "
        "[ -n \"$pid\" ] && break; sleep 0.02; done\n"
        "[ -n \"$pid\" ] && { kill -STOP $pid; strace -qq -p $pid -e trace=" +
        call + " -e inject=" + call + ":delay_enter=" + (call == "close" ? "20000" : "300000") +
        " -o /dev/null & sleep 0.3; kill -CONT $pid; }\ntouch attached";
    ASSERT_TRUE(start_host_shell(scratch_dir, "hold", scratch_dir, script));
    wait_for(scratch_dir + "/attached");
}

TEST_F(windows_neighbours, a_save_or_an_append_by_another_windows_program_is_never_lost) {
    struct neighbour_case {
        const char* what;
        std::function<void(const std::string&, const std::string&, const std::atomic<bool>&)> act;
    };
    const std::vector<neighbour_case> cases = {
        {"a save by MoveFileExW", [](const std::string& f, const std::string& b,
                                     const std::atomic<bool>& e) { save_by(f, b, false, e); }},
        {"a save by ReplaceFileW", [](const std::string& f, const std::string& b,
                                      const std::atomic<bool>& e) { save_by(f, b, true, e); }},
        {"an append sharing read, write and delete",
         [](const std::string& f, const std::string&, const std::atomic<bool>& e) {
             append_with(f, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, e);
         }},
        {"an append sharing read and write",
         [](const std::string& f, const std::string&, const std::atomic<bool>& e) {
             append_with(f, FILE_SHARE_READ | FILE_SHARE_WRITE, e);
         }},
        {"an append sharing read",
         [](const std::string& f, const std::string&, const std::atomic<bool>& e) {
             append_with(f, FILE_SHARE_READ, e);
         }},
    };
    const std::string box = dir + "/box";
    make_directory(box);
    const std::string folder = box + "/f";
    const std::string bytes = generate_folder(folder, 40000);
    for (const neighbour_case& c : cases) {
        // Held for a moment at each descriptor it lets go of, where the
        // host's strace can: so a save gets in whenever chronfold lets go
        // of the folder.
        for (const bool held : {false, true}) {
            for (int run = 0; run < (held ? 2 : 4); ++run) {
                SCOPED_TRACE(std::string(c.what) + (held ? ", held" : "") + ", run " +
                             std::to_string(run));
                write_file(folder, bytes);
                const bool hold = held && !unix_path(dir).empty();
                const program_run r = run_beside(
                    folder, [&](const std::atomic<bool>& ended) { c.act(folder, bytes, ended); },
                    [&] {
                        if (hold) hold_each_close(dir);
                    });
                expect_nothing_lost(box, folder, bytes, r);
                keep_only_the_folder(box);
                if (hold) {
                    wait_for(dir + "/done");
                    remove_file(dir + "/done");
                }
            }
        }
    }
}

bool read_only(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesW(wide_of(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

void set_read_only(const std::string& path, bool on) {
    const DWORD attributes = ::GetFileAttributesW(wide_of(path).c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    ASSERT_TRUE(
        ::SetFileAttributesW(wide_of(path).c_str(), on ? attributes | FILE_ATTRIBUTE_READONLY
                                                       : attributes & ~FILE_ATTRIBUTE_READONLY));
}

TEST_F(windows_neighbours, the_read_only_attribute_as_the_run_ends_is_what_counts) {
    const std::string folder = dir + "/f";
    const std::string bytes = generate_folder(folder, 40000);
    struct attribute_case {
        const char* what;
        bool before;
        bool after;  // what the other program leaves, while chronfold sorts
        int runs;
    };
    const std::vector<attribute_case> cases = {
        {"set", false, true, 3},
        {"cleared", true, false, 3},
        {"left read-only", true, true, 1},
    };
    for (const attribute_case& c : cases) {
        for (int run = 0; run < c.runs; ++run) {
            SCOPED_TRACE(std::string(c.what) + ", run " + std::to_string(run));
            write_file(folder, bytes);
            set_read_only(folder, c.before);
            const program_run r = run_beside(folder, [&](const std::atomic<bool>&) {
                if (c.after != c.before) set_read_only(folder, c.after);
            });
            // The attribute is the folder's, never undone: the sorted folder
            // has it, and so has the former folder; or the run counts it as
            // a change and leaves the folder with it.
            EXPECT_EQ(read_only(folder), c.after) << r.out;
            if (r.status == 0) {
                EXPECT_EQ(r.out, success_text(folder));
                EXPECT_EQ(read_only(folder + ".old"), c.after);
                EXPECT_TRUE(file_holds(folder + ".old", bytes));
                EXPECT_EQ(directory_entries(dir), (std::vector<std::string>{"f", "f.old"}));
            } else {
                EXPECT_EQ(r.out, changed_text(folder));
                EXPECT_TRUE(file_holds(folder, bytes));
                EXPECT_EQ(directory_entries(dir), std::vector<std::string>{"f"});
            }
            for (const std::string& entry : directory_entries(dir)) {
                set_read_only(dir + "/" + entry, false);
                if (entry != "f") remove_file(dir + "/" + entry);
            }
        }
    }
}

// The file index of what `path` names now, or 0.
std::uint64_t file_index(const std::string& path) {
    const HANDLE file = ::CreateFileW(wide_of(path).c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool got = ::GetFileInformationByHandle(file, &info) != FALSE;
    ::CloseHandle(file);
    return got ? (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow : 0;
}

TEST_F(windows_neighbours,
       read_only_set_on_the_sorted_folder_as_the_run_ends_is_kept_and_no_failure) {
    // The moment the sorted folder has the folder's name, another program
    // makes it read-only, while the run flushes it and before the run has
    // let go of its own name for it. The sort is complete: the run succeeds,
    // and the attribute stays as that program set it.
    if (unix_path(dir).empty()) GTEST_SKIP() << "only wine lets a host's strace hold the run";
    const std::string folder = dir + "/f";
    const std::string bytes = generate_folder(folder, 40000);
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        write_file(folder, bytes);
        const std::uint64_t former = file_index(folder);
        bool set = false;
        const program_run r = run_beside(
            folder,
            [&](const std::atomic<bool>& ended) {
                while (!ended && !set) {
                    const std::uint64_t now = file_index(folder);
                    if (now != 0 && now != former) {
                        set_read_only(folder, true);
                        set = true;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            },
            [&] { hold_each_close(dir, "fsync"); });
        wait_for(dir + "/done");
        remove_file(dir + "/done");
        remove_file(dir + "/hold.sh");
        remove_file(dir + "/attached");
        ASSERT_TRUE(set) << "the sorted folder never had the folder's name: " << r.out;
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, success_text(folder));
        EXPECT_TRUE(read_only(folder));
        EXPECT_TRUE(file_holds(folder + ".old", bytes));
        EXPECT_EQ(directory_entries(dir), (std::vector<std::string>{"f", "f.old"}));
        for (const std::string& entry : directory_entries(dir)) {
            set_read_only(dir + "/" + entry, false);
            if (entry != "f") remove_file(dir + "/" + entry);
        }
    }
}

TEST_F(windows_neighbours, an_edit_of_the_former_folder_with_its_times_put_back_is_never_lost) {
    // A Linux process on the same disk edits the former folder in place the
    // moment it has the backup name, and puts its times of last access and
    // write back: only its change time tells. The run is held at each flush
    // meanwhile. The edit must never end in the backup alone.
    if (unix_path(dir).empty()) GTEST_SKIP() << "not under wine: no host processes to start";
    const std::string box = dir + "/box";
    make_directory(box);
    const std::string folder = box + "/f";
    // Large enough that the host's strace holds the run before it writes.
    const std::string bytes = generate_folder(folder, 400000);
    std::string edited = bytes;
    edited.replace(8, 4, "XXXX");
    // It edits 20 ms after the move: within the same tick of the file
    // system's coarse clock the change time of the edit and that of the
    // move are one.
    const std::string script =
        "perl -e 'until (-e \"../go\") {} until (-e \"f.old\" || -e \"../stop\") {} "
        "select(undef, undef, undef, 0.02)'; "
        "[ -e f.old ] && touch -r f.old ../stamp && printf 'XXXX' | dd of=f.old bs=1 seek=8 "
        "conv=notrunc 2>/dev/null && touch -r ../stamp f.old";
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        write_file(folder, bytes);
        for (const char* name : {"/go", "/stop", "/box/done", "/done"}) remove_file(dir + name);
        ASSERT_TRUE(start_host_shell(dir, "neighbour", box, script));
        const program_run r = run_beside(
            folder, [&](const std::atomic<bool>&) { write_file(dir + "/go", ""); },
            [&] { hold_each_close(dir, "fsync"); });
        write_file(dir + "/stop", "");
        wait_for(box + "/done");
        wait_for(dir + "/done");
        remove_file(box + "/done");
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.out, changed_text(folder));
        EXPECT_TRUE(file_holds(folder, edited)) << "the edit is lost";
        EXPECT_EQ(directory_entries(box), std::vector<std::string>{"f"});
        keep_only_the_folder(box);
    }
}

TEST_F(windows_neighbours, a_name_typed_with_a_trailing_dot_or_in_another_case_sorts_that_file) {
    // Windows opens "f.", "f " and "F" as the file f, and so does wine on a
    // Linux disk, where f is the only name there. The run replaces the file
    // it read, under its own name, and keeps its backup beside it.
    const std::string folder = dir + "/f";
    const std::string bytes = generate_folder(folder, 300);
    for (const char* typed : {"f.", "f ", "F"}) {
        SCOPED_TRACE(std::string("typed \"") + typed + "\"");
        write_file(folder, bytes);
        const std::string path = dir + "/" + typed;
        const program_run r = chronfold({path});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "Alle messages read\nMessages sortedon date\nMessages written to folder " +
                             path + "\nold prvious folder is renamed to " + folder + ".old\n");
        EXPECT_EQ(directory_entries(dir), (std::vector<std::string>{"f", "f.old"}));
        EXPECT_TRUE(file_holds(folder + ".old", bytes));
        expect_sorted_permutation(bytes, read_file(folder));
        remove_file(folder + ".old");
    }
}

TEST_F(windows_neighbours, the_folder_and_its_directory_stay_where_they_are_while_it_is_sorted) {
    const std::string box = dir + "/box";
    make_directory(box);
    const std::string folder = box + "/f";
    const std::string bytes = generate_folder(folder, 40000);
    struct neighbour_case {
        const char* what;
        std::function<bool()> act;
    };
    const std::vector<neighbour_case> cases = {
        {"the directory renamed",
         [&] {
             return ::MoveFileExW(wide_of(box).c_str(), wide_of(dir + "/box2").c_str(), 0) != FALSE;
         }},
        {"the folder deleted", [&] { return ::DeleteFileW(wide_of(folder).c_str()) != FALSE; }},
    };
    for (const neighbour_case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(folder, bytes);
        bool done = false;
        const program_run r = run_beside(folder, [&](const std::atomic<bool>&) { done = c.act(); });
        EXPECT_FALSE(done) << "another program could do it while the folder was sorted";
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, success_text(folder));
        EXPECT_EQ(directory_entries(dir), std::vector<std::string>{"box"});
        EXPECT_EQ(directory_entries(box), (std::vector<std::string>{"f", "f.old"}));
        EXPECT_TRUE(file_holds(folder + ".old", bytes));
        remove_file(folder + ".old");
    }
}

TEST_F(windows_neighbours, linux_processes_on_the_same_disk_lose_nothing_either) {
    if (unix_path(dir).empty()) GTEST_SKIP() << "not under wine: no host processes to start";
    const std::string box = dir + "/box";
    make_directory(box);
    const std::string folder = box + "/f";
    const std::string bytes = generate_folder(folder, 40000);
    const std::string late_path = dir + "/late";
    write_file(late_path, late);
    const std::string late_file = "'" + unix_path(late_path) + "'";
    struct neighbour_case {
        const char* what;
        std::string script;  // run in the folder's directory, set off by ../go
        int runs;
        // What must hold afterwards beside the report's truth.
        bool late_kept;
    };
    const std::vector<neighbour_case> cases = {
        // A save the moment the backup appears, as a share's other client
        // renames its copy over the folder.
        {"a rename over the folder once the backup is there",
         "cat f " + late_file +
             " > f.tmp; perl -e 'until (-e \"../go\") {} until (-e \"f.old\" || -e \"../stop\") "
             "{} rename \"f.tmp\", \"f\"'",
         4, true},
        {"an append", "while [ ! -e ../go ]; do :; done; cat " + late_file + " >> f", 3, true},
        // The size and the time of last write put back: only the change time
        // tells.
        {"an edit in place that keeps the size and the time of last write",
         "while [ ! -e ../go ]; do :; done; touch -r f ../stamp && printf 'XXXX' | dd of=f bs=1 "
         "seek=8 conv=notrunc 2>/dev/null && "
         "touch -r ../stamp f",
         3, false},
        {"the folder removed", "while [ ! -e ../go ]; do :; done; rm f", 2, false},
    };
    for (const neighbour_case& c : cases) {
        for (int run = 0; run < c.runs; ++run) {
            SCOPED_TRACE(std::string(c.what) + ", run " + std::to_string(run));
            write_file(folder, bytes);
            for (const char* name : {"/go", "/stop", "/box/done"}) remove_file(dir + name);
            // Started first and set off by a file, so that it acts at once
            // when chronfold has read the folder.
            ASSERT_TRUE(start_host_shell(dir, "neighbour", box, c.script));
            const program_run r =
                run_beside(folder, [&](const std::atomic<bool>&) { write_file(dir + "/go", ""); });
            write_file(dir + "/stop", "");
            wait_for(box + "/done");
            remove_file(box + "/done");
            if (c.late_kept) {
                expect_nothing_lost(box, folder, bytes, r);
            } else {
                // The process acts while chronfold writes the sorted folder.
                EXPECT_EQ(r.out, changed_text(folder));
                EXPECT_FALSE(file_holds(folder, bytes)) << "the other process did nothing";
                for (const std::string& entry : directory_entries(box)) {
                    EXPECT_EQ(entry, "f") << entry << " is left where no line says";
                }
            }
            keep_only_the_folder(box);
        }
    }

    // The directory renamed: a Windows program cannot, a Linux process can.
    // Windows follows the directory chronfold holds, and the run finishes in
    // it; wine goes by the paths it knew and fails the run. Either way the
    // folder is whole, and every file left is named.
    SCOPED_TRACE("the directory renamed");
    write_file(folder, bytes);
    for (const char* name : {"/go", "/stop"}) remove_file(dir + name);
    ASSERT_TRUE(
        start_host_shell(dir, "neighbour", dir, "while [ ! -e go ]; do :; done; mv box box2"));
    const program_run r =
        run_beside(folder, [&](const std::atomic<bool>&) { write_file(dir + "/go", ""); });
    wait_for(dir + "/done");
    EXPECT_FALSE(exists(box));
    const std::string moved = dir + "/box2";
    if (r.status == 0) {
        EXPECT_EQ(r.out, success_text(folder));
        EXPECT_EQ(directory_entries(moved), (std::vector<std::string>{"f", "f.old"}));
        EXPECT_TRUE(file_holds(moved + "/f.old", bytes));
        expect_sorted_permutation(bytes, read_file(moved + "/f"));
    } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(", folder is left unchanged\n"), std::string::npos) << r.out;
        EXPECT_TRUE(file_holds(moved + "/f", bytes));
        for (const std::string& entry : directory_entries(moved)) {
            if (entry == "f") continue;
            std::string line = "The unfinished file " + box;
            line += "/" + entry;
            line += " is left in the folder's directory\n";
            EXPECT_NE(r.out.find(line), std::string::npos)
                << entry << " is left where no line says: " << r.out;
        }
    }
}

}  // namespace
}  // namespace chronfold
