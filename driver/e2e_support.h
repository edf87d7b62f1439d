// What the tests that run the built chronfold share: the programs, the texts
// a run prints, fixture messages and the check of a rewritten folder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "dates/dates.h"
#include "testing/test_support.h"

namespace chronfold::testing {

inline const std::string chronfold_binary = CHRONFOLD_BINARY;
inline const std::string list_binary = CHRONFOLD_LIST_BINARY;
inline const std::string make_folder_binary = MAKE_FOLDER_BINARY;
inline const std::string sample_folder = CHRONFOLD_SAMPLE;
inline const std::string sample_sorted = CHRONFOLD_SAMPLE_SORTED;

inline const std::string usage_text =
    "Call: chronfold <folder>\n"
    "\nProgram to order YARN folders by date in message-header.\n"
    "Written by the chronfold authors.\n";

inline std::string success_text(const std::string& folder) {
    return "Alle messages read\nMessages sortedon date\nMessages written to folder " + folder +
           "\nold prvious folder is renamed to " + folder + ".old\n";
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

}  // namespace chronfold::testing
