// The account preamble of the server commands over a real application state: the password is
// found under the canonical id whatever form of the id was sent, and the stale-settings hint
// rewrites only the password failure's message, only when asked.
#include "Harness.h"
#include "commands/ServerFrame.h"
#include "core/Ascii.h"

namespace commands::testing {
namespace {

// Calls account_preamble directly with a hand-made context instead of going through the
// dispatcher, so results can be compared as typed errors and fields.
class ServerFrame : public ::testing::Test {
protected:
    ServerFrame()
        : backend(std::make_shared<credentials::testing::FaultyBackend>())
        , h(backend)
    {
        h.register_state();
        // The context only points at the state that h owns, so it must not be used once h is gone.
        context.state = &h.state();
    }

    // Stores the account without any password. Tests that want the missing-password failure stop
    // here; the others call set_password with the returned copy, which carries the generated id.
    store::Account add_account(std::string_view domain, std::string imap_host)
    {
        store::Account account;
        account.id = core::uuid_v4_bytes();
        account.display_name = "A";
        account.email_address = core::mailbox_address_new(std::nullopt, "a", std::string(domain));
        account.imap = { std::move(imap_host), 993, store::TlsMode::Implicit, "a", store::AuthMethod::Password };
        account.smtp = { "smtp.example.org", 465, store::TlsMode::Implicit, "a", store::AuthMethod::Password };
        account.credential_reference = store::uuid_text(account.id);
        EXPECT_TRUE(h.state().accounts->insert(account));
        return account;
    }

    void set_password(const store::Account& account, std::string_view secret)
    {
        ASSERT_TRUE(credentials::credential_set(
            h.state().pgp->credentials(), store::uuid_text(account.id), core::SecretString(secret)));
    }

    std::shared_ptr<credentials::testing::FaultyBackend> backend;
    Harness h;
    CommandContext context;
};

TEST_F(ServerFrame, EveryFormOfTheIdFindsThePasswordOfTheCanonicalId)
{
    auto account = add_account("example.org", "imap.example.org");
    set_password(account, "pw-1");
    std::string canonical = store::uuid_text(account.id);
    std::string plain32 = canonical;
    // Works on a copy and takes the 36-character text down to its 32 hex digits.
    std::erase(plain32, '-');
    for (const std::string& form : { canonical, core::ascii_uppered(canonical), "{" + canonical + "}",
             "{" + core::ascii_uppered(canonical) + "}", plain32, "urn:uuid:" + canonical }) {
        auto result = account_preamble(context, form, StaleHint::No);
        ASSERT_TRUE(result) << form << ": " << result.error().diagnostic.value_or("");
        // The id as sent is kept beside the canonical one, so a caller can use either; the
        // password lookup has to go by the canonical form.
        EXPECT_EQ(result->id_text, form);
        EXPECT_EQ(result->view.id, canonical);
        EXPECT_EQ(result->password.view(), "pw-1");
    }
}

// Each step gets one stage further: the id does not parse, then it parses but names no account,
// then the account exists but has no password. The hint is asked for in these three and must leave
// their messages alone.
TEST_F(ServerFrame, FailuresInPreambleOrder)
{
    auto bad = account_preamble(context, "not-an-id", StaleHint::OnPassword);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().diagnostic, "accounts.bad_id");
    EXPECT_EQ(bad.error().message, "This account no longer exists.");

    auto missing = account_preamble(context, core::uuid_v4(), StaleHint::OnPassword);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().diagnostic, "store.accounts.not_found");

    // This domain and host give the hint nothing to correct, so the ordinary password message
    // stays.
    auto account = add_account("example.org", "imap.example.org");
    auto no_entry = account_preamble(context, store::uuid_text(account.id), StaleHint::OnPassword);
    ASSERT_FALSE(no_entry);
    EXPECT_EQ(no_entry.error().code, core::ErrorCode::AccountConfigurationInvalid);
    EXPECT_EQ(no_entry.error().message, "No saved password for this account. Remove and re-add it.");
    EXPECT_EQ(no_entry.error().diagnostic, "credentials.no_entry");

    // The account still has no entry, yet a failing read must be told apart from an absent
    // password: it is reported as a storage failure.
    backend->fail(credentials::testing::Op::Read);
    auto broken = account_preamble(context, store::uuid_text(account.id), StaleHint::No);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().code, core::ErrorCode::StorageFailure);
    EXPECT_EQ(broken.error().diagnostic, "credentials.keyring_get_failed");
}

struct HintCase {
    const char* name;
    const char* imap_host;
    StaleHint hint;
    bool rewritten;
};

class ServerFrameHint : public ServerFrame, public ::testing::WithParamInterface<HintCase> { };

// No password is ever set, so every case fails in the same way and keeps the same code and
// diagnostic; only the message text may differ.
TEST_P(ServerFrameHint, OnlyAnotherHostRewritesTheMessage)
{
    // hotmail.de's preset names outlook.office365.com.
    auto account = add_account("hotmail.de", GetParam().imap_host);
    auto result = account_preamble(context, store::uuid_text(account.id), GetParam().hint);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().diagnostic, "credentials.no_entry");
    EXPECT_EQ(result.error().code, core::ErrorCode::AccountConfigurationInvalid);
    if (GetParam().rewritten)
        EXPECT_EQ(result.error().message,
            "This account is still set to " + std::string(GetParam().imap_host)
                + ", but the domain now uses outlook.office365.com. Remove the account and add it again with the "
                  "current server settings.");
    else
        EXPECT_EQ(result.error().message, "No saved password for this account. Remove and re-add it.");
}

// The rewrite needs both another host and the request for a hint. The last two cases show that
// hosts are compared without regard to letter case or a trailing dot.
INSTANTIATE_TEST_SUITE_P(Cases, ServerFrameHint,
    ::testing::Values(HintCase { "other_host", "imap.old.example", StaleHint::OnPassword, true },
        HintCase { "other_host_no_hint", "imap.old.example", StaleHint::No, false },
        HintCase { "same_host", "outlook.office365.com", StaleHint::OnPassword, false },
        HintCase { "other_case", "Outlook.Office365.COM", StaleHint::OnPassword, false },
        HintCase { "trailing_dot", "outlook.office365.com.", StaleHint::OnPassword, false }),
    [](const ::testing::TestParamInfo<HintCase>& p) { return std::string(p.param.name); });

TEST(ServerFrameDefaults, MailboxAndLimit)
{
    EXPECT_EQ(mailbox_or_inbox(std::nullopt), "INBOX");
    // An empty mailbox is a given value and is passed through; only an absent one becomes INBOX.
    EXPECT_EQ(mailbox_or_inbox(std::string()), "");
    EXPECT_EQ(mailbox_or_inbox(std::string("Archive")), "Archive");
    // An absent limit takes the caller's default, while a given one is held between 1 and 500: 0
    // becomes 1, 501 becomes 500, and the largest 32-bit value also becomes 500 without wrapping.
    EXPECT_EQ(clamped_limit(std::nullopt, k_default_list_limit), 50U);
    EXPECT_EQ(clamped_limit(std::nullopt, k_default_sync_limit), 100U);
    EXPECT_EQ(clamped_limit(0U, k_default_list_limit), 1U);
    EXPECT_EQ(clamped_limit(500U, k_default_list_limit), 500U);
    EXPECT_EQ(clamped_limit(501U, k_default_sync_limit), 500U);
    EXPECT_EQ(clamped_limit(4294967295U, k_default_list_limit), 500U);
}

} // namespace
} // namespace commands::testing
