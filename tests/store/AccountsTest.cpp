#include "store/Accounts.h"
#include "RecordTestSupport.h"
#include "crypto/DomainKey.h"

#include <gtest/gtest.h>

namespace store {
namespace {

std::string accounts_diag(const core::MailError& e)
{
    return e.diagnostic.value_or("");
}

Account sample_account(std::int64_t created = 100)
{
    Account a;
    a.id = core::uuid_v4_bytes();
    a.display_name = "Work";
    a.email_address = core::mailbox_address_new("Me", "me", "example.org");
    a.provider_type = ProviderType::Fastmail;
    a.imap = { "imap.example.org", 993, TlsMode::Implicit, "me", AuthMethod::AppPassword };
    a.smtp = { "localhost", 2525, TlsMode::PlaintextLocalhostOnly, "me", AuthMethod::OAuth2 };
    a.credential_reference = "ref";
    a.sync_policy = SyncPolicy::FullOffline;
    a.attachment_policy = { AttachmentPolicy::Kind::UnderSizeLimit, UINT64_MAX };
    a.remote_content_policy = RemoteContentPolicy::BlockWithAllowList;
    a.draft_policy = DraftPolicy::SyncToServer;
    a.encryption_policy = EncryptionPolicy::EncryptAndSign;
    a.created_at = created;
    a.updated_at = created + 1;
    a.last_successful_sync_at = 55;
    a.last_error_code = "ImapUnavailable";
    a.security_state = SecurityState::TlsProblem;
    return a;
}

class AccountsTest : public testing::StoreTest<AccountStore> { };

TEST_F(AccountsTest, insert_get_and_list_round_trip)
{
    auto a = sample_account(100);
    auto b = sample_account(100);
    auto c = sample_account(50);
    c.credential_reference = "";
    c.last_error_code.reset();
    c.last_successful_sync_at.reset();
    for (const auto* x : { &a, &b, &c })
        ASSERT_TRUE(m_store->insert(*x).has_value());
    auto got = m_store->get(a.id);
    ASSERT_TRUE(got.has_value()) << accounts_diag(got.error());
    EXPECT_EQ(*got, a);
    auto listed = m_store->list();
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(*listed, (std::vector<Account> { c, a, b }));
    EXPECT_EQ(query_texts("SELECT quote(credential_reference) FROM accounts WHERE id = ?1", { uuid_text(c.id) }),
        std::vector<std::string> { "''" });
    EXPECT_EQ(query_texts("SELECT sync_policy || attachment_policy || provider_type FROM accounts WHERE id = ?1",
                  { uuid_text(a.id) }),
        std::vector<std::string> { R"("FullOffline"{"UnderSizeLimit":{"max_bytes":18446744073709551615}}Fastmail)" });
}

TEST_F(AccountsTest, missing_duplicate_and_empty)
{
    EXPECT_TRUE(m_store->list()->empty());
    auto missing = m_store->get(core::uuid_v4_bytes());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, core::ErrorCode::AccountConfigurationInvalid);
    EXPECT_EQ(missing.error().message, "This account no longer exists.");
    EXPECT_EQ(accounts_diag(missing.error()), "store.accounts.not_found");
    auto a = sample_account();
    ASSERT_TRUE(m_store->insert(a).has_value());
    auto again = a;
    again.display_name = "other";
    auto dup = m_store->insert(again);
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(accounts_diag(dup.error()), "store.accounts.insert_failed");
    EXPECT_EQ(m_store->get(a.id)->display_name, "Work");
}

struct PlantCaseAccounts {
    const char* name;
    const char* sql; ///< applied to the planted row (?1 its id, ?2 another row's id)
    const char* get_key; ///< get() of a sound row after planting; "" passes
    const char* list_key; ///< list(); "" passes
};

class AccountDecodeTest : public AccountsTest, public ::testing::WithParamInterface<PlantCaseAccounts> { };

TEST_P(AccountDecodeTest, planted_row)
{
    const auto& c = GetParam();
    auto planted = sample_account(1);
    auto other = sample_account(2);
    ASSERT_TRUE(m_store->insert(planted).has_value());
    ASSERT_TRUE(m_store->insert(other).has_value());
    sql(c.sql, { uuid_text(planted.id), uuid_text(other.id) });
    auto got = m_store->get(planted.id);
    if (std::string(c.get_key).empty())
        EXPECT_TRUE(got.has_value()) << accounts_diag(got.error());
    else
        EXPECT_EQ(got ? "" : accounts_diag(got.error()), c.get_key);
    auto listed = m_store->list();
    if (std::string(c.list_key).empty())
        EXPECT_TRUE(listed.has_value()) << accounts_diag(listed.error());
    else
        EXPECT_EQ(listed ? "" : accounts_diag(listed.error()), c.list_key);
    EXPECT_TRUE(m_store->get(other.id).has_value());
}

#define ON " WHERE id = ?1 AND ?2 IS NOT NULL"
const PlantCaseAccounts k_accounts_plant_cases[] = {
    { "provider_lower_case", "UPDATE accounts SET provider_type = 'fastmail'" ON,
        "store.accounts.variant_decode_failed", "store.accounts.variant_decode_failed" },
    { "provider_trailing_blank", "UPDATE accounts SET provider_type = 'Fastmail '" ON,
        "store.accounts.variant_decode_failed", "store.accounts.variant_decode_failed" },
    { "sealed_as_text", "UPDATE accounts SET display_name_sealed = CAST(display_name_sealed AS TEXT)" ON,
        "store.accounts.get_failed", "store.accounts.row_failed" },
    { "sealed_from_other_row",
        "UPDATE accounts SET imap_config_sealed = (SELECT imap_config_sealed FROM accounts WHERE id = ?2) WHERE id = "
        "?1",
        "store.accounts.crypto_failed", "store.accounts.crypto_failed" },
    { "enabled_two", "UPDATE accounts SET enabled = 2" ON, "", "" },
    { "enabled_text", "UPDATE accounts SET enabled = 'yes'" ON, "store.accounts.get_failed",
        "store.accounts.row_failed" },
    { "oauth_value_ignored", "UPDATE accounts SET oauth_config_sealed = x'01'" ON, "", "" },
    { "credential_null", "UPDATE accounts SET credential_reference = NULL" ON, "", "" },
    { "policy_bare_name", "UPDATE accounts SET sync_policy = 'RecentBodies'" ON, "store.accounts.json_decode_failed",
        "store.accounts.json_decode_failed" },
    { "policy_object_null", "UPDATE accounts SET draft_policy = '{\"LocalOnly\":null}'" ON, "", "" },
    { "attachment_bare_limit", "UPDATE accounts SET attachment_policy = '\"UnderSizeLimit\"'" ON,
        "store.accounts.json_decode_failed", "store.accounts.json_decode_failed" },
    { "security_unknown", "UPDATE accounts SET security_state = 'ok'" ON, "store.accounts.variant_decode_failed",
        "store.accounts.variant_decode_failed" },
    { "id_upper_case", "UPDATE accounts SET id = upper(id)" ON, "store.accounts.not_found", "" },
    { "id_in_braces", "UPDATE accounts SET id = '{' || id || '}'" ON, "store.accounts.not_found", "" },
    { "id_not_uuid", "UPDATE accounts SET id = 'x'" ON, "store.accounts.not_found", "store.accounts.bad_id_on_disk" },
};
#undef ON

INSTANTIATE_TEST_SUITE_P(Accounts, AccountDecodeTest, ::testing::ValuesIn(k_accounts_plant_cases),
    [](const auto& p) { return std::string(p.param.name); });

// ---- text and JSON forms ----

TEST(AccountForms, policies_and_server_config)
{
    EXPECT_EQ(sync_policy_to_json(SyncPolicy::RecentBodies), "\"RecentBodies\"");
    EXPECT_EQ(sync_policy_from_json(" {\"RecentBodies\":null} "), SyncPolicy::RecentBodies);
    EXPECT_FALSE(sync_policy_from_json("RecentBodies").has_value());
    EXPECT_FALSE(sync_policy_from_json("\"recentBodies\"").has_value());
    EXPECT_EQ(attachment_policy_to_json({ AttachmentPolicy::Kind::UnderSizeLimit, 0 }),
        R"({"UnderSizeLimit":{"max_bytes":0}})");
    EXPECT_EQ(attachment_policy_from_json(R"({"UnderSizeLimit":[7]})"),
        (AttachmentPolicy { AttachmentPolicy::Kind::UnderSizeLimit, 7 }));
    EXPECT_FALSE(attachment_policy_from_json(R"({"UnderSizeLimit":{"max_bytes":1,"max_bytes":2}})").has_value());
    EXPECT_EQ(encryption_policy_from_json("\"Never\""), EncryptionPolicy::Never);
    EXPECT_EQ(attachment_policy_from_json("\"Never\"")->kind, AttachmentPolicy::Kind::Never);
    EXPECT_EQ(provider_type_from_name("Gmail"), ProviderType::Gmail);
    EXPECT_FALSE(provider_type_from_name("gmail").has_value());
    EXPECT_FALSE(provider_type_from_name("").has_value());

    ServerConfig config { "h\"ost", 143, TlsMode::StartTlsRequired, "u", AuthMethod::Password };
    EXPECT_EQ(server_config_to_json(config),
        R"({"host":"h\"ost","port":143,"tls":"StartTlsRequired","username":"u","auth":"Password"})");
    EXPECT_EQ(server_config_from_json(
                  R"({"auth":"Password","x":1,"username":"u","tls":"StartTlsRequired","port":143,"host":"h\"ost"})"),
        config);
    EXPECT_EQ(server_config_from_json(R"(["h\"ost",143,"StartTlsRequired","u","Password"])"), config);
    for (const char* bad : { R"({"host":"h","port":70000,"tls":"Implicit","username":"u","auth":"Password"})",
             R"({"host":"h","port":1,"port":1,"tls":"Implicit","username":"u","auth":"Password"})",
             R"({"host":"h","port":1,"tls":"Implicit","username":"u"})" })
        EXPECT_FALSE(server_config_from_json(bad).has_value()) << bad;
}

