// Erasing every record (the app-lock reset) and removing one account: rows go, the schema, the
// file and its key stay, and the write-ahead log is emptied.
#include "RecordTestSupport.h"
#include "store/Accounts.h"
#include "store/Erase.h"
#include "store/Prefs.h"

#include <gtest/gtest.h>

namespace store {
namespace {

class EraseTest : public testing::RecordStoreTest { };

TEST_F(EraseTest, EmptiesEveryTableButTheSchemaVersion)
{
    auto account = add_account_row();
    add_mailbox_row(account);
    auto prefs = prefs_store_new(*m_db, m_root);
    ASSERT_TRUE(set_pref(prefs, "aliases:x", "[]", 1));
    sql("INSERT INTO message_search (message_id, account_id, mailbox_id, subject, sender, recipients, body, "
        "attachment_names) VALUES ('m', 'a', 'b', 'secret subject', 's', 'r', 'body', '')");
    ASSERT_GT(query_int("SELECT count(*) FROM message_search"), 0);

    ASSERT_TRUE(erase_all_records(*m_db));

    for (const auto& table : query_texts("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                                         "'sqlite_%' AND name NOT LIKE 'message_search_%'")) {
        std::int64_t rows = query_int("SELECT count(*) FROM \"" + table + "\"");
        if (table == "schema_version")
            EXPECT_EQ(rows, 1) << table;
        else
            EXPECT_EQ(rows, 0) << table;
    }
    EXPECT_EQ(query_int("SELECT count(*) FROM message_search WHERE message_search MATCH 'secret'"), 0);
    auto wal = m_dir.file("mail.db-wal");
    EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal) == 0);
    // The store keeps working after the erase.
    add_account_row();
    EXPECT_EQ(query_int("SELECT count(*) FROM accounts"), 1);
    ASSERT_TRUE(erase_all_records(*m_db)) << "a second erase finds nothing to do";
}

class RemoveTest : public testing::StoreTest<AccountStore> { };

TEST_F(RemoveTest, RemovesTheRowWithItsDependentsOnce)
{
    auto account = add_account_row();
    add_mailbox_row(account);
    auto other = add_account_row();
    add_mailbox_row(other);
    auto removed = m_store->remove(account);
    ASSERT_TRUE(removed);
    EXPECT_TRUE(*removed);
    EXPECT_EQ(query_int("SELECT count(*) FROM accounts"), 1);
    EXPECT_EQ(query_int("SELECT count(*) FROM mailboxes"), 1);
    auto again = m_store->remove(account);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
}

} // namespace
} // namespace store
