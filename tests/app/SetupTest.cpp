// Start-up: the master-key decisions over a failure-injecting credential store, and whole start-ups
// against a private Secret Service (gnome-keyring on its own session bus).
#include "app/Setup.h"

#include "FakeBackend.h"
#include "KeyringSession.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <unistd.h>

namespace {

using credentials::testing::FaultyBackend;
using credentials::testing::Op;

std::string file_text(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

class SetupFolder : public testing::Test {
protected:
    void SetUp() override
    {
        m_dir = std::filesystem::temp_directory_path()
            / ("lp-setup-" + std::to_string(getpid()) + "-" + testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::filesystem::path m_dir;
    std::shared_ptr<FaultyBackend> m_backend = std::make_shared<FaultyBackend>();
    credentials::CredentialStore m_store { m_backend };
};

TEST_F(SetupFolder, FirstStartStoresTheKeyItReturnsAndTheSecondReusesIt)
{
    auto first = app::master_key_bootstrap(m_store, m_dir);
    ASSERT_TRUE(first) << first.error().message;
    auto entries = m_backend->entries();
    ASSERT_EQ(entries.count("db:master"), 1U);
    EXPECT_EQ(entries["db:master"].size(), 64U);
    std::ofstream(m_dir / "mail.db") << "x";
    auto second = app::master_key_bootstrap(m_store, m_dir);
    ASSERT_TRUE(second);
    EXPECT_TRUE(crypto::key32_ct_eq(*first, *second));
    EXPECT_EQ(m_backend->entries(), entries);
    EXPECT_EQ(m_backend->calls(Op::Write), 1);
}

TEST_F(SetupFolder, MissingKeyBesideADatabaseWritesNothing)
{
    std::ofstream(m_dir / "mail.db") << "x";
    auto key = app::master_key_bootstrap(m_store, m_dir);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().code, core::ErrorCode::StorageFailure);
    EXPECT_EQ(key.error().message,
        "The database key is missing from the system keyring, but a LumenPost database already exists. "
        "Nothing was changed.");
    EXPECT_EQ(key.error().diagnostic, "credentials.db_master_missing_for_existing_db");
    EXPECT_EQ(m_backend->calls(Op::Write), 0);
    EXPECT_EQ(file_text(m_dir / "mail.db"), "x");
}

TEST_F(SetupFolder, UnexaminableDatabaseIsNoFirstStart)
{
    std::ofstream(m_dir / "file") << "x";
    auto key = app::master_key_bootstrap(m_store, m_dir / "file"); // stat fails with ENOTDIR
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().code, core::ErrorCode::StorageFailure);
    EXPECT_EQ(m_backend->calls(Op::Write), 0);
}

TEST_F(SetupFolder, LockedKeyringIsAReadFailureNotAFirstStart)
{
    m_backend->fail(Op::Read, "db:master", credentials::BackendFailure::Failed);
    auto key = app::master_key_bootstrap(m_store, m_dir);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().diagnostic, "credentials.db_master_get_failed");
    EXPECT_EQ(m_backend->calls(Op::Write), 0);
}

TEST_F(SetupFolder, MalformedEntryIsLeftAsItWas)
{
    ASSERT_TRUE(m_backend->write("db:master", core::SecretString("not hex")));
    auto key = app::master_key_bootstrap(m_store, m_dir);
    ASSERT_FALSE(key);
    EXPECT_EQ(m_backend->entries().at("db:master"), "not hex");
    EXPECT_EQ(m_backend->calls(Op::Remove), 0);
}

// The store accepts the entry but the read-back finds none: the entry is removed again.
class ReadBackBackend : public FaultyBackend {
public:
    std::expected<core::SecretString, credentials::BackendError> read(std::string_view user) override
    {
        if (++m_reads == 1)
            return FaultyBackend::read(user);
        return std::unexpected(credentials::BackendError { m_kind, "injected" });
    }
    credentials::BackendFailure m_kind = credentials::BackendFailure::NoEntry;
    int m_reads = 0;
};

TEST_F(SetupFolder, ReadBackWithoutEntryRollsTheStoreBack)
{
    auto backend = std::make_shared<ReadBackBackend>();
    credentials::CredentialStore store(backend);
    auto key = app::master_key_bootstrap(store, m_dir);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message, "The database key could not be read back after storing it.");
    EXPECT_EQ(key.error().diagnostic, "credentials.db_master_verify_read_failed");
    EXPECT_TRUE(backend->entries().empty());
}

