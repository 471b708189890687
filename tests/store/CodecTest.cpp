// The page codec against the real file system: what reaches the disk (main file, log, journal,
// shared memory), wrong or missing keys, tampering, crash copies and the SQLCipher 3 peer.
#include "StoreTestSupport.h"

#include "store/Codec.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace store::testing {
namespace {

// Goes into the rows as plain text and is then searched for in the raw bytes of the files on disk.
// Texts planted later, such as "PLANTED-body-word", share its first word, so a search for
// "PLANTED" covers both.
constexpr std::string_view k_marker = "PLANTED-subject-7f3a9c";

// The recursive query counts from 1 while i is below count, so a count of 0 still yields the one
// seed row. Row 1 reads "PLANTED-subject-7f3a9c-1-" plus 40 random hex digits. The text is spliced
// into the SQL unescaped and must hold no single quote.
std::string marker_rows_sql(int count, std::string_view text = k_marker)
{
    return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count)
        + ") INSERT INTO t (v) SELECT '" + std::string(text) + "-' || i || '-' || hex(randomblob(20)) FROM n;";
}

class CodecTest : public ::testing::Test {
protected:
    ScratchDir dir;
    // Built from dir, as hex is from key, so each has to be declared after the member it reads.
    std::filesystem::path file = dir.file("mail.db");
    crypto::Key32 key = crypto::Key32::random();
    std::string hex = key_hex(key);

    // A file with `rows` marker rows, closed cleanly.
    void make_file(int rows, const std::string& journal_mode = "WAL")
    {
        sqlite3* db = open_codec(file, hex);
        exec_ok(db, "PRAGMA journal_mode = " + journal_mode + "; CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);");
        exec_ok(db, marker_rows_sql(rows));
        // Closing the last connection in log mode checkpoints the log and removes it, so callers
        // that read the main file afterwards see the rows in it.
        sqlite3_close(db);
    }
};

TEST_F(CodecTest, new_file_is_encrypted_and_reopens)
{
    make_file(2000);
    std::string bytes = read_file(file);
    // Makes sure there are several pages to search; the checks below would mean little on an
    // almost empty file.
    ASSERT_GE(bytes.size(), 4096U * 3);
    EXPECT_EQ(bytes.size() % 4096, 0U);
    // The length of 16 is given explicitly because SQLite's file header includes the zero byte
    // after the text.
    EXPECT_NE(bytes.substr(0, 16), std::string("SQLite format 3\0", 16));
    EXPECT_EQ(bytes.find(k_marker), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir.file("mail.db-wal")));

    sqlite3* db = open_codec(file, hex);
    EXPECT_EQ(query_text(db, "SELECT count(*) FROM t WHERE v LIKE 'PLANTED-%'"), "2000");
    EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(query_text(db, "PRAGMA page_size"), "4096");
    EXPECT_EQ(query_text(db, "PRAGMA cipher_compatibility"), "4");
    sqlite3_close(db);
}

TEST_F(CodecTest, wrong_key_fails_and_leaves_the_file_unchanged)
{
    make_file(50);
    std::string before = read_file(file);
    // A wrong key shows only when page 1 is first read, so the error is expected from the
    // statement, not from opening.
    sqlite3* db = open_codec(file, key_hex(crypto::Key32::random()));
    EXPECT_EQ(exec_rc(db, "SELECT count(*) FROM sqlite_master"), SQLITE_NOTADB);
    // A write is tried as well, so that the byte comparison below also covers a refused change.
    EXPECT_NE(exec_rc(db, "CREATE TABLE x (a)"), SQLITE_OK);
    sqlite3_close(db);
    EXPECT_EQ(read_file(file), before);
}

TEST_F(CodecTest, stock_sqlite_cannot_read_the_file)
{
    make_file(10);
    sqlite3* db = nullptr;
    // SQLite opens lazily and does not look at the header yet; the open succeeds and the first
    // query reports the error.
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr), SQLITE_NOTADB);
    sqlite3_close(db);
}

