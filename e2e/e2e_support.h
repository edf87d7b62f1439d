// What the tests that run the built chronfold share: the programs, the texts
// a run prints, fixture messages and the check of a rewritten folder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dates/dates.h"
#include "testing/test_support.h"

namespace chronfold::testing {

inline const std::string chronfold_binary = CHRONFOLD_BINARY;
inline const std::string list_binary = CHRONFOLD_LIST_BINARY;
inline const std::string repair_binary = CHRONFOLD_REPAIR_BINARY;
inline const std::string make_folder_binary = MAKE_FOLDER_BINARY;
inline const std::string sample_folder = CHRONFOLD_SAMPLE;
inline const std::string sample_sorted = CHRONFOLD_SAMPLE_SORTED;

inline const std::string usage_text =
    "Call: chronfold <folder>\n"
    "\nProgram to order YARN folders by date in message-header.\n"
    "Written by the chronfold authors.\n"
    "The former folder is kept beside it as <folder>.old.\n"
    "To sort the folder again, remove or rename <folder>.old first.\n";

inline std::string success_text(const std::string& folder) {
    return "Alle messages read\nMessages sortedon date\nMessages written to folder " + folder +
           "\nold prvious folder is renamed to " + folder + ".old\n";
}

// The refusal of a run whose backup name is taken.
inline std::string backup_exists_text(const std::string& folder) {
    return "Alle messages read\nBackup " + folder + ".old exists already, folder " + folder +
           " is left unchanged\n";
}

inline std::string message(const std::string& date) {
    return "From: someone@example.org\nDate: " + date + "\nSubject: test\n\nbody\n";
}

inline std::string folder_of(const std::vector<std::string>& messages) {
    std::string bytes;
    for (const std::string& m : messages) bytes += record(m);
    return bytes;
}

inline program_run chronfold(const std::vector<std::string>& args,
                             const run_options& options = {}) {
    std::vector<std::string> argv{chronfold_binary};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, options);
}

// A seeded folder of realistic messages from the project's generator.
inline std::string generate_folder(const std::string& path, int messages, int seed = 1) {
    const program_run made = run_program({make_folder_binary, "--seed", std::to_string(seed),
                                          "--messages", std::to_string(messages), path});
    EXPECT_EQ(made.status, 0) << made.err;
    return read_file(path);
}

// The written folder holds exactly the input's records, oldest first, and
// records with equal keys in their input order.
inline void expect_sorted_permutation(const std::string& input, const std::string& output) {
    const std::vector<std::string> in = records_of(input);
    const std::vector<std::string> out = records_of(output);
    ASSERT_EQ(out.size(), in.size());
    std::vector<std::string> in_sorted = in, out_sorted = out;
    std::sort(in_sorted.begin(), in_sorted.end());
    std::sort(out_sorted.begin(), out_sorted.end());
    EXPECT_TRUE(in_sorted == out_sorted) << "the records are not those of the input";
    std::vector<std::pair<std::int64_t, std::size_t>> keyed;
    for (std::size_t i = 0; i < in.size(); ++i) keyed.emplace_back(message_date_key(in[i]), i);
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < out.size(); ++i) {
        ASSERT_EQ(out[i], in[keyed[i].second]) << "record " << i + 1 << " is out of place";
    }
}

inline std::string write_failure_text(const std::string& folder, const std::string& reason) {
    return "Alle messages read\nMessages sortedon date\nWriting of folder " + folder +
           " failed: " + reason + ", folder is left unchanged\n";
}

// After a failed run: the folder holds its bytes, and nothing else is left.
inline void expect_left_unchanged(const std::string& dir, const std::string& name,
                                  const std::string& bytes) {
    EXPECT_EQ(read_file(dir + "/" + name), bytes);
    EXPECT_EQ(directory_entries(dir), std::vector<std::string>{name});
}

