// Arming, disarming and resetting the app lock over a real account store, key store and an
// in-memory credential store that fails on demand: passphrases move between the credential
// store and the lock, nothing changes when a step fails, and a reset erases what the lock guards.
#include "PgpTestSupport.h"

#include "accounts/AppLockAdmin.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace accounts {
namespace {

using namespace accounts::testing;
using credentials::testing::Op;

std::string app_lock_admin_diag(const core::MailError& e)
{
    return e.diagnostic.value_or("");
}

class AppLockAdmin : public AccountsFixture {
protected:
    credentials::CredentialStore creds() const { return credentials::CredentialStore(m_backend); }
    core::Result<core::SecretString> arm(std::string_view pin = "2468")
    {
        return applock_arm(*m_applock, *m_accounts, creds(), core::SecretString(pin));
    }
    std::string lock_text() const { return read_file(m_dir / "applock.json"); }
};

TEST_F(AppLockAdmin, ArmWithoutAccountsThenUnlockWithEitherFactor)
{
    auto code = arm();
    ASSERT_TRUE(code) << app_lock_admin_diag(code.error());
    ASSERT_EQ(code->size(), 20u);
    EXPECT_TRUE(std::all_of(code->view().begin(), code->view().end(),
        [](char c) { return k_recovery_alphabet.find(c) != std::string_view::npos; }));
    EXPECT_EQ(applock_status(*m_applock), "{\"armed\":true,\"unlocked\":true}");
    EXPECT_NE(lock_text().find("\"version\": 1"), std::string::npos);
    EXPECT_NE(lock_text().find("\"m_cost_kib\": 8192"), std::string::npos);

    applock_lock(*m_applock);
    EXPECT_FALSE(applock_is_unlocked(*m_applock));
    EXPECT_TRUE(applock_unlock(*m_applock, core::SecretString("2468"), UnlockFactor::Pin));
    applock_lock(*m_applock);
    std::string typed;
    for (std::size_t i = 0; i < code->size(); ++i)
        typed += std::string(i % 5 == 0 && i != 0 ? "- " : "")
            + static_cast<char>(std::tolower(static_cast<unsigned char>(code->view()[i])));
    EXPECT_TRUE(applock_unlock(*m_applock, core::SecretString(typed), UnlockFactor::Recovery));
    auto shown = applock_recovery_code(*m_applock);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->view(), code->view());

    std::string before = lock_text();
    auto again = arm("1111");
    ASSERT_FALSE(again);
    EXPECT_EQ(app_lock_admin_diag(again.error()), "applock.already_armed");
    EXPECT_EQ(again.error().code, core::ErrorCode::PolicyViolation);
    applock_lock(*m_applock);
    EXPECT_EQ(app_lock_admin_diag(arm("1111").error()), "applock.already_armed");
    EXPECT_EQ(lock_text(), before);
}

TEST_F(AppLockAdmin, ArmMovesTheClearPassphrasesAndDisarmPutsThemBack)
{
    AccountView with = add_account("with@example.org");
    AccountView without = add_account("without@example.org");
    ASSERT_TRUE(m_backend->write("pgp:" + with.id, core::SecretString("with passphrase")));
    ASSERT_TRUE(m_backend->write(with.id, core::SecretString("mail password")));
    ASSERT_TRUE(arm());
    auto entries = m_backend->entries();
    EXPECT_FALSE(entries.contains("pgp:" + with.id));
    EXPECT_TRUE(entries.contains(with.id)) << "mail passwords stay";
    auto sealed = m_applock->acquire().lock().sealed_pgp;
    EXPECT_EQ(sealed.size(), 1u);
    EXPECT_TRUE(sealed.contains(with.id));
    auto loaded = pgp_passphrase_load(*m_applock, creds(), with.id);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->view(), "with passphrase");
    // A new identity under the open lock is sealed too.
    ASSERT_TRUE(pgp_identity_ensure(*m_store, without));
    EXPECT_EQ(m_applock->acquire().lock().sealed_pgp.size(), 2u);

    auto disarmed = applock_disarm(*m_applock, creds());
    ASSERT_TRUE(disarmed) << app_lock_admin_diag(disarmed.error());
    EXPECT_EQ(*disarmed, "null");
    EXPECT_EQ(lock_text(),
        "{\n  \"version\": 0,\n  \"vault_id\": \"\",\n  \"pin\": null,\n  \"recovery\": null,\n"
        "  \"recovery_display\": null,\n  \"sealed_pgp\": {}\n}");
    entries = m_backend->entries();
    EXPECT_EQ(entries.at("pgp:" + with.id), "with passphrase");
    EXPECT_TRUE(entries.contains("pgp:" + without.id));
    EXPECT_TRUE(pgp_identity_ensure(*m_store, without)) << "the moved passphrase still opens the key";
}

