// Shared fixture of the key store tests: a fresh data folder, an app lock (not armed unless a test
// arms it in memory), an in-memory credential store that can fail on demand, and the key store.
#pragma once

#include "../credentials/FakeBackend.h"
#include "accounts/AppLock.h"
#include "accounts/PgpStore.h"
#include "core/Log.h"
#include "crypto/Envelope.h"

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

inline const std::string k_alice = "11111111-1111-4111-8111-111111111111";
inline const std::string k_bob = "22222222-2222-4222-8222-222222222222";

} // namespace accounts::testing
