#include "Fixtures.h"

#include "openpgp/Engine.h"
#include "openpgp/Policy.h"

using namespace openpgp;
using namespace openpgp::test;
using core::TrustState;

namespace {

const MailboxAddress k_bob = address("bob", "example.net");

PgpEngine engine_with(TrustState trust, KeySource source)
{
    PgpEngine engine;
    insert_peer_entry(engine, k_bob, public_cert("bob"), trust, source, 100, PreferEncrypt::NoPreference);
    return engine;
}

} // namespace

TEST(PeerRegistry, FirstSightingThenSameKeyKeepsTrustAndFirstSeen)
{
    PgpEngine engine;
    Cert bob = public_cert("bob");
    KeyChange first
        = record_peer_key(engine, k_bob, bob, k_bob_fpr, KeySource::ManualImport, PreferEncrypt::NoPreference, 10);
    EXPECT_EQ(first, KeyChange(KeyFirst { { k_bob_fpr, KeySource::ManualImport, TrustState::UnverifiedKey, 10 } }));
    engine.peers.at("bob@example.net").trust = TrustState::VerifiedKey;
    KeyChange again = record_peer_key(engine, k_bob, bob, k_bob_fpr, KeySource::Wkd, PreferEncrypt::Mutual, 20);
    EXPECT_EQ(again, KeyChange(KeyUnchanged {}));
    const PeerKeyEntry& entry = engine.peers.at("bob@example.net");
    EXPECT_EQ(entry.trust, TrustState::VerifiedKey);
    EXPECT_EQ(entry.first_seen, 10);
    EXPECT_EQ(entry.source, KeySource::Wkd);
    EXPECT_EQ(entry.prefer_encrypt, PreferEncrypt::Mutual);
}

TEST(PeerRegistry, DifferentKeyMarksTheEntryChanged)
{
    PgpEngine engine = engine_with(TrustState::VerifiedKey, KeySource::Autocrypt);
    KeyChange change = record_peer_key(
        engine, k_bob, public_cert("carol"), k_carol_fpr, KeySource::ManualImport, PreferEncrypt::NoPreference, 50);
    ASSERT_TRUE(std::holds_alternative<KeyChanged>(change));
    const auto& changed = std::get<KeyChanged>(change);
    EXPECT_EQ(changed.old_key, (KeyRecord { k_bob_fpr, KeySource::Autocrypt, TrustState::VerifiedKey, 100 }));
    EXPECT_EQ(changed.new_key, (KeyRecord { k_carol_fpr, KeySource::ManualImport, TrustState::UnverifiedKey, 50 }));
    EXPECT_TRUE(changed.blocks_automatic_encryption);
    EXPECT_TRUE(changed.requires_user_decision);
    const PeerKeyEntry& entry = engine.peers.at("bob@example.net");
    EXPECT_EQ(entry.fingerprint, k_carol_fpr);
    EXPECT_EQ(entry.trust, TrustState::KeyChanged);
    EXPECT_EQ(entry.first_seen, 50);
}

TEST(PeerRegistry, AutocryptNeverReplacesAKeyTheUserVouchedFor)
{
    for (auto [trust, source] : { std::pair { TrustState::VerifiedKey, KeySource::Autocrypt },
             std::pair { TrustState::UnverifiedKey, KeySource::ManualImport },
             std::pair { TrustState::Trusted, KeySource::ManuallyVerified } }) {
        PgpEngine engine = engine_with(trust, source);
        KeyChange change = record_peer_key(
            engine, k_bob, public_cert("carol"), k_carol_fpr, KeySource::Autocrypt, PreferEncrypt::Mutual, 50);
        // Neither key nor trust moves: a forged header cannot block mail to the real peer.
        EXPECT_EQ(change,
            KeyChange(KeyKept { { k_bob_fpr, source, trust, 100 },
                { k_carol_fpr, KeySource::Autocrypt, TrustState::UnverifiedKey, 50 } }));
        const PeerKeyEntry& entry = engine.peers.at("bob@example.net");
        EXPECT_EQ(entry.fingerprint, k_bob_fpr);
        EXPECT_EQ(entry.certificate.fingerprint(), k_bob_fpr);
        EXPECT_EQ(entry.source, source);
        EXPECT_EQ(entry.trust, trust);
        EXPECT_EQ(entry.first_seen, 100);
        EXPECT_EQ(entry.prefer_encrypt, PreferEncrypt::NoPreference);
    }
    // A sighting of the same key keeps the manual source.
    PgpEngine engine = engine_with(TrustState::VerifiedKey, KeySource::ManualImport);
    record_peer_key(engine, k_bob, public_cert("bob"), k_bob_fpr, KeySource::Autocrypt, PreferEncrypt::Mutual, 70);
    EXPECT_EQ(engine.peers.at("bob@example.net").source, KeySource::ManualImport);
    EXPECT_EQ(engine.peers.at("bob@example.net").trust, TrustState::VerifiedKey);
}

