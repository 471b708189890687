// Shared fixture of the key store tests: a fresh data folder, an app lock (not armed unless a test
// arms it in memory), an in-memory credential store that can fail on demand, and the key store.
#pragma once

#include "../credentials/FakeBackend.h"
#include "accounts/AppLock.h"
#include "accounts/PgpStore.h"
#include "core/Log.h"
#include "crypto/Envelope.h"
#include "store/Accounts.h"
#include "store/Db.h"
#include "store/Prefs.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace accounts::testing {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline AccountView view_of(std::string id, std::string address, std::string name = "")
{
    AccountView view;
    view.id = std::move(id);
    view.email_address = std::move(address);
    view.display_name = std::move(name);
    return view;
}

/// Test KDF: the smallest memory the envelopes accept.
inline crypto::KdfParams test_kdf()
{
    return { "argon2id", 1, 8192, 1, 1 };
}

class PgpStoreFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = fs::temp_directory_path()
            / ("lp-pgp-" + std::to_string(::getpid()) + "-"
                + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        m_backend = std::make_shared<credentials::testing::FaultyBackend>();
        m_applock = std::make_shared<AppLockState>(m_dir / "applock.json", StoredLock {}, test_kdf());
        reopen();
    }
    void TearDown() override { fs::remove_all(m_dir); }

    /// A new key store over what "pgp.json" holds now.
    void reopen()
    {
        auto opened = pgp_key_store_open(m_dir, m_applock, credentials::CredentialStore(m_backend));
        ASSERT_TRUE(opened) << opened.error().diagnostic.value_or("");
        m_store = std::move(*opened);
    }

    /// Arms the lock in memory only (an envelope that is never opened) and holds a key, or not.
    void arm_in_memory(bool unlocked)
    {
        StoredLock lock;
        lock.version = 1;
        lock.vault_id = "00000000-0000-4000-8000-000000000001";
        lock.pin = crypto::KeyEnvelope {};
        auto guard = m_applock->acquire();
        ASSERT_TRUE(guard.replace_lock(lock));
        if (unlocked)
            guard.hold_key(crypto::Key32::random());
    }

    std::string pgp_text() const { return read_file(m_dir / "pgp.json"); }

    fs::path m_dir;
    std::shared_ptr<credentials::testing::FaultyBackend> m_backend;
    std::shared_ptr<AppLockState> m_applock;
    std::unique_ptr<PgpKeyStore> m_store;
};

/// PgpStoreFixture with "mail.db", the account store and the preferences.
class AccountsFixture : public PgpStoreFixture {
protected:
    void SetUp() override
    {
        PgpStoreFixture::SetUp();
        auto db = store::database_open_with_db_key(m_dir, crypto::Key32::random());
        ASSERT_TRUE(db);
        m_db.emplace(std::move(*db));
        m_accounts.emplace(*m_db, m_root);
        m_prefs.emplace(store::prefs_store_new(*m_db, m_root));
    }

    /// Stores an account and returns its view.
    AccountView add_account(std::string address, std::string name = "")
    {
        store::Account account;
        account.id = core::uuid_v4_bytes();
        account.display_name = name;
        auto at = address.rfind('@');
        account.email_address
            = core::mailbox_address_new(name.empty() ? std::nullopt : std::optional(name), address.substr(0, at),
                address.substr(at + 1));
        account.imap = { "imap.example.org", 993, store::TlsMode::Implicit, address, store::AuthMethod::Password };
        account.smtp = { "smtp.example.org", 465, store::TlsMode::Implicit, address, store::AuthMethod::Password };
        account.credential_reference = store::uuid_text(account.id);
        EXPECT_TRUE(m_accounts->insert(account));
        return account_view_from_record(account);
    }

    crypto::Key32 m_root = crypto::Key32::random();
    std::optional<store::Database> m_db;
    std::optional<store::AccountStore> m_accounts;
    std::optional<store::PrefsStore> m_prefs;
};

inline const std::string k_alice = "11111111-1111-4111-8111-111111111111";
inline const std::string k_bob = "22222222-2222-4222-8222-222222222222";

} // namespace accounts::testing
