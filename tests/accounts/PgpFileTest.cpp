// "pgp.json" on disk: what counts as absent, read and parse failures (logged without the file's
// text), the durable write with its failure keys, and the order of flushes and rename as strace
// sees them.
#include "accounts/PgpFile.h"

#include "core/Log.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace accounts {
namespace {

namespace fs = std::filesystem;

// A path that cannot be opened yields an empty string instead of an error, so a comparison against
// known text fails visibly while a comparison of two missing files would pass. Binary mode keeps
// the bytes as they are on disk.
std::string read_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const fs::path& path, std::string_view text)
{
    std::ofstream(path, std::ios::binary) << text;
}

class PgpFile : public testing::Test {
protected:
    void SetUp() override
    {
        // The process id and test name keep concurrent test processes in separate folders.
        // Clearing the folder first matters when an earlier run with a reused id ended before its
        // TearDown.
        m_dir = fs::temp_directory_path() / ("lp-pgpfile-" + std::to_string(::getpid()) + "-"
                    + testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        // Error output goes to an anonymous temporary file so a test can inspect what was logged;
        // the C library deletes it when it is closed.
        m_log = std::tmpfile();
        core::log_install(core::log_filter_parse("error"), false, m_log);
    }
    void TearDown() override
    {
        // The logger is given a null stream before m_log is closed. In the opposite order, it
        // would still hold a closed FILE pointer.
        core::log_install(core::log_filter_parse("error"), false, nullptr);
        std::fclose(m_log);
        fs::remove_all(m_dir);
    }
    std::string log_text()
    {
        // The stream is both written by the logger and read here. C requires a flush or a
        // reposition between output and input on one stream; the rewind also makes a second call
        // return the whole log again.
        std::fflush(m_log);
        std::rewind(m_log);
        std::string text;
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, m_log))
            text.append(buffer, n);
        return text;
    }
    fs::path file() const { return m_dir / "pgp.json"; }

    fs::path m_dir;
    std::FILE* m_log = nullptr;
};

TEST_F(PgpFile, MissingFileIsAnEmptyStoreAndStaysMissing)
{
    // Neither "a" nor "b" exists yet, so the load has to create two folder levels while leaving
    // the file itself absent.
    auto sub = m_dir / "a" / "b";
    auto store = pgp_store_load(sub);
    ASSERT_TRUE(store);
    EXPECT_EQ(*store, PersistedPgpStore {});
    EXPECT_TRUE(fs::is_directory(sub));
    EXPECT_FALSE(fs::exists(sub / "pgp.json"));
}

TEST_F(PgpFile, PresentButUnreadableIsAReadFailure)
{
    // Tests run as root, so permissions cannot make the file unreadable: a folder in its place and
    // a symlink loop can.
    fs::create_directory(file());
    auto as_dir = pgp_store_load(m_dir);
    ASSERT_FALSE(as_dir);
    EXPECT_EQ(as_dir.error().diagnostic, "pgp.read_failed");
    // The folder must go first, because creating a symlink fails when the name is already taken.
    fs::remove(file());
    fs::create_symlink(m_dir / "loop", file());
    fs::create_symlink(file(), m_dir / "loop");
    auto loop = pgp_store_load(m_dir);
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().diagnostic, "pgp.read_failed");
    EXPECT_EQ(loop.error().code, core::ErrorCode::StorageFailure);
}

TEST_F(PgpFile, InvalidUtf8IsAReadFailure)
{
    // The byte 0xFF cannot occur in UTF-8. The rest is well-formed JSON, so the encoding alone
    // causes the failure, and it is reported under the read key, not the parse key.
    write_text(file(), "{\"accounts\":[],\"x\":\"\xff\"}");
    auto store = pgp_store_load(m_dir);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().diagnostic, "pgp.read_failed");
}

