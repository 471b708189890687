// Opening "mail.db": first open, reopen, wrong key, foreign files, schema versions, a failing
// migration, the schema's constraints, the handle's lock and the statement helpers.
#include "StoreTestSupport.h"

#include "core/Log.h"
#include "crypto/DomainKey.h"
#include "store/Db.h"
#include "store/Schema.h"
#include "store/Search.h"
#include "store/Sql.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

namespace store::testing {
namespace {

// Captures log lines in a temporary file for the life of the object.
class LogCapture {
public:
    LogCapture()
        : m_file(std::tmpfile())
    {
        core::log_install(core::log_filter_parse("error"), false, m_file);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture()
    {
        core::log_install(core::log_filter_parse("off"), false, nullptr);
        std::fclose(m_file);
    }
    std::string text() const
    {
        std::fflush(m_file);
        std::rewind(m_file);
        std::string out;
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, m_file)) > 0)
            out.append(buffer, n);
        return out;
    }

private:
    std::FILE* m_file;
};

class DbTest : public ::testing::Test {
protected:
    ScratchDir dir;
    std::filesystem::path folder = dir.file("nested/data");
    std::filesystem::path file = folder / "mail.db";
    crypto::Key32 master = crypto::Key32::random();

    std::string scalar(const Database& db, const std::string& sql)
    {
        DbLock lock = db.lock();
        return query_text(lock.handle(), sql);
    }

    // A keyed file written directly through the codec (journal in WAL mode already).
    void make_raw_file(const std::string& sql)
    {
        std::filesystem::create_directories(folder);
        auto db_key = crypto::derive_domain_key(master, crypto::database_key_label());
        sqlite3* db = open_codec(file, key_hex(db_key));
        exec_ok(db, "PRAGMA journal_mode = WAL;" + sql);
        sqlite3_close(db);
    }
};

