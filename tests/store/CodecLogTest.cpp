// The log and journal of the page codec as damage and foreign files leave them: frames of
// another database under the same key, a frame changed in the middle of the log, a torn tail;
// and what the frame headers and journal records keep of the plaintext.
#include "StoreTestSupport.h"

#include "core/Error.h"
#include "store/Db.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <vector>

namespace store::testing {
namespace {

constexpr std::size_t k_page = 4096;
constexpr std::size_t k_reserve = 80;
constexpr std::size_t k_log_header = 32;
constexpr std::size_t k_frame = 24 + k_page;

std::string rows_sql(int count, std::string_view tag)
{
    return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count)
        + ") INSERT INTO t (v) SELECT '" + std::string(tag) + "-' || i || '-' || hex(randomblob(40)) FROM n;";
}

class CodecLogTest : public ::testing::Test {
protected:
    ScratchDir dir;
    ScratchDir copy;
    crypto::Key32 key = crypto::Key32::random();
    std::string hex = key_hex(key);

    // A database in log mode whose committed transactions (`transactions` of 150 rows each,
    // tagged "tx<k>") sit in the log, not checkpointed; the main file and the log are copied into
    // `into` while the connection is open, as a crash leaves them.
    void crash_copy(const ScratchDir& from, const ScratchDir& into, int transactions, std::string_view prefix = "tx")
    {
        sqlite3* db = open_codec(from.file("mail.db"), hex);
        exec_ok(db, "PRAGMA journal_mode = WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);");
        exec_ok(db, "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA wal_autocheckpoint = 0;");
        for (int k = 0; k < transactions; ++k)
            exec_ok(db, "BEGIN; " + rows_sql(150, std::string(prefix) + std::to_string(k)) + " COMMIT;");
        std::filesystem::copy_file(from.file("mail.db"), into.file("mail.db"));
        std::filesystem::copy_file(from.file("mail.db-wal"), into.file("mail.db-wal"));
        sqlite3_close(db);
    }

    std::string count_in(const ScratchDir& where, const std::string& where_sql = "")
    {
        sqlite3* db = open_codec(where.file("mail.db"), hex);
        std::string out = query_text(db, "SELECT count(*) FROM t" + where_sql);
        EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
        sqlite3_close(db);
        return out;
    }
};

// Another database under the same key left its log next to ours: none of its frames may reach
// our file; opening ignores them and the file stays sound.
TEST_F(CodecLogTest, log_of_another_database_under_the_same_key_is_never_replayed)
{
    ScratchDir other;
    ScratchDir other_copy;
    crash_copy(other, other_copy, 3, "foreign");
    {
        sqlite3* db = open_codec(copy.file("mail.db"), hex);
        exec_ok(db, "PRAGMA journal_mode = WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);");
        exec_ok(db, rows_sql(40, "ours"));
        sqlite3_close(db);
    }
    ASSERT_FALSE(std::filesystem::exists(copy.file("mail.db-wal")));
    std::filesystem::copy_file(other_copy.file("mail.db-wal"), copy.file("mail.db-wal"));

    EXPECT_EQ(count_in(copy), "40");
    EXPECT_EQ(count_in(copy, " WHERE v LIKE 'foreign%'"), "0");
    // Closing checkpointed nothing foreign either.
    EXPECT_EQ(count_in(copy), "40");
}

struct MidLogCase {
    const char* name;
    std::size_t at; // byte changed within the frame: header (0-23) or page
};

// Byte 2 lies in the page number, 5 in the database size, 9 in the salts, 17 in the checksum.
const MidLogCase k_mid_log_cases[] = {
    { "page", 24 + 700 },
    { "page_tag", 24 + 4096 - 5 },
    { "header_page_number", 2 },
    { "header_database_size", 5 },
    { "header_salt", 9 },
    { "header_checksum", 17 },
};

class CodecMidLogTest : public CodecLogTest, public ::testing::WithParamInterface<MidLogCase> { };

TEST_P(CodecMidLogTest, changed_frame_in_the_middle_of_the_log_fails_the_open_and_changes_nothing)
{
    crash_copy(dir, copy, 6);
    std::string log = read_file(copy.file("mail.db-wal"));
    const std::size_t frames = (log.size() - k_log_header) / k_frame;
    ASSERT_GT(frames, 12U);
    log[k_log_header + (frames / 2) * k_frame + GetParam().at] ^= 0x10;
    write_file(copy.file("mail.db-wal"), log);
    const std::string main_before = read_file(copy.file("mail.db"));

    auto opened = database_open_with_db_key(copy.path(), key);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().diagnostic, "store.wrong_key_or_corrupt");
    EXPECT_EQ(read_file(copy.file("mail.db")), main_before);
    EXPECT_EQ(read_file(copy.file("mail.db-wal")), log);
}