// What a crash in an arm or a disarm leaves, and what the next start makes of it: with the move
// marker present and the lock file armed, every clear copy of a sealed passphrase goes; with the
// file disarmed the clear copies are the passphrases and stay. A finished move leaves no marker.
TEST_F(AppLockAdmin, StartAfterAnInterruptedMoveLeavesNoClearCopyBesideAnArmedLock)
{
    AccountView with = add_account("with@example.org");
    ASSERT_TRUE(m_backend->write("pgp:" + with.id, core::SecretString("with passphrase")));
    ASSERT_TRUE(arm());
    const auto marker = m_dir / k_applock_move_marker;
    EXPECT_FALSE(std::filesystem::exists(marker)) << "a finished arm removes its marker";
    auto restart = [&] {
        auto loaded = applock_load(m_dir, test_kdf());
        EXPECT_TRUE(loaded);
        return *loaded;
    };
    auto crash_leaves = [&](bool clear_copy) {
        std::ofstream(marker) << "";
        if (clear_copy) {
            ASSERT_TRUE(m_backend->write("pgp:" + with.id, core::SecretString("with passphrase")));
        }
    };

    // A disarm cut short after it stored the clear copy, before the disarmed file (or an arm cut
    // short after its armed file, before it deleted the clear copy): the same files.
    crash_leaves(true);
    auto armed = restart();
    ASSERT_TRUE(applock_finish_interrupted_move(*armed, creds()));
    EXPECT_FALSE(m_backend->entries().contains("pgp:" + with.id));
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_TRUE(armed->acquire().armed());
    EXPECT_TRUE(armed->acquire().lock().sealed_pgp.contains(with.id)) << "the sealed copy stays";

    // Without a marker the start does not look at the credential store.
    const int removes = m_backend->calls(Op::Remove);
    ASSERT_TRUE(applock_finish_interrupted_move(*restart(), creds()));
    EXPECT_EQ(m_backend->calls(Op::Remove), removes);

    // A disarm cut short after its disarmed file: the clear copies are the only ones and stay.
    ASSERT_TRUE(applock_unlock(*m_applock, core::SecretString("2468"), UnlockFactor::Pin));
    ASSERT_TRUE(applock_disarm(*m_applock, creds()));
    EXPECT_FALSE(std::filesystem::exists(marker)) << "a finished disarm removes its marker";
    crash_leaves(false);
    auto disarmed = restart();
    ASSERT_TRUE(applock_finish_interrupted_move(*disarmed, creds()));
    EXPECT_EQ(m_backend->entries().at("pgp:" + with.id), "with passphrase");
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_FALSE(disarmed->acquire().armed());
}

// A lock file without the sealed recovery code answers its own diagnostic.
TEST_F(AppLockAdmin, RecoveryCodeOfALockWithoutItsDisplayIsNoRecoveryDisplay)
{
    ASSERT_TRUE(arm());
    {
        auto guard = m_applock->acquire();
        StoredLock without = guard.lock();
        without.recovery_display.reset();
        ASSERT_TRUE(guard.replace_lock(std::move(without)));
    }
    auto shown = applock_recovery_code(*m_applock);
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error().code, core::ErrorCode::StorageFailure);
    EXPECT_EQ(app_lock_admin_diag(shown.error()), "applock.no_recovery_display");
}

TEST_F(AppLockAdmin, ArmThatCannotReadOrWriteChangesNothing)
{
    AccountView account = add_account("me@example.org");
    ASSERT_TRUE(m_backend->write("pgp:" + account.id, core::SecretString("pp")));
    m_backend->fail(Op::Read, "pgp:" + account.id);
    auto unreadable = arm();
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(app_lock_admin_diag(unreadable.error()), "credentials.keyring_get_failed");
    EXPECT_FALSE(fs::exists(m_dir / "applock.json"));
    m_backend->heal();

    fs::create_directory(m_dir / "applock.json.tmp");
    auto unwritable = arm();
    ASSERT_FALSE(unwritable);
    EXPECT_EQ(app_lock_admin_diag(unwritable.error()), "applock.write_failed");
    EXPECT_FALSE(m_applock->acquire().armed());
    EXPECT_TRUE(m_backend->entries().contains("pgp:" + account.id));
}

