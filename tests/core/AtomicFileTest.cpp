#include "core/AtomicFile.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "lp-atomic-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    static std::string read(const fs::path& path)
    {
        auto text = core::read_whole_file(path);
        return text ? *text : "<" + std::to_string(text.error()) + ">";
    }
    static mode_t mode_of(const fs::path& path)
    {
        struct stat st { };
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return st.st_mode & 07777;
    }

    fs::path m_dir;
};

TEST_F(AtomicFileTest, ReplacesTheTargetWithExactModeWhateverTheUmask)
{
    auto target = m_dir / "f.json";
    std::ofstream(target) << "old";
    fs::permissions(target, fs::perms(0644));
    // A stale temporary file of a wider mode must not pass its mode on.
    std::ofstream(m_dir / "f.json.tmp") << "stale stale stale";
    fs::permissions(m_dir / "f.json.tmp", fs::perms(0666));
    mode_t old_mask = ::umask(0077);
    auto written = core::write_file_durably(target, "new");
    ::umask(old_mask);
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(read(target), "new");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_FALSE(fs::exists(m_dir / "f.json.tmp"));
}

TEST_F(AtomicFileTest, FailureBeforeTheRenameLeavesTheTarget)
{
    auto target = m_dir / "f.json";
    std::ofstream(target) << "old";
    // The temporary name is a symbolic link: never followed.
    fs::create_symlink(m_dir / "elsewhere", m_dir / "f.json.tmp");
    auto written = core::write_file_durably(target, "new");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().stage, core::AtomicWriteStage::BeforeRename);
    EXPECT_EQ(written.error().step, core::AtomicWriteStep::Create);
    EXPECT_FALSE(written.error().replaced());
    EXPECT_EQ(read(target), "old");
    EXPECT_FALSE(fs::exists(m_dir / "elsewhere"));
}

TEST_F(AtomicFileTest, FailedRenameIsItsOwnStage)
{
    auto target = m_dir / "f.json";
    fs::create_directories(target / "inside");
    auto written = core::write_file_durably(target, "new");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().stage, core::AtomicWriteStage::Rename);
    EXPECT_EQ(written.error().step, core::AtomicWriteStep::Rename);
    EXPECT_FALSE(written.error().replaced());
    EXPECT_FALSE(written.error().text().empty());
    EXPECT_TRUE(fs::is_directory(target));
}

TEST_F(AtomicFileTest, ReadTellsAbsenceFromOtherFailures)
{
    EXPECT_EQ(core::read_whole_file(m_dir / "none").error(), ENOENT);
    fs::create_symlink(m_dir / "loop", m_dir / "loop");
    EXPECT_EQ(core::read_whole_file(m_dir / "loop").error(), ELOOP);
    fs::create_directory(m_dir / "dir");
    EXPECT_EQ(core::read_whole_file(m_dir / "dir").error(), EISDIR);
    std::string big(100000, 'x');
    ASSERT_TRUE(core::write_file_durably(m_dir / "big", big));
    EXPECT_EQ(read(m_dir / "big"), big);
}

} // namespace