TEST_F(DbTest, first_open_creates_the_folder_file_and_whole_schema)
{
    auto db = database_open(folder, master);
    ASSERT_TRUE(db.has_value()) << core::mail_error_debug(db.error());
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(scalar(*db, "PRAGMA user_version"), "8");
    EXPECT_EQ(scalar(*db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(scalar(*db, "PRAGMA foreign_keys"), "1");
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"),
        "19"); // seventeen tables, the message listing rows and their pending marker; no full-text table yet
    // ten indexes, the local search's partial index of live messages and the three that give each
    // referring column an index it leads
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"), "14");
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"), "0");
    EXPECT_EQ(scalar(*db, "SELECT version || ',' || applied_at FROM schema_version"), "1,0");
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM schema_version"), "1");
    // An account's full-text table comes with its first message, with its delete trigger.
    const auto account = core::uuid_v4_bytes();
    {
        DbLock lock = db->lock();
        ASSERT_TRUE(write_search_document(lock, core::uuid_v4_bytes(), account, core::uuid_v4_bytes(), {}));
    }
    EXPECT_EQ(scalar(*db, "SELECT sql LIKE '%remove_diacritics 2%' FROM sqlite_master WHERE name = '"
                      + search_table_name(account) + "'"),
        "1");
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"), "1");
}

TEST_F(DbTest, fresh_schema_holds_no_rows_but_the_version_row)
{
    auto db = database_open(folder, master);
    ASSERT_TRUE(db.has_value());
    for (const char* table : { "accounts", "mailboxes", "messages", "attachments", "contacts", "contact_address_index",
             "contact_key_history", "openpgp_keys", "autocrypt_peers", "outbox", "change_queue", "conversation_state",
             "remote_content_allowances", "audit_events", "settings", "vault_envelopes" })
        EXPECT_EQ(scalar(*db, std::string("SELECT count(*) FROM ") + table), "0") << table;
}

TEST_F(DbTest, reopen_with_the_right_key_changes_nothing)
{
    ASSERT_TRUE(database_open(folder, master).has_value());
    std::string before = read_file(file);
    auto again = database_open(folder, master);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(scalar(*again, "PRAGMA user_version"), "8");
    again = std::unexpected(core::storage_failure("closed"));
    EXPECT_EQ(read_file(file), before);
}

TEST_F(DbTest, database_key_is_derived_from_the_master_key)
{
    ASSERT_TRUE(database_open(folder, master).has_value());
    auto db_key = crypto::derive_domain_key(master, crypto::database_key_label());
    EXPECT_TRUE(database_open_with_db_key(folder, db_key).has_value());
    EXPECT_FALSE(database_open_with_db_key(folder, master).has_value());
}

mode_t mode_of(const std::filesystem::path& path)
{
    struct stat info { };
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The data folder is created 0700 and every file of the database 0600, whatever the umask;
// a mail.db left readable by others is tightened on open.
TEST_F(DbTest, data_folder_and_database_files_are_private_whatever_the_umask)
{
    for (mode_t mask : { mode_t { 0 }, mode_t { 022 } }) {
        std::filesystem::remove_all(dir.file("nested"));
        mode_t saved = ::umask(mask);
        {
            auto db = database_open(folder, master);
            ASSERT_TRUE(db.has_value());
            EXPECT_EQ(mode_of(folder), 0700U) << "umask " << mask;
            EXPECT_EQ(mode_of(dir.file("nested")), 0700U);
            for (const char* name : { "mail.db", "mail.db-wal", "mail.db-shm" })
                EXPECT_EQ(mode_of(folder / name), 0600U) << name << ", umask " << mask;
            DbLock lock = db->lock();
            exec_ok(
                lock.handle(), "PRAGMA journal_mode = DELETE; BEGIN; CREATE TABLE j (a); INSERT INTO j VALUES (1);");
            EXPECT_EQ(mode_of(folder / "mail.db-journal"), 0600U) << "umask " << mask;
            exec_ok(lock.handle(), "COMMIT;");
        }
        std::filesystem::permissions(file, std::filesystem::perms(0644));
        EXPECT_TRUE(database_open(folder, master).has_value());
        EXPECT_EQ(mode_of(file), 0600U);
        ::umask(saved);
    }
}

void expect_wrong_key(const core::Result<Database>& result)
{
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, core::ErrorCode::StorageFailure);
    EXPECT_EQ(result.error().diagnostic, "store.wrong_key_or_corrupt");
    EXPECT_EQ(result.error().message,
        "The local mail database would not open. Its key is wrong or the file is damaged; nothing was changed.");
}

TEST_F(DbTest, other_master_key_is_refused_and_the_file_unchanged)
{
    ASSERT_TRUE(database_open(folder, master).has_value());
    std::string before = read_file(file);
    LogCapture log;
    expect_wrong_key(database_open(folder, crypto::Key32::random()));
    EXPECT_EQ(read_file(file), before);
    EXPECT_NE(log.text().find("store.wrong_key_or_corrupt"), std::string::npos);
}

TEST_F(DbTest, text_file_named_mail_db_is_refused_unchanged)
{
    std::filesystem::create_directories(folder);
    write_file(file, "From: someone\nnot a database at all\n");
    expect_wrong_key(database_open(folder, master));
    EXPECT_EQ(read_file(file), "From: someone\nnot a database at all\n");
}

// A "mail.db" shorter than one page beside its key (or beside a log holding commits) is damage:
// it is never taken for a first start, and nothing is changed.
TEST_F(DbTest, file_shorter_than_one_page_is_damage_and_left_alone)
{
    for (std::string_view content : { std::string_view(""), std::string_view("x") }) {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        write_file(file, content);
        expect_wrong_key(database_open(folder, master));
        EXPECT_EQ(read_file(file), content);
        EXPECT_FALSE(std::filesystem::exists(folder / "mail.db-wal"));
    }
    // An empty main file beside the log of 30 commits keeps that log.
    std::filesystem::remove_all(folder);
    {
        auto db = database_open(folder, master);
        ASSERT_TRUE(db.has_value());
    }
    auto db_key = crypto::derive_domain_key(master, crypto::database_key_label());
    sqlite3* raw = open_codec(file, key_hex(db_key));
    exec_ok(raw, "PRAGMA wal_autocheckpoint = 0; CREATE TABLE c (v);");
    for (int i = 0; i < 30; ++i)
        exec_ok(raw, "INSERT INTO c VALUES (" + std::to_string(i) + ");");
    std::filesystem::copy_file(folder / "mail.db-wal", dir.file("log"));
    sqlite3_close(raw);
    write_file(file, "");
    std::filesystem::copy_file(dir.file("log"), folder / "mail.db-wal", std::filesystem::copy_options::overwrite_existing);
    expect_wrong_key(database_open(folder, master));
    EXPECT_EQ(read_file(file), "");
    EXPECT_EQ(read_file(folder / "mail.db-wal"), read_file(dir.file("log")));
}

// A new database appears only whole: it is made under "mail.db.new" and renamed, and what a
// crash left of an earlier attempt is replaced.
TEST_F(DbTest, new_database_is_made_aside_and_renamed_into_place)
{
    std::filesystem::create_directories(folder);
    write_file(folder / "mail.db.new", "left by a crash");
    write_file(folder / "mail.db.new-journal", "left by a crash");
    auto db = database_open(folder, master);
    ASSERT_TRUE(db.has_value()) << core::mail_error_debug(db.error());
    EXPECT_EQ(scalar(*db, "PRAGMA user_version"), "8");
    for (const char* name : { "mail.db.new", "mail.db.new-journal", "mail.db.new-wal" })
        EXPECT_FALSE(std::filesystem::exists(folder / name)) << name;
}

// A folder the process may not write is reported as such, not as a wrong key (run as an ordinary
// user: the owner of the folder, which is read-only).
TEST_F(DbTest, read_only_folder_is_reported_as_read_only)
{
    {
        auto db = database_open(folder, master);
        ASSERT_TRUE(db.has_value());
    }
    const std::string before = read_file(file);
    const uid_t user = ::geteuid() == 0 ? 65534 : ::geteuid();
    ASSERT_EQ(::chown(dir.path().c_str(), user, user), 0);
    for (const auto& path : { dir.file("nested"), folder, file })
        ASSERT_EQ(::chown(path.c_str(), user, user), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(user) != 0 || ::setuid(user) != 0))
            ::_exit(2);
        auto db = database_open(folder, master);
        ::_exit(!db && db.error().diagnostic == "store.data_dir_read_only"
                    && db.error().message
                        == "The local mail database cannot be written: its folder or file is read-only. Nothing was "
                           "changed."
                ? 0
                : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::chmod(folder.c_str(), 0700);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(file), before);
}

