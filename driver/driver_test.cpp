// Tests of the driver's pieces: response files and the backup name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "driver/response_files.h"
#include "driver/run.h"
#include "testing/test_support.h"

namespace chronfold {
namespace {

using words = std::vector<std::string>;

TEST(split_words, splits_at_runs_of_white_space_up_to_the_first_zero_byte) {
    using namespace std::string_view_literals;
    // Text with no words gives an empty list, not a list holding one empty word; a text of white
    // space alone does the same.
    EXPECT_EQ(split_words(""), words{});
    EXPECT_EQ(split_words(" \t\r\n"), words{});
    EXPECT_EQ(split_words("a"), words{"a"});
    EXPECT_EQ(split_words("  one\ttwo\r\nthree \n"), (words{"one", "two", "three"}));
    // The sv suffix keeps the zero byte and what follows it in the argument. A plain literal would
    // end at the zero, and the expected two words would then prove nothing about where splitting
    // stops.
    EXPECT_EQ(split_words("a b\0c d"sv), (words{"a", "b"}));
}

TEST(expand_response_files, replaces_readable_at_words_once) {
    using namespace chronfold::testing;
    const std::string dir = make_scratch_directory(temporary_directory(), "chronfold-driver-test-");
    ASSERT_FALSE(dir.empty());
    const std::string one = dir + "/one", empty = dir + "/empty", nested = dir + "/nested";
    write_file(one, "first\n second\t");
    write_file(empty, " \n");
    // The nested file's one word is itself an at word naming a readable file, so a second round of
    // expansion would show up as "first" and "second" in the result.
    write_file(nested, "@" + one);

    const struct {
        words in;
        words out;
        const char* what;
    } cases[] = {
        {{"@" + one}, {"first", "second"}, "a file's words take the word's place"},
        {{"a", "@" + one, "b"}, {"a", "first", "second", "b"}, "in their order"},
        {{"@" + empty}, {}, "a file without words removes its word"},
        {{"@" + dir + "/missing"}, {"@" + dir + "/missing"}, "an unreadable file stays a word"},
        {{"@" + dir}, {"@" + dir}, "a directory cannot be read"},
        {{"@"}, {"@"}, "a lone at sign"},
        {{"@" + nested}, {"@" + one}, "words from a file are not expanded again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(expand_response_files(c.in), c.out);
    }
    remove_tree(dir);
}

TEST(backup_name, appends_old_to_paths_of_any_length) {
    EXPECT_EQ(backup_name("inbox"), "inbox.old");
    // Only the string is formed here and no file is made, so 300 characters may exceed what a file
    // system allows in one name.
    const std::string longer(300, 'p');
    EXPECT_EQ(backup_name(longer), longer + ".old");
}

}  // namespace
}  // namespace chronfold
