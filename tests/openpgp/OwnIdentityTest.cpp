// The account's own addresses and the stored forms of one address, each over its whole class:
// every trust state and source of a key offered or stored for the own address or an alias, and
// every pair of stored entries (trust x source, same or other key) in both file orders.
#include "Fixtures.h"

#include "openpgp/Engine.h"
#include "openpgp/Policy.h"

#include <vector>

using namespace openpgp;
using namespace openpgp::test;
using core::TrustState;

namespace {

constexpr TrustState k_trusts[] = { TrustState::Unknown, TrustState::Known, TrustState::UnverifiedKey,
    TrustState::VerifiedKey, TrustState::Trusted, TrustState::Distrusted, TrustState::Blocked, TrustState::KeyChanged };
constexpr KeySource k_sources[] = { KeySource::ManuallyVerified, KeySource::PreviouslyVerified,
    KeySource::PenumbrixIdentity, KeySource::Autocrypt, KeySource::Wkd, KeySource::ManualImport };

const MailboxAddress k_alice = address("alice", "example.org");
const MailboxAddress k_alias = address("post", "alice.example");

// Alice's engine: her identity, one alias.
PgpEngine alice_engine()
{
    PgpEngine engine;
    install_identity(engine, secret_cert("alice"), k_alice);
    engine.identity_aliases.push_back(k_alias);
    return engine;
}

// Forms of the own addresses that the comparison form folds into them.
std::vector<MailboxAddress> own_forms()
{
    return { k_alice, address("Alice", "EXAMPLE.org"), k_alias, address("post", "ALICE.example") };
}

std::string case_name(TrustState trust, KeySource source)
{
    return std::string(trust_state_name(trust)) + "/" + std::string(key_source_name(source));
}

} // namespace

TEST(OwnIdentity, NoSightingOrStoredEntryIsEverRecordedForTheOwnAddresses)
{
    for (const MailboxAddress& own : own_forms()) {
        for (const char* offered : { "eve", "alice" }) {
            for (KeySource source : k_sources) {
                SCOPED_TRACE(own.local_part + "@" + own.domain + " " + offered + " " + std::string(key_source_name(source)));
                PgpEngine engine = alice_engine();
                Cert cert = public_cert(offered);
                KeyChange change = record_peer_key(
                    engine, own, cert, cert.fingerprint(), source, PreferEncrypt::Mutual, 1797465379);
                const auto* refused = std::get_if<KeyOwnAddress>(&change);
                ASSERT_NE(refused, nullptr) << key_change_debug(change);
                EXPECT_EQ(refused->own_key, std::string(offered) == "alice");
                EXPECT_TRUE(engine.peers.empty());
                EXPECT_FALSE(key_change_sentence(change, "alice@example.org").has_value());
            }
        }
        for (TrustState trust : k_trusts) {
            for (KeySource source : k_sources) {
                SCOPED_TRACE(case_name(trust, source));
                PgpEngine engine = alice_engine();
                PeerInsert inserted
                    = insert_peer_entry(engine, own, public_cert("eve"), trust, source, 5, PreferEncrypt::Mutual);
                EXPECT_EQ(inserted.outcome, PeerInsert::Outcome::OwnAddress);
                EXPECT_TRUE(engine.peers.empty());
            }
        }
    }
}

