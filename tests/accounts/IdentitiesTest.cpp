// Sending identities: the rules a list must meet (the first failure saves nothing), the stored
// form under the canonical id without angle brackets, and the choice of an outgoing sender.
#include "PgpTestSupport.h"

#include "accounts/Identities.h"

namespace accounts {
namespace {

using namespace accounts::testing;

// Flattens the optional diagnostic, so an error without one fails the string comparison instead of
// being read through an empty optional.
std::string identities_diag(const core::MailError& e)
{
    return e.diagnostic.value_or("");
}

// The account's own address is deliberately mixed case, which lets the tests tell apart what is
// compared without case and what spelling is handed back.
class Identities : public AccountsFixture {
protected:
    void SetUp() override
    {
        // The base fixture goes first, since the lock, account store and preferences used below
        // are inherited from it.
        AccountsFixture::SetUp();
        m_account = add_account("Me@Example.org", "Me");
    }
    core::Result<std::string> set(std::vector<SendingIdentity> list)
    {
        return identities_set(*m_applock, *m_accounts, *m_prefs, m_account.id, list);
    }
    core::Result<std::string> list() { return identities_list(*m_applock, *m_accounts, *m_prefs, m_account.id); }
    AccountView m_account;
};

TEST_F(Identities, SavedTrimmedWithoutBracketsUnderTheCanonicalId)
{
    auto saved = set({ { "  <Work@Example.net> ", " Work \t" }, { "home@example.net", "" } });
    ASSERT_TRUE(saved) << identities_diag(saved.error());
    const std::string expected
        = R"([{"address":"Work@Example.net","displayName":"Work"},{"address":"home@example.net","displayName":""}])";
    EXPECT_EQ(*saved, expected);
    EXPECT_EQ(*list(), expected);
    // Another form of the same id names the same preference.
    std::string upper = m_account.id;
    // The cast to unsigned char is needed because std::toupper is undefined for negative char
    // values.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(*identities_list(*m_applock, *m_accounts, *m_prefs, upper), expected);
    // The result wraps an optional: the first test rules out a failed read, the second an absent
    // preference.
    auto stored = store::get_pref(*m_prefs, "aliases:" + m_account.id);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, expected);