TEST(PeerRegistry, AutocryptChangesAKeyLearnedFromAutocrypt)
{
    // A key that came from Autocrypt and was never decided on still moves to KeyChanged.
    for (TrustState trust : { TrustState::UnverifiedKey, TrustState::Known }) {
        PgpEngine engine = engine_with(trust, KeySource::Autocrypt);
        KeyChange change = record_peer_key(
            engine, k_bob, public_cert("carol"), k_carol_fpr, KeySource::Autocrypt, PreferEncrypt::Mutual, 50);
        ASSERT_TRUE(std::holds_alternative<KeyChanged>(change)) << key_change_debug(change);
        EXPECT_EQ(engine.peers.at("bob@example.net").trust, TrustState::KeyChanged);
        EXPECT_EQ(engine.peers.at("bob@example.net").fingerprint, k_carol_fpr);
    }
    // A user's Distrusted or Blocked decision stays, however often another key is offered.
    for (TrustState trust : { TrustState::Distrusted, TrustState::Blocked }) {
        PgpEngine engine = engine_with(trust, KeySource::Autocrypt);
        for (int i = 0; i < 2; ++i) {
            KeyChange change = record_peer_key(
                engine, k_bob, public_cert("carol"), k_carol_fpr, KeySource::Autocrypt, PreferEncrypt::Mutual, 50);
            EXPECT_TRUE(std::holds_alternative<KeyKept>(change)) << key_change_debug(change);
        }
        EXPECT_EQ(engine.peers.at("bob@example.net").trust, trust);
        EXPECT_EQ(engine.peers.at("bob@example.net").fingerprint, k_bob_fpr);
    }
}

TEST(PeerRegistry, DomainCaseIsOneKey)
{
    PgpEngine engine;
    Cert bob = public_cert("bob");
    record_peer_key(
        engine, address("bob", "example.net"), bob, k_bob_fpr, KeySource::Autocrypt, PreferEncrypt::NoPreference, 1);
    KeyChange again = record_peer_key(
        engine, address("bob", "Example.NET"), bob, k_bob_fpr, KeySource::Autocrypt, PreferEncrypt::NoPreference, 1);
    EXPECT_EQ(again, KeyChange(KeyUnchanged {}));
    EXPECT_EQ(engine.peers.size(), 1u);
    EXPECT_EQ(peer_key_text(address("Bob", "EXAMPLE.NET")), "bob@example.net");
    EXPECT_EQ(peer_key_text("Bob@EXAMPLE.NET"), "bob@example.net");
    EXPECT_TRUE(peer_certs_with_trust(PgpEngine {}).empty());
}

TEST(PeerRegistry, UpperCaseDomainCannotPinAnotherKeyNextToAVerifiedOne)
{
    PgpEngine engine = engine_with(TrustState::VerifiedKey, KeySource::ManuallyVerified);
    MailboxAddress shouted = address("bob", "EXAMPLE.NET");
    KeyChange change = record_peer_key(
        engine, shouted, public_cert("carol"), k_carol_fpr, KeySource::Autocrypt, PreferEncrypt::Mutual, 50);
    EXPECT_TRUE(std::holds_alternative<KeyKept>(change)) << key_change_debug(change);
    ASSERT_EQ(engine.peers.size(), 1u);
    // A reply to the spoofed address still goes to the verified key.
    auto decision = decide_send(engine, SendMode::Required, { shouted });
    ASSERT_TRUE(decision.has_value());
    const auto& planned = std::get<EncryptSigned>(*decision).planned;
    ASSERT_EQ(planned.size(), 1u);
    EXPECT_EQ(planned[0].key.fingerprint, k_bob_fpr);
}

