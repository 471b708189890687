#include "accounts/Accounts.h"

#include <gtest/gtest.h>

namespace {

using accounts::AccountView;

struct IdCase {
    const char* name;
    const char* text;
    bool ok;
};

const IdCase k_id_cases[] = {
    { "hyphenated", "0f8fad5b-d9cb-469f-a165-70867728950e", true },
    { "upper_case", "0F8FAD5B-D9CB-469F-A165-70867728950E", true },
    { "simple", "0f8fad5bd9cb469fa16570867728950e", true },
    { "braced", "{0f8fad5b-d9cb-469f-a165-70867728950e}", true },
    { "urn", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", true },
    { "blank_before", " 0f8fad5b-d9cb-469f-a165-70867728950e", false },
    { "blank_after", "0f8fad5b-d9cb-469f-a165-70867728950e ", false },
    { "short", "0f8fad5b-d9cb-469f-a165-70867728950", false },
    { "misplaced_hyphen", "0f8fad5bd-9cb-469f-a165-70867728950e", false },
    { "not_hex", "0f8fad5b-d9cb-469f-a165-70867728950g", false },
    { "empty", "", false },
};

class AccountIdTest : public testing::TestWithParam<IdCase> { };

TEST_P(AccountIdTest, Parses)
{
    auto id = accounts::parse_account_id(GetParam().text);
    ASSERT_EQ(id.has_value(), GetParam().ok);
    if (id) {
        EXPECT_EQ(store::uuid_text(*id), "0f8fad5b-d9cb-469f-a165-70867728950e");
    } else {
        EXPECT_EQ(id.error().code, core::ErrorCode::AccountConfigurationInvalid);
        EXPECT_EQ(id.error().message, "This account no longer exists.");
        EXPECT_EQ(id.error().diagnostic, "accounts.bad_id");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AccountIdTest, testing::ValuesIn(k_id_cases),
    [](const testing::TestParamInfo<IdCase>& p) { return std::string(p.param.name); });

TEST(AccountViewTest, FromRecordAndJsonAreExact)
{
    store::Account account;
    account.id = *accounts::parse_account_id("0F8FAD5BD9CB469FA16570867728950E");
    account.display_name = "Ann \"A\" Example";
    account.email_address = core::MailboxAddress { "Shown Name", "ann", "example.org", "Shown Name <ann@example.org>" };
    account.imap = { "imap.example.org", 993, store::TlsMode::Implicit, "ann-imap", store::AuthMethod::Password };
    account.smtp = { "smtp.example.org", 587, store::TlsMode::StartTlsRequired, "ann-smtp", store::AuthMethod::Password };
    AccountView view = accounts::account_view_from_record(account);
    EXPECT_EQ(view.id, "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(view.email_address, "ann@example.org");
    EXPECT_EQ(view.username, "ann-imap");
    EXPECT_EQ(accounts::serialize_account_view(view),
        R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","display_name":"Ann \"A\" Example",)"
        R"("email_address":"ann@example.org","imap_host":"imap.example.org","imap_port":993,"imap_tls":"implicit",)"
        R"("smtp_host":"smtp.example.org","smtp_port":587,"smtp_tls":"start_tls_required","username":"ann-imap"})");
    EXPECT_EQ(accounts::serialize_account_views({}), "[]");
}

TEST(AccountViewTest, TlsWireNamesAreExact)
{
    for (auto [text, ok] : { std::pair { R"("implicit")", true }, { R"("plaintext_localhost_only")", true },
             { R"("StartTlsRequired")", false }, { R"("IMPLICIT")", false }, { R"({"implicit":null})", false },
             { "0", false } }) {
        auto value = core::json::parse(text);
        ASSERT_TRUE(value);
        EXPECT_EQ(accounts::tls_mode_wire_from_json(*value).has_value(), ok) << text;
    }
    auto unknown = accounts::tls_mode_wire_from_json(*core::json::parse(R"("StartTlsRequired")"));
    EXPECT_EQ(unknown.error().kind, core::json::ReadErrorKind::UnknownVariant);
}

struct PresetCase {
    const char* name;
    const char* address;
    const char* label; // null: no preset
};

const PresetCase k_preset_cases[] = {
    { "plain", "ann@gmail.com", "Google Workspace / Gmail" },
    { "blanks_capitals_dot", "  ann@GMAIL.COM.  ", "Google Workspace / Gmail" },
    { "several_dots", "ann@gmail.com...", "Google Workspace / Gmail" },
    { "blank_after_at", "ann@ gmail.com", "Google Workspace / Gmail" },
    { "two_at_signs", "\"a@b\"@fastmail.fm", "Fastmail" },
    { "last_at_wins", "ann@gmail.com@outlook.com", "Microsoft 365 / Outlook" },
    { "migadu_family", "x@penumbrix.de.example", "Migadu" },
    { "ionos_national", "x@ionos.de", "IONOS" },
    { "forwarding", "x@penumbrix-forward.example", "Forwarding only" },
    { "route", "x@lumenpost.example", "External lumenpost.example route" },
    { "no_at", "gmail.com", nullptr },
    { "ends_in_at", "ann@", nullptr },
    { "only_dots", "ann@...", nullptr },
    { "only_blanks", "ann@   ", nullptr },
    { "unknown", "ann@example.org", nullptr },
    { "subdomain", "ann@mail.gmail.com", nullptr },
    { "non_ascii_capital", "ann@G\xC3\x84MAIL.com", nullptr },
};

class ProviderPresetTest : public testing::TestWithParam<PresetCase> { };

TEST_P(ProviderPresetTest, LooksUp)
{
    auto preset = accounts::provider_preset_lookup(GetParam().address);
    if (!GetParam().label) {
        EXPECT_FALSE(preset);
        EXPECT_EQ(accounts::provider_preset_to_json(preset), "null");
        return;
    }
    ASSERT_TRUE(preset);
    EXPECT_EQ(preset->label, GetParam().label);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProviderPresetTest, testing::ValuesIn(k_preset_cases),
    [](const testing::TestParamInfo<PresetCase>& p) { return std::string(p.param.name); });

TEST(ProviderPresetTest, AnswersAreExact)
{
    EXPECT_EQ(accounts::provider_preset_to_json(accounts::provider_preset_lookup("a@hotmail.de")),
        R"({"label":"Microsoft 365 / Outlook","has_mailbox":true,"imap_host":"outlook.office365.com","imap_port":993,)"
        R"("imap_tls":"implicit","smtp_host":"smtp.office365.com","smtp_port":587,"smtp_tls":"start_tls_required",)"
        R"("credential_kind":"AppPasswordSubjectToTenantPolicy","note":"Microsoft needs an app password, and some )"
        R"(organisations switch password sign-in off entirely. If it is refused, your administrator has to )"
        R"(re-enable it."})");
    EXPECT_EQ(accounts::provider_preset_to_json(accounts::provider_preset_lookup("a@penumbrix-forward.example")),
        R"({"label":"Forwarding only","has_mailbox":false,"imap_host":"","imap_port":0,"imap_tls":"implicit",)"
        R"("smtp_host":"","smtp_port":0,"smtp_tls":"implicit","credential_kind":"MailboxPassword","note":"This )"
        R"(domain forwards its mail to another mailbox and stores nothing itself, so there is no account here to )"
        R"(sign in to. Add the mailbox the mail is forwarded to instead."})");
}

