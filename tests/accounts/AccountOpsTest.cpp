// The legacy accounts import (files stay until every account reads back equal) and account
// removal (canonical id, later steps also after a partial failure).
#include "PgpTestSupport.h"

#include "accounts/AccountOps.h"
#include "accounts/Identities.h"

namespace accounts {
namespace {

using namespace accounts::testing;
using credentials::testing::Op;

std::string diag(const core::MailError& e)
{
    return e.diagnostic.value_or("");
}

std::string legacy(std::string_view id, std::string_view host = "imap.example.org", int port = 993)
{
    return "{\"id\":\"" + std::string(id) + "\",\"display_name\":\"Me\",\"email_address\":\"me@example.org\","
        + "\"imap_host\":\"" + std::string(host) + "\",\"imap_port\":" + std::to_string(port)
        + ",\"imap_tls\":\"implicit\",\"smtp_host\":\"smtp.example.org\",\"smtp_port\":465,"
        + "\"smtp_tls\":{\"start_tls_required\":null},\"username\":\"me\"}";
}

class LegacyImport : public AccountsFixture {
protected:
    void write(std::string_view name, std::string_view text) { std::ofstream(m_dir / name, std::ios::binary) << text; }
    bool present(std::string_view name) { return fs::exists(m_dir / name); }
    std::size_t stored() { return m_accounts->list()->size(); }
};

TEST_F(LegacyImport, NoFilesDoNothing)
{
    ASSERT_TRUE(migrate_legacy_accounts(*m_accounts, m_dir));
    EXPECT_EQ(stored(), 0u);
}

TEST_F(LegacyImport, BothFilesImportOnceAndAreDeleted)
{
    write("accounts.json", "[" + legacy(k_alice) + "]");
    write("accounts.json.imported", " [" + legacy(k_alice) + "," + legacy(k_bob) + "] \n");
    ASSERT_TRUE(migrate_legacy_accounts(*m_accounts, m_dir));
    EXPECT_EQ(stored(), 2u);
    EXPECT_FALSE(present("accounts.json"));
    EXPECT_FALSE(present("accounts.json.imported"));
    auto alice = m_accounts->get(*core::try_parse_uuid(k_alice));
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->smtp.tls, store::TlsMode::StartTlsRequired);
}

TEST_F(LegacyImport, UpperAndLowerCaseIdsMeetAsOneAccount)
{
    std::string upper = k_alice;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    write("accounts.json", "[" + legacy(k_alice) + "," + legacy(upper) + "]");
    ASSERT_TRUE(migrate_legacy_accounts(*m_accounts, m_dir));
    EXPECT_EQ(stored(), 1u);
    EXPECT_FALSE(present("accounts.json"));
}

TEST_F(LegacyImport, EmptyArrayDeletesTheFile)
{
    write("accounts.json", "[]");
    ASSERT_TRUE(migrate_legacy_accounts(*m_accounts, m_dir));
    EXPECT_FALSE(present("accounts.json"));
}

struct LegacyFailure {
    const char* name;
    std::string first;
    std::string second; ///< "accounts.json.imported", empty: absent
    const char* diagnostic;
};

class LegacyImportFails : public LegacyImport, public ::testing::WithParamInterface<LegacyFailure> { };

TEST_P(LegacyImportFails, FilesStayAndNothingIsInserted)
{
    write("accounts.json", GetParam().first);
    if (!GetParam().second.empty())
        write("accounts.json.imported", GetParam().second);
    auto migrated = migrate_legacy_accounts(*m_accounts, m_dir);
    ASSERT_FALSE(migrated);
    EXPECT_EQ(diag(migrated.error()), GetParam().diagnostic);
    EXPECT_TRUE(present("accounts.json"));
    EXPECT_EQ(stored(), 0u);
}

std::string without(std::string text, std::string_view member)
{
    auto at = text.find("\"" + std::string(member) + "\"");
    auto end = text.find(',', at);
    text.erase(at, end - at + 1);
    return text;
}

INSTANTIATE_TEST_SUITE_P(LegacyImport, LegacyImportFails,
    ::testing::Values(
        LegacyFailure { "conflict", "[" + legacy(k_alice) + "]", "[" + legacy(k_alice, "imap.example.org", 143) + "]",
            "accounts.legacy_conflict" },
        LegacyFailure { "missing_username", "[" + without(legacy(k_alice), "username") + "]", "",
            "accounts.legacy_parse_failed" },
        LegacyFailure { "port_70000", "[" + legacy(k_alice, "h", 70000) + "]", "", "accounts.legacy_parse_failed" },
        LegacyFailure { "tls_name", "[" + std::string(legacy(k_alice)).replace(legacy(k_alice).find("implicit"), 8, "Implicit") + "]",
            "", "accounts.legacy_parse_failed" },
        LegacyFailure { "text_after", "[" + legacy(k_alice) + "] x", "", "accounts.legacy_parse_failed" },
        LegacyFailure { "null_host", "[" + std::string(legacy(k_alice)).replace(legacy(k_alice).find("\"imap.example.org\""), 18, "null") + "]",
            "", "accounts.legacy_parse_failed" },
        LegacyFailure { "bad_utf8", "[\"\xff\"]", "", "accounts.legacy_read_failed" },
        LegacyFailure { "bad_id", "[" + legacy("not-a-uuid") + "]", "", "store.accounts.legacy_bad_id" }),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(LegacyImport, ExtraMembersAndArrayFormRead)
{
    auto records = legacy_accounts_from_json(
        "[" + legacy(k_alice).insert(1, "\"extra\":[1,{}],") + R"(,["id","n","a@b","h",1,"implicit","s",2,)"
        + R"("plaintext_localhost_only","u"]])");
    ASSERT_TRUE(records) << records.error();
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ(records->at(1).smtp_tls, store::TlsModeWire::PlaintextLocalhostOnly);
}

TEST_F(LegacyImport, StoredAccountWithOtherSettingsStopsTheImport)
{
    write("accounts.json", "[" + legacy(k_alice) + "]");
    ASSERT_TRUE(migrate_legacy_accounts(*m_accounts, m_dir));
    write("accounts.json", "[" + legacy(k_alice, "imap.other.org") + "]");
    auto migrated = migrate_legacy_accounts(*m_accounts, m_dir);
    ASSERT_FALSE(migrated);
    EXPECT_EQ(diag(migrated.error()), "accounts.legacy_readback_mismatch");
    EXPECT_TRUE(present("accounts.json"));
}

// ---- removal ----

class AccountRemoval : public AccountsFixture {
protected:
    core::Result<void> remove(std::string_view id)
    {
        return remove_account(
            *m_applock, *m_accounts, *m_prefs, *m_store, credentials::CredentialStore(m_backend), id);
    }
};

TEST_F(AccountRemoval, RemovesEverythingKeptForTheAccount)
{
    AccountView account = add_account("me@example.org");
    AccountView other = add_account("other@example.org");
    ASSERT_TRUE(pgp_identity_ensure(*m_store, account));
    ASSERT_TRUE(m_backend->write(account.id, core::SecretString("mail password")));
    ASSERT_TRUE(store::set_pref(*m_prefs, "aliases:" + account.id, "[]", 1));
    ASSERT_TRUE(store::set_pref(*m_prefs, "snoozes:" + account.id, "[]", 1));
    ASSERT_TRUE(store::set_pref(*m_prefs, "aliases:" + other.id, "[]", 1));

    std::string upper = account.id;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(remove("{" + upper + "}"));
    EXPECT_EQ(m_accounts->list()->size(), 1u);
    EXPECT_TRUE(m_store->snapshot().accounts.empty());
    EXPECT_EQ(m_store->snapshot().audit.back().action, PgpAuditAction::AccountRemoved);
    EXPECT_EQ(m_store->snapshot().audit.back().account_id, account.id);
    EXPECT_FALSE(*store::get_pref(*m_prefs, "aliases:" + account.id));
    EXPECT_FALSE(*store::get_pref(*m_prefs, "snoozes:" + account.id));
    EXPECT_TRUE(*store::get_pref(*m_prefs, "aliases:" + other.id));
    EXPECT_TRUE(m_backend->entries().empty());

    auto twice = remove(account.id);
    ASSERT_FALSE(twice);
    EXPECT_EQ(diag(twice.error()), "store.accounts.remove_not_found");
    EXPECT_EQ(twice.error().code, core::ErrorCode::AccountConfigurationInvalid);
}

TEST_F(AccountRemoval, RetryAfterAFailedForgetFinishes)
{
    AccountView account = add_account("me@example.org");
    ASSERT_TRUE(pgp_identity_ensure(*m_store, account));
    ASSERT_TRUE(m_backend->write(account.id, core::SecretString("mail password")));
    fs::create_directory(m_dir / "pgp.json.tmp");
    auto failed = remove(account.id);
    ASSERT_FALSE(failed);
    EXPECT_EQ(diag(failed.error()), "pgp.write_failed");
    EXPECT_TRUE(m_accounts->list()->empty()) << "the row is gone";
    EXPECT_TRUE(m_backend->entries().contains(account.id));
    fs::remove(m_dir / "pgp.json.tmp");
    auto retried = remove(account.id);
    EXPECT_EQ(diag(retried.error()), "store.accounts.remove_not_found");
    EXPECT_TRUE(m_store->snapshot().accounts.empty());
    EXPECT_TRUE(m_backend->entries().empty());
}

TEST_F(AccountRemoval, AnIdThatNamesNoAccountTouchesNothing)
{
    add_account("me@example.org");
    const std::string unknown = core::uuid_v4();
    ASSERT_TRUE(m_backend->write(unknown, core::SecretString("kept")));
    ASSERT_TRUE(store::set_pref(*m_prefs, "aliases:" + unknown, "[]", 1));
    ASSERT_TRUE(store::set_pref(*m_prefs, "snoozes:" + unknown, "[]", 1));
    const auto audit_before = m_store->snapshot().audit.size();
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto refused = remove(unknown);
        ASSERT_FALSE(refused);
        EXPECT_EQ(diag(refused.error()), "store.accounts.remove_not_found");
        EXPECT_EQ(m_store->snapshot().audit.size(), audit_before) << "no audit entry";
        EXPECT_TRUE(*store::get_pref(*m_prefs, "aliases:" + unknown));
        EXPECT_TRUE(*store::get_pref(*m_prefs, "snoozes:" + unknown));
        EXPECT_TRUE(m_backend->entries().contains(unknown));
        EXPECT_EQ(m_accounts->list()->size(), 1u);
    }
}

TEST_F(AccountRemoval, RefusedBeforeTouchingAnything)
{
    AccountView account = add_account("me@example.org");
    EXPECT_EQ(diag(remove("not-an-id").error()), "accounts.bad_id");
    arm_in_memory(false);
    EXPECT_EQ(diag(remove(account.id).error()), "applock.locked");
    EXPECT_EQ(m_accounts->list()->size(), 1u);
}

} // namespace
} // namespace accounts
