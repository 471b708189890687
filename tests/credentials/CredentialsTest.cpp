#include "credentials/Credentials.h"

#include "FakeBackend.h"
#include "KeyringSession.h"

#include <array>
#include <cstdio>
#include <gtest/gtest.h>

namespace {

using credentials::BackendFailure;
using credentials::CredentialStore;
using credentials::testing::FaultyBackend;
using credentials::testing::Op;

// ---- the operations over a backend that injects failures ----

class CredentialOpsTest : public testing::Test {
protected:
    std::shared_ptr<FaultyBackend> m_backend = std::make_shared<FaultyBackend>();
    CredentialStore m_store { m_backend };
};

TEST_F(CredentialOpsTest, GetTellsNoEntryFromFailure)
{
    auto missing = credentials::credential_get(m_store, "pgp:a");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, core::ErrorCode::AccountConfigurationInvalid);
    EXPECT_EQ(missing.error().message, "No saved password for this account. Remove and re-add it.");
    EXPECT_EQ(missing.error().diagnostic, "credentials.no_entry");

    m_backend->fail(Op::Read, "pgp:a");
    auto failed = credentials::credential_get(m_store, "pgp:a");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, core::ErrorCode::StorageFailure);
    EXPECT_EQ(failed.error().diagnostic, "credentials.keyring_get_failed");

    m_backend->fail(Op::Read, "pgp:a", BackendFailure::EntryFailed);
    EXPECT_EQ(credentials::credential_get(m_store, "pgp:a").error().diagnostic, "credentials.keyring_entry_failed");
}

TEST_F(CredentialOpsTest, SetThenGetAndDeleteIgnoresEveryFailure)
{
    ASSERT_TRUE(credentials::credential_set(m_store, "u", core::SecretString("s3cret")));
    ASSERT_TRUE(credentials::credential_get(m_store, "u"));
    EXPECT_EQ(credentials::credential_get(m_store, "u")->view(), "s3cret");
    m_backend->fail(Op::Write, "u");
    EXPECT_EQ(credentials::credential_set(m_store, "u", core::SecretString("x")).error().diagnostic,
        "credentials.keyring_set_failed");
    EXPECT_EQ(credentials::credential_get(m_store, "u")->view(), "s3cret");
    m_backend->fail(Op::Remove);
    credentials::credential_delete(m_store, "u");
    m_backend->heal();
    credentials::credential_delete(m_store, "u");
    credentials::credential_delete(m_store, "u"); // absent: nothing happens
    EXPECT_TRUE(m_backend->entries().empty());
}

TEST_F(CredentialOpsTest, MasterKeyGetAndRollback)
{
    EXPECT_FALSE(credentials::db_master_get(m_store)->has_value());
    ASSERT_TRUE(credentials::credential_set(m_store, "db:master", core::SecretString(std::string(64, 'a'))));
    EXPECT_EQ((*credentials::db_master_get(m_store))->view(), std::string(64, 'a'));
    ASSERT_TRUE(credentials::db_master_rollback(m_store));
    EXPECT_FALSE(credentials::db_master_get(m_store)->has_value());
    // Already gone: still a success.
    EXPECT_TRUE(credentials::db_master_rollback(m_store));

    m_backend->fail(Op::Read, "db:master");
    EXPECT_EQ(credentials::db_master_get(m_store).error().diagnostic, "credentials.db_master_get_failed");
    EXPECT_EQ(credentials::db_master_rollback(m_store).error().diagnostic,
        "credentials.db_master_rollback_verify_read_failed");
    m_backend->heal();
    m_backend->fail(Op::Remove, "db:master");
    EXPECT_EQ(credentials::db_master_rollback(m_store).error().diagnostic, "credentials.db_master_rollback_delete_failed");
    m_backend->heal();
    // A delete that reports success but leaves the entry behind.
    ASSERT_TRUE(credentials::credential_set(m_store, "db:master", core::SecretString("k")));
    m_backend->fail(Op::Remove, "db:master", BackendFailure::NoEntry);
    EXPECT_EQ(credentials::db_master_rollback(m_store).error().diagnostic,
        "credentials.db_master_rollback_still_present");
}

struct ParseCase {
    const char* name;
    std::string text;
    const char* diagnostic; // null: decodes
};

const std::string k_hex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

const ParseCase k_parse_cases[] = {
    { "plain", k_hex, nullptr },
    { "trailing_line_break", k_hex + "\n", nullptr },
    { "blanks_around", "  " + k_hex + " \t", nullptr },
    { "unicode_space_around", "\u3000" + k_hex + "\u2029", nullptr },
    { "upper_case", "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF", nullptr },
    { "odd_63", k_hex.substr(0, 63), "credentials.db_master_malformed" },
    { "blank_inside", k_hex.substr(0, 32) + " " + k_hex.substr(32), "credentials.db_master_malformed" },
    { "not_hex", "zz" + k_hex.substr(2), "credentials.db_master_malformed" },
    { "short_62", k_hex.substr(0, 62), "credentials.db_master_wrong_length" },
    { "long_66", k_hex + "00", "credentials.db_master_wrong_length" },
    { "empty", "", "credentials.db_master_wrong_length" },
};

class MasterKeyParseTest : public testing::TestWithParam<ParseCase> { };