TEST(AccountForms, whole_account_json_round_trip)
{
    auto a = sample_account();
    auto back = account_from_json(account_to_json(a));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, a);
}

// ---- legacy records ----

LegacyAccountV1 legacy(std::string id, std::string address = "me@example.org")
{
    return { std::move(id), "Legacy", std::move(address), "imap.example.org", 993, TlsModeWire::Implicit,
        "smtp.example.org", 587, TlsModeWire::StartTlsRequired, "user" };
}

struct LegacyCase {
    const char* name;
    const char* id;
    const char* address;
    const char* key; ///< "" converts
    const char* local;
    const char* domain;
};

class LegacyConvertTest : public ::testing::TestWithParam<LegacyCase> { };

TEST_P(LegacyConvertTest, converts_or_refuses)
{
    const auto& c = GetParam();
    auto a = legacy_account_to_account(legacy(c.id, c.address), 1234);
    if (std::string(c.key).empty()) {
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->email_address.local_part, c.local);
        EXPECT_EQ(a->email_address.domain, c.domain);
        EXPECT_EQ(a->credential_reference, c.id);
        EXPECT_EQ(account_password_entry(*a), "0123abcd-0000-4000-8000-00000000abcd");
        return;
    }
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(accounts_diag(a.error()), c.key);
}