// Whole start-ups against the private Secret Service.
class SetupE2e : public SetupFolder {
protected:
    void SetUp() override
    {
        LP_REQUIRE_KEYRING();
        SetupFolder::SetUp();
        credentials::credential_delete(m_keyring, "db:master");
    }
    void TearDown() override
    {
        credentials::credential_delete(m_keyring, "db:master");
        SetupFolder::TearDown();
    }
    credentials::CredentialStore m_keyring { credentials::secret_service_backend() };
};

TEST_F(SetupE2e, FirstStartCreatesKeyAndDatabaseSecondReusesThem)
{
    {
        auto state = app::app_setup(m_dir, m_keyring);
        ASSERT_TRUE(state) << state.error().text();
        app::app_state_drop(std::move(*state));
    }
    auto entry = credentials::credential_get(m_keyring, "db:master");
    ASSERT_TRUE(entry);
    std::string first_entry(entry->view());
    EXPECT_FALSE(file_text(m_dir / "mail.db").starts_with("SQLite format 3"));
    auto state = app::app_setup(m_dir, m_keyring);
    ASSERT_TRUE(state) << state.error().text();
    app::app_state_drop(std::move(*state));
    EXPECT_EQ(credentials::credential_get(m_keyring, "db:master")->view(), first_entry);
}

struct FailureRow {
    const char* name;
    const char* file;
    bool folder; // make it a folder instead of a file
    const char* content;
    const char* diagnostic;
};

class SetupE2eFailure : public SetupE2e, public testing::WithParamInterface<FailureRow> { };

TEST_P(SetupE2eFailure, StartFailsAndNothingIsOverwritten)
{
    const auto& row = GetParam();
    {
        auto state = app::app_setup(m_dir, m_keyring);
        ASSERT_TRUE(state) << state.error().text();
        app::app_state_drop(std::move(*state));
    }
    if (row.folder)
        std::filesystem::create_directories(m_dir / row.file);
    else
        std::ofstream(m_dir / row.file) << row.content;
    std::string database = file_text(m_dir / "mail.db");
    auto state = app::app_setup(m_dir, m_keyring);
    ASSERT_FALSE(state);
    ASSERT_TRUE(state.error().error);
    EXPECT_EQ(state.error().error->diagnostic, row.diagnostic);
    EXPECT_EQ(file_text(m_dir / "mail.db"), database);
    if (!row.folder) {
        EXPECT_EQ(file_text(m_dir / row.file), row.content);
    }
}

const FailureRow k_failure_rows[] = {
    { "applock_empty", "applock.json", false, "", "applock.parse_failed" },
    { "applock_folder", "applock.json", true, "", "applock.read_failed" },
    { "pgp_folder", "pgp.json", true, "", "pgp.read_failed" },
    { "pgp_trailing_text", "pgp.json", false, "{\"version\":1,\"accounts\":{}} x", "pgp.parse_failed" },
    { "settings_folder", "settings.json", true, "", "settings.read_failed" },
};

INSTANTIATE_TEST_SUITE_P(Table, SetupE2eFailure, testing::ValuesIn(k_failure_rows),
    [](const testing::TestParamInfo<FailureRow>& param_info) { return std::string(param_info.param.name); });

TEST_F(SetupE2e, KeyMissingBesideTheDatabaseLeavesBothAlone)
{
    {
        auto state = app::app_setup(m_dir, m_keyring);
        ASSERT_TRUE(state) << state.error().text();
        app::app_state_drop(std::move(*state));
    }
    credentials::credential_delete(m_keyring, "db:master");
    std::string database = file_text(m_dir / "mail.db");
    auto state = app::app_setup(m_dir, m_keyring);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().error->diagnostic, "credentials.db_master_missing_for_existing_db");
    EXPECT_EQ(state.error().text().substr(0, 16), "[StorageFailure]");
    EXPECT_FALSE(credentials::credential_get(m_keyring, "db:master"));
    EXPECT_EQ(file_text(m_dir / "mail.db"), database);
}

} // namespace