TEST_F(DbTest, a_newer_version_is_from_the_future_and_not_logged)
{
    make_raw_file("PRAGMA user_version = " + std::to_string(schema_migrations().back().version + 1) + ";");
    std::string before = read_file(file);
    LogCapture log;
    auto db = database_open(folder, master);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().diagnostic, "store.schema_from_the_future");
    EXPECT_EQ(db.error().message, "This mail database was written by a newer LumenPost. Update the app.");
    EXPECT_EQ(log.text().find("schema_from_the_future"), std::string::npos);
    EXPECT_EQ(read_file(file), before);
}

TEST_F(DbTest, negative_version_counts_as_current)
{
    make_raw_file("PRAGMA user_version = -3;");
    auto db = database_open(folder, master);
    ASSERT_TRUE(db.has_value());
    EXPECT_EQ(scalar(*db, "PRAGMA user_version"), "-3");
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'accounts'"), "0");
}

TEST_F(DbTest, failing_migration_leaves_the_file_as_it_was)
{
    // A stray table of the same name makes the schema batch fail part-way.
    make_raw_file("CREATE TABLE outbox (x INTEGER);");
    std::string before = read_file(file);
    LogCapture log;
    auto db = database_open(folder, master);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().diagnostic, "store.migration_0001_failed");
    EXPECT_NE(log.text().find("store.migration_0001_failed"), std::string::npos);
    EXPECT_EQ(read_file(file), before);
    EXPECT_FALSE(std::filesystem::exists(folder / "mail.db-wal") && !read_file(folder / "mail.db-wal").empty()
        && file_contains(folder / "mail.db-wal", "accounts"));

    sqlite3* raw = open_codec(file, key_hex(crypto::derive_domain_key(master, crypto::database_key_label())));
    EXPECT_EQ(query_text(raw, "PRAGMA user_version"), "0");
    EXPECT_EQ(query_text(raw, "SELECT count(*) FROM sqlite_master WHERE name = 'accounts'"), "0");
    sqlite3_close(raw);
}

TEST_F(DbTest, unusable_folder_is_create_dir_failed)
{
    write_file(dir.file("plain-file"), "x");
    auto db = database_open(dir.file("plain-file") / "sub", master);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().diagnostic, "store.create_dir_failed");
}

TEST_F(DbTest, path_that_is_not_unicode_is_open_failed)
{
    auto db = database_open(dir.file("bad-\xff-name"), master);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().diagnostic, "store.open_failed");
}