INSTANTIATE_TEST_SUITE_P(Accounts, LegacyConvertTest,
    ::testing::Values(
        LegacyCase { "hyphenated", "0123abcd-0000-4000-8000-00000000abcd", "me@example.org", "", "me", "example.org" },
        LegacyCase { "upper_case", "0123ABCD-0000-4000-8000-00000000ABCD", "me@example.org", "", "me", "example.org" },
        LegacyCase { "braces", "{0123abcd-0000-4000-8000-00000000abcd}", "me@example.org", "", "me", "example.org" },
        LegacyCase {
            "urn", "urn:uuid:0123abcd-0000-4000-8000-00000000abcd", "me@example.org", "", "me", "example.org" },
        LegacyCase { "two_at_signs", "0123abcd00004000800000000000abcd", "a@b@c", "", "a@b", "c" },
        LegacyCase { "trailing_at", "0123abcd-0000-4000-8000-00000000abcd", "me@", "", "me", "" },
        LegacyCase { "short_id", "0123abcd-0000-4000-8000-00000000abc", "me@example.org",
            "store.accounts.legacy_bad_id", "", "" },
        LegacyCase { "no_at", "0123abcd-0000-4000-8000-00000000abcd", "me.example.org",
            "store.accounts.legacy_bad_address", "", "" },
        LegacyCase { "bad_id_and_address", "x", "nope", "store.accounts.legacy_bad_id", "", "" }),
    [](const auto& p) { return std::string(p.param.name); });

