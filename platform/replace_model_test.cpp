// The replace, step by step, under every neighbour: the test's side of the
// name seam (name_seam.h) plays another program in the moment before each
// call that looks at, moves or removes a name, or fails that call, or ends
// the run there, on every way of the replace (links or not, an exchange or
// not). After each run it checks the promise: every byte any program wrote
// is under a name the result gives, no other program's file is moved or
// removed, and a result that names no other place leaves the folder at its
// name. In-process and exact, where the suites of whole runs hold calls by
// strace at a few moments.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/name_seam.h"
#include "platform/replace.h"
#include "testing/test_support.h"

namespace chronfold {

namespace {

// What the seam does in one run.
struct seam_plan {
    bool active = false;
    bool no_links = false;     // every link fails as on FAT
    bool no_exchange = false;  // every exchange fails as on NFS
    int calls = 0;             // the calls made so far, those refused above not counted
    int at = 0;                // the call to act before, from 1; 0 for none
    std::function<void()> act;
    platform::error_code fail = 0;
    bool end_run = false;
    platform::name_call acted_before = platform::name_call::look;
    // The run looked at the backup name after the action: it could tell.
    bool backup_looked_at_after = false;
};

seam_plan seam;

}  // namespace

platform::error_code platform::before_name_call(name_call call, const char* name) {
    if (!seam.active) return 0;
    if (call == name_call::link && seam.no_links) return EPERM;
    if (call == name_call::exchange && seam.no_exchange) return EINVAL;
    ++seam.calls;
    if (seam.at != 0 && seam.calls > seam.at && call == name_call::look &&
        std::strcmp(name, "f.old") == 0) {
        seam.backup_looked_at_after = true;
    }
    if (seam.calls != seam.at) return 0;
    seam.acted_before = call;
    if (seam.end_run) ::_exit(9);
    if (seam.fail != 0) return seam.fail;
    if (seam.act) seam.act();
    return 0;
}

namespace {

using namespace testing;

const std::string former_text = "FORMER records of the folder\n";
const std::string sorted_text = "SORTED records of the folder, in their order\n";

struct way_of_replacing {
    const char* name;
    bool no_links;
    bool no_exchange;
};
constexpr way_of_replacing ways[] = {
    {"link and exchange", false, false},
    {"link and rename", false, true},
    {"move and exchange", true, false},
    {"move and rename", true, true},
};

// One run's directory: the folder f, a descriptor of it that another
// program opened before the run, and the run's finished new file.
struct scene {
    std::string dir;
    std::string folder;
    std::string backup;
    platform::folder_place place;
    platform::new_file file;
    platform::file_identity source;
    std::string own_name;  // the new file's name before the replace
    ino_t former = 0;
    ino_t sorted = 0;
    int held = -1;
    // The neighbour took the last name of the former folder or of the
    // sorted one: their bytes are that program's doing.
    bool former_dropped = false;
    // The same, at the backup name: the run holds the former folder still,
    // and keeps it where it looks there afterwards.
    bool former_dropped_at_backup = false;
    bool sorted_dropped = false;
    bool saved_over_folder = false;   // a save renamed over the folder's name
    std::vector<std::string> pieces;  // what other programs wrote, each a line