    // Saving an empty list removes the preference instead of storing "[]", yet listing still
    // answers "[]".
    ASSERT_TRUE(set({}));
    EXPECT_EQ(*list(), "[]");
    EXPECT_FALSE(*store::get_pref(*m_prefs, "aliases:" + m_account.id));
}

// One refused list. The name becomes part of the test name, so it may hold only letters, digits
// and underscores.
struct BadList {
    const char* name;
    std::vector<SendingIdentity> list;
    const char* diagnostic;
};

class IdentitiesBad : public Identities, public ::testing::WithParamInterface<BadList> { };

TEST_P(IdentitiesBad, NothingSaved)
{
    // A good list is in place before the bad one, so the last check can tell an untouched
    // preference from one that was cleared or overwritten.
    ASSERT_TRUE(set({ { "kept@example.net", "Kept" } }));
    auto saved = set(GetParam().list);
    ASSERT_FALSE(saved);
    EXPECT_EQ(identities_diag(saved.error()), GetParam().diagnostic);
    EXPECT_EQ(saved.error().code, core::ErrorCode::AccountConfigurationInvalid);
    EXPECT_EQ(*list(), R"([{"address":"kept@example.net","displayName":"Kept"}])");
}

// The numbered addresses a0, a1 and so on are all distinct and valid, so a list from here can
// break only the count limit.
std::vector<SendingIdentity> many(std::size_t n)
{
    std::vector<SendingIdentity> list;
    for (std::size_t i = 0; i < n; ++i)
        list.push_back({ "a" + std::to_string(i) + "@example.net", "" });
    return list;
}

// The duplicate and primary cases show that addresses are compared after trimming, without
// brackets and without regard to case. The C1 case needs more than an ASCII control check: U+0085
// is the two bytes C2 85 in UTF-8, both above 0x7F.
INSTANTIATE_TEST_SUITE_P(Identities, IdentitiesBad,
    ::testing::Values(BadList { "too_many", many(51), "identities.too_many" },
        BadList { "too_many_before_addresses", [] {
                     auto l = many(51);
                     // This list breaks two rules, 51 entries and a malformed first address.
                     // Expecting too_many fixes the order: the count is checked before any
                     // address.
                     l[0].address = "bad";
                     return l;
                 }(),
            "identities.too_many" },
        BadList { "invalid_address", { { "ok@example.net", "" }, { "no at sign", "" } }, "identities.invalid_address" },
        BadList { "primary_other_case", { { "me@EXAMPLE.ORG", "" } }, "identities.alias_is_primary" },
        BadList { "primary_in_brackets", { { "<me@example.org>", "" } }, "identities.alias_is_primary" },
        BadList { "duplicate_other_case", { { "x@example.net", "" }, { " X@Example.NET", "" } }, "identities.duplicate" },
        BadList { "duplicate_brackets", { { "x@example.net", "" }, { "<x@example.net>", "" } }, "identities.duplicate" },
        BadList { "name_201_bytes", { { "x@example.net", std::string(201, 'n') } }, "identities.invalid_name" },
        BadList { "name_with_line_break", { { "x@example.net", "a\nb" } }, "identities.invalid_name" },
        BadList { "name_with_tab", { { "x@example.net", "a\tb" } }, "identities.invalid_name" },
        BadList { "name_with_c1_control", { { "x@example.net", "a\u0085b" } }, "identities.invalid_name" }),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(Identities, LimitsAreInclusive)
{
    // These are the accepting sides of the limits: 50 entries and 200 name bytes pass, while 51
    // and 201 are refused above.
    EXPECT_TRUE(set(many(50)));
    EXPECT_TRUE(set({ { "x@example.net", std::string(200, 'n') } }));
}

TEST_F(Identities, GateAndUnknownAccount)
{
    // A well-formed id without an account and a malformed id give different diagnostics, so
    // callers can tell them apart.
    auto unknown = identities_list(*m_applock, *m_accounts, *m_prefs, k_bob);
    EXPECT_EQ(identities_diag(unknown.error()), "store.accounts.not_found");
    auto bad = identities_list(*m_applock, *m_accounts, *m_prefs, "nope");
    EXPECT_EQ(identities_diag(bad.error()), "accounts.bad_id");
    // From here on the lock gate refuses both writing and reading, even for a valid list and a
    // known account.
    arm_in_memory(false);
    EXPECT_EQ(identities_diag(set({ { "x@example.net", "" } }).error()), "applock.locked");
    EXPECT_EQ(identities_diag(list().error()), "applock.locked");
}

TEST_F(Identities, ResolvingTheSender)
{
    // The first identity has no name of its own, so sending from it falls back to the account's
    // name "Me"; the second keeps "Named".
    ASSERT_TRUE(set({ { "Work@Example.net", "" }, { "named@example.net", "Named" } }));
    auto resolve = [&](std::optional<std::string_view> from) {
        return resolve_sending_identity(*m_prefs, m_account, from);
    };
    EXPECT_EQ(*resolve(std::nullopt), (Sender { "Me", "Me@Example.org" }));
    // A sender of only whitespace counts as none given and selects the account itself.
    EXPECT_EQ(*resolve("  \t"), (Sender { "Me", "Me@Example.org" }));
    EXPECT_EQ(*resolve(" me@example.ORG "), (Sender { "Me", "Me@Example.org" }));
    EXPECT_EQ(*resolve("work@example.net"), (Sender { "Me", "Work@Example.net" }));
    EXPECT_EQ(*resolve("named@example.net"), (Sender { "Named", "named@example.net" }));
    // The sender must be a bare address. The "Name <address>" form is refused even though the
    // address inside it is a saved identity.
    auto refused = resolve("Work <work@example.net>");
    ASSERT_FALSE(refused);
    EXPECT_EQ(identities_diag(refused.error()), "compose.from_not_an_identity");
    EXPECT_EQ(refused.error().code, core::ErrorCode::PolicyViolation);
}

TEST_F(Identities, UnreadableStoredListOnlyLetsTheAccountSend)
{
    // Written straight to the preference, past the checks in identities_set, because an entry
    // without an address could not be saved through it.
    ASSERT_TRUE(store::set_pref(*m_prefs, "aliases:" + m_account.id, R"([{"displayName":"x"}])", 1));
    auto loaded = load_identities(*m_prefs, m_account.id);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(identities_diag(loaded.error()), "store.prefs.decode_failed");
    // With no sender requested the unreadable list does no harm, but naming one fails, even when
    // it is the account's own address.
    EXPECT_TRUE(resolve_sending_identity(*m_prefs, m_account, std::nullopt));
    EXPECT_FALSE(resolve_sending_identity(*m_prefs, m_account, "me@example.org"));
    // Two stored shapes are read: an object, whose missing displayName becomes "", and an array of
    // address and name.
    ASSERT_TRUE(store::set_pref(*m_prefs, "aliases:" + m_account.id, R"([{"address":"a@b.c"},["d@e.f","D"]])", 1));
    auto read = load_identities(*m_prefs, m_account.id);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (std::vector<SendingIdentity> { { "a@b.c", "" }, { "d@e.f", "D" } }));
}

} // namespace
} // namespace accounts
