// A child process restores a large backup (with an OpenPGP identity) and reports each record
// written on a pipe; it is killed with SIGKILL at twenty points of the write phase and once after
// the keyring apply. The target must then be empty and still accept a restore; a restore of
// another backup of the same accounts then brings its own identity into use, and the killed
// backup restores like an uninterrupted one.
#include "BackupSupport.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

namespace backup::testing {
namespace {

constexpr std::string_view k_backup_kill_pass = "kill test passphrase";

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

// The source installations are only filled and read: they need not flush every commit, which
// is most of this test's time on a busy disk.
void skip_flushes(Installation& inst)
{
    auto lock = inst.database->lock();
    ASSERT_EQ(sqlite3_exec(lock.handle(), "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr), SQLITE_OK);
}

// Makes the identity of the installation's first account; answers that account's view.
accounts::AccountView make_identity(Installation& inst)
{
    auto listed = inst.accounts->list();
    EXPECT_TRUE(listed && !listed->empty());
    auto view = accounts::account_view_from_record(listed->front());
    auto made = accounts::pgp_identity_ensure(*inst.key_store, view);
    EXPECT_TRUE(made) << made.error().diagnostic.value_or("");
    return view;
}

TEST(BackupIntegration, KilledRestoreLeavesTheStoreFresh)
{
    const fs::path root = test_dir("");
    fs::create_directories(root);
    Keys source_keys;
    Keys target_keys;
    const fs::path file = root / "big.lumenpostbackup";
    const fs::path other_file = root / "other.lumenpostbackup";
    accounts::AccountView view;
    std::string other_secret_key;
    std::string other_passphrase;
    {
        Installation source(root / "source", source_keys);
        skip_flushes(source);
        fill(source, 2, 3, 2000);
        view = make_identity(source);
        auto counts = backup_export(source.handles(), file, std::string(k_backup_kill_pass), small_kdf());
        ASSERT_TRUE(counts) << counts.error().diagnostic.value_or("");
        ASSERT_EQ(counts->messages, 2000u);
        // Another backup of the same accounts, whose identity has a key of its own.
        Installation other(root / "other", Keys {});
        skip_flushes(other);
        auto listed = source.accounts->list();
        ASSERT_TRUE(listed);
        for (const auto& account : *listed)
            ASSERT_TRUE(other.accounts->insert(account));
        make_identity(other);
        other_secret_key = other.key_store->find_account(view.id)->encrypted_secret_key;
        other_passphrase = other.backend->entries().at("pgp:" + view.id);
        ASSERT_NE(other_secret_key, source.key_store->find_account(view.id)->encrypted_secret_key);
        ASSERT_TRUE(backup_export(other.handles(), other_file, std::string(k_backup_kill_pass), small_kdf()));
    }
    // Twenty moments of the write phase, from the first record to the last one before the
    // commit, and the moment after the keyring apply (which follows the last record).
    const std::uint64_t total = 2 + 6 + 2000 + 3 + 1 + 3;
    std::vector<std::uint64_t> points;
    for (std::uint64_t i = 0; i < 20; ++i)
        points.push_back(1 + i * (total - 2) / 19);
    points.push_back(total + 1);
    for (std::uint64_t point : points) {
        SCOPED_TRACE(point);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            Installation target(root / "target", target_keys);
            auto report = restore_backup_archive(target.handles(), file, std::string(k_backup_kill_pass), [&](std::uint64_t n) {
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

    // A restore of the other backup after the kills: its identity is the one in use.
    {
        Installation target(root / "target", target_keys);
        auto report = restore_backup_archive(target.handles(), other_file, std::string(k_backup_kill_pass));
        ASSERT_TRUE(report) << report.error().diagnostic.value_or("");
        EXPECT_EQ(report->identities_restored, 1u);
        ASSERT_TRUE(target.key_store->find_account(view.id));
        EXPECT_EQ(target.key_store->find_account(view.id)->encrypted_secret_key, other_secret_key);
        EXPECT_EQ(target.backend->entries().at("pgp:" + view.id), other_passphrase);
        EXPECT_EQ(target.key_store->snapshot().accounts.size(), 1u);
    }

    // The killed backup itself restores like an uninterrupted restore into a fresh installation.
    auto opened = open_backup_archive(slurp(file), k_backup_kill_pass);
    ASSERT_TRUE(opened);
    Installation target(root / "again", target_keys);
    auto report = restore_backup_archive(target.handles(), file, std::string(k_backup_kill_pass));
    ASSERT_TRUE(report) << report.error().diagnostic.value_or("");
    Installation clean(root / "clean", Keys {});
    ASSERT_TRUE(restore_backup_archive(clean.handles(), file, std::string(k_backup_kill_pass)));
    auto after_kill = all_messages(target, opened->payload);
    auto uninterrupted = all_messages(clean, opened->payload);
    EXPECT_EQ(after_kill.size(), 2000u);
    EXPECT_EQ(after_kill, uninterrupted);
    EXPECT_EQ(*target.accounts->list(), *clean.accounts->list());
    EXPECT_EQ(*target.contacts->list(), *clean.contacts->list());
    EXPECT_EQ(target.rules->load()->rules, clean.rules->load()->rules);
    EXPECT_EQ(*store::list_prefs(*target.prefs), *store::list_prefs(*clean.prefs));
    fs::remove_all(root);
}

} // namespace
} // namespace backup::testing
