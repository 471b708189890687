// Erasing every record (the app-lock reset) and removing one account: rows go, the schema, the
// file and its key stay, and the write-ahead log is emptied.
#include "RecordTestSupport.h"
#include "store/Accounts.h"
#include "store/Erase.h"
#include "store/Prefs.h"

#include <gtest/gtest.h>

#include <cstdlib>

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

// The words of erased mail are in no page of the file, used or free, as an independent reader of
// the page format decrypts them: the full-text index's segments go with the rows.
TEST_F(EraseTest, no_word_of_erased_mail_is_left_in_any_page)
{
    testing::ScratchDir dir;
    auto db_key = crypto::Key32::random();
    m_db.reset();
    auto opened = database_open_with_db_key(dir.path(), db_key);
    ASSERT_TRUE(opened.has_value());
    m_db.emplace(std::move(*opened));
    for (int i = 0; i < 400; ++i)
        sql("INSERT INTO message_search (message_id, account_id, mailbox_id, subject, sender, recipients, body, "
            "attachment_names) VALUES (?, 'a', 'b', ?, 'Quillbertson Marrowby', 'Ottilie Vantongeren', ?, "
            "'ledger.pdf')",
            { testing::SqlParam("m" + std::to_string(i)), testing::SqlParam("zanzibarquartet invoice " + std::to_string(i)),
                testing::SqlParam("the glimmerwharf minutes, page " + std::to_string(i)) });
    ASSERT_TRUE(erase_all_records(*m_db));
    m_db.reset();

    auto reader = [&](const std::string& words) {
        std::string command = "/usr/bin/python3 '" MAIL_SOURCE_DIR "/tests/store/page_reader.py' '"
            + dir.file("mail.db").string() + "' " + testing::key_hex(db_key) + " " + words;
        return std::system(command.c_str());
    };
    EXPECT_EQ(reader("zanzibarquartet Quillbertson Marrowby Vantongeren glimmerwharf ledger"), 0);
    // The reader does find words that are there: the schema's own.
    EXPECT_NE(reader("message_search"), 0);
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