// Kills runs of chronfold on the folder `name` in `where` at `kills` random
// moments within `span`, the folder holding `original` before each run;
// `sorted` is what a whole run makes of it. After each kill the folder's
// name holds a whole folder, the old one or the new one, and the old
// content is there or under the backup name; left over is at most a whole
// sorted file, and where unfinished files vanish with the process, nothing
// unfinished.
inline void kill_at_random_moments(const std::string& where, const std::string& name,
                                   const std::string& original, const std::string& sorted,
                                   std::chrono::microseconds span, int kills, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    const std::string folder = where + "/" + name;
    int original_kept = 0, backup_made = 0, sorted_in_place = 0, debris = 0, empty_left = 0;
    const bool vanishing = unfinished_files_vanish(where);
    bool folder_is_original = false;
    for (int kill = 0; kill < kills; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        if (!folder_is_original) write_file(folder, original);
        const auto delay =
            std::chrono::microseconds(random() % static_cast<std::uint64_t>(span.count()));
        const process_id process = start_quiet_program({chronfold_binary, folder});
        std::this_thread::sleep_for(delay);
        kill_program(process);

        // The folder's name holds a whole folder, the old one or the new one;
        // the old content is there or under the backup name.
        const bool is_original = file_holds(folder, original);
        // On Windows the former folder moves to the backup name before the
        // new file takes the folder's name: killed between the two moves,
        // the name is free and the former folder is under the backup name.
        const bool between = on_windows && !exists(folder) && file_holds(folder + ".old", original);
        ASSERT_TRUE(is_original || between || file_holds(folder, sorted))
            << "the folder is neither the old nor the new one";
        // Where there are no hard links, the sorted file goes under the
        // backup name just before the two names are exchanged.
        const bool has_backup = exists(folder + ".old");
        if (has_backup) {
            ASSERT_TRUE(file_holds(folder + ".old", original) ||
                        (is_original && file_holds(folder + ".old", sorted)));
        }
        if (!is_original) {
            ASSERT_TRUE(has_backup) << "the old content is lost";
        }
        // Debris is only ever a whole sorted file, killed between being
        // finished and taking the folder's place; where unfinished files
        // vanish with the process, nothing unfinished is ever left.
        // A killed process's files are let go a moment after it has ended
        // under wine; an unfinished file is given that moment to vanish.
        for (int wait = 0; on_windows && wait < 50; ++wait) {
            bool unfinished = false;
            for (const std::string& entry : directory_entries(where)) {
                if (entry != name && entry != name + ".old" &&
                    !file_holds(where + "/" + entry, sorted)) {
                    unfinished = true;
                }
            }
            if (!unfinished) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (const std::string& entry : directory_entries(where)) {
            if (entry == name || entry == name + ".old") continue;
            const std::string left = where + "/" + entry;
            // Killed while a second name of the former folder was under a
            // name of the run's own, to be looked at before its removal.
            if (entry.rfind("chronfold-", 0) == 0 && entry.size() > 5 &&
                entry.compare(entry.size() - 5, 5, ".look") == 0) {
                ASSERT_TRUE(file_holds(left, original)) << "a look name holds no former folder";
                ++debris;
                remove_file(left);
                continue;
            }
            ASSERT_TRUE(entry.rfind("chronfold-", 0) == 0 && entry.size() > 4 &&
                        entry.compare(entry.size() - 4, 4, ".tmp") == 0)
                << "unexpected file " << entry;
            // Windows marks a new file for deletion one call after making
            // it: a kill between the two leaves it, still empty.
            if (on_windows && file_holds(left, std::string())) {
                ++empty_left;
            } else if (vanishing) {
                // The sorted file, or killed after the exchange, the new
                // file's name as a second name of the former folder, which
                // the next run clears.
                ASSERT_TRUE(file_holds(left, sorted) || (file_holds(left, original) && has_backup))
                    << "an unfinished file is left: " << entry << ", " << read_file(left).size()
                    << " of " << sorted.size() << " bytes";
            }
            ++debris;
            remove_file(left);
        }
        (is_original || between ? (has_backup ? backup_made : original_kept) : sorted_in_place) +=
            1;
        remove_file(folder + ".old");
        folder_is_original = is_original;

        // A run on the restored folder succeeds.
        if (kill % 10 == 9) {
            write_file(folder, original);
            const program_run again = chronfold({folder});
            ASSERT_EQ(again.status, 0) << again.out;
            ASSERT_TRUE(file_holds(folder, sorted));
            remove_file(folder + ".old");
            folder_is_original = false;
        }
    }
    std::cout << "[ kills      ] " << kills << " kills over " << span.count() / 1000
              << " ms: original untouched " << original_kept << ", backup made " << backup_made
              << ", sorted " << sorted_in_place << "; files left " << debris
              << (on_windows ? " (" + std::to_string(empty_left) + " empty)" : "")
              << (vanishing ? "" : " (unfinished files may be left here too)") << "\n";
}

}  // namespace chronfold::testing