TEST_F(CodecTest, without_a_key_nothing_is_read_or_written)
{
    sqlite3* db = open_codec(file, "");
    EXPECT_NE(
        exec_rc(db, "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('" + std::string(k_marker) + "');"), SQLITE_OK);
    EXPECT_FALSE(store::codec::prepare_connection(db).has_value());
    sqlite3_close(db);
    EXPECT_FALSE(file_contains(file, k_marker));
    // Stricter than the marker search: the refused CREATE TABLE must not have left even a first
    // page.
    EXPECT_EQ(read_file(file).size(), 0U);

    // SQLite takes a file of zero bytes for a new database, so the same path can be used again
    // here.
    make_file(10);
    db = open_codec(file, "");
    EXPECT_NE(exec_rc(db, "SELECT count(*) FROM t"), SQLITE_OK);
    sqlite3_close(db);
}

TEST_F(CodecTest, passphrase_keys_and_rekey_are_refused)
{
    sqlite3* db = open_codec(file, "");
    EXPECT_NE(exec_rc(db, "PRAGMA key = 'correct horse';"), SQLITE_OK);
    // This has the raw key form, but four hex digits give two bytes, far short of the 32 that
    // AES-256 needs.
    EXPECT_NE(exec_rc(db, "PRAGMA key = \"x'abcd'\";"), SQLITE_OK);
    // The value is a full raw key, so its shape cannot be the reason for the refusal.
    EXPECT_NE(exec_rc(db, "PRAGMA rekey = \"x'" + hex + "'\";"), SQLITE_OK);
    EXPECT_NE(exec_rc(db, "PRAGMA cipher_compatibility = 2;"), SQLITE_OK);
    sqlite3_close(db);
}