// Every row with servers: the Microsoft rows submit on 587 with STARTTLS, all others on 465
// with implicit TLS, and every IMAP server is 993 implicit; the two refused rows have none.
TEST(ProviderPresetTest, TableShape)
{
    const char* domains[] = { "gmail.com", "googlemail.com", "penumbrix-org.example", "penumbrix-ionos.example",
        "penumbrix.com.example", "penumbrix.net.example", "penumbrix.org.example", "penumbrix.de.example", "ionos.de",
        "penumbrix-forward.example", "penumbrix-mail.example", "lumenpost.example", "outlook.com", "outlook.de",
        "hotmail.com", "hotmail.de", "live.com", "msn.com", "fastmail.com", "fastmail.fm" };
    int refused = 0;
    for (const char* domain : domains) {
        auto preset = accounts::provider_preset_lookup(std::string("x@") + domain);
        ASSERT_TRUE(preset) << domain;
        if (preset->sign_in_refused) {
            ++refused;
            EXPECT_FALSE(preset->has_mailbox());
            EXPECT_FALSE(preset->imap);
            continue;
        }
        ASSERT_TRUE(preset->has_mailbox()) << domain;
        EXPECT_EQ(*preset->imap, (accounts::PresetServer { preset->imap->host, 993, store::TlsMode::Implicit }));
        bool microsoft = preset->label == "Microsoft 365 / Outlook";
        EXPECT_EQ(preset->smtp->port, microsoft ? 587 : 465) << domain;
        EXPECT_EQ(preset->smtp->tls, microsoft ? store::TlsMode::StartTlsRequired : store::TlsMode::Implicit);
        EXPECT_EQ(preset->credential_kind == accounts::CredentialKind::AppPasswordSubjectToTenantPolicy, microsoft);
    }
    EXPECT_EQ(refused, 2);
}

} // namespace