INSTANTIATE_TEST_SUITE_P(Cases, CodecMidLogTest, ::testing::ValuesIn(k_mid_log_cases),
    [](const auto& tested) { return std::string(tested.param.name); });

// A frame changed on disk while the connection is open reaches the main file through a
// checkpoint only as a page that fails its tag: reading it is an error, never data.
TEST_F(CodecLogTest, frame_changed_under_a_running_connection_is_never_read_as_data)
{
    sqlite3* db = open_codec(dir.file("mail.db"), hex);
    exec_ok(db, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;");
    exec_ok(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); PRAGMA wal_checkpoint(TRUNCATE);");
    exec_ok(db, "BEGIN; " + rows_sql(600, "live") + " COMMIT;");
    std::string log = read_file(dir.file("mail.db-wal"));
    const std::size_t frames = (log.size() - k_log_header) / k_frame;
    ASSERT_GT(frames, 10U);
    {
        const std::size_t at = k_log_header + (frames / 2) * k_frame + 24 + 900;
        std::fstream out(dir.file("mail.db-wal"), std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(static_cast<std::streamoff>(at));
        out.put(static_cast<char>(log[at] ^ 0x01));
    }
    (void)exec_rc(db, "PRAGMA wal_checkpoint(TRUNCATE);");
    sqlite3_close(db);

    db = open_codec(dir.file("mail.db"), hex);
    EXPECT_EQ(exec_rc(db, "SELECT count(*), sum(length(v)) FROM t"), SQLITE_IOERR_DATA);
    sqlite3_close(db);
}

struct TornCase {
    const char* name;
    bool cut; // the log ends inside its last frame; otherwise the last frame holds other bytes
};

class CodecTornTailTest : public CodecLogTest, public ::testing::WithParamInterface<TornCase> { };

TEST_P(CodecTornTailTest, torn_last_frame_drops_only_the_last_transaction)
{
    crash_copy(dir, copy, 4);
    std::string log = read_file(copy.file("mail.db-wal"));
    ASSERT_EQ((log.size() - k_log_header) % k_frame, 0U);
    const std::size_t last = log.size() - k_frame;
    if (GetParam().cut)
        log.resize(last + 24 + 1000);
    else
        for (std::size_t i = last + 24 + 2000; i < log.size(); ++i)
            log[i] = static_cast<char>(i * 7);
    write_file(copy.file("mail.db-wal"), log);

    EXPECT_EQ(count_in(copy), "450");
    EXPECT_EQ(count_in(copy, " WHERE v LIKE 'tx3-%'"), "0");
    auto opened = database_open_with_db_key(copy.path(), key);
    EXPECT_TRUE(opened.has_value());
}

const TornCase k_torn_cases[] = { { "cut_short", true }, { "garbled", false } };

INSTANTIATE_TEST_SUITE_P(Cases, CodecTornTailTest, ::testing::ValuesIn(k_torn_cases),
    [](const auto& tested) { return std::string(tested.param.name); });

// ---- logs and journals of another state of the same file ---------------------------------

// Files as a file backup or a sync tool that copies them at different moments leaves them.
class CodecStaleTest : public CodecLogTest {
protected:
    sqlite3* open_log_mode()
    {
        sqlite3* db = open_codec(dir.file("mail.db"), hex);
        exec_ok(db, "PRAGMA journal_mode = WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);");
        exec_ok(db, "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA wal_autocheckpoint = 0;");
        return db;
    }
    static void commit_rows(sqlite3* db, int transactions, std::string_view tag)
    {
        for (int k = 0; k < transactions; ++k)
            exec_ok(db, "BEGIN; " + rows_sql(150, std::string(tag) + std::to_string(k)) + " COMMIT;");
    }
    // The open fails as damage does, and neither file is changed.
    void expect_refused_unchanged(const ScratchDir& where)
    {
        const std::string main_before = read_file(where.file("mail.db"));
        const std::string log_before = read_file(where.file("mail.db-wal"));
        auto opened = database_open_with_db_key(where.path(), key);
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().diagnostic, "store.wrong_key_or_corrupt");
        EXPECT_EQ(read_file(where.file("mail.db")), main_before);
        EXPECT_EQ(read_file(where.file("mail.db-wal")), log_before);
    }
};

// A log copied while it was current, put back after the file moved on (closed: checkpointed and
// the log removed): it belongs to the generation before, whose every commit the main file holds.
// It is set aside: SQLite ignores it and the newer file stays whole.
TEST_F(CodecStaleTest, log_of_the_previous_generation_over_a_newer_file_is_set_aside)
{
    sqlite3* db = open_log_mode();
    commit_rows(db, 3, "old");
    std::filesystem::copy_file(dir.file("mail.db-wal"), copy.file("stale-wal"));
    commit_rows(db, 3, "new");
    sqlite3_close(db);
    ASSERT_FALSE(std::filesystem::exists(dir.file("mail.db-wal")));
    std::filesystem::copy_file(copy.file("stale-wal"), dir.file("mail.db-wal"));

    EXPECT_EQ(count_in(dir), "900");
    EXPECT_EQ(count_in(dir, " WHERE v LIKE 'new%'"), "450");
}

// The same log put back after the file has moved on twice: it is of no generation the file knows,
// so the open fails and changes nothing.
TEST_F(CodecStaleTest, log_of_an_older_generation_fails_the_open_and_changes_nothing)
{
    sqlite3* db = open_log_mode();
    commit_rows(db, 3, "old");
    std::filesystem::copy_file(dir.file("mail.db-wal"), copy.file("stale-wal"));
    commit_rows(db, 3, "new");
    sqlite3_close(db);
    db = open_codec(dir.file("mail.db"), hex);
    commit_rows(db, 1, "newer");
    sqlite3_close(db);
    std::filesystem::copy_file(copy.file("stale-wal"), dir.file("mail.db-wal"));
    expect_refused_unchanged(dir);
}

// A main file copied early and a log copied after the log started again: the log holds pages of a
// later state than the main file; played over it they would mix two states.
TEST_F(CodecStaleTest, newer_log_over_an_older_main_file_fails_the_open_and_changes_nothing)
{
    sqlite3* db = open_log_mode();
    commit_rows(db, 2, "first");
    std::filesystem::copy_file(dir.file("mail.db"), copy.file("mail.db"));
    exec_ok(db, "PRAGMA wal_checkpoint(TRUNCATE);");
    commit_rows(db, 3, "second");
    std::filesystem::copy_file(dir.file("mail.db-wal"), copy.file("mail.db-wal"));
    sqlite3_close(db);
    expect_refused_unchanged(copy);
}

// A log copied early and put back after a checkpoint (the log not yet started again, as when the
// program was killed or the folder copied while it ran) copied later frames into the main file:
// played over it, the earlier copy of the log would put older pages beside newer ones.
TEST_F(CodecStaleTest, earlier_copy_of_the_current_log_over_a_file_checkpointed_further_fails_the_open)
{
    sqlite3* db = open_log_mode();
    commit_rows(db, 2, "early");
    std::filesystem::copy_file(dir.file("mail.db-wal"), copy.file("early-wal"));
    commit_rows(db, 3, "later");
    exec_ok(db, "UPDATE t SET v = 'updated-' || id WHERE id % 3 = 0;");
    exec_ok(db, "PRAGMA wal_checkpoint(PASSIVE);");
    std::filesystem::copy_file(dir.file("mail.db"), copy.file("mail.db"));
    std::filesystem::copy_file(copy.file("early-wal"), copy.file("mail.db-wal"));
    // The log as the kill left it, beside the same main file, is whole.
    ScratchDir whole;
    std::filesystem::copy_file(dir.file("mail.db"), whole.file("mail.db"));
    std::filesystem::copy_file(dir.file("mail.db-wal"), whole.file("mail.db-wal"));
    sqlite3_close(db);

    expect_refused_unchanged(copy);
    EXPECT_EQ(count_in(whole), "750");
    EXPECT_EQ(count_in(whole, " WHERE v LIKE 'updated-%'"), "250");
}

// The same log cut inside a frame the main file already holds: not a torn tail but an earlier copy.
TEST_F(CodecStaleTest, log_torn_inside_what_the_file_already_holds_fails_the_open)
{
    sqlite3* db = open_log_mode();
    commit_rows(db, 3, "tx");
    exec_ok(db, "PRAGMA wal_checkpoint(PASSIVE);");
    std::filesystem::copy_file(dir.file("mail.db"), copy.file("mail.db"));
    std::string log = read_file(dir.file("mail.db-wal"));
    sqlite3_close(db);
    const std::size_t frames = (log.size() - k_log_header) / k_frame;
    ASSERT_GT(frames, 4U);
    for (std::size_t i = log.size() - k_frame + 24 + 100; i < log.size(); ++i)
        log[i] = static_cast<char>(i * 13);
    write_file(copy.file("mail.db-wal"), log);
    expect_refused_unchanged(copy);
}

// Two copies of the data folder made at one moment (a second machine, a sync tool), each of which
// then went on committing: the log of one put beside the other's main file.
class CodecSiblingTest : public CodecStaleTest {
protected:
    ScratchDir sibling;
    ScratchDir main_at_kill;

    // The main copy commits `main_after` transactions after the copy and checkpoints them; the
    // sibling commits `sibling_after`. Both are left as a kill leaves them: main file and log.
    void split(int main_after, int sibling_after)
    {
        sqlite3* db = open_log_mode();
        commit_rows(db, 2, "common");
        std::filesystem::copy_file(dir.file("mail.db"), sibling.file("mail.db"));
        std::filesystem::copy_file(dir.file("mail.db-wal"), sibling.file("mail.db-wal"));
        commit_rows(db, main_after, "main");
        exec_ok(db, "PRAGMA wal_checkpoint(PASSIVE);");
        std::filesystem::copy_file(dir.file("mail.db"), main_at_kill.file("mail.db"));
        std::filesystem::copy_file(dir.file("mail.db-wal"), main_at_kill.file("mail.db-wal"));
        sqlite3_close(db);

        sqlite3* other = open_codec(sibling.file("mail.db"), hex);
        exec_ok(other, "PRAGMA wal_autocheckpoint = 0;");
        commit_rows(other, sibling_after, "sibling");
        std::filesystem::copy_file(sibling.file("mail.db-wal"), copy.file("sibling-wal"));
        sqlite3_close(other);
    }
};

// The main copy checkpointed past the moment of the copy: the sibling's log, longer or shorter than
// what the main file holds, does not continue the frames its last checkpoint copied. Played, it
// would mix the two copies' pages; the open fails and neither file changes. The main copy's own
// log beside the same main file is whole.
TEST_F(CodecSiblingTest, sibling_copy_log_over_a_checkpointed_main_file_fails_the_open_and_changes_nothing)
{
    for (int sibling_after : { 1, 3, 8 }) {
        SCOPED_TRACE(sibling_after);
        for (const ScratchDir* folder : { &dir, &sibling, &main_at_kill, &copy })
            for (const auto& entry : std::filesystem::directory_iterator(folder->path()))
                std::filesystem::remove(entry.path());
        split(3, sibling_after);
        const std::string own_log = read_file(main_at_kill.file("mail.db-wal"));
        std::filesystem::copy_file(copy.file("sibling-wal"), main_at_kill.file("mail.db-wal"),
            std::filesystem::copy_options::overwrite_existing);
        expect_refused_unchanged(main_at_kill);

        write_file(main_at_kill.file("mail.db-wal"), own_log);
        EXPECT_EQ(count_in(main_at_kill), "750");
        EXPECT_EQ(count_in(main_at_kill, " WHERE v LIKE 'sibling%'"), "0");
    }
}

// The main copy closed after the copy (everything checkpointed, its log removed, the file on a new
// generation): the sibling's log is of the generation before, and is set aside. The main copy's
// commits stay, none of the sibling's are read, and the file stays sound.
TEST_F(CodecSiblingTest, sibling_copy_log_over_a_main_file_closed_since_is_set_aside)
{
    split(3, 8);
    std::filesystem::copy_file(dir.file("mail.db"), main_at_kill.file("closed.db"));
    std::filesystem::remove(main_at_kill.file("mail.db-wal"));
    std::filesystem::rename(main_at_kill.file("closed.db"), main_at_kill.file("mail.db"));
    std::filesystem::copy_file(copy.file("sibling-wal"), main_at_kill.file("mail.db-wal"));
    EXPECT_EQ(count_in(main_at_kill), "750");
    EXPECT_EQ(count_in(main_at_kill, " WHERE v LIKE 'sibling%'"), "0");
}

struct HeaderFlip {
    const char* name;
    std::size_t at; // byte of the 32-byte log header
};

const HeaderFlip k_header_flips[] = {
    { "magic", 1 },
    { "byte_order_bit", 3 },
    { "version", 6 },
    { "page_size", 10 },
    { "checkpoint_sequence", 15 },
    { "salt_one", 17 },
    { "salt_two", 22 },
    { "checksum_one", 25 },
    { "checksum_two", 31 },
};

class CodecHeaderFlipTest : public CodecStaleTest, public ::testing::WithParamInterface<HeaderFlip> { };

// One flipped bit anywhere in the log header: the log does not authenticate, and its commits are
// neither dropped nor replayed.
TEST_P(CodecHeaderFlipTest, flipped_header_bit_fails_the_open_and_changes_nothing)
{
    crash_copy(dir, copy, 4);
    std::string log = read_file(copy.file("mail.db-wal"));
    log[GetParam().at] ^= 0x01;
    write_file(copy.file("mail.db-wal"), log);
    expect_refused_unchanged(copy);
}

INSTANTIATE_TEST_SUITE_P(Cases, CodecHeaderFlipTest, ::testing::ValuesIn(k_header_flips),
    [](const auto& tested) { return std::string(tested.param.name); });

// A frame taken out of the middle of the log, or one put in: the commits after it are still there
// but no longer reachable, which is damage, not a torn tail.
TEST_F(CodecStaleTest, frame_taken_out_or_put_into_the_middle_fails_the_open)
{
    crash_copy(dir, copy, 6);
    const std::string log = read_file(copy.file("mail.db-wal"));
    const std::size_t frames = (log.size() - k_log_header) / k_frame;
    ASSERT_GT(frames, 12U);
    const std::size_t middle = k_log_header + (frames / 2) * k_frame;
    const std::string frame = log.substr(k_log_header + k_frame, k_frame);
    for (const std::string& changed :
        { log.substr(0, middle) + log.substr(middle + k_frame), log.substr(0, middle) + frame + log.substr(middle) }) {
        write_file(copy.file("mail.db-wal"), changed);
        expect_refused_unchanged(copy);
    }
}

// A hot journal of an earlier transaction put back beside the file: played back it would write
// old pages over newer ones and cut the file to its old size.
TEST_F(CodecStaleTest, journal_of_an_earlier_transaction_is_never_played_back)
{
    sqlite3* db = open_codec(dir.file("mail.db"), hex);
    exec_ok(db, "PRAGMA journal_mode = DELETE; PRAGMA cache_size = 4;");
    exec_ok(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);");
    exec_ok(db, rows_sql(600, "j"));
    exec_ok(db, "BEGIN; UPDATE t SET v = 'changed-' || id;");
    std::filesystem::copy_file(dir.file("mail.db-journal"), copy.file("stale-journal"));
    exec_ok(db, "COMMIT;");
    exec_ok(db, rows_sql(600, "later"));
    sqlite3_close(db);
    ASSERT_FALSE(std::filesystem::exists(dir.file("mail.db-journal")));
    std::filesystem::copy_file(copy.file("stale-journal"), dir.file("mail.db-journal"));
    const std::string main_before = read_file(dir.file("mail.db"));

    db = open_codec(dir.file("mail.db"), hex);
    EXPECT_NE(exec_rc(db, "SELECT count(*) FROM t"), SQLITE_OK);
    sqlite3_close(db);
    EXPECT_EQ(read_file(dir.file("mail.db")), main_before);
    EXPECT_TRUE(std::filesystem::exists(dir.file("mail.db-journal")));
}

// ---- what the frame headers keep --------------------------------------------------------

// SQLite's log checksum over 32-bit words in the machine's order (its log magic says which).
void log_checksum(const std::uint8_t* data, std::size_t size, bool native, std::array<std::uint32_t, 2>& sum)
{
    for (std::size_t i = 0; i < size; i += 8) {
        std::uint32_t x[2];
        std::memcpy(x, data + i, 8);
        if (!native)
            for (auto& w : x)
                w = __builtin_bswap32(w);
        sum[0] += x[0] + sum[1];
        sum[1] += x[1] + sum[0];
    }
}

// Decrypts a page as SQLCipher 4 lays it out (AES-256-CBC, IV at the start of the reserved
// area), without checking its tag; the reserved area comes back as zeros, page 1's header too.
// A journal page is encrypted whole (`whole`).
std::vector<std::uint8_t> decrypt_page(
    const crypto::Key32& key, const std::uint8_t* page, std::uint32_t pgno, bool whole = false)
{
    std::vector<std::uint8_t> out(page, page + k_page);
    const std::size_t start = pgno == 1 && !whole ? 16 : 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int written = 0;
    EXPECT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), page + k_page - k_reserve), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_DecryptUpdate(
                  ctx, out.data() + start, &written, page + start, static_cast<int>(k_page - k_reserve - start)),
        1);
    EVP_CIPHER_CTX_free(ctx);
    std::memset(out.data() + k_page - k_reserve, 0, k_reserve);
    if (pgno == 1 && !whole)
        std::memcpy(out.data(), "SQLite format 3", 16);
    return out;
}

