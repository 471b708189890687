// A child process restores a large backup and reports each record written on a pipe; it is killed
// with SIGKILL at several points of the write phase. The target must then be empty, still accept
// a restore, and a second restore must equal an uninterrupted one.
#include "BackupSupport.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace backup::testing {
namespace {

constexpr std::string_view k_pass = "kill test passphrase";

std::vector<store::Message> all_messages(Installation& inst, const BackupPayload& payload)
{
    std::vector<store::Message> out;
    for (const auto& folder : payload.mailboxes) {
        auto list = inst.messages->list(folder.id, 100000);
        EXPECT_TRUE(list);
        if (list)
            out.insert(out.end(), list->begin(), list->end());
    }
    return out;
}

TEST(BackupIntegration, KilledRestoreLeavesTheStoreFresh)
{
    const fs::path root = test_dir("");
    fs::create_directories(root);
    Keys source_keys;
    Keys target_keys;
    const fs::path file = root / "big.lumenpostbackup";
    {
        Installation source(root / "source", source_keys);
        fill(source, 2, 3, 10000);
        auto counts = backup_export(source.handles(), file, std::string(k_pass), small_kdf());
        ASSERT_TRUE(counts) << counts.error().diagnostic.value_or("");
        ASSERT_EQ(counts->messages, 10000u);
    }
    const std::uint64_t total = 2 + 6 + 10000 + 3 + 1 + 3;
    const std::uint64_t points[] = { 1, 5, 2000, 9000, total - 1 };
    for (std::uint64_t point : points) {
        SCOPED_TRACE(point);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            Installation target(root / "target", target_keys);
            auto report = restore_backup_archive(target.handles(), file, std::string(k_pass), [&](std::uint64_t n) {
                if (n == point) {
                    const char byte = 'k';
                    (void)!::write(fds[1], &byte, 1);
                    ::pause(); // waits for the kill
                }
            });
            ::_exit(report ? 0 : 3);
        }
        ::close(fds[1]);
        char byte = 0;
        ASSERT_EQ(::read(fds[0], &byte, 1), 1);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status));

        Installation target(root / "target", target_keys);
        auto can = backup_can_restore(target.handles());
        ASSERT_TRUE(can);
        EXPECT_TRUE(*can);
        auto accounts = target.accounts->list();
        ASSERT_TRUE(accounts);
        EXPECT_TRUE(accounts->empty());
    }

    auto opened = open_backup_archive(slurp(file), k_pass);
    ASSERT_TRUE(opened);
    Installation target(root / "target", target_keys);
    auto report = restore_backup_archive(target.handles(), file, std::string(k_pass));
    ASSERT_TRUE(report) << report.error().diagnostic.value_or("");
    Installation clean(root / "clean", Keys {});
    ASSERT_TRUE(restore_backup_archive(clean.handles(), file, std::string(k_pass)));
    auto after_kill = all_messages(target, opened->payload);
    auto uninterrupted = all_messages(clean, opened->payload);
    EXPECT_EQ(after_kill.size(), 10000u);
    EXPECT_EQ(after_kill, uninterrupted);
    EXPECT_EQ(*target.accounts->list(), *clean.accounts->list());
    EXPECT_EQ(*target.contacts->list(), *clean.contacts->list());
    EXPECT_EQ(target.rules->load()->rules, clean.rules->load()->rules);
    EXPECT_EQ(*store::list_prefs(*target.prefs), *store::list_prefs(*clean.prefs));
    fs::remove_all(root);
}

} // namespace
} // namespace backup::testing