TEST_F(DbTest, handles_share_one_connection_and_lock_serialises_threads)
{
    auto db = database_open(folder, master);
    ASSERT_TRUE(db.has_value());
    {
        DbLock lock = db->lock();
        ASSERT_TRUE(exec_batch(lock, "CREATE TEMP TABLE counter (n INTEGER); INSERT INTO counter VALUES (0);"));
    }
    Database copy = *db;
    EXPECT_EQ(db->use_count(), 2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&copy] {
            for (int i = 0; i < 50; ++i) {
                DbLock lock = copy.lock();
                auto tx = ImmediateTransaction::begin(lock);
                ASSERT_TRUE(tx.has_value());
                auto read = Statement::prepare(lock, "SELECT n FROM counter");
                ASSERT_TRUE(read && read->step().value_or(false));
                std::int64_t n = read->integer(0).value_or(-1);
                auto write = Statement::prepare(lock, "UPDATE counter SET n = ?1");
                ASSERT_TRUE(write && write->bind_int(1, n + 1) && write->run());
                ASSERT_TRUE(tx->commit());
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(scalar(*db, "SELECT n FROM counter"), "200");
}

TEST_F(DbTest, transaction_dropped_without_commit_rolls_back)
{
    auto db = database_open(folder, master);
    ASSERT_TRUE(db.has_value());
    DbLock lock = db->lock();
    {
        auto tx = ImmediateTransaction::begin(lock);
        ASSERT_TRUE(tx.has_value());
        ASSERT_TRUE(exec_batch(lock, "INSERT INTO settings VALUES ('k', x'00', 1);"));
    }
    EXPECT_EQ(query_text(lock.handle(), "SELECT count(*) FROM settings"), "0");
    EXPECT_TRUE(sqlite3_get_autocommit(lock.handle()));
}

// ---- schema constraints ---------------------------------------------------------------------

// The account's full-text table, the one search_table_name names.
constexpr const char* k_search = "search_000000000000400080000000000000a1";

class SchemaTest : public DbTest {
protected:
    void SetUp() override
    {
        auto opened = database_open(folder, master);
        ASSERT_TRUE(opened.has_value());
        db = *opened;
        run(R"sql(
                INSERT INTO accounts (id, display_name_sealed, email_address_sealed, provider_type, imap_config_sealed,
                    smtp_config_sealed, sync_policy, attachment_policy, remote_content_policy, draft_policy,
                    encryption_policy, created_at, updated_at)
                VALUES ('00000000-0000-4000-8000-0000000000a1', x'01', x'01', 'Generic', x'01', x'01', '{}', '{}', '{}', '{}', '{}', 0, 0);
                INSERT INTO mailboxes (id, account_id, remote_identifier_sealed, remote_identifier_fp,
                    display_name_sealed, special_use, created_at, updated_at)
                VALUES ('b1', '00000000-0000-4000-8000-0000000000a1', x'01', 'fp1', x'01', 'Inbox', 0, 0);
                INSERT INTO messages (id, account_id, mailbox_id, remote_uid, thread_id, date_received, flags_sealed,
                    created_at, updated_at) VALUES ('00000000-0000-4000-8000-0000000000e1', '00000000-0000-4000-8000-0000000000a1', 'b1', 7, 't', 0, x'01', 0, 0);
                INSERT INTO outbox (id, account_id, message_id, status, recipients_sealed, created_at, updated_at)
                VALUES ('o1', '00000000-0000-4000-8000-0000000000a1', 'x', 'Queued', x'01', 0, 0);
                INSERT INTO change_queue (id, account_id, change_sealed, created_at) VALUES ('c1', '00000000-0000-4000-8000-0000000000a1', x'01', 0);
                INSERT INTO attachments (id, message_id, filename_sealed, mime_type_sealed, disposition, created_at)
                VALUES ('f1', '00000000-0000-4000-8000-0000000000e1', x'01', x'01', 'attachment', 0);
                INSERT INTO settings VALUES ('pref:x', x'01', 0);
            )sql");
        DbLock lock = db.lock();
        ASSERT_TRUE(write_search_document(lock, core::try_parse_uuid("00000000-0000-4000-8000-0000000000e1").value(), core::try_parse_uuid("00000000-0000-4000-8000-0000000000a1").value(),
            core::uuid_v4_bytes(), { "hello", "", "", "", "" }));
    }
    int run(const std::string& sql)
    {
        DbLock lock = db.lock();
        return exec_rc(lock.handle(), sql);
    }
    std::string count(const std::string& table) { return scalar(db, "SELECT count(*) FROM " + table); }
    Database db;
};

TEST_F(SchemaTest, deleting_an_account_cascades_but_keeps_settings)
{
    ASSERT_EQ(run("DELETE FROM accounts WHERE id = '00000000-0000-4000-8000-0000000000a1';"), SQLITE_OK);
    for (const char* table : { "mailboxes", "messages", "outbox", "change_queue", "attachments", k_search })
        EXPECT_EQ(count(table), "0") << table;
    EXPECT_EQ(count("settings"), "1");
}

// Each foreign key's column leads a whole (not partial) index of its table, for every table the
// schema has now or gets later: what refers to a deleted row is then found without a scan.
TEST_F(SchemaTest, every_column_that_refers_to_another_table_leads_an_index)
{
    std::vector<std::string> unindexed;
    {
        DbLock lock = db.lock();
        auto st = Statement::prepare(lock,
            "SELECT m.name || '.' || f.\"from\" FROM sqlite_master m, pragma_foreign_key_list(m.name) f "
            "WHERE m.type = 'table' AND f.seq = 0 AND NOT EXISTS (SELECT 1 FROM pragma_index_list(m.name) l, "
            "pragma_index_info(l.name) i WHERE l.partial = 0 AND i.seqno = 0 AND i.name = f.\"from\") ORDER BY 1");
        ASSERT_TRUE(st.has_value());
        while (st->step().value_or(false))
            unindexed.push_back(st->text(0).value_or(""));
    }
    EXPECT_EQ(unindexed, std::vector<std::string> {});
    EXPECT_NE(scalar(db, "SELECT count(*) FROM sqlite_master m, pragma_foreign_key_list(m.name) f WHERE m.type = 'table'"),
        "0");
}

TEST_F(SchemaTest, deleting_a_mailbox_removes_its_messages_and_search_rows)
{
    ASSERT_EQ(run("DELETE FROM mailboxes WHERE id = 'b1';"), SQLITE_OK);
    EXPECT_EQ(count("messages"), "0");
    EXPECT_EQ(count(k_search), "0");
    EXPECT_EQ(count("outbox"), "1");
}

struct ConstraintCase {
    const char* name;
    const char* sql;
    int expected;
};

const ConstraintCase k_constraint_cases[] = {
    { "two_null_uids_allowed",
        "INSERT INTO messages (id, account_id, mailbox_id, thread_id, date_received, flags_sealed, created_at, "
        "updated_at) VALUES ('m2', '00000000-0000-4000-8000-0000000000a1', 'b1', 't', 0, x'01', 0, 0), ('m3', '00000000-0000-4000-8000-0000000000a1', 'b1', 't', 0, x'01', 0, 0);",
        SQLITE_OK },
    { "same_uid_in_a_mailbox_refused",
        "INSERT INTO messages (id, account_id, mailbox_id, remote_uid, thread_id, date_received, flags_sealed, "
        "created_at, updated_at) VALUES ('m2', '00000000-0000-4000-8000-0000000000a1', 'b1', 7, 't', 0, x'01', 0, 0);",
        SQLITE_CONSTRAINT_UNIQUE },
    { "same_mailbox_fingerprint_refused",
        "INSERT INTO mailboxes (id, account_id, remote_identifier_sealed, remote_identifier_fp, "
        "display_name_sealed, special_use, created_at, updated_at) VALUES ('b2', '00000000-0000-4000-8000-0000000000a1', x'01', 'fp1', x'01', "
        "'None', 0, 0);",
        SQLITE_CONSTRAINT_UNIQUE },
    { "child_of_missing_account_refused",
        "INSERT INTO change_queue (id, account_id, change_sealed, created_at) VALUES ('c2', 'nope', x'01', 0);",
        SQLITE_CONSTRAINT_FOREIGNKEY },
    { "attachment_of_missing_message_refused",
        "INSERT INTO attachments (id, message_id, filename_sealed, mime_type_sealed, disposition, created_at) "
        "VALUES ('f2', 'nope', x'01', x'01', 'inline', 0);",
        SQLITE_CONSTRAINT_FOREIGNKEY },
    { "deleting_a_message_without_search_row", "DELETE FROM search_000000000000400080000000000000a1; DELETE FROM messages;", SQLITE_OK },
    { "contact_delete_cascades",
        "INSERT INTO contacts (id, display_name_sealed, addresses_sealed, created_at, updated_at) VALUES ('k1', "
        "x'01', x'01', 0, 0); INSERT INTO contact_address_index VALUES ('afp', 'k1'); INSERT INTO "
        "contact_key_history (id, contact_id, fingerprint, discovery_source, trust_state, first_seen_at) VALUES "
        "('h1', 'k1', 'F', 'Manual', 'Unknown', 0); DELETE FROM contacts; SELECT 1 / (SELECT count(*) = 0 FROM "
        "contact_address_index) / (SELECT count(*) = 0 FROM contact_key_history);",
        SQLITE_OK },
};

class SchemaConstraintTest : public SchemaTest, public ::testing::WithParamInterface<ConstraintCase> { };

TEST_P(SchemaConstraintTest, constraint_holds)
{
    EXPECT_EQ(run(GetParam().sql), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SchemaConstraintTest, ::testing::ValuesIn(k_constraint_cases),
    [](const auto& tested) { return std::string(tested.param.name); });

// ---- statement helpers ----------------------------------------------------------------------

TEST_F(DbTest, column_readers_refuse_other_storage_classes)
{
    auto db = database_open(folder, master);
    ASSERT_TRUE(db.has_value());
    DbLock lock = db->lock();
    auto st = Statement::prepare(lock, "SELECT ?1, ?2, ?3, ?4, NULL");
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->bind_text(1, "text"));
    ASSERT_TRUE(st->bind_blob(2, std::string_view("\x00\x01", 2)));
    ASSERT_TRUE(st->bind_int(3, -5));
    ASSERT_TRUE(st->bind_text(4, ""));
    ASSERT_TRUE(st->step().value_or(false));
    EXPECT_EQ(st->text(0).value_or("?"), "text");
    EXPECT_FALSE(st->blob(0).has_value());
    EXPECT_EQ(st->blob(1).value_or("?"), std::string("\x00\x01", 2));
    EXPECT_FALSE(st->text(1).has_value());
    EXPECT_EQ(st->integer(2).value_or(0), -5);
    EXPECT_FALSE(st->integer(0).has_value());
    EXPECT_EQ(st->text(3).value_or("?"), "");
    EXPECT_FALSE(st->text(4).has_value());
    EXPECT_EQ(st->opt_text(4).value_or("?"), std::nullopt);
    EXPECT_EQ(st->opt_blob(4).value_or("?"), std::nullopt);
    EXPECT_FALSE(st->opt_integer(1).has_value());
    EXPECT_EQ(st->integer(0).error().code, SQLITE_MISMATCH);
    EXPECT_FALSE(st->text(9).has_value());
    EXPECT_FALSE(Statement::prepare(lock, "SELECT 1; SELECT 2").has_value());
    EXPECT_FALSE(st->bind_int(7, 1).has_value());
}

// A kept statement comes back reset with nothing bound; a second use of the same text while the
// first is out gets a statement of its own; a kept statement survives a change of the schema.
TEST_F(DbTest, kept_statements_come_back_reset_and_are_never_shared)
{
    auto db = database_open(folder, master);
    ASSERT_TRUE(db.has_value());
    DbLock lock = db->lock();
    sqlite3_stmt* first = nullptr;
    sqlite3_stmt* second = nullptr;
    {
        auto st = Statement::cached(lock, "SELECT ?1");
        ASSERT_TRUE(st.has_value());
        ASSERT_TRUE(st->bind_text(1, "secret"));
        ASSERT_TRUE(st->step().value_or(false));
        EXPECT_EQ(st->text(0).value_or(""), "secret");
        first = st->raw();
        auto again = Statement::cached(lock, "SELECT ?1");
        ASSERT_TRUE(again.has_value());
        second = again->raw();
        EXPECT_NE(second, first);
    }
    {
        auto st = Statement::cached(lock, "SELECT ?1");
        ASSERT_TRUE(st.has_value());
        EXPECT_TRUE(st->raw() == first || st->raw() == second);
        ASSERT_TRUE(st->step().value_or(false));
        EXPECT_EQ(st->column_type(0), SQLITE_NULL);
    }
    exec_ok(lock.handle(), "CREATE TABLE kept_probe (x INTEGER); INSERT INTO kept_probe VALUES (7);");
    {
        auto st = Statement::cached(lock, "SELECT count(*) FROM kept_probe");
        ASSERT_TRUE(st.has_value());
        ASSERT_TRUE(st->step().value_or(false));
    }
    exec_ok(lock.handle(), "ALTER TABLE kept_probe ADD COLUMN y TEXT; INSERT INTO kept_probe (x) VALUES (8);");
    auto st = Statement::cached(lock, "SELECT count(*) FROM kept_probe");
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->step().value_or(false));
    EXPECT_EQ(st->integer(0).value_or(0), 2);
}

} // namespace
} // namespace store::testing