// Log frames and the shared-memory index, with committed frames not yet checkpointed and a
// write transaction open whose pages spill into the log.
TEST_F(CodecTest, log_and_index_hold_no_plaintext_while_open)
{
    sqlite3* db = open_codec(file, hex);
    // Without automatic checkpoints the frames stay in the log; a cache of eight pages makes the
    // large transaction below write pages out before it commits.
    exec_ok(db, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; PRAGMA cache_size = 8;");
    exec_ok(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);");
    exec_ok(db, marker_rows_sql(3000));
    // There is no COMMIT here on purpose: the files are searched while this transaction is still
    // open.
    exec_ok(db, "BEGIN; " + marker_rows_sql(3000, "PLANTED-body-word"));
    auto wal = dir.file("mail.db-wal");
    ASSERT_GT(read_file(wal).size(), 100U * 4096);
    for (const auto& path : { file, wal, dir.file("mail.db-shm") }) {
        EXPECT_FALSE(file_contains(path, "PLANTED")) << path;
        EXPECT_FALSE(file_contains(path, "SQLite format 3")) << path;
    }
    exec_ok(db, "COMMIT;");
    EXPECT_EQ(query_text(db, "SELECT count(*) FROM t"), "6000");
    // Until now the rows were only in the log. The checkpoint moves them into the main file, which
    // is why that file is searched a second time.
    exec_ok(db, "PRAGMA wal_checkpoint(TRUNCATE);");
    EXPECT_FALSE(file_contains(file, "PLANTED"));
    EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
    sqlite3_close(db);
}

// A copy of the main file and the log taken while the connection is open is what a crash
// leaves behind: opening it must recover the committed frames from the encrypted log.
TEST_F(CodecTest, crash_copy_recovers_committed_log_frames)
{
    sqlite3* db = open_codec(file, hex);
    exec_ok(db, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;");
    exec_ok(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);");
    exec_ok(db, marker_rows_sql(1500));
    ScratchDir copy;
    // Both copies must be made before the close, which would checkpoint and delete the log. The
    // shared-memory index is not copied; SQLite rebuilds it from the log.
    std::filesystem::copy_file(file, copy.file("mail.db"));
    std::filesystem::copy_file(dir.file("mail.db-wal"), copy.file("mail.db-wal"));
    sqlite3_close(db);

    EXPECT_FALSE(file_contains(copy.file("mail.db-wal"), "PLANTED"));
    sqlite3* recovered = open_codec(copy.file("mail.db"), hex);
    // With checkpoints off, the copied main file holds none of these rows, so the count can come
    // only from replayed frames.
    EXPECT_EQ(query_text(recovered, "SELECT count(*) FROM t"), "1500");
    EXPECT_EQ(query_text(recovered, "PRAGMA integrity_check"), "ok");
    sqlite3_close(recovered);
}

// Rollback journal: the original pages of a spilled transaction sit in the journal encrypted,
// and a crash copy rolls back to the committed state.
TEST_F(CodecTest, hot_rollback_journal_is_encrypted_and_rolls_back)
{
    sqlite3* db = open_codec(file, hex);
    // Four cached pages cannot hold the update below, so SQLite must write the original pages to
    // the journal and changed pages to the main file before the commit.
    exec_ok(db, "PRAGMA journal_mode = DELETE; PRAGMA cache_size = 4;");
    exec_ok(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);");
    exec_ok(db, marker_rows_sql(2000));
    exec_ok(db, "BEGIN; UPDATE t SET v = 'overwritten-' || id || '-' || hex(randomblob(20));");
    auto journal = dir.file("mail.db-journal");
    ASSERT_GT(read_file(journal).size(), 10U * 4096);
    EXPECT_FALSE(file_contains(journal, "PLANTED"));
    EXPECT_FALSE(file_contains(file, "overwritten"));
    ScratchDir copy;
    std::filesystem::copy_file(file, copy.file("mail.db"));
    // SQLite finds a hot journal by name, so the copy has to be called "mail.db-journal" beside
    // "mail.db". It is taken before the ROLLBACK, which ends the journal.
    std::filesystem::copy_file(journal, copy.file("mail.db-journal"));
    exec_ok(db, "ROLLBACK;");
    sqlite3_close(db);

    sqlite3* recovered = open_codec(copy.file("mail.db"), hex);
    // A page left in its updated state would hold "overwritten-" rows and lower this count.
    EXPECT_EQ(query_text(recovered, "SELECT count(*) FROM t WHERE v LIKE 'PLANTED-%'"), "2000");
    EXPECT_EQ(query_text(recovered, "PRAGMA integrity_check"), "ok");
    sqlite3_close(recovered);
}

TEST_F(CodecTest, large_sorts_spill_to_memory_not_disk)
{
    make_file(20000);
    sqlite3* db = open_codec(file, hex);
    // Asks for temporary files on disk and leaves almost no cache, so sorts and temporary tables
    // have to spill.
    exec_ok(db, "PRAGMA cache_size = 4; PRAGMA temp_store = FILE;");
    // Character 30 lies in the random hex digits even for five-digit row numbers (22 marker
    // characters, a dash, five digits, a dash), so insertion order does not help the sort. The
    // LIMIT keeps SQLite from dropping the subquery's ORDER BY as useless.
    EXPECT_EQ(query_text(db, "SELECT count(*) FROM (SELECT v FROM t ORDER BY substr(v, 30) LIMIT 19999)"), "19999");
    exec_ok(db, "CREATE TEMP TABLE scratch AS SELECT v FROM t;");
    EXPECT_EQ(query_text(db, "SELECT count(*) FROM scratch"), "20000");
    // A fingerprint that does not depend on row order: the number of distinct values, their total
    // length and the sum of the character codes at position 40.
    const std::string whole = "SELECT count(DISTINCT v) || ' ' || sum(length(v)) || ' ' || sum(unicode(substr(v, 40))) FROM ";
    EXPECT_EQ(query_text(db, whole + "scratch"), query_text(db, whole + "t"));
    // A statement that fails half-way is undone from its statement journal, a temporary file many
    // times the size of its pieces: every page comes back as it was.
    exec_ok(db, "BEGIN; UPDATE t SET v = 'PLANTED-' || v WHERE rowid < 15000;");
    // Taken inside the transaction after the first update, so the failed statement must restore
    // this uncommitted state, not the last committed one.
    const std::string before = query_text(db, whole + "t");
    // Row 19000 asks for id 1, which row 1 already holds. SQLite's default conflict handling
    // undoes only this statement and keeps the transaction open, so the COMMIT below still works.
    EXPECT_EQ(exec_rc(db, "UPDATE t SET v = v || v, id = CASE WHEN id = 19000 THEN 1 ELSE id END"),
        SQLITE_CONSTRAINT_PRIMARYKEY);
    EXPECT_EQ(query_text(db, whole + "t"), before);
    exec_ok(db, "COMMIT;");
    EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
    sqlite3_close(db);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename(), "mail.db");
}

// Offsets count from the start of the file: 4096 * 3 + 500 is inside page 4, and 4096 * 4 - 80 + 2
// is the third byte of that page's 80 reserved bytes, which begin with the IV. Damage to page 1
// reads as "not a database", damage further on as a data error.
struct TamperCase {
    const char* name;
    long offset; // within the file
    int expected; // extended result code of the read
};

// Page 2 is t's root; page 1 carries the salt (bytes 0-15), then the encrypted header.
const TamperCase k_tamper_cases[] = {
    { "page_one_body", 100, SQLITE_NOTADB },
    { "page_one_tag", 4096 - 10, SQLITE_NOTADB },
    { "page_one_salt", 3, SQLITE_NOTADB },
    { "later_page_body", 4096 * 3 + 500, SQLITE_IOERR_DATA },
    { "later_page_iv", 4096 * 4 - 80 + 2, SQLITE_IOERR_DATA },
    { "later_page_tag", 4096 * 4 - 1, SQLITE_IOERR_DATA },
};

class CodecTamperTest : public CodecTest, public ::testing::WithParamInterface<TamperCase> { };

TEST_P(CodecTamperTest, flipped_byte_is_an_error_not_data)
{
    // 500 rows of about 70 bytes fill roughly ten pages, so the offsets in page 4 hit rows of t
    // that the scan below must read.
    make_file(500, "DELETE");
    std::string bytes = read_file(file);
    ASSERT_GT(bytes.size(), static_cast<std::size_t>(GetParam().offset));
    bytes[static_cast<std::size_t>(GetParam().offset)] ^= 0x01;
    write_file(file, bytes);
    sqlite3* db = open_codec(file, hex);
    EXPECT_EQ(exec_rc(db, "SELECT count(*), sum(length(v)) FROM t"), GetParam().expected);
    sqlite3_close(db);
}

// The case name becomes the last part of the test name, so it must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, CodecTamperTest, ::testing::ValuesIn(k_tamper_cases),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST_F(CodecTest, text_file_named_like_the_database_is_not_a_database)
{
    // One text is shorter than a page; the other covers two pages of 4096 bytes and part of a
    // third.
    for (std::string text : { std::string("hello, this is not a database\n"), std::string(9000, 'x') }) {
        write_file(file, text);
        sqlite3* db = open_codec(file, hex);
        EXPECT_EQ(exec_rc(db, "SELECT count(*) FROM sqlite_master"), SQLITE_NOTADB);
        sqlite3_close(db);
        EXPECT_EQ(read_file(file), text);
    }
}

TEST_F(CodecTest, compatibility_three_uses_its_own_geometry)
{
    sqlite3* db = open_codec(file, hex, 3);
    exec_ok(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);");
    exec_ok(db, marker_rows_sql(300));
    sqlite3_close(db);
    std::string bytes = read_file(file);
    EXPECT_EQ(bytes.size() % 1024, 0U);
    EXPECT_EQ(bytes.find(k_marker), std::string::npos);

    db = open_codec(file, hex, 3);
    EXPECT_EQ(query_text(db, "PRAGMA page_size"), "1024");
    EXPECT_EQ(query_text(db, "SELECT count(*) FROM t"), "300");
    sqlite3_close(db);
    // The key is right, but the file was written with the settings of version 3, so page 1 does
    // not verify under those of version 4.
    db = open_codec(file, hex, 4);
    EXPECT_EQ(exec_rc(db, "SELECT count(*) FROM t"), SQLITE_NOTADB);
    sqlite3_close(db);
}

// ---- the SQLCipher 3 command line as peer -------------------------------------------------

bool have_sqlcipher()
{
    return std::system("command -v sqlcipher > /dev/null 2>&1") == 0;
}

// FAIL and GTEST_SKIP return only from this function, so callers must return right after it. Only
// a CI value of exactly "true" turns the skip into a failure.
void skip_or_fail_without_peer()
{
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string_view(ci) == "true")
        FAIL() << "sqlcipher (Debian package sqlcipher) is required under CI";
    GTEST_SKIP() << "sqlcipher not installed";
}