TEST(OwnIdentity, TheOwnCertificateIsPlannedForTheOwnAddressesWhateverIsStored)
{
    // Even an entry an earlier version stored under the own address (any trust, any source, the
    // attacker's key) is passed over: the own certificate is the key there.
    for (TrustState trust : k_trusts) {
        for (KeySource source : k_sources) {
            SCOPED_TRACE(case_name(trust, source));
            PgpEngine engine = alice_engine();
            for (const MailboxAddress& own : { k_alice, k_alias })
                engine.peers.emplace(peer_key_text(own),
                    PeerKeyEntry { public_cert("eve"), own, public_cert("eve").fingerprint(), 1,
                        PreferEncrypt::Mutual, source, trust });
            const std::vector<MailboxAddress> recipients = own_forms();
            for (SendMode mode : { SendMode::WhenPossible, SendMode::Required }) {
                auto decision = decide_send(engine, mode, recipients);
                ASSERT_TRUE(decision.has_value()) << diagnostic_of(decision.error());
                std::vector<PlannedRecipient> planned = mode == SendMode::Required
                    ? std::get<EncryptSigned>(*decision).planned
                    : std::get<EncryptUnsigned>(*decision).planned;
                ASSERT_EQ(planned.size(), recipients.size());
                for (const PlannedRecipient& p : planned)
                    EXPECT_EQ(p.key.fingerprint, k_alice_fpr);
            }
            auto clear = decide_send(engine, SendMode::Clear, recipients);
            ASSERT_TRUE(clear.has_value()) << "a stored Blocked entry for the own address never stops a send";
        }
    }
}

TEST(OwnIdentity, TheOwnKeyVerifiesTheAccountsOwnSignatures)
{
    PgpEngine engine = alice_engine();
    auto certs = peer_certs_with_trust(engine);
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(certs[0].first.fingerprint(), k_alice_fpr);
    EXPECT_FALSE(certs[0].first.has_secret()) << "only the public part is handed out";
    EXPECT_EQ(certs[0].second, TrustState::Trusted);
}

namespace {

struct Stored {
    TrustState trust;
    KeySource source;
    bool carol_key; // false: Bob's key
    std::int64_t first_seen;
    MailboxAddress address;
};

bool restrictive(TrustState t)
{
    return t == TrustState::Blocked || t == TrustState::Distrusted;
}
bool verified(TrustState t)
{
    return t == TrustState::VerifiedKey || t == TrustState::Trusted;
}
bool from_mail(KeySource s)
{
    return s == KeySource::Autocrypt || s == KeySource::Wkd;
}
// A decision of the user: a block, a distrust, a verification, a pending change, or a key put there by hand.
bool user_decision(const Stored& e)
{
    return restrictive(e.trust) || verified(e.trust) || e.trust == TrustState::KeyChanged || !from_mail(e.source);
}

} // namespace