TEST_P(MasterKeyParseTest, Decides)
{
    const auto& c = GetParam();
    auto key = credentials::db_master_parse(core::SecretString(std::string_view(c.text)));
    if (!c.diagnostic) {
        ASSERT_TRUE(key) << key.error().message;
        std::array<std::uint8_t, 32> expected {};
        for (std::size_t i = 0; i < 32; ++i)
            expected[i] = static_cast<std::uint8_t>(std::stoi(k_hex.substr(2 * i, 2), nullptr, 16));
        EXPECT_EQ(*key, crypto::Key32(expected));
    } else {
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().code, core::ErrorCode::StorageFailure);
        EXPECT_EQ(key.error().diagnostic, c.diagnostic);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MasterKeyParseTest, testing::ValuesIn(k_parse_cases),
    [](const testing::TestParamInfo<ParseCase>& p) { return std::string(p.param.name); });

TEST(MasterKeyParseTest, MessagesAreTheFixedTexts)
{
    EXPECT_EQ(credentials::db_master_parse(core::SecretString("xyz")).error().message,
        "The stored database key is malformed. Nothing was changed \u2014 a regenerated key would make the existing "
        "mail database unreadable.");
    EXPECT_EQ(credentials::db_master_parse(core::SecretString("ab")).error().message,
        "The stored database key has the wrong length. Nothing was changed.");
}

// ---- the Secret Service backend against gnome-keyring ----

class SecretServiceIntegration : public testing::Test {
protected:
    void SetUp() override { LP_REQUIRE_KEYRING(); }

    static std::string user(const char* suffix)
    {
        return std::string("lp-test-") + std::to_string(::getpid()) + "-" + suffix;
    }
    // secret-tool's output for the pair, or "<exit N>".
    static std::string tool_lookup(const std::string& u)
    {
        std::string command = "secret-tool lookup service com.penumbrix.mail user '" + u + "' 2>/dev/null";
        std::FILE* pipe = ::popen(command.c_str(), "r");
        std::string out;
        char buffer[256];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        int status = ::pclose(pipe);
        if (status != 0)
            return "<exit " + std::to_string(WEXITSTATUS(status)) + ">";
        return out;
    }

    CredentialStore m_store { credentials::secret_service_backend() };
};

TEST_F(SecretServiceIntegration, WhatWeStoreSecretToolReadsAndTheReverse)
{
    auto ours = user("ours");
    ASSERT_TRUE(credentials::credential_set(m_store, ours, core::SecretString("pässwörd with blanks")));
    EXPECT_EQ(tool_lookup(ours), "pässwörd with blanks");
    // Overwriting keeps one entry.
    ASSERT_TRUE(credentials::credential_set(m_store, ours, core::SecretString("second")));
    EXPECT_EQ(tool_lookup(ours), "second");

    auto theirs = user("theirs");
    std::string store = "printf '%s' 'from-secret-tool' | secret-tool store --label=t service com.penumbrix.mail user '"
        + theirs + "'";
    ASSERT_EQ(std::system(store.c_str()), 0);
    auto read = credentials::credential_get(m_store, theirs);
    ASSERT_TRUE(read) << read.error().diagnostic.value_or("");
    EXPECT_EQ(read->view(), "from-secret-tool");

    credentials::credential_delete(m_store, ours);
    credentials::credential_delete(m_store, theirs);
    EXPECT_EQ(tool_lookup(ours), "<exit 1>");
    EXPECT_EQ(credentials::credential_get(m_store, theirs).error().diagnostic, "credentials.no_entry");
}

TEST_F(SecretServiceIntegration, OtherServiceIsNotOurs)
{
    auto u = user("other");
    std::string store = "printf x | secret-tool store --label=t service org.example.other user '" + u + "'";
    ASSERT_EQ(std::system(store.c_str()), 0);
    EXPECT_EQ(credentials::credential_get(m_store, u).error().diagnostic, "credentials.no_entry");
    std::system(("secret-tool clear service org.example.other user '" + u + "'").c_str());
}

TEST_F(SecretServiceIntegration, UserNameThatCannotBeAnEntry)
{
    EXPECT_EQ(credentials::credential_get(m_store, "\xff\xfe").error().diagnostic, "credentials.keyring_entry_failed");
    EXPECT_EQ(credentials::credential_set(m_store, "", core::SecretString("x")).error().diagnostic,
        "credentials.keyring_entry_failed");
}

// Locks the collection for good: the last test of this program (each ctest case runs alone).
TEST_F(SecretServiceIntegration, LockedCollectionIsAFailureNeverNoEntry)
{
    auto u = user("locked");
    ASSERT_TRUE(credentials::credential_set(m_store, u, core::SecretString("kept")));
    ASSERT_TRUE(credentials::credential_set(m_store, "db:master", core::SecretString(k_hex)));
    ASSERT_TRUE(credentials::testing::KeyringSession::instance().lock_collection());
    // secret-tool cannot tell this from a missing entry; we can.
    EXPECT_EQ(tool_lookup(u), "<exit 1>");
    auto read = credentials::credential_get(m_store, u);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, core::ErrorCode::StorageFailure);
    EXPECT_EQ(read.error().diagnostic, "credentials.keyring_get_failed");
    // The master key is not "absent" while locked: start-up must not make a new one.
    auto master = credentials::db_master_get(m_store);
    ASSERT_FALSE(master);
    EXPECT_EQ(master.error().diagnostic, "credentials.db_master_get_failed");
}

} // namespace