// Runs the script through `sqlcipher -batch <file>` and returns its standard output.
std::string run_sqlcipher(const std::filesystem::path& file, const std::filesystem::path& script, int& status)
{
    // Error output is merged in, so a failed expectation can print what the peer complained about.
    // The quotes keep spaces in paths together; the paths must hold no single quote.
    std::string command = "sqlcipher -batch '" + file.string() + "' < '" + script.string() + "' 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    if (pipe == nullptr) {
        status = -1;
        return out;
    }
    char buffer[4096];
    std::size_t n = 0;
    // Reads to the end before pclose, so the peer is not cut off while still writing. Only the n
    // bytes just read are appended, as the buffer has no terminating zero.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    // This is the wait status of the shell, zero only when the command exited normally with code
    // 0.
    status = ::pclose(pipe);
    return out;
}

TEST_F(CodecTest, CodecInterop_sqlcipher3_reads_our_file)
{
    if (!have_sqlcipher())
        return skip_or_fail_without_peer();
    sqlite3* db = open_codec(file, hex, 3);
    exec_ok(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);");
    exec_ok(db, marker_rows_sql(400));
    exec_ok(db, "INSERT INTO t (v) VALUES ('last-row-from-us');");
    sqlite3_close(db);

    auto script = dir.file("read.sql");
    // The key must come first, before a statement that reads the file.
    write_file(script,
        "PRAGMA key = \"x'" + hex
            + "'\";\nSELECT count(*) FROM t;\nSELECT v FROM t ORDER BY id DESC LIMIT 1;\n"
              "PRAGMA integrity_check;\n");
    int status = 0;
    std::string out = run_sqlcipher(file, script, status);
    EXPECT_EQ(status, 0) << out;
    // 400 marker rows and the last one make 401. The three results must follow each other
    // directly, but other output around them is allowed.
    EXPECT_NE(out.find("401\nlast-row-from-us\nok\n"), std::string::npos) << out;
}