TEST_F(PgpFile, ParseFailureLogsKindAndOffsetNotInput)
{
    // The account has no "peers" member, which makes the parse fail after both private strings
    // have been read. The log may name the kind of failure but neither string.
    write_text(file(), R"({"accounts":[{"account_id":"secret-id-text","encrypted_secret_key":"SECRETKEY"}]})");
    auto store = pgp_store_load(m_dir);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().diagnostic, "pgp.parse_failed");
    std::string log = log_text();
    EXPECT_NE(log.find("pgp.parse_failed"), std::string::npos);
    EXPECT_NE(log.find("missing member"), std::string::npos) << log;
    EXPECT_EQ(log.find("SECRETKEY"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret-id-text"), std::string::npos) << log;
}

TEST_F(PgpFile, SaveWritesTheGoldenEmptyFileAndLoadsBack)
{
    ASSERT_TRUE(pgp_store_save(file(), PersistedPgpStore {}));
    EXPECT_EQ(read_text(file()), "{\n  \"version\": 1,\n  \"accounts\": [],\n  \"audit\": []\n}");
    EXPECT_FALSE(fs::exists(m_dir / "pgp.json.tmp"));
    // Masking with all permission bits makes this an exact comparison: mode 0600, with nothing for
    // group or others.
    EXPECT_EQ((fs::status(file()).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
    // Version 7 differs from the default 1, so a load that fell back to an empty store could not
    // pass. This second save also replaces an existing file.
    PersistedPgpStore seven;
    seven.version = 7;
    ASSERT_TRUE(pgp_store_save(file(), seven));
    auto back = pgp_store_load(m_dir);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->version, 7);
}

TEST_F(PgpFile, FailedWritesKeepThePreviousFile)
{
    ASSERT_TRUE(pgp_store_save(file(), PersistedPgpStore {}));
    std::string before = read_text(file());
    PersistedPgpStore changed;
    changed.version = 9;

    // A folder under the temporary file's name makes opening that file for writing fail, before
    // the target is touched.
    fs::create_directory(m_dir / "pgp.json.tmp");
    auto create = pgp_store_save(file(), changed);
    ASSERT_FALSE(create);
    EXPECT_EQ(create.error().diagnostic, "pgp.write_failed");
    EXPECT_EQ(read_text(file()), before);
    fs::remove(m_dir / "pgp.json.tmp");

    // A non-empty folder in the target's place refuses the rename.
    auto target = m_dir / "sub" / "pgp.json";
    fs::create_directories(target / "inner");
    auto rename = pgp_store_save(target, changed);
    ASSERT_FALSE(rename);
    EXPECT_EQ(rename.error().diagnostic, "pgp.rename_failed");

    // A bare file name has an empty parent path, so there is no folder to write the temporary file
    // into or to flush.
    auto parentless = pgp_store_save("pgp.json", changed);
    ASSERT_FALSE(parentless);
    EXPECT_EQ(parentless.error().diagnostic, "pgp.parent_missing");

    PersistedPgpStore bad;
    // The byte 0xC0 is never valid in UTF-8, so the text cannot be produced and the existing file
    // must keep its content.
    bad.accounts.push_back({ "id", "\xC0", {} });
    auto serialise = pgp_store_save(file(), bad);
    ASSERT_FALSE(serialise);
    EXPECT_EQ(serialise.error().diagnostic, "pgp.serialise_failed");
    EXPECT_EQ(read_text(file()), before);
    EXPECT_NE(log_text().find("pgp.rename_failed"), std::string::npos);
}

// Run by the test below inside strace: one save into the folder named by the variable.
TEST(PgpFileStraceChild, SaveOnce)
{
    // The variable is unset in an ordinary run of the suite, which turns this test into a skip.
    const char* dir = std::getenv("LP_PGP_STRACE_DIR");
    if (dir == nullptr)
        GTEST_SKIP() << "only run under the strace test";
    ASSERT_TRUE(pgp_store_save(fs::path(dir) / "pgp.json", PersistedPgpStore {}));
}

TEST_F(PgpFile, FlushRenameFolderFlushInOrder)
{
    if (std::system("command -v strace >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not installed";
    char self[4096] = {};
    // readlink does not add a terminator. The zeroed buffer and the byte held back keep the path a
    // valid C string.
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    auto trace = m_dir / "trace.txt";
    // LeakSanitizer cannot run under ptrace.
    std::string command = "ASAN_OPTIONS=detect_leaks=0 LP_PGP_STRACE_DIR=" + m_dir.string() + " strace -f -qq -y -e trace=fsync,rename,renameat2 -o "
        + trace.string() + " " + self + " --gtest_filter=PgpFileStraceChild.SaveOnce >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::string text = read_text(trace);
    std::vector<std::string> calls;
    // The pattern accepts calls that returned 0. With strace's -y option a line such as
    // fsync(3</tmp/d/pgp.json.tmp>) = 0 gives "fsync" and "3</tmp/d/pgp.json.tmp>", so the flushed
    // file can be told by its path.
    std::regex call(R"((fsync|rename|renameat2)\((.*)\) += 0)");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, call))
            calls.push_back(m[1].str() + "(" + m[2].str() + ")");
    }
    // Flushing the data before the rename keeps the final name from pointing at unwritten content
    // after a crash; flushing the folder afterwards makes the rename itself durable. An extra or
    // failed call changes the count.
    ASSERT_EQ(calls.size(), 3u) << text;
    EXPECT_TRUE(calls[0].starts_with("fsync(")) << text;
    EXPECT_NE(calls[0].find("pgp.json.tmp>"), std::string::npos) << text;
    EXPECT_TRUE(calls[1].starts_with("rename")) << text;
    EXPECT_NE(calls[1].find("pgp.json.tmp\", \"" + (m_dir / "pgp.json").string()), std::string::npos) << text;
    EXPECT_TRUE(calls[2].starts_with("fsync(")) << text;
    // The closing bracket directly after the folder's path proves that the folder was flushed, not
    // a file inside it.
    EXPECT_NE(calls[2].find("<" + m_dir.string() + ">"), std::string::npos) << text;
}

} // namespace
} // namespace accounts