TEST(PeerRegistry, LoadingEntriesThatShareAKeyKeepsTheBetterOne)
{
    PgpEngine engine;
    insert_peer_entry(engine, address("bob", "example.net"), public_cert("bob"), TrustState::VerifiedKey,
        KeySource::ManuallyVerified, 1, PreferEncrypt::NoPreference);
    insert_peer_entry(engine, address("bob", "EXAMPLE.NET"), public_cert("carol"), TrustState::KeyChanged,
        KeySource::Autocrypt, 2, PreferEncrypt::NoPreference);
    ASSERT_EQ(engine.peers.size(), 1u);
    EXPECT_EQ(engine.peers.at("bob@example.net").fingerprint, k_bob_fpr);
    // Two keys for one address: the verified one stays and waits for the user's review.
    EXPECT_EQ(engine.peers.at("bob@example.net").trust, TrustState::KeyChanged);
    // The same spelling stored twice meets by the same rule: the later record does not simply win.
    insert_peer_entry(engine, address("bob", "example.net"), public_cert("carol"), TrustState::UnverifiedKey,
        KeySource::ManualImport, 3, PreferEncrypt::NoPreference);
    EXPECT_EQ(engine.peers.at("bob@example.net").fingerprint, k_bob_fpr);
}

struct BestCase {
    const char* name;
    std::vector<KeyCandidate> candidates;
    std::optional<std::string> chosen;
};

class BestKey : public testing::TestWithParam<BestCase> { };

TEST_P(BestKey, Chooses)
{
    auto best = choose_best_key_entry(GetParam().candidates, true, false);
    EXPECT_EQ(best ? std::optional(best->fingerprint) : std::nullopt, GetParam().chosen);
}

INSTANTIATE_TEST_SUITE_P(Table, BestKey,
    testing::ValuesIn(std::vector<BestCase> {
        { "lone_wkd_is_not_eligible", { { "W", KeySource::Wkd, TrustState::Trusted } }, std::nullopt },
        { "lone_autocrypt_is_chosen", { { "A", KeySource::Autocrypt, TrustState::UnverifiedKey } }, "A" },
        { "source_before_trust",
            { { "M", KeySource::ManualImport, TrustState::Trusted },
                { "A", KeySource::Autocrypt, TrustState::UnverifiedKey } },
            "A" },
        { "unknown_beats_key_changed",
            { { "C", KeySource::Autocrypt, TrustState::KeyChanged },
                { "U", KeySource::Autocrypt, TrustState::Unknown } },
            "U" },
        { "earlier_wins_a_tie",
            { { "1", KeySource::Autocrypt, TrustState::Known }, { "2", KeySource::Autocrypt, TrustState::Known } },
            "1" },
    }),
    [](const testing::TestParamInfo<BestCase>& param) { return std::string(param.param.name); });

// Send policy: recipients r0..rN with stored entries (or none) and the expected outcome.
struct PolicyCase {
    const char* name;
    SendMode mode;
    std::vector<std::optional<std::pair<TrustState, KeySource>>> recipients;
    std::string expected; // decision kind or error diagnostic
    std::vector<std::string> warnings {};
    std::size_t planned = 0;
    std::size_t missing = 0;
};

class SendPolicy : public testing::TestWithParam<PolicyCase> { };

TEST_P(SendPolicy, Decides)
{
    const PolicyCase& c = GetParam();
    PgpEngine engine;
    std::vector<MailboxAddress> recipients;
    Cert bob = public_cert("bob");
    for (std::size_t i = 0; i < c.recipients.size(); ++i) {
        recipients.push_back(address("r" + std::to_string(i), "example.net"));
        if (c.recipients[i])
            insert_peer_entry(engine, recipients.back(), bob, c.recipients[i]->first, c.recipients[i]->second, 1,
                PreferEncrypt::Mutual);
    }
    auto decision = decide_send(engine, c.mode, recipients);
    if (!decision) {
        EXPECT_EQ(diagnostic_of(decision.error()), c.expected);
        return;
    }
    std::visit(
        [&](const auto& d) {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, EncryptSigned> || std::is_same_v<T, EncryptUnsigned>) {
                EXPECT_EQ(c.expected, (std::is_same_v<T, EncryptSigned> ? "EncryptSigned" : "EncryptUnsigned"));
                EXPECT_EQ(d.planned.size(), c.planned);
            } else if constexpr (std::is_same_v<T, AskUser>) {
                EXPECT_EQ(c.expected, "AskUser");
                EXPECT_EQ(d.warnings, c.warnings);
                EXPECT_EQ(d.planned.size(), c.planned);
                EXPECT_EQ(d.missing.size(), c.missing);
            } else {
                EXPECT_EQ(c.expected, (std::is_same_v<T, SignedClear> ? "SignedClear" : "UnsignedClear"));
                EXPECT_EQ(d.warnings, c.warnings);
            }
        },
        *decision);
}

