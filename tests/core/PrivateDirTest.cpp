#include "core/PrivateDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace core {
namespace {

mode_t mode_of(const std::filesystem::path& path)
{
    struct stat info { };
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class PrivateDirTest : public ::testing::TestWithParam<mode_t> {
protected:
    std::filesystem::path root = std::filesystem::temp_directory_path() / ("lp-private-" + std::to_string(::getpid()));
    mode_t saved = 0;
    void SetUp() override
    {
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        saved = ::umask(GetParam());
    }
    void TearDown() override
    {
        ::umask(saved);
        std::filesystem::remove_all(root);
    }
};

TEST_P(PrivateDirTest, created_folders_are_0700_and_existing_ones_are_kept)
{
    std::filesystem::create_directories(root / "kept");
    std::filesystem::permissions(root / "kept", std::filesystem::perms(0755));
    ASSERT_TRUE(create_private_directories(root / "kept" / "a" / "b").has_value());
    EXPECT_EQ(mode_of(root / "kept"), 0755U);
    EXPECT_EQ(mode_of(root / "kept" / "a"), 0700U);
    EXPECT_EQ(mode_of(root / "kept" / "a" / "b"), 0700U);
    EXPECT_TRUE(create_private_directories(root / "kept" / "a" / "b").has_value());

    std::ofstream(root / "file") << "x";
    EXPECT_FALSE(create_private_directories(root / "file").has_value());
    EXPECT_FALSE(create_private_directories(root / "file" / "below").has_value());
    EXPECT_FALSE(create_private_directories("").has_value());
}

TEST_P(PrivateDirTest, owner_only_clears_group_and_other_bits)
{
    std::ofstream(root / "f") << "x";
    std::filesystem::permissions(root / "f", std::filesystem::perms(0664));
    ASSERT_TRUE(make_owner_only(root / "f").has_value());
    EXPECT_EQ(mode_of(root / "f"), 0600U);
    EXPECT_TRUE(make_owner_only(root / "missing").has_value());
    // A link is not followed.
    std::filesystem::permissions(root / "f", std::filesystem::perms(0644));
    std::filesystem::create_symlink(root / "f", root / "link");
    EXPECT_FALSE(make_owner_only(root / "link").has_value());
    EXPECT_EQ(mode_of(root / "f"), 0644U);
}

// A data folder kept elsewhere through a link: the link is followed, the folder it names made private.
TEST_P(PrivateDirTest, a_link_to_the_folder_is_followed)
{
    std::filesystem::create_directories(root / "disk" / "data");
    std::filesystem::permissions(root / "disk" / "data", std::filesystem::perms(0755));
    std::filesystem::create_directory_symlink(root / "disk" / "data", root / "data");
    ASSERT_TRUE(ensure_private_directory(root / "data").has_value());
    EXPECT_EQ(mode_of(root / "disk" / "data"), 0700U);
    ASSERT_TRUE(ensure_private_directory(root / "data" / "below").has_value());
    EXPECT_EQ(mode_of(root / "disk" / "data" / "below"), 0700U);
    // A link to something that is not a folder is still refused.
    std::ofstream(root / "disk" / "file") << "x";
    std::filesystem::create_symlink(root / "disk" / "file", root / "not-a-folder");
    EXPECT_FALSE(ensure_private_directory(root / "not-a-folder").has_value());
}

// The lock holds the folder, whatever becomes of the lock file's name; the name is never a link.
TEST_P(PrivateDirTest, folder_lock_outlives_its_file_being_removed_or_replaced)
{
    const auto lock_file = root / "lumenpost.lock";
    for (const char* change : { "removed", "replaced" }) {
        SCOPED_TRACE(change);
        auto held = FolderLock::try_lock(lock_file);
        ASSERT_TRUE(held.has_value()) << held.error().message();
        std::filesystem::remove(lock_file);
        if (std::string_view(change) == "replaced")
            std::ofstream(lock_file) << "";
        auto second = FolderLock::try_lock(lock_file);
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error(), std::errc::resource_unavailable_try_again);
        *held = FolderLock();
        auto after = FolderLock::try_lock(lock_file);
        EXPECT_TRUE(after.has_value()) << "the lock goes with its holder";
    }
    std::filesystem::remove(lock_file);
    std::ofstream(root / "elsewhere") << "";
    std::filesystem::create_symlink(root / "elsewhere", lock_file);
    auto linked = FolderLock::try_lock(lock_file);
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(linked.error(), std::errc::too_many_symbolic_link_levels);
}

INSTANTIATE_TEST_SUITE_P(Umasks, PrivateDirTest, ::testing::Values(mode_t { 0 }, mode_t { 022 }, mode_t { 077 }),
    [](const auto& tested) { return "umask_" + std::to_string(tested.param); });

} // namespace
} // namespace core