// The checksum words each frame header would hold (SQLite's running sum over frame headers and
// pages from the log header on), and the words found in the frame headers.
struct LogSums {
    std::vector<std::array<std::uint32_t, 2>> computed;
    std::set<std::array<std::uint32_t, 2>> stored;
};

LogSums log_sums(const std::string& log, const crypto::Key32* key)
{
    LogSums sums;
    const bool native = (be32(log, 0) & 1) == 0; // 0x377f0682: little-endian words
    std::array<std::uint32_t, 2> sum { be32(log, 24), be32(log, 28) };
    for (std::size_t at = k_log_header; at + k_frame <= log.size(); at += k_frame) {
        const auto* frame = reinterpret_cast<const std::uint8_t*>(log.data() + at);
        std::uint32_t pgno = be32(log, at);
        std::vector<std::uint8_t> page = key != nullptr ? decrypt_page(*key, frame + 24, pgno)
                                                        : std::vector<std::uint8_t>(frame + 24, frame + k_frame);
        log_checksum(frame, 8, native, sum);
        log_checksum(page.data(), page.size(), native, sum);
        sums.computed.push_back(sum);
        sums.stored.insert({ be32(log, at + 16), be32(log, at + 20) });
    }
    return sums;
}

TEST_F(CodecLogTest, frame_headers_hold_no_checksum_of_the_plaintext)
{
    // The reader above is right: on a plain SQLite log it finds every checksum it computes.
    {
        sqlite3* plain = nullptr;
        ASSERT_EQ(sqlite3_open(dir.file("plain.db").c_str(), &plain), SQLITE_OK);
        exec_ok(plain, "PRAGMA page_size = 4096; PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;");
        exec_ok(plain, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); BEGIN; " + rows_sql(300, "p") + " COMMIT;");
        auto sums = log_sums(read_file(dir.file("plain.db-wal")), nullptr);
        sqlite3_close(plain);
        ASSERT_GT(sums.computed.size(), 5U);
        for (const auto& sum : sums.computed)
            EXPECT_TRUE(sums.stored.contains(sum));
    }
    crash_copy(dir, copy, 3);
    std::string log = read_file(copy.file("mail.db-wal"));
    auto sums = log_sums(log, &key);
    ASSERT_GT(sums.computed.size(), 10U);
    for (const auto& sum : sums.computed) {
        EXPECT_FALSE(sums.stored.contains(sum));
        std::array<char, 8> bytes {};
        for (std::size_t i = 0; i < 8; ++i)
            bytes[i] = static_cast<char>(sum[i / 4] >> (24 - 8 * (i % 4)));
        EXPECT_EQ(log.find(std::string_view(bytes.data(), bytes.size())), std::string::npos);
    }
    // The masked headers still carry a valid log: recovery replays all of it.
    EXPECT_EQ(count_in(copy), "450");
}