    explicit scene(const std::string& parent) : dir(make_scratch_directory(parent, "model-")) {
        folder = dir + "/f";
        backup = dir + "/f.old";
        write_file(folder, former_text);
        ::chmod(folder.c_str(), 0644);
        struct stat st {};
        ::stat(folder.c_str(), &st);
        former = st.st_ino;
        held = ::open(folder.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        platform::file_bytes bytes;
        if (platform::open_place(folder.c_str(), place).status == platform::read_status::opened &&
            platform::read_folder_file(place, bytes, source).status ==
                platform::read_status::opened) {
            platform::release_bytes(bytes);
        }
        if (!platform::create_file_beside(place, file) &&
            !platform::write_bytes(file, sorted_text.data(), sorted_text.size()) &&
            !platform::take_ownership_of(file, place, source) && !platform::finish_file(file)) {
            own_name = file.name;
            ::stat((dir + "/" + own_name).c_str(), &st);
            sorted = st.st_ino;
        }
    }
    ~scene() {
        if (held >= 0) ::close(held);
        remove_tree(dir);
    }

    // Notes what another program's save or removal at `name` takes away:
    // the folder at its own name, which the save supersedes; the former
    // folder at the backup name where the folder's name no longer holds it;
    // the sorted folder.
    void note_dropped(const std::string& name) {
        struct stat st {};
        struct stat at_folder {};
        if (::lstat((dir + "/" + name).c_str(), &st) != 0) return;
        const bool former_at_folder =
            ::lstat(folder.c_str(), &at_folder) == 0 && at_folder.st_ino == former;
        // A file renamed over the run's own name is taken for a save over
        // the folder, whose name it had a moment before (a known limit: no
        // look tells the two apart afterwards).
        if (st.st_ino == former && (name == "f" || name == own_name)) former_dropped = true;
        if (st.st_ino == former && name == "f.old" && !former_at_folder) {
            former_dropped_at_backup = true;
        }
        // The sorted folder is the run's own: another program's file that
        // takes its place is that program's to keep (a known limit where
        // this happens before the names are exchanged: that file is put in
        // the folder's place).
        sorted_dropped = sorted_dropped || st.st_ino == sorted;
    }
    void save_over(const std::string& name) {
        note_dropped(name);
        saved_over_folder = saved_over_folder || name == "f";
        const std::string text = "NEIGHBOUR saved over " + name + "\n";
        write_file(dir + "/n.tmp", text);
        ::rename((dir + "/n.tmp").c_str(), (dir + "/" + name).c_str());
        pieces.push_back(text);
    }
    void append(int fd, const std::string& text) {
        if (fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
            pieces.push_back(text);
        }
    }
};

struct neighbour_action {
    const char* name;
    std::function<void(scene&)> act;
};

const std::vector<neighbour_action>& neighbour_actions() {
    static const std::vector<neighbour_action> actions = {
        {"a save renamed over the folder", [](scene& s) { s.save_over("f"); }},
        {"a save renamed over the backup name", [](scene& s) { s.save_over("f.old"); }},
        {"a save renamed over the run's own name", [](scene& s) { s.save_over(s.own_name); }},
        {"an append by name, creating the file as >> does",
         [](scene& s) {
             const int fd =
                 ::open(s.folder.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
             s.append(fd, "APPENDED by name\n");
             if (fd >= 0) ::close(fd);
         }},
        {"an append through a descriptor opened before the run",
         [](scene& s) { s.append(s.held, "APPENDED through the held descriptor\n"); }},
        {"an edit in place with its times put back",
         [](scene& s) {
             const int fd = ::open(s.folder.c_str(), O_WRONLY | O_CLOEXEC);
             struct stat st {};
             if (fd < 0 || ::fstat(fd, &st) != 0) {
                 if (fd >= 0) ::close(fd);
                 return;
             }
             if (::pwrite(fd, "EDITED", 6, 0) == 6) {
                 s.pieces.push_back(st.st_ino == s.former ? "EDITED records of the folder\n"
                                                          : "EDITED records of the folder, in "
                                                            "their order\n");
             }
             const struct timespec times[2] = {st.st_atim, st.st_mtim};
             ::futimens(fd, times);
             ::close(fd);
         }},
        {"a chmod of the folder", [](scene& s) { ::chmod(s.folder.c_str(), 0600); }},
        {"the backup name removed",
         [](scene& s) {
             s.note_dropped("f.old");
             ::unlink(s.backup.c_str());
         }},
        {"a file made at the backup name",
         [](scene& s) {
             const int fd = ::open(s.backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
             s.append(fd, "NEIGHBOUR made the backup name\n");
             if (fd >= 0) ::close(fd);
         }},
    };
    return actions;
}

// The run's own files, which the result may name or leave behind.
bool is_own(const std::string& name) { return name.rfind("chronfold-", 0) == 0; }

// The result's names, and every file in the directory with its bytes.
struct outcome_seen {
    std::vector<std::string> named;  // names in the directory that the result gives
    std::vector<std::pair<std::string, std::string>> files;
};

outcome_seen look(const scene& s, const platform::replace_result& result) {
    outcome_seen seen;
    seen.named.push_back("f");
    if (result.status == platform::replace_status::replaced || result.backup_left ||
        result.folder_moved) {
        seen.named.push_back("f.old");
    }
    for (const std::string* path :
         {&result.former_at, &result.changed_former_at, &result.taken_former_at}) {
        if (!path->empty()) seen.named.push_back(path->substr(path->rfind('/') + 1));
    }
    for (const std::string& path : result.left)
        seen.named.push_back(path.substr(path.rfind('/') + 1));
    for (const std::string& name : directory_entries(s.dir)) {
        seen.files.emplace_back(name, read_file(s.dir + "/" + name));
    }
    return seen;
}

bool named(const outcome_seen& seen, const std::string& name) {
    return std::find(seen.named.begin(), seen.named.end(), name) != seen.named.end();
}

// The promise, after a run that ended with `result`.
void expect_promise_kept(const scene& s, const platform::replace_result& result) {
    const outcome_seen seen = look(s, result);
    std::string listing;
    for (const auto& [name, bytes] : seen.files) listing += "  " + name + ": " + bytes;
    const bool former_dropped =
        s.former_dropped || (s.former_dropped_at_backup && !seam.backup_looked_at_after);
    std::vector<std::string> must_stay;
    for (const std::string& piece : s.pieces) {
        // What went through the held descriptor is the former folder's.
        if (former_dropped && piece.find("through the held descriptor") != std::string::npos) {
            continue;
        }
        // The known limit: an edit of the sorted folder that keeps its size
        // and puts its time of last write back looks like no edit, and goes
        // where the run backs out.
        if (piece == "EDITED records of the folder, in their order\n" &&
            result.status != platform::replace_status::replaced) {
            continue;
        }
        must_stay.push_back(piece);
    }
    // The former folder, as it was or as another program edited it.
    const bool edited_former = std::find(s.pieces.begin(), s.pieces.end(),
                                         "EDITED records of the folder\n") != s.pieces.end();
    if (!former_dropped && !edited_former) must_stay.push_back(former_text);
    if (result.status == platform::replace_status::replaced && !s.sorted_dropped) {
        must_stay.push_back("records of the folder, in their order\n");
    }
    for (const std::string& piece : must_stay) {
        bool kept = false;
        for (const auto& [name, bytes] : seen.files) {
            // Another program's file may keep the name it gave it, and no
            // other that the result does not give.
            const std::size_t over = bytes.find("NEIGHBOUR saved over ");
            const bool theirs =
                (over != std::string::npos && bytes.substr(over + 21) == name + "\n") ||
                (bytes.find("NEIGHBOUR made the backup name") != std::string::npos &&
                 name == "f.old");
            if (bytes.find(piece) != std::string::npos && (named(seen, name) || theirs))
                kept = true;
        }
        EXPECT_TRUE(kept) << "lost, or under no name the result gives: " << piece << listing;
    }
    // A replace said to be done has the sorted folder at the folder's name,
    // but where another program saved over that name afterwards.
    if (result.status == platform::replace_status::replaced && !s.saved_over_folder) {
        EXPECT_TRUE(exists(s.folder) &&
                    read_file(s.folder).find("records of the folder, in their order") !=
                        std::string::npos)
            << "\"written\", and the folder's name holds something else" << listing;
    }
    // Nothing is left that the result does not name, but another program's.
    for (const auto& [name, bytes] : seen.files) {
        if (!is_own(name) || named(seen, name) || bytes.find("NEIGHBOUR") != std::string::npos) {
            continue;
        }
        EXPECT_TRUE(false) << "a file of the run's left, and not named: " << name << listing;
    }
    // A result that names no other place says the folder is left as it was.
    const bool unchanged =
        result.status != platform::replace_status::replaced && seen.named.size() == 1;
    if (unchanged && !former_dropped) {
        const std::string at_folder = exists(s.folder) ? read_file(s.folder) : "";
        const bool holds_former = at_folder.find("records of the folder\n") != std::string::npos &&
                                  at_folder.find("in their order") == std::string::npos;
        EXPECT_TRUE(holds_former || at_folder.find("NEIGHBOUR") != std::string::npos)
            << "\"left unchanged\", and the folder's name does not hold the folder" << listing;
        EXPECT_FALSE(exists(s.backup) && read_file(s.backup).find("NEIGHBOUR") == std::string::npos)
            << "\"left unchanged\", and the backup name is taken" << listing;
    }
}

platform::replace_result run_replace(scene& s) {
    seam.active = true;
    seam.calls = 0;
    platform::replace_result result =
        platform::replace_keeping_backup(s.place, s.file, "f.old", s.source);
    seam.active = false;
    // As the save does with a new file that did not take the folder's place.
    if (result.status != platform::replace_status::replaced) platform::remove_new_file(s.file);
    return result;
}

class replace_model : public scratch {};

TEST_F(replace_model, every_step_of_every_way_keeps_every_byte_under_a_name_it_gives) {
    int runs = 0;
    for (const way_of_replacing& way : ways) {
        SCOPED_TRACE(way.name);
        seam = {};
        seam.no_links = way.no_links;
        seam.no_exchange = way.no_exchange;
        int steps = 0;
        {
            scene s(dir);
            ASSERT_FALSE(s.own_name.empty());
            const platform::replace_result result = run_replace(s);
            ASSERT_EQ(result.status, platform::replace_status::replaced);
            EXPECT_EQ(read_file(s.folder), sorted_text);
            EXPECT_EQ(read_file(s.backup), former_text);
            EXPECT_EQ(directory_entries(s.dir), (std::vector<std::string>{"f", "f.old"}));
            steps = seam.calls;
        }
        ASSERT_GT(steps, 3);
        for (int step = 1; step <= steps; ++step) {
            for (const neighbour_action& action : neighbour_actions()) {
                for (const bool and_held_write : {false, true}) {
                    SCOPED_TRACE(
                        "before call " + std::to_string(step) + ": " + action.name +
                        (and_held_write ? ", and a write through the held descriptor" : ""));
                    scene s(dir);
                    seam.at = step;
                    seam.fail = 0;
                    seam.end_run = false;
                    seam.backup_looked_at_after = false;
                    // The write makes the run's last look find the former folder
                    // changed, so that its ways back run after the action.
                    seam.act = [&] {
                        action.act(s);
                        if (and_held_write)
                            s.append(s.held, "WRITTEN through the held descriptor\n");
                    };
                    const platform::replace_result result = run_replace(s);
                    // The known limit of a file system without an exchange: a
                    // save renamed over the folder's name once the former folder
                    // has the backup name, before the rename over it, cannot be
                    // told, and is replaced.
                    if (way.no_exchange && (result.status == platform::replace_status::replaced ||
                                            seam.acted_before == platform::name_call::rename)) {
                        std::erase(s.pieces, "NEIGHBOUR saved over f\n");
                    }
                    expect_promise_kept(s, result);
                    ++runs;
                }
            }
            for (const platform::error_code error : {EIO, ENOSPC}) {
                SCOPED_TRACE("call " + std::to_string(step) + " failed: " + std::strerror(error));
                scene s(dir);
                seam.at = step;
                seam.fail = error;
                seam.backup_looked_at_after = false;
                seam.act = nullptr;
                // A failed look of a way back may be made up for by the
                // next way: the promise holds either way.
                expect_promise_kept(s, run_replace(s));
                ++runs;
            }
        }
        seam.fail = 0;
        seam.act = nullptr;
    }
    std::cout << "[ model      ] " << runs << " runs of the replace, each checked\n";
}

// A run ended at any call (a kill, a power cut for the names) leaves the
// former folder at its name or at the backup name.
TEST_F(replace_model, a_run_ended_at_any_call_leaves_the_former_folder_named) {
    for (const way_of_replacing& way : ways) {
        SCOPED_TRACE(way.name);
        for (int step = 1;; ++step) {
            SCOPED_TRACE("ended before call " + std::to_string(step));
            scene s(dir);
            seam = {};
            seam.no_links = way.no_links;
            seam.no_exchange = way.no_exchange;
            seam.at = step;
            seam.end_run = true;
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                run_replace(s);
                ::_exit(0);
            }
            int status = 0;
            ::waitpid(child, &status, 0);
            ASSERT_TRUE(WIFEXITED(status));
            const bool former_named = (exists(s.folder) && read_file(s.folder) == former_text) ||
                                      (exists(s.backup) && read_file(s.backup) == former_text);
            EXPECT_TRUE(former_named);
            if (WEXITSTATUS(status) == 0) {
                // The run went past its last call: sorted, with the backup.
                EXPECT_EQ(read_file(s.folder), sorted_text);
                break;
            }
            ASSERT_EQ(WEXITSTATUS(status), 9);
        }
    }
}

}  // namespace
}  // namespace chronfold
