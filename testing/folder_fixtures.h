// Folders made up for the tests of the folder's load and save
// (folder/folder_test.cpp) and of the path of a folder too large for memory
// (large/large_test.cpp): a shuffled list of records of many sizes and the
// file its order makes, a step that sees every byte of its message, and the
// check of a new file written beside a folder. Header only; the tests that
// include it link chronfold_folder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

#include "folder/folder.h"
#include "folder/message.h"
#include "platform/files.h"
#include "platform/replace.h"
#include "testing/test_support.h"

namespace chronfold::testing {

// The records' bytes in the list's order: what the save writes.
inline std::string records_in_list_order(const message_list& list) {
    std::string bytes;
    for (const folder_message& m : list.messages) bytes += record(std::string(message_text(m)));
    return bytes;
}

// A folder of records of many sizes whose first twenty keep their place and
// whose others are shuffled; `expected` is the file that order makes.
struct shuffled_folder {
    std::string bytes;
    message_list list;
    std::string expected;
};

// With `long_every`, every so many records is longer than a staging
// buffer's share (`long_size`) and goes out straight from the folder's bytes.
inline void make_shuffled_folder(shuffled_folder& f, int count = 400, int long_every = 0,
                                 std::size_t long_size = 300000) {
    for (int i = 0; i < count; ++i) {
        const bool long_one = long_every > 0 && i % long_every == long_every - 1;
        const auto size = long_one ? long_size : static_cast<std::size_t>(i * 37 % 3001);
        f.bytes += record(std::string(size, 'a' + i % 26) + std::to_string(i));
    }
    ASSERT_EQ(split_records(f.bytes.data(), f.bytes.size(), nullptr, f.list).status,
              load_status::loaded);
    std::mt19937 random(7);
    std::shuffle(f.list.messages.begin() + 20, f.list.messages.end(), random);
    f.expected = records_in_list_order(f.list);
}

// A new file beside the folder `place` names, with the first `skip` bytes
// of `expected` in it already and the rest written by `write`, as the save
// would finish it: its bytes must be `expected`.
template <typename writing>
void expect_written(const platform::folder_place& place, const std::string& expected,
                    std::size_t skip, const writing& write) {
    platform::new_file file;
    ASSERT_EQ(platform::create_file_beside(place, file).code, 0);
    ASSERT_EQ(platform::write_bytes(file, expected.data(), skip).code, 0);
    EXPECT_EQ(write(file).code, 0);
    ASSERT_EQ(platform::finish_file(file).code, 0);
    EXPECT_TRUE(read_file(file.path) == expected);
    platform::remove_new_file(file);
}

// A step that sees every byte of its message: the key is a hash of them.
inline void hash_step(folder_message& m) {
    std::uint64_t h = 1469598103934665603u;
    for (const char c : message_text(m)) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211u;
    m.date_key = static_cast<std::int64_t>(h >> 1);
}

}  // namespace chronfold::testing