TEST_F(AppLockAdmin, DisarmNeedsTheKeyAndUndoesAFailedSet)
{
    EXPECT_EQ(app_lock_admin_diag(applock_disarm(*m_applock, creds()).error()), "applock.locked");
    AccountView first = add_account("a@example.org");
    AccountView second = add_account("b@example.org");
    ASSERT_TRUE(arm());
    ASSERT_TRUE(pgp_identity_ensure(*m_store, first));
    ASSERT_TRUE(pgp_identity_ensure(*m_store, second));
    applock_lock(*m_applock);
    EXPECT_EQ(app_lock_admin_diag(applock_disarm(*m_applock, creds()).error()), "applock.locked");
    ASSERT_TRUE(applock_unlock(*m_applock, core::SecretString("2468"), UnlockFactor::Pin));

    std::string before = lock_text();
    std::string later = std::max(first.id, second.id);
    m_backend->fail(Op::Write, "pgp:" + later);
    auto failed = applock_disarm(*m_applock, creds());
    ASSERT_FALSE(failed);
    EXPECT_EQ(app_lock_admin_diag(failed.error()), "credentials.keyring_set_failed");
    EXPECT_TRUE(m_backend->entries().empty()) << "what this call stored is taken back";
    EXPECT_EQ(lock_text(), before);
    EXPECT_EQ(applock_status(*m_applock), "{\"armed\":true,\"unlocked\":true}");
}

TEST_F(AppLockAdmin, ResetWithoutALockWritesTheEmptyLock)
{
    auto reset = applock_reset(*m_applock, *m_accounts, *m_store, creds());
    ASSERT_TRUE(reset);
    EXPECT_EQ(*reset, "[]");
    EXPECT_NE(lock_text().find("\"version\": 0"), std::string::npos);
}

TEST_F(AppLockAdmin, ResetOfALockedLockErasesWhatItGuards)
{
    AccountView first = add_account("a@example.org");
    AccountView second = add_account("b@example.org");
    ASSERT_TRUE(m_backend->write(first.id, core::SecretString("pw1")));
    ASSERT_TRUE(m_backend->write(second.id, core::SecretString("pw2")));
    ASSERT_TRUE(store::set_pref(*m_prefs, "aliases:" + first.id, "[]", 1));
    ASSERT_TRUE(arm());
    ASSERT_TRUE(pgp_identity_ensure(*m_store, first));
    applock_lock(*m_applock);
    // An identity in the key store whose account row is gone is forgotten as well.
    const std::string orphan = "99999999-9999-4999-8999-999999999999";
    ASSERT_TRUE(m_store->update([&](PersistedPgpStore& content) -> core::Result<void> {
        content.accounts.push_back({ orphan, "key", {} });
        return {};
    }));

    auto reset = applock_reset(*m_applock, *m_accounts, *m_store, creds());
    ASSERT_TRUE(reset) << app_lock_admin_diag(reset.error());
    std::vector<std::string> ids { first.id, second.id, orphan };
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(*reset, "[\"" + ids[0] + "\",\"" + ids[1] + "\",\"" + ids[2] + "\"]");
    EXPECT_TRUE(m_accounts->list()->empty());
    EXPECT_FALSE(*store::get_pref(*m_prefs, "aliases:" + first.id));
    EXPECT_TRUE(m_store->snapshot().accounts.empty());
    EXPECT_TRUE(m_backend->entries().empty());
    EXPECT_EQ(applock_status(*m_applock), "{\"armed\":false,\"unlocked\":true}");
    EXPECT_NE(lock_text().find("\"pin\": null"), std::string::npos);
}

TEST_F(AppLockAdmin, InterruptedResetLeavesTheLockArmedAndASecondResetFinishes)
{
    AccountView account = add_account("a@example.org");
    ASSERT_TRUE(arm());
    ASSERT_TRUE(pgp_identity_ensure(*m_store, account));
    fs::create_directory(m_dir / "pgp.json.tmp");
    auto failed = applock_reset(*m_applock, *m_accounts, *m_store, creds());
    ASSERT_FALSE(failed);
    EXPECT_EQ(app_lock_admin_diag(failed.error()), "pgp.write_failed");
    EXPECT_EQ(applock_status(*m_applock), "{\"armed\":true,\"unlocked\":false}");
    EXPECT_TRUE(m_accounts->list()->empty()) << "the records are already erased";
    fs::remove(m_dir / "pgp.json.tmp");
    auto finished = applock_reset(*m_applock, *m_accounts, *m_store, creds());
    ASSERT_TRUE(finished) << app_lock_admin_diag(finished.error());
    EXPECT_EQ(*finished, "[\"" + account.id + "\"]");
    EXPECT_TRUE(m_store->snapshot().accounts.empty());
    EXPECT_FALSE(m_applock->acquire().armed());
}

} // namespace
} // namespace accounts
