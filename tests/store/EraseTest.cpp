// Erasing every record (the app-lock reset) and removing one account: rows go, the schema, the
// file and its key stay, and the write-ahead log is emptied.
#include "store/Erase.h"
#include "RecordTestSupport.h"
#include "store/Accounts.h"
#include "store/Messages.h"
#include "store/Prefs.h"
#include "store/Search.h"
#include "store/Sql.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <vector>

namespace store {
namespace {

class EraseTest : public testing::RecordStoreTest { };

TEST_F(EraseTest, EmptiesEveryTableButTheSchemaVersion)
{
    auto account = add_account_row();
    add_mailbox_row(account);
    auto prefs = prefs_store_new(*m_db, m_root);
    ASSERT_TRUE(set_pref(prefs, "aliases:x", "[]", 1));
    {
        auto lock = m_db->lock();
        ASSERT_TRUE(write_search_document(
            lock, core::uuid_v4_bytes(), account, core::uuid_v4_bytes(), { "secret subject", "s", "r", "body", "" }));
    }
    ASSERT_GT(query_int("SELECT count(*) FROM " + search_table_name(account)), 0);

    ASSERT_TRUE(erase_all_records(*m_db));

    for (const auto& table : query_texts("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                                         "'sqlite_%'")) {
        std::int64_t rows = query_int("SELECT count(*) FROM \"" + table + "\"");
        if (table == "schema_version")
            EXPECT_EQ(rows, 1) << table;
        else
            EXPECT_EQ(rows, 0) << table;
    }
    // The account's full-text table went with its trigger.
    EXPECT_EQ(query_int("SELECT count(*) FROM sqlite_master WHERE name LIKE 'search%'"), 0);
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
    const auto account = core::uuid_v4_bytes();
    {
        auto lock = m_db->lock();
        for (int i = 0; i < 400; ++i)
            ASSERT_TRUE(write_search_document(lock, core::uuid_v4_bytes(), account, core::uuid_v4_bytes(),
                { "zanzibarquartet invoice " + std::to_string(i), "Quillbertson Marrowby", "Ottilie Vantongeren",
                    "the glimmerwharf minutes, page " + std::to_string(i), "ledger.pdf" }));
    }
    ASSERT_TRUE(erase_all_records(*m_db));
    m_db.reset();

    auto reader = [&](const std::string& words) {
        std::string command = "/usr/bin/python3 '" MAIL_SOURCE_DIR "/tests/store/page_reader.py' '"
            + dir.file("mail.db").string() + "' " + testing::key_hex(db_key) + " " + words;
        return std::system(command.c_str());
    };
    EXPECT_EQ(reader("zanzibarquartet Quillbertson Marrowby Vantongeren glimmerwharf ledger"), 0);
    // The reader does find words that are there: the schema's own.
    EXPECT_NE(reader("idx_messages_live_date"), 0);
}

// A free list that names a page twice (a leaf twice, or a trunk as a leaf) or a page outside the
// file stops the overwrite of free pages before any page is written: overwriting it could zero a
// page in use or the list itself.
TEST_F(EraseTest, a_damaged_free_list_is_refused_before_any_page_is_written)
{
    struct Case {
        const char* name;
        // Changes the first trunk's list (its page number and the file's page count given).
        void (*damage)(std::vector<std::uint8_t>& trunk, std::uint32_t trunk_pgno, std::uint32_t pages);
    };
    auto put_be32 = [](std::uint8_t* out, std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            out[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    };
    static decltype(put_be32) put = put_be32;
    const Case cases[] = {
        { "a leaf named twice",
            [](auto& trunk, std::uint32_t, std::uint32_t) { std::copy_n(&trunk[8], 4, &trunk[12]); } },
        { "the trunk named as a leaf", [](auto& trunk, std::uint32_t pgno, std::uint32_t) { put(&trunk[8], pgno); } },
        { "a leaf outside the file",
            [](auto& trunk, std::uint32_t, std::uint32_t pages) { put(&trunk[8], pages + 3); } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ScratchDir dir;
        m_db.reset();
        auto opened = database_open_with_db_key(dir.path(), crypto::Key32::random());
        ASSERT_TRUE(opened.has_value());
        m_db.emplace(std::move(*opened));
        auto lock = m_db->lock();
        ASSERT_TRUE(exec_batch(lock,
            "CREATE TABLE filler (x BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT "
            "i + 1 FROM n WHERE i < 40) INSERT INTO filler SELECT randomblob(9000) FROM n; "
            "DELETE FROM filler; PRAGMA wal_checkpoint(TRUNCATE);"));
        sqlite3_file* file = nullptr;
        ASSERT_EQ(sqlite3_file_control(lock.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file), SQLITE_OK);
        const int ps = static_cast<int>(pragma_number(lock, "PRAGMA page_size").value());
        sqlite3_int64 size = 0;
        ASSERT_EQ(file->pMethods->xFileSize(file, &size), SQLITE_OK);
        std::vector<std::uint8_t> page(static_cast<std::size_t>(ps));
        ASSERT_EQ(file->pMethods->xRead(file, page.data(), ps, 0), SQLITE_OK);
        const std::uint32_t trunk_pgno
            = static_cast<std::uint32_t>(page[32]) << 24 | page[33] << 16 | page[34] << 8 | page[35];
        ASSERT_NE(trunk_pgno, 0u);
        const auto at = static_cast<sqlite3_int64>(trunk_pgno - 1) * ps;
        ASSERT_EQ(file->pMethods->xRead(file, page.data(), ps, at), SQLITE_OK);
        ASSERT_GE(page[7], 2) << "two leaves at least";
        c.damage(page, trunk_pgno, static_cast<std::uint32_t>(size / ps));
        ASSERT_EQ(file->pMethods->xWrite(file, page.data(), ps, at), SQLITE_OK);
        ASSERT_EQ(file->pMethods->xSync(file, SQLITE_SYNC_NORMAL), SQLITE_OK);
        const std::string before = testing::read_file(dir.file("mail.db"));

        EXPECT_FALSE(scrub_free_pages(lock).has_value());
        EXPECT_TRUE(testing::read_file(dir.file("mail.db")) == before) << "a page of the file was written";
    }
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

// Every table that refers to an account, directly or through another such table, gets rows of two
// accounts (found from the schema's foreign keys, so a table added later is covered too), both
// accounts get search rows, and the removal must leave exactly what the foreign keys' own cascade
// leaves: every other row as it was, no row referring to a gone parent, the kept account's index
// and trigger whole, foreign keys on again. The schema as made takes the plain deletes; a schema
// they would not match (another trigger, another kind of reference) lets the cascade run.
struct RemovalSchema {
    const char* name;
    const char* added; ///< statements run on the fresh schema before the rows are made
    bool plain_deletes;
};

class RemovalPlanTest : public testing::StoreTest<AccountStore>,
                        public ::testing::WithParamInterface<RemovalSchema> { };

TEST_P(RemovalPlanTest, leaves_exactly_what_the_cascade_leaves_in_every_table_that_refers_to_an_account)
{
    {
        auto lock = m_db->lock();
        ASSERT_TRUE(exec_batch(lock, GetParam().added));
    }
    struct Column {
        std::string name, type;
        bool not_null, has_default;
    };
    struct Reference {
        std::string column, parent, parent_column;
    };
    auto columns_of = [&](const std::string& table) {
        std::vector<Column> out;
        for (const auto& row : query_texts("SELECT name || char(9) || type || char(9) || \"notnull\" || char(9) || "
                                           "(dflt_value IS NOT NULL) FROM pragma_table_info('"
                 + table + "')")) {
            std::vector<std::string> parts;
            std::size_t from = 0;
            for (std::size_t tab = row.find('\t'); tab != std::string::npos; tab = row.find('\t', from = tab + 1))
                parts.push_back(row.substr(from, tab - from));
            parts.push_back(row.substr(from));
            out.push_back({ parts[0], parts[1], parts[2] == "1", parts[3] == "1" });
        }
        return out;
    };
    auto references_of = [&](const std::string& table) {
        std::vector<Reference> out;
        const auto rows = query_texts("SELECT \"from\" || char(9) || \"table\" || char(9) || \"to\" FROM "
                                      "pragma_foreign_key_list('"
            + table + "')");
        for (const auto& row : rows) {
            const auto a = row.find('\t');
            const auto b = row.find('\t', a + 1);
            out.push_back({ row.substr(0, a), row.substr(a + 1, b - a - 1), row.substr(b + 1) });
        }
        return out;
    };
    // The tables reached from accounts, parents before children.
    const auto tables = query_texts("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
    std::vector<std::string> reach { "accounts" };
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& table : tables) {
            if (std::find(reach.begin(), reach.end(), table) != reach.end())
                continue;
            const auto refs = references_of(table);
            bool any = false, all = !refs.empty();
            for (const auto& r : refs) {
                const bool in = std::find(reach.begin(), reach.end(), r.parent) != reach.end();
                any = any || in;
                all = all && (in || r.parent == table);
            }
            if (any && all) {
                reach.push_back(table);
                grew = true;
            }
        }
    }
    ASSERT_GE(reach.size(), 7u) << "mailboxes, messages, attachments, summaries, outbox and queued changes";

    const core::UuidBytes accounts[] = { add_account_row(), add_account_row() };
    // Values of each referenced column, per account, as rows are made.
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> made[2];
    for (int side = 0; side < 2; ++side)
        made[side][{ "accounts", "id" }] = { core::uuid_format(accounts[side]) };
    std::int64_t counter = 0;
    for (std::size_t t = 1; t < reach.size(); ++t) {
        const auto& table = reach[t];
        const auto cols = columns_of(table);
        const auto refs = references_of(table);
        for (int side = 0; side < 2; ++side) {
            for (int row = 0; row < 3; ++row) {
                std::string names, marks;
                std::vector<testing::SqlParam> params;
                std::map<std::string, std::string> texts;
                for (const auto& c : cols) {
                    auto ref = std::find_if(
                        refs.begin(), refs.end(), [&](const Reference& r) { return r.column == c.name; });
                    testing::SqlParam value;
                    if (ref != refs.end()) {
                        const auto& parents = made[side][{ ref->parent, ref->parent_column }];
                        ASSERT_FALSE(parents.empty()) << table << "." << c.name;
                        value = parents[static_cast<std::size_t>(row) % parents.size()];
                    } else if (c.name == "id") {
                        value = core::uuid_format(core::uuid_v4_bytes());
                    } else if (c.has_default || (!c.not_null && c.type.find("BLOB") != std::string::npos)) {
                        continue;
                    } else if (c.type.find("TEXT") != std::string::npos) {
                        value = "v" + std::to_string(++counter);
                    } else if (c.type.find("BLOB") != std::string::npos) {
                        value = testing::Blob { "\x01" };
                    } else {
                        value = ++counter;
                    }
                    if (auto* text = std::get_if<std::string>(&value))
                        texts[c.name] = *text;
                    names += (names.empty() ? "" : ", ") + c.name;
                    marks += (marks.empty() ? "?" : ", ?") + std::to_string(params.size() + 1);
                    params.push_back(std::move(value));
                }
                sql("INSERT INTO " + table + " (" + names + ") VALUES (" + marks + ")", params);
                for (const auto& [column, text] : texts)
                    made[side][{ table, column }].push_back(text);
            }
        }
    }
    // Search rows for both accounts' messages (their tables and triggers made with them).
    for (int side = 0; side < 2; ++side) {
        const auto& ids = made[side][{ "messages", "id" }];
        ASSERT_FALSE(ids.empty());
        for (const auto& id : ids) {
            auto lock = m_db->lock();
            ASSERT_TRUE(write_search_document(lock, *core::try_parse_uuid(id), accounts[side], core::uuid_v4_bytes(),
                { "subject " + id, "sender", "recipients", "body", "" }));
        }
    }

    auto dump = [&] {
        std::string out;
        for (const auto& table : tables) {
            if (table.starts_with("search_"))
                continue;
            std::string row;
            for (const auto& c : columns_of(table))
                row += (row.empty() ? "quote(" : " || '|' || quote(") + c.name + ")";
            for (const auto& line :
                query_texts("SELECT x FROM (SELECT " + row + " AS x FROM " + table + ") ORDER BY x"))
                out += table + ": " + line + "\n";
        }
        return out;
    };
    const std::string kept_table = search_table_name(accounts[1]);
    auto kept_index = [&] {
        auto rows = query_texts("SELECT rowid || '|' || subject FROM " + kept_table + " ORDER BY rowid");
        for (const auto& schema :
            query_texts("SELECT sql FROM sqlite_master WHERE name LIKE '" + kept_table + "%' ORDER BY name"))
            rows.push_back(schema);
        return rows;
    };
    const auto index_before = kept_index();
    ASSERT_EQ(query_int("SELECT count(*) FROM " + kept_table), 3);
    const std::string account = core::uuid_format(accounts[0]);
    sql("BEGIN");
    sql("DELETE FROM accounts WHERE id = ?1", { account });
    const std::string expected = dump();
    sql("ROLLBACK");
    ASSERT_NE(dump(), expected) << "the fixture has rows of the removed account";

    // The statements the removal runs, to see that it took the plain deletes and not the cascade.
    std::vector<std::string> statements;
    auto trace = [](unsigned, void* context, void* stmt, void*) {
        static_cast<std::vector<std::string>*>(context)->push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
        return 0;
    };
    {
        auto lock = m_db->lock();
        sqlite3_trace_v2(lock.handle(), SQLITE_TRACE_STMT, trace, &statements);
    }
    auto removed = m_store->remove(accounts[0]);
    {
        auto lock = m_db->lock();
        sqlite3_trace_v2(lock.handle(), 0, nullptr, nullptr);
    }
    std::erase_if(statements, [](const std::string& s) { return s.starts_with("PRAGMA foreign_key_list"); });
    ASSERT_TRUE(removed.has_value());
    EXPECT_TRUE(*removed);
    EXPECT_EQ(std::count_if(statements.begin(), statements.end(),
                  [](const std::string& s) { return s.starts_with("DELETE FROM \"messages\" WHERE rowid IN"); }),
        GetParam().plain_deletes ? 1 : 0)
        << ::testing::PrintToString(statements);
    EXPECT_EQ(dump(), expected);
    EXPECT_EQ(query_texts("SELECT \"table\" FROM pragma_foreign_key_check"), std::vector<std::string> {});
    EXPECT_EQ(query_int("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(kept_index(), index_before);
    EXPECT_EQ(
        query_int("SELECT count(*) FROM sqlite_master WHERE name LIKE '" + search_table_name(accounts[0]) + "%'"), 0);
    // The kept account's trigger still clears a deleted message's row.
    sql("DELETE FROM messages WHERE id = ?1", { made[1][{ "messages", "id" }].front() });
    EXPECT_EQ(query_int("SELECT count(*) FROM " + kept_table), 2);
}

const RemovalSchema k_removal_schemas[] = {
    { "as_made", "", true },
    { "with_another_trigger",
        "CREATE TABLE removed_log (id TEXT); CREATE TRIGGER messages_logged AFTER DELETE ON messages BEGIN "
        "INSERT INTO removed_log VALUES (old.id); END;",
        false },
    { "with_a_set_null_reference",
        "CREATE TABLE notes (id TEXT PRIMARY KEY, message_id TEXT REFERENCES messages(id) ON DELETE SET NULL, "
        "body TEXT NOT NULL);",
        false },
};

INSTANTIATE_TEST_SUITE_P(Schemas, RemovalPlanTest, ::testing::ValuesIn(k_removal_schemas),
    [](const auto& tested) { return std::string(tested.param.name); });

// However the mail of several accounts arrives (in turns, in bursts, one account far ahead), each
// account's message rows lie together, so removing one frees its pages of the message table whole
// and rewrites almost none that hold the kept accounts' rows. The pages the removal's commit adds
// to an empty log are read from the log's frame headers and looked up among the message table's
// pages once the removal is done.
TEST_F(RemoveTest, removing_one_account_rewrites_few_pages_of_the_kept_accounts_mail)
{
    struct Arrival {
        const char* name;
        std::vector<int> pattern; ///< the account (index) of each message, in turn, repeated
        int removed; ///< the account removed
    };
    const Arrival arrivals[] = {
        { "two in turns, the first removed", { 0, 1 }, 0 },
        { "two in turns, the second removed", { 0, 1 }, 1 },
        { "one of three in turns", { 0, 1, 2 }, 1 },
        { "one to three", { 0, 1, 1, 1 }, 0 },
        { "in bursts of five", { 0, 0, 0, 0, 0, 1, 1, 1, 1, 1 }, 1 },
    };
    constexpr int k_messages = 240;
    for (const Arrival& a : arrivals) {
        SCOPED_TRACE(a.name);
        testing::ScratchDir dir;
        m_store.reset();
        m_db.reset();
        auto opened = database_open_with_db_key(dir.path(), crypto::Key32::random());
        ASSERT_TRUE(opened.has_value());
        m_db.emplace(std::move(*opened));
        m_store.emplace(*m_db, m_root);
        MessageStore messages(*m_db, m_root);
        std::vector<core::UuidBytes> accounts;
        std::vector<core::UuidBytes> folders;
        const int count = *std::max_element(a.pattern.begin(), a.pattern.end()) + 1;
        for (int i = 0; i < count; ++i) {
            accounts.push_back(add_account_row());
            folders.push_back(add_mailbox_row(accounts.back()));
        }
        std::mt19937 words(7);
        int kept = 0;
        for (int n = 0; n < k_messages; ++n) {
            const int owner = a.pattern[static_cast<std::size_t>(n) % a.pattern.size()];
            kept += owner != a.removed;
            Message m;
            m.id = core::uuid_v4_bytes();
            m.account_id = accounts[static_cast<std::size_t>(owner)];
            m.mailbox_id = folders[static_cast<std::size_t>(owner)];
            m.remote_uid = static_cast<std::uint32_t>(n + 1);
            m.thread_id = core::uuid_v4_bytes();
            m.subject = "subject " + std::to_string(n);
            m.sender = core::mailbox_address_new("Sender", "sender", "example.org");
            std::string body;
            while (body.size() < 2600)
                body += std::to_string(words()) + " ";
            m.body = MessageBody { body, std::nullopt };
            m.body_state = BodyState::Downloaded;
            m.date_received = 1000 + n;
            ASSERT_TRUE(messages.upsert(m).has_value());
        }
        sql("PRAGMA wal_checkpoint(TRUNCATE)");
        // Page numbers of the frames in the log when the removal commits (frame headers are plain).
        struct Written {
            std::filesystem::path log;
            std::size_t page_size;
            std::vector<std::uint32_t> pages;
            bool seen = false;
        } written { dir.file("mail.db-wal"), static_cast<std::size_t>(query_int("PRAGMA page_size")), {}, false };
        {
            auto lock = m_db->lock();
            sqlite3_wal_hook(
                lock.handle(),
                [](void* out, sqlite3*, const char*, int log_frames) {
                    auto* w = static_cast<Written*>(out);
                    if (w->seen)
                        return SQLITE_OK;
                    w->seen = true;
                    const std::string bytes = testing::read_file(w->log);
                    for (std::size_t i = 0; i < static_cast<std::size_t>(log_frames); ++i) {
                        const std::size_t at = 32 + i * (24 + w->page_size);
                        if (at + 4 > bytes.size())
                            break;
                        w->pages.push_back(testing::be32(bytes, at));
                    }
                    return SQLITE_OK;
                },
                &written);
        }
        auto done = m_store->remove(accounts[static_cast<std::size_t>(a.removed)]);
        ASSERT_TRUE(done.has_value());
        EXPECT_TRUE(*done);
        {
            auto lock = m_db->lock();
            sqlite3_wal_autocheckpoint(lock.handle(), 1000);
        }
        EXPECT_EQ(query_int("SELECT count(*) FROM messages"), kept);
        EXPECT_EQ(query_texts("PRAGMA integrity_check"), std::vector<std::string> { "ok" });
        ASSERT_TRUE(written.seen);
        ASSERT_FALSE(written.pages.empty());
        std::int64_t rewritten = 0;
        for (std::uint32_t page : written.pages)
            rewritten += query_int("SELECT count(*) FROM dbstat WHERE name = 'messages' AND pageno = ?1",
                { testing::SqlParam(static_cast<std::int64_t>(page)) });
        const std::int64_t in_use
            = query_int("SELECT count(*) FROM dbstat WHERE name = 'messages' AND pagetype = 'leaf'");
        // The pages at the ends of the removed rows' run, and the table's inner pages above them.
        EXPECT_LE(rewritten, in_use / 4) << rewritten << " of " << in_use << " leaves of the kept messages rewritten";
        m_store.reset();
        m_db.reset();
    }
}

// After a removal commits, nothing of the removed account is in any page of the file or its log,
// used or free, as the independent page reader decrypts them, whichever road the removal takes:
// removing the larger side (the index made again), the smaller side or an equal share (rows
// deleted and the index merged), or the only account. The kept account's mail stays whole and
// searchable. Its marker words are found by the same reader, so the reader does see such text.
// New mail stored after the removal reuses the freed pages and brings nothing back with it. A
// removal cut off after its commit, before the freed pages were overwritten, is finished by the
// next open.
TEST_F(RemoveTest, nothing_of_the_removed_account_is_left_in_any_page_on_every_road)
{
    struct Case {
        const char* name;
        int removed;
        int kept;
        bool cut_off = false;
    };
    const Case cases[] = { { "larger", 36, 12 }, { "smaller", 12, 36 }, { "equal", 24, 24 }, { "lone", 24, 0 },
        { "equal, cut off before the overwrite", 24, 24, true },
        { "lone, cut off before the overwrite", 24, 0, true } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ScratchDir dir;
        auto db_key = crypto::Key32::random();
        // Opens the scratch folder's store (again), as the program's start-up does.
        auto open_store = [&] {
            m_store.reset();
            m_db.reset();
            auto opened = database_open_with_db_key(dir.path(), db_key);
            if (!opened.has_value())
                return false;
            m_db.emplace(std::move(*opened));
            m_store.emplace(*m_db, m_root);
            return true;
        };
        ASSERT_TRUE(open_store());
        MessageStore messages(*m_db, m_root);
        const auto removed = add_account_row();
        const auto kept = add_account_row();
        const auto removed_folder = add_mailbox_row(removed);
        const auto kept_folder = add_mailbox_row(kept);
        // One Greek word stands for the index: no other term of the index starts with its bytes,
        // so the index stores it whole wherever it is left (terms are prefix-compressed).
        auto store = [&](const core::UuidBytes& account, const core::UuidBytes& folder, int i, bool gone) {
            Message m;
            m.id = core::uuid_v4_bytes();
            m.account_id = account;
            m.mailbox_id = folder;
            m.remote_uid = static_cast<std::uint32_t>(i + 1);
            m.message_id_header = gone ? "<zanzibarquartet" + std::to_string(i) + "@x>" : "<keptmsg@x>";
            m.thread_id = core::uuid_v4_bytes();
            m.subject = gone ? "Quillbertson ξυλοφωνο ledger " + std::to_string(i) : "Ottoline keptsubject";
            m.sender = core::mailbox_address_new(
                gone ? "Marrowby Glimmerwharf" : "Kept Sender", gone ? "marrowby" : "keptsender", "example.org");
            std::string body;
            for (int line = 0; line < 60 + i; ++line)
                body += gone ? "vantongeren ξυλοφωνο minutes of the glimmerwharf meeting " + std::to_string(line) + "\n"
                             : "keptbodyword plain minutes " + std::to_string(line) + "\n";
            m.body = MessageBody { body, std::nullopt };
            m.body_state = BodyState::Downloaded;
            m.date_received = 1000 + i;
            ASSERT_TRUE(messages.upsert(m).has_value());
        };
        for (int i = 0; i < c.removed; ++i)
            store(removed, removed_folder, i, true);
        for (int i = 0; i < c.kept; ++i)
            store(kept, kept_folder, i, false);
        if (c.kept == 0)
            sql("DELETE FROM accounts WHERE id = ?1", { uuid_text(kept) });

        auto reader = [&](const std::string& words) {
            std::string command = "/usr/bin/python3 '" MAIL_SOURCE_DIR "/tests/store/page_reader.py' '"
                + dir.file("mail.db").string() + "' " + testing::key_hex(db_key) + " " + words;
            return std::system(command.c_str());
        };
        const std::string gone_words = "zanzibarquartet Quillbertson quillbertson ξυλοφωνο Marrowby marrowby "
                                       "vantongeren glimmerwharf Glimmerwharf";
        if (c.cut_off) {
            // What the removal's transaction commits, without the overwrite after it.
            {
                auto lock = m_db->lock();
                ASSERT_TRUE(exec_batch(lock, "PRAGMA secure_delete = FAST; BEGIN IMMEDIATE"));
                ASSERT_TRUE(search_forget_account(lock, removed));
                ASSERT_TRUE(mark_free_pages_for_scrub(lock));
            }
            sql("DELETE FROM accounts WHERE id = ?1", { uuid_text(removed) });
            sql("COMMIT");
            sql("PRAGMA wal_checkpoint(TRUNCATE)");
            EXPECT_NE(reader(gone_words), 0) << "the freed pages still hold the account before the next open";
            ASSERT_TRUE(open_store());
        } else {
            auto done = m_store->remove(removed);
            ASSERT_TRUE(done.has_value());
            EXPECT_TRUE(*done);
        }
        EXPECT_EQ(query_int("SELECT count(*) FROM sqlite_master WHERE name = 'free_pages_scrub_pending'"), 0);
        EXPECT_EQ(query_int("SELECT count(*) FROM messages"), c.kept);
        EXPECT_EQ(query_int("SELECT count(*) FROM message_listing"), c.kept);
        const std::string search = search_table_name(kept);
        EXPECT_EQ(query_int("SELECT count(*) FROM sqlite_master WHERE name LIKE ?1",
                      { testing::SqlParam(search_table_name(removed) + "%") }),
            0);
        if (c.kept > 0) {
            EXPECT_EQ(query_int("SELECT count(*) FROM " + search), c.kept);
            EXPECT_EQ(
                query_int("SELECT count(*) FROM " + search + " WHERE " + search + " MATCH 'keptbodyword'"), c.kept);
            EXPECT_EQ(query_int("SELECT count(*) FROM " + search + " WHERE " + search + " MATCH 'vantongeren'"), 0);
        }
        EXPECT_EQ(query_texts("PRAGMA integrity_check"), std::vector<std::string> { "ok" });
        if (c.kept > 0) {
            MessageStore after(*m_db, m_root);
            auto listed = after.list_summaries(kept_folder, 100);
            ASSERT_TRUE(listed.has_value());
            EXPECT_EQ(listed->size(), static_cast<std::size_t>(c.kept));
        }

        // Read while the store is open, right after the commit: the file and what is left of the log.
        EXPECT_EQ(reader(gone_words), 0);
        if (c.kept > 0) {
            EXPECT_NE(reader("keptbodyword"), 0);
        }
        // New mail takes the freed pages; read again once it is in the main file.
        {
            MessageStore after(*m_db, m_root);
            const auto later_account = c.kept > 0 ? kept : add_account_row();
            const auto later_folder = c.kept > 0 ? kept_folder : add_mailbox_row(later_account);
            for (int i = 0; i < 12; ++i) {
                Message m;
                m.id = core::uuid_v4_bytes();
                m.account_id = later_account;
                m.mailbox_id = later_folder;
                m.remote_uid = static_cast<std::uint32_t>(1000 + i);
                m.message_id_header = "<later@x>";
                m.thread_id = core::uuid_v4_bytes();
                m.subject = "later";
                m.sender = core::mailbox_address_new("Later", "later", "example.org");
                m.body = MessageBody { std::string(static_cast<std::size_t>(3000 + 700 * i), 'a'), std::nullopt };
                m.body_state = BodyState::Downloaded;
                m.date_received = 5000 + i;
                ASSERT_TRUE(after.upsert(m).has_value());
            }
        }
        sql("PRAGMA wal_checkpoint(TRUNCATE)");
        EXPECT_EQ(reader(gone_words), 0) << "after new mail reused the freed pages";
        m_store.reset();
        m_db.reset();
    }
}

} // namespace
} // namespace store