TEST(StoredForms, TwoEntriesForOneAddressMeetByTheRuleOfALiveOffer)
{
    const KeySource sources[] = { KeySource::Autocrypt, KeySource::ManualImport, KeySource::ManuallyVerified };
    std::vector<Stored> entries;
    for (TrustState trust : k_trusts)
        for (KeySource source : sources)
            entries.push_back({ trust, source, false, 10, address("bob", "example.net") });
    const Cert bob = public_cert("bob");
    const Cert carol = public_cert("carol");
    std::size_t cases = 0;
    for (const Stored& a_template : entries) {
        for (const Stored& b_template : entries) {
            for (bool other_key : { false, true }) {
                Stored a = a_template;
                Stored b = b_template;
                b.carol_key = other_key;
                b.first_seen = 20;
                b.address = address("Bob", "EXAMPLE.NET");
                std::optional<PeerKeyEntry> first_result;
                for (bool a_first : { true, false }) {
                    ++cases;
                    SCOPED_TRACE("A " + case_name(a.trust, a.source) + " B " + case_name(b.trust, b.source)
                        + (other_key ? " other key" : " same key") + (a_first ? " A first" : " B first"));
                    PgpEngine engine;
                    auto put = [&](const Stored& e) {
                        return insert_peer_entry(engine, e.address, e.carol_key ? carol : bob, e.trust, e.source,
                            e.first_seen, PreferEncrypt::NoPreference);
                    };
                    EXPECT_EQ(put(a_first ? a : b).outcome, PeerInsert::Outcome::Added);
                    PeerInsert second = put(a_first ? b : a);
                    ASSERT_EQ(engine.peers.size(), 1u);
                    const PeerKeyEntry& kept = engine.peers.begin()->second;
                    const bool kept_is_a = kept.fingerprint == k_bob_fpr;

                    // A block or a distrust survives every meeting.
                    if (a.trust == TrustState::Blocked || b.trust == TrustState::Blocked) {
                        EXPECT_EQ(kept.trust, TrustState::Blocked);
                    } else if (a.trust == TrustState::Distrusted || b.trust == TrustState::Distrusted) {
                        EXPECT_EQ(kept.trust, TrustState::Distrusted);
                    }

                    if (!other_key) {
                        EXPECT_EQ(second.outcome, PeerInsert::Outcome::Merged);
                        EXPECT_EQ(kept.fingerprint, k_bob_fpr);
                        EXPECT_EQ(kept.first_seen, 10) << "the earlier sighting stays";
                        if (!restrictive(a.trust) && !restrictive(b.trust)) {
                            if (verified(a.trust) || verified(b.trust)) {
                                EXPECT_TRUE(verified(kept.trust)) << "a verification of this very key stays";
                            } else if (a.trust == TrustState::KeyChanged || b.trust == TrustState::KeyChanged) {
                                EXPECT_EQ(kept.trust, TrustState::KeyChanged) << "a pending review stays pending";
                            }
                        }
                    } else {
                        EXPECT_EQ(second.outcome, PeerInsert::Outcome::Conflict);
                        ASSERT_TRUE(second.displaced_fingerprint.has_value());
                        EXPECT_EQ(*second.displaced_fingerprint, kept_is_a ? k_carol_fpr : k_bob_fpr);
                        const Stored& winner = kept_is_a ? a : b;
                        const Stored& loser = kept_is_a ? b : a;
                        EXPECT_EQ(kept.source, winner.source);
                        if (!restrictive(a.trust) && !restrictive(b.trust)) {
                            EXPECT_EQ(kept.trust, TrustState::KeyChanged) << "two keys: the user is asked";
                        }
                        // A decision of the user is never replaced by a key learned from mail.
                        if (user_decision(a) != user_decision(b)) {
                            EXPECT_TRUE(user_decision(winner));
                        }
                        if (verified(loser.trust)) {
                            EXPECT_TRUE(verified(winner.trust) || restrictive(winner.trust));
                        }
                        if (!from_mail(loser.source) && from_mail(winner.source)) {
                            EXPECT_TRUE(restrictive(winner.trust) || verified(winner.trust));
                        }
                    }
                    // The file order decides nothing.
                    if (!first_result)
                        first_result = kept;
                    else {
                        EXPECT_EQ(kept, *first_result);
                    }
                }
            }
        }
    }
    EXPECT_EQ(cases, 24u * 24u * 2u * 2u);
}

TEST(KeyChangeSentence, NamesTheAddressTheKeyAndTheDay)
{
    KeyChange first = KeyFirst { { k_bob_fpr, KeySource::Autocrypt, TrustState::UnverifiedKey, 1797508800 } };
    EXPECT_EQ(key_change_sentence(first, "bob@example.net"),
        "A new key was learned for bob@example.net from this message: fingerprint FCE7 A058 B010 C969 065C D032 543A "
        "7E13 2B6F BD94, first seen 17 December 2026.");
    KeyChange changed = KeyChanged { { k_bob_fpr, KeySource::Autocrypt, TrustState::VerifiedKey, 86400 },
        { k_carol_fpr, KeySource::Autocrypt, TrustState::UnverifiedKey, 1797508800 }, true, true, KeySource::Autocrypt };
    auto text = key_change_sentence(changed, "bob@example.net");
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text,
        "This message brought another key for bob@example.net: fingerprint 9244 0AAA A81D 374E 608B F782 8ADF C1EC "
        "EF85 4010, first seen 17 December 2026. It replaces the key with fingerprint FCE7 A058 B010 C969 065C D032 "
        "543A 7E13 2B6F BD94, first seen 2 January 1970. Nothing is encrypted to bob@example.net until you review the "
        "change under Contacts and keys.");
    EXPECT_EQ(text->find("KeyRecord"), std::string::npos);
    EXPECT_FALSE(key_change_sentence(KeyUnchanged {}, "bob@example.net").has_value());
}