TEST_F(CodecTest, CodecInterop_we_read_a_sqlcipher3_file)
{
    if (!have_sqlcipher())
        return skip_or_fail_without_peer();
    auto script = dir.file("write.sql");
    write_file(script,
        "PRAGMA key = \"x'" + hex + "'\";\nCREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);\n" + marker_rows_sql(400)
            + "\nINSERT INTO t (v) VALUES ('last-row-from-peer');\n");
    int status = 0;
    std::string out = run_sqlcipher(file, script, status);
    // Stops here on failure, since the rest needs the file that the peer has written.
    ASSERT_EQ(status, 0) << out;
    EXPECT_FALSE(file_contains(file, k_marker));

    sqlite3* db = open_codec(file, hex, 3);
    EXPECT_EQ(query_text(db, "SELECT count(*) FROM t"), "401");
    EXPECT_EQ(query_text(db, "SELECT v FROM t ORDER BY id DESC LIMIT 1"), "last-row-from-peer");
    EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
    // Our writes to the peer's file must stay readable by the peer.
    exec_ok(db, "INSERT INTO t (v) VALUES ('appended-by-us');");
    // Closed before the peer opens the file again, so that it finds the finished insert and no
    // open connection.
    sqlite3_close(db);
    auto check = dir.file("check.sql");
    write_file(check, "PRAGMA key = \"x'" + hex + "'\";\nSELECT v FROM t ORDER BY id DESC LIMIT 1;\n");
    out = run_sqlcipher(file, check, status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("appended-by-us"), std::string::npos) << out;
}

} // namespace
} // namespace store::testing
