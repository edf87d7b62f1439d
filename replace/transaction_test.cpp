// The replace transaction's steps as a program meets them: a folder taken by
// another run, a backup name taken, a transaction committed, abandoned, or
// left without either.
#include "replace/transaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/folder_fixtures.h"
#include "testing/test_support.h"

namespace chronfold {
namespace {

using namespace chronfold::testing;

using transaction = scratch;

// Every key is the same, which does no harm: the commit writes the list in the order it stands in
// and looks at no dates.
void no_key(folder_message& m) { m.date_key = 0; }

// The folder f in `dir`, of three records, loaded as a program loads it.
void load(const std::string& dir, message_list& list) {
    write_file(dir + "/f", record("a") + record("bb") + record("ccc"));
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(open_folder((dir + "/f").c_str(), list).status, load_status::loaded);
    ASSERT_EQ(read_records(list, no_key).status, load_status::loaded);
}

TEST_F(transaction, begins_only_where_the_folder_and_its_backup_name_are_free) {
    struct begin_case {
        const char* what;
        bool backup_there;
        bool another_run;
        begin_status wanted;
    };
    for (const begin_case& c :
         {begin_case{"both free", false, false, begin_status::begun},
          begin_case{"the backup name taken", true, false, begin_status::backup_taken},
          begin_case{"another run on the folder", false, true, begin_status::in_use}}) {
        SCOPED_TRACE(c.what);
        message_list other_list;
        replace_transaction other;
        if (c.another_run) {
            load(dir, other_list);
            // The other run is a second transaction in this process, with a list that opened the
            // folder for itself. It stays open until after the attempt below, so its lock is still
            // held then.
            ASSERT_EQ(begin_replace(other, other_list, "interrupted\n"), begin_status::begun);
        }
        if (c.backup_there) write_file(dir + "/f.old", "mine");
        {
            message_list list;
            load(dir, list);
            replace_transaction replace;
            EXPECT_EQ(begin_replace(replace, list, "interrupted\n"), c.wanted);
            // A refused begin must leave the transaction closed and without a new file, so both
            // checks follow from the wanted status.
            EXPECT_EQ(replace.open, c.wanted == begin_status::begun);
            EXPECT_EQ(replace.target.file.handle.open(), c.wanted == begin_status::begun);
            // Left without a commit: abandoned, and nothing is left beside
            // the folder but what was there.
        }
        // The other run's new file has to go before the directory is listed. In the cases without
        // another run this transaction was never open, and the call returns at once.
        abandon_replace(other);
        std::vector<std::string> wanted = {"f"};
        if (c.backup_there) wanted.push_back("f.old");
        EXPECT_EQ(directory_entries(dir), wanted);
        // The refusal must leave the file under the backup name with its bytes as they were, not
        // merely keep an entry of that name.
        if (c.backup_there) {
            EXPECT_TRUE(file_holds(dir + "/f.old", "mine"));
        }
        // The cases share one directory, so each clears it for the next; a leftover f.old would
        // turn the third case's wanted in_use into a doubtful result.
        for (const std::string& entry : directory_entries(dir)) remove_file(dir + "/" + entry);
    }
}

TEST_F(transaction, a_commit_keeps_the_folder_as_its_backup_and_ends_the_transaction) {
    message_list list;
    load(dir, list);
    // Read before the commit, since afterwards the name f belongs to the new file.
    const std::string before = read_file(dir + "/f");
    replace_transaction replace;
    ASSERT_EQ(begin_replace(replace, list, "interrupted\n"), begin_status::begun);
    // Swapping the first and last records turns a, bb, ccc into ccc, bb, a, so the new file
    // differs from the old one and shows that the list's order was written.
    std::swap(list.messages[0], list.messages[2]);
    const save_result saved = commit_sorted(replace);
    EXPECT_EQ(saved.status, save_status::saved);
    EXPECT_FALSE(replace.open);
    EXPECT_EQ(abandon_replace(replace), "") << "a committed transaction has nothing to abandon";
    EXPECT_EQ(read_file(dir + "/f"), record("ccc") + record("bb") + record("a"));
    EXPECT_TRUE(file_holds(dir + "/f.old", before));
    // Exactly two entries also means that the new file's temporary name is gone.
    EXPECT_EQ(directory_entries(dir), (std::vector<std::string>{"f", "f.old"}));
}

TEST_F(transaction, a_write_that_failed_is_abandoned_by_its_commit) {
    message_list list;
    load(dir, list);
    const std::string before = read_file(dir + "/f");
    replace_transaction replace;
    ASSERT_EQ(begin_replace(replace, list, "interrupted\n"), begin_status::begun);
    // The error is handed in rather than provoked: no write takes place, and a set error alone
    // must lead to giving up the new file.
    const save_result saved =
        commit_written(replace, platform::failed_at(platform::step::write_new_file, 28));
    EXPECT_EQ(saved.status, save_status::write_failed);
    EXPECT_EQ(saved.error.where, platform::step::write_new_file);
    EXPECT_FALSE(replace.open);
    EXPECT_TRUE(file_holds(dir + "/f", before));
    // The transaction is still in scope here, so the new file was removed by the commit and not by
    // the destructor.
    EXPECT_EQ(directory_entries(dir), std::vector<std::string>{"f"});
}

}  // namespace
}  // namespace chronfold