namespace {
using Entry = std::optional<std::pair<TrustState, KeySource>>;
const Entry k_none = std::nullopt;
Entry entry(TrustState trust, KeySource source = KeySource::Autocrypt)
{
    return std::pair { trust, source };
}
const char* k_not_encrypted = "This message is not encrypted. Its contents are readable by both mail providers.";
const char* k_signed_only
    = "This message is signed but not encrypted. Its contents are readable by both mail providers.";
const char* k_no_key = "Some recipients have no usable key. Sending now would put the message body in the clear for "
                       "everyone on it.";
const char* k_changed = "A recipient's key has changed since you last wrote to them. Review the new fingerprint before "
                        "sending.";
} // namespace

INSTANTIATE_TEST_SUITE_P(Table, SendPolicy,
    testing::ValuesIn(std::vector<PolicyCase> {
        { "no_recipients", SendMode::Clear, {}, "refusing to decide a send with no recipients" },
        { "clear_to_blocked", SendMode::Clear, { entry(TrustState::Blocked) },
            "a recipient is blocked; the send was stopped" },
        { "when_possible_missing_key", SendMode::WhenPossible, { entry(TrustState::UnverifiedKey), k_none }, "AskUser",
            { k_no_key }, 1, 1 },
        { "when_possible_all_keys", SendMode::WhenPossible,
            { entry(TrustState::Unknown), entry(TrustState::Known), entry(TrustState::UnverifiedKey) },
            "EncryptUnsigned", {}, 3 },
        { "when_possible_key_changed", SendMode::WhenPossible, { k_none, entry(TrustState::KeyChanged) }, "AskUser",
            { k_changed }, 0, 2 },
        { "required_verified", SendMode::Required,
            { entry(TrustState::VerifiedKey), entry(TrustState::Trusted, KeySource::ManualImport) }, "EncryptSigned",
            {}, 2 },
        { "required_unverified", SendMode::Required, { entry(TrustState::UnverifiedKey) },
            "at least one recipient has no human-verified key; a Required send never falls back to cleartext" },
        { "required_key_changed", SendMode::Required, { k_none, entry(TrustState::KeyChanged) },
            "a recipient's key changed and needs review; a Required send cannot proceed" },
        { "wkd_only_counts_as_none", SendMode::Required, { entry(TrustState::Trusted, KeySource::Wkd) },
            "at least one recipient has no human-verified key; a Required send never falls back to cleartext" },
        { "sign_only_counts_usable", SendMode::SignOnly,
            { entry(TrustState::UnverifiedKey), entry(TrustState::Known), k_none }, "SignedClear",
            { k_signed_only, "2 of 3 recipients could have received this encrypted." } },
        { "clear_without_keys", SendMode::Clear, { k_none, k_none }, "UnsignedClear", { k_not_encrypted } },
    }),
    [](const testing::TestParamInfo<PolicyCase>& param) { return std::string(param.param.name); });

TEST(SendPolicy, UnverifiedKeyLinesNameSourceAndFingerprintTail)
{
    PlannedRecipient planned { address("bob", "example.net"),
        { k_bob_fpr, KeySource::Autocrypt, TrustState::UnverifiedKey } };
    auto lines = unverified_key_lines({ planned });
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1],
        "bob@example.net \u2014 key 543A7E132B6FBD94 was learned from the sender's mail (unverified), not verified by "
        "you");
}