// A rollback journal record ends with SQLite's sum of sampled page bytes plus the journal's
// nonce: stored masked, it is not that sum, and the journal still plays back.
TEST_F(CodecLogTest, journal_records_hold_no_sum_of_the_plaintext)
{
    sqlite3* db = open_codec(dir.file("mail.db"), hex);
    exec_ok(db, "PRAGMA journal_mode = DELETE; PRAGMA cache_size = 4;");
    exec_ok(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);");
    exec_ok(db, rows_sql(600, "j"));
    exec_ok(db, "BEGIN; UPDATE t SET v = 'changed-' || id;");
    std::string journal = read_file(dir.file("mail.db-journal"));
    std::filesystem::copy_file(dir.file("mail.db"), copy.file("mail.db"));
    std::filesystem::copy_file(dir.file("mail.db-journal"), copy.file("mail.db-journal"));
    exec_ok(db, "ROLLBACK;");
    sqlite3_close(db);

    // Segments: a sector-sized header (magic, record count, nonce, ...), then records.
    const std::string magic("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8);
    const std::size_t sector = be32(journal, 20);
    ASSERT_EQ(be32(journal, 24), k_page);
    int records = 0;
    std::size_t at = 0;
    while (at + sector <= journal.size() && journal.compare(at, 8, magic) == 0) {
        const std::uint32_t nonce = be32(journal, at + 12);
        const std::uint32_t count = be32(journal, at + 8);
        at += sector;
        for (std::uint32_t k = 0; count == 0 || count == 0xffffffffU || k < count; ++k) {
            if (at + k_page + 8 > journal.size() || be32(journal, at) == 0
                || (at % sector == 0 && journal.compare(at, 8, magic) == 0))
                break;
            auto page = decrypt_page(key, reinterpret_cast<const std::uint8_t*>(journal.data() + at + 4), 1, true);
            std::uint32_t sum = nonce;
            for (int i = static_cast<int>(k_page) - 200; i > 0; i -= 200)
                sum += page[static_cast<std::size_t>(i)];
            EXPECT_NE(be32(journal, at + 4 + k_page), sum) << "record at " << at;
            ++records;
            at += k_page + 8;
        }
        at = (at + sector - 1) / sector * sector;
    }
    EXPECT_GT(records, 3);
    EXPECT_EQ(count_in(copy, " WHERE v LIKE 'j-%'"), "600");
}

} // namespace
} // namespace store::testing