TEST(LegacyConvert, fixed_defaults)
{
    auto a = legacy_account_to_account(legacy("0123abcd-0000-4000-8000-00000000abcd"), 77).value();
    EXPECT_EQ(a.provider_type, ProviderType::GenericImap);
    EXPECT_EQ(a.imap, (ServerConfig { "imap.example.org", 993, TlsMode::Implicit, "user", AuthMethod::Password }));
    EXPECT_EQ(
        a.smtp, (ServerConfig { "smtp.example.org", 587, TlsMode::StartTlsRequired, "user", AuthMethod::Password }));
    EXPECT_EQ(a.email_address.canonical_display, "me@example.org");
    EXPECT_FALSE(a.email_address.display_name.has_value());
    EXPECT_TRUE(a.enabled);
    EXPECT_FALSE(a.default_sender);
    EXPECT_EQ(a.sync_policy, SyncPolicy::RecentBodies);
    EXPECT_EQ(a.attachment_policy.kind, AttachmentPolicy::Kind::OnDemand);
    EXPECT_EQ(a.remote_content_policy, RemoteContentPolicy::BlockWithAllowList);
    EXPECT_EQ(a.draft_policy, DraftPolicy::LocalOnly);
    EXPECT_EQ(a.encryption_policy, EncryptionPolicy::AskEveryTime);
    EXPECT_EQ(a.created_at, 77);
    EXPECT_EQ(a.updated_at, 77);
    EXPECT_EQ(a.security_state, SecurityState::Ok);
}

TEST_F(AccountsTest, import_inserts_new_skips_existing_and_is_all_or_nothing)
{
    EXPECT_EQ(m_store->import_legacy({}, 1).value_or(99), 0u);
    std::vector<LegacyAccountV1> records { legacy("0123abcd-0000-4000-8000-00000000000a"),
        legacy("0123ABCD-0000-4000-8000-00000000000A"), legacy("0123abcd-0000-4000-8000-00000000000b") };
    EXPECT_EQ(m_store->import_legacy(records, 500).value_or(99), 2u);
    auto before = query_texts("SELECT id || updated_at FROM accounts ORDER BY id");
    EXPECT_EQ(m_store->import_legacy(records, 900).value_or(99), 0u);
    EXPECT_EQ(query_texts("SELECT id || updated_at FROM accounts ORDER BY id"), before);

    // A bad record anywhere fails the whole import before anything is written.
    std::vector<LegacyAccountV1> with_bad { legacy("0123abcd-0000-4000-8000-00000000000c"), legacy("x") };
    auto r = m_store->import_legacy(with_bad, 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(accounts_diag(r.error()), "store.accounts.legacy_bad_id");
    EXPECT_EQ(query_int("SELECT count(*) FROM accounts"), 2);
}

TEST_F(AccountsTest, failing_insert_in_the_middle_leaves_none_of_the_new_accounts)
{
    // A trigger makes the third new insert fail inside the import's transaction.
    sql("CREATE TEMP TRIGGER refuse_third BEFORE INSERT ON accounts WHEN (SELECT count(*) FROM accounts) = 2 "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    std::vector<LegacyAccountV1> five;
    for (char c : std::string("12345"))
        five.push_back(legacy(std::string("0123abcd-0000-4000-8000-00000000000") + c));
    auto r = m_store->import_legacy(five, 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(accounts_diag(r.error()), "store.accounts.insert_failed");
    EXPECT_EQ(query_int("SELECT count(*) FROM accounts"), 0);
    sql("DROP TRIGGER refuse_third");
    EXPECT_EQ(m_store->import_legacy(five, 1).value_or(99), 5u);
}

} // namespace
} // namespace store