TEST(SendPolicy, PlansOnlyKeysThatCanEncryptNow)
{
    // Revoked (eve), expired (frank) and signing-only (sigonly) keys, each verified by the user.
    for (const char* who : { "eve", "frank", "sigonly" }) {
        SCOPED_TRACE(who);
        PgpEngine engine;
        MailboxAddress recipient = address(who, "example.net");
        insert_peer_entry(engine, recipient, public_cert(who), TrustState::VerifiedKey, KeySource::ManuallyVerified, 1,
            PreferEncrypt::Mutual);
        insert_peer_entry(engine, k_bob, public_cert("bob"), TrustState::VerifiedKey, KeySource::ManuallyVerified, 1,
            PreferEncrypt::Mutual);
        auto possible = decide_send(engine, SendMode::WhenPossible, { k_bob, recipient });
        ASSERT_TRUE(possible.has_value());
        const auto* ask = std::get_if<AskUser>(&*possible);
        ASSERT_NE(ask, nullptr);
        ASSERT_EQ(ask->planned.size(), 1u);
        EXPECT_EQ(ask->planned[0].key.fingerprint, k_bob_fpr);
        ASSERT_EQ(ask->missing.size(), 1u);
        EXPECT_EQ(ask->missing[0], recipient);
        EXPECT_EQ(ask->warnings.size(), 2u);
        auto required = decide_send(engine, SendMode::Required, { k_bob, recipient });
        ASSERT_FALSE(required.has_value());
        EXPECT_EQ(required.error().code, core::ErrorCode::EncryptionKeyMissing);
        auto sign_only = decide_send(engine, SendMode::SignOnly, { recipient });
        ASSERT_TRUE(sign_only.has_value());
        EXPECT_EQ(std::get<SignedClear>(*sign_only).warnings.size(), 1u);
    }
}

TEST(PeerRegistry, CopiesOfOneCertificateMerge)
{
    // Eve's certificate is revoked; merging any copy into it keeps the revocation.
    Cert eve = public_cert("eve");
    auto merged = merge_public_certs(eve, eve);
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(merged->fingerprint(), eve.fingerprint());
    EXPECT_FALSE(check_cert_usable(*merged, unix_now()).has_value());
    auto mismatch = merge_public_certs(eve, public_cert("bob"));
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error().code, core::ErrorCode::PolicyViolation);
    // The same key recorded again from a copy it already holds reports no change.
    PgpEngine engine = engine_with(TrustState::VerifiedKey, KeySource::ManuallyVerified);
    KeyChange again = record_peer_key(
        engine, k_bob, public_cert("bob"), k_bob_fpr, KeySource::Autocrypt, PreferEncrypt::NoPreference, 9);
    EXPECT_EQ(again, KeyChange(KeyUnchanged {})) << key_change_debug(again);
}

TEST(PeerRegistry, StoredFormsOfOneAddressMergeToTheMoreTrusted)
{
    struct Case {
        const char* name;
        MailboxAddress first;
        TrustState first_trust;
        MailboxAddress second;
        TrustState second_trust;
        const char* kept;
        TrustState kept_trust;
    };
    const MailboxAddress fullwidth = address("bob", "\xEF\xBD\x85xample.net");
    const Case cases[] = {
        // Two keys: the more trusted stays, never simply the later record, and the user is asked.
        { "later_more_trusted_wins", address("Bob", "example.net"), TrustState::UnverifiedKey, k_bob,
            TrustState::VerifiedKey, k_carol_fpr, TrustState::KeyChanged },
        { "earlier_more_trusted_stays", k_bob, TrustState::VerifiedKey, fullwidth, TrustState::UnverifiedKey,
            k_bob_fpr, TrustState::KeyChanged },
        // Equal standing: never the newer one silently; the earlier stays, marked for review.
        { "tie_keeps_earlier_for_review", k_bob, TrustState::UnverifiedKey, address("bob", "EXAMPLE.net"),
            TrustState::UnverifiedKey, k_bob_fpr, TrustState::KeyChanged },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PgpEngine engine;
        EXPECT_FALSE(insert_peer_entry(
            engine, c.first, public_cert("bob"), c.first_trust, KeySource::ManualImport, 10, PreferEncrypt::NoPreference)
                         .merged());
        EXPECT_TRUE(insert_peer_entry(engine, c.second, public_cert("carol"), c.second_trust, KeySource::ManualImport,
            20, PreferEncrypt::NoPreference)
                        .merged());
        ASSERT_EQ(engine.peers.size(), 1u);
        const PeerKeyEntry& entry = engine.peers.at("bob@example.net");
        EXPECT_EQ(entry.fingerprint, c.kept);
        EXPECT_EQ(entry.trust, c.kept_trust);
    }
}
