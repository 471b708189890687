// Who signed a message and which keys are on record, against keys and signatures made with gpg:
// the signer must be the key recorded for the From address, Autocrypt never undoes what the user
// or a revocation decided, and the send plan takes only keys that can encrypt now.
#include "GpgScratch.h"
#include "Support.h"

#include "core/Base64.h"
#include "openpgp/Policy.h"
#include "pgpmime/Open.h"
#include "pgpmime/Seal.h"

#include <algorithm>

using namespace pgpmime;
using namespace pgpmime::test;
using core::TrustState;
using openpgp::KeySource;
using openpgp::SignatureState;

namespace {

// Matches by substring, so a test can pin the telling part of a warning and leave its remaining
// wording free. An empty part would match the first warning there is, and a summary without
// warnings gives false. The match is case-sensitive.
bool trust_has_warning(const openpgp::ProtectionSummary& summary, std::string_view part)
{
    for (const std::string& warning : summary.warnings) {
        if (warning.find(part) != std::string::npos)
            return true;
    }
    return false;
}

// Supplies the failure output of the expectations below. Each warning starts on its own indented
// line, and the result is empty when there are none.
std::string warnings_text(const openpgp::ProtectionSummary& summary)
{
    std::string text;
    for (const std::string& warning : summary.warnings)
        text += "\n  " + warning;
    return text;
}

// Keys made, changed and used by gpg in the scratch home.
class GpgKeys {
public:
    explicit GpgKeys(const Scratch& scratch)
        : m_scratch(scratch)
    {
    }

    // The common prefix of the gpg commands here. Loopback pinentry makes gpg take the passphrase
    // from the command line instead of opening a dialog, so the tests run unattended. Callers
    // append their options and command, which is why the string ends without a command of its own.
    std::string gpg() const { return m_scratch.gpg() + " --pinentry-mode loopback --passphrase ''"; }

    /// A new key; its fingerprint.
    std::string generate(const std::string& uid, const std::string& algo = "future-default",
        const std::string& usage = "default", const std::string& expire = "never")
    {
        // gpg's output is not parsed for the new fingerprint. The keyring is listed before and
        // after, and the primary key that appears only in the second list is the new one. This
        // also works when several keys carry the same address.
        std::vector<std::string> before = primaries();
        EXPECT_TRUE(m_scratch.run(
            gpg() + " --yes --quick-gen-key '" + uid + "' " + algo + " " + usage + " " + expire + " 2>/dev/null"));
        for (const std::string& fpr : primaries())
            if (std::find(before.begin(), before.end(), fpr) == before.end())
                return fpr;
        // Reached when no new primary key appeared, for example because gpg failed. Some callers
        // check for a size of 40 so that an empty fingerprint stops the test there rather than in
        // a later gpg command.
        return {};
    }

    /// The primary fingerprints in the keyring.
    std::vector<std::string> primaries()
    {
        // The colon listing is gpg's machine-readable format, one record per line. It goes through
        // a file because run() is used here for success or failure and read() fetches the text.
        m_scratch.run(gpg() + " --with-colons --list-keys > listing.txt 2>/dev/null");
        std::string listing = m_scratch.read("listing.txt");
        std::vector<std::string> found;
        // A fpr record does not say which key it belongs to; that follows from the record before
        // it. The flag is set by a pub record and cleared once its fingerprint is taken, so
        // fingerprints of subkeys are left out.
        bool after_pub = false;
        std::size_t start = 0;
        while (start < listing.size()) {
            std::size_t end = listing.find('\n', start);
            std::string line = listing.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (line.starts_with("pub:"))
                after_pub = true;
            else if (line.starts_with("fpr:") && after_pub) {
                // The fields between the record type and the fingerprint are empty, so the first
                // character after offset 4 that is not a colon starts the fingerprint. The 40
                // characters taken are the hex length of a version 4 fingerprint.
                auto field = line.find_first_not_of(':', 4);
                found.push_back(line.substr(field, 40));
                after_pub = false;
            } else if (line.starts_with("sub:"))
                after_pub = false;
            // The last line may lack a newline. It has been handled by this point, and going on
            // would compute a start from npos.
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        return found;
    }

    void add_uid(const std::string& fpr, const std::string& uid)
    {
        // The user ID stands between single quotes in a shell command, so it must not contain a
        // single quote itself. The primary fingerprint stays the same; the certificate just names
        // one more identity.
        EXPECT_TRUE(m_scratch.run(gpg() + " --quick-add-uid " + fpr + " '" + uid + "' 2>/dev/null"));
    }

    /// Imports the revocation certificate gpg made with the key.
    void revoke(const std::string& fpr)
    {
        // gpg puts a colon before the armour header of the revocation certificate it stores, so
        // that it cannot be imported by accident. sed removes that colon, and the import then
        // marks the key revoked in the keyring. Exports made after this call carry the revocation,
        // so a test that needs an unrevoked copy or a signature by the key has to make it first.
        EXPECT_TRUE(m_scratch.run("sed -e 's/^:-----BEGIN/-----BEGIN/' gnupg/openpgp-revocs.d/" + fpr
            + ".rev > rev.asc && " + gpg() + " --import rev.asc 2>/dev/null"));
    }

    /// The public certificate as gpg exports it (binary).
    std::string export_public(const std::string& fpr)
    {
        // The export reflects the keyring at the time of the call, including user IDs and
        // revocations added since the key was made.
        EXPECT_TRUE(m_scratch.run(gpg() + " --export " + fpr + " > export.bin 2>/dev/null"));
        return m_scratch.read("export.bin");
    }

    openpgp::Cert cert(const std::string& fpr)
    {
        // The two exported strings are temporaries that live until the end of the full expression,
        // so the span stays readable while the certificate is parsed. Both runs export the same
        // key from an unchanged keyring, which makes the pointer and the size fit together.
        // value() throws if the import fails, which ends the test.
        return openpgp::import_public_cert(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(export_public(fpr).data()),
                export_public(fpr).size()))
            .value();
    }

    std::string detach_sign(const std::string& fpr, const std::string& content)
    {
        // The signature covers the bytes of this file exactly. The same string must therefore be
        // passed to signed_message as the content, since a changed line ending or header field
        // would make the signature fail.
        m_scratch.write("content.eml", content);
        EXPECT_TRUE(m_scratch.run(gpg() + " --armor --local-user " + fpr
            + " --detach-sign --output - content.eml > detached.asc 2>/dev/null"));
        return m_scratch.read("detached.asc");
    }

private:
    // Held by reference, so the Scratch must outlive this object.
    const Scratch& m_scratch;
};

// Builds a two-part multipart/signed message by hand, so that headers and signature can be
// combined in ways a normal sender would not produce. The outer header fields are outside the
// signature; only content is covered by it. Each field in signature_headers must end in CRLF,
// because the CRLF added after them is the empty line that ends the part's header.
std::string signed_message(const std::string& from, const std::string& content, const std::string& signature,
    const std::string& signature_headers = "Content-Type: application/pgp-signature\r\n")
{
    // The line break before each boundary belongs to the boundary and not to the part, so the
    // content is extracted as it was signed. gpg writes its armour with the platform's line
    // endings, which is why the signature is canonicalized on the way in. Tests that compare
    // protected headers repeat the Subject and Date given here.
    return "From: " + from
        + "\r\nTo: alice@example.org\r\nSubject: trust\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\n"
          "MIME-Version: 1.0\r\nContent-Type: multipart/signed; micalg=pgp-sha512; "
          "protocol=\"application/pgp-signature\"; boundary=\"xyz\"\r\n\r\n--xyz\r\n"
        + content + "\r\n--xyz\r\n" + signature_headers + "\r\n" + canonicalize_line_endings(signature)
        + "\r\n--xyz--\r\n";
}

// From and addr are separate parameters because the From field may carry a display name while the
// Autocrypt address is bare. The message is unsigned and offers mutual encryption, which tests use
// to show that such an offer does not change the stored preference.
std::string autocrypt_message(const std::string& from, const std::string& addr, const std::string& key)
{
    std::string encoded = core::base64_encode(key);
    std::string folded;
    // Each piece starts with CRLF and a space, which makes it a continuation of the same header
    // field. A key of 150 base64 characters gives lines of 64, 64 and 22.
    for (std::size_t i = 0; i < encoded.size(); i += 64)
        folded += "\r\n " + encoded.substr(i, 64);
    return "From: " + from + "\r\nTo: alice@example.org\r\nSubject: hello\r\nAutocrypt: addr=" + addr
        + "; prefer-encrypt=mutual; keydata=" + folded + "\r\n\r\nhello\r\n";
}

// One way a key can have come on record. The name goes into the trace text, and trust and source
// are passed together to insert_peer_entry.
struct Trust {
    const char* name;
    TrustState trust;
    KeySource source;
};

// The two unverified rows differ only in their source, which shows that the expected verdict
// follows from the trust level and not from how the key arrived.
constexpr Trust k_trusts[] = {
    { "verified", TrustState::VerifiedKey, KeySource::ManuallyVerified },
    { "autocrypt", TrustState::UnverifiedKey, KeySource::Autocrypt },
    { "imported", TrustState::UnverifiedKey, KeySource::ManualImport },
};

// GoogleTest builds a new fixture object for each test, so keys made in one test do not come from
// the fixture of another. The three aliases below give the suites their names while sharing this
// class.
class Trust_ : public testing::Test {
protected:
    Scratch scratch;
    // Must stay declared after scratch: members are initialized in declaration order, and this one
    // keeps a reference to it.
    GpgKeys keys { scratch };
};

using SignerInterop = Trust_;
using AutocryptInterop = Trust_;
using SignatureInterop = Trust_;

} // namespace

// Runs 3 × 2 × 3 = 18 combinations: which key is recorded for the peer, whether the signing key
// has a user ID naming the peer, and how the signing key came on record. The signature itself is
// good each time, so the differences in verdict come from the records alone.
TEST_F(SignerInterop, SignerMustBeTheKeyRecordedForTheFromAddress)
{
    REQUIRE_TOOL("gpg");
    // The attacker's key carries a second user ID naming the peer; another attacker key does not.
    std::string naming = keys.generate("Attacker <attacker@evil.example>");
    // A user ID is text the key's holder chooses. This one makes the key claim the peer's address,
    // which must not count as evidence that the key belongs to the peer.
    keys.add_uid(naming, "Peer <peer@example.net>");
    std::string plain = keys.generate("Other <other@evil.example>");
    std::string genuine = keys.generate("Peer <peer@example.net>");
    ASSERT_EQ(naming.size(), 40u);
    ASSERT_EQ(plain.size(), 40u);
    ASSERT_EQ(genuine.size(), 40u);
    const core::MailboxAddress peer = address("peer", "example.net");

    // Describes the entry stored for the peer's address: the signing key, the peer's genuine key,
    // or nothing. In the None case the signing key is still on record, but under its holder's own
    // address.
    enum class Recorded { Same, Other, None };
    for (Recorded recorded : { Recorded::Same, Recorded::Other, Recorded::None }) {
        for (bool names_from : { true, false }) {
            for (const Trust& trust : k_trusts) {
                const std::string& signer = names_from ? naming : plain;
                std::string case_name = std::string(recorded == Recorded::Same ? "same" : recorded == Recorded::Other ? "other" : "none")
                    + (names_from ? "/uid_names_from/" : "/uid_silent/") + trust.name;
                SCOPED_TRACE(case_name);
                // A new engine for each combination keeps the records of one case from leaking
                // into the next.
                auto alice = engine_for("alice");
                // The address the signing key really belongs to. Outside the Same case the key is
                // stored here, so it is a known key, possibly even a verified one, yet not known
                // for the sender.
                const core::MailboxAddress holder
                    = names_from ? address("attacker", "evil.example") : address("other", "evil.example");
                if (recorded == Recorded::Same) {
                    // The signing key is recorded for the peer even when its user IDs do not
                    // mention that address. What the record says decides, so the uid_silent cases
                    // must reach the same verdict as the others.
                    openpgp::insert_peer_entry(alice, peer, keys.cert(signer), trust.trust, trust.source, 1,
                        openpgp::PreferEncrypt::NoPreference);
                } else {
                    openpgp::insert_peer_entry(alice, holder, keys.cert(signer), trust.trust, trust.source, 1,
                        openpgp::PreferEncrypt::NoPreference);
                    if (recorded == Recorded::Other)
                        openpgp::insert_peer_entry(alice, peer, keys.cert(genuine), TrustState::VerifiedKey,
                            KeySource::ManuallyVerified, 1, openpgp::PreferEncrypt::NoPreference);
                }
                auto message = signed_message("Peer <peer@example.net>", k_inner, keys.detach_sign(signer, k_inner));
                auto opened = open_message(alice, message, 1);
                ASSERT_TRUE(opened.has_value()) << diagnostic_of(opened.error());
                const auto& summary = opened->summary;
                EXPECT_EQ(summary.signing_key_fingerprint, signer);
                if (recorded == Recorded::Same) {
                    // With the right key on record the verdict depends on its trust: VerifiedKey
                    // gives Valid, while the autocrypt and imported rows give ValidUnverifiedKey.
                    EXPECT_EQ(summary.signature,
                        trust.trust == TrustState::VerifiedKey ? SignatureState::Valid
                                                               : SignatureState::ValidUnverifiedKey)
                        << warnings_text(summary);
                    EXPECT_FALSE(trust_has_warning(summary, "not known for the sender")) << warnings_text(summary);
                    EXPECT_FALSE(trust_has_warning(summary, "key on record for the sender")) << warnings_text(summary);
                    // The expectations below apply to a key that is not the sender's, so the Same
                    // case ends here.
                    continue;
                }
                // Holds for the "verified" row too: trust given to a key under its holder's
                // address does not carry over to mail that claims to be from the peer.
                EXPECT_EQ(summary.signature, SignatureState::ValidUnverifiedKey) << warnings_text(summary);
                // The signer line never shows the user ID the attacker wrote for the peer.
                EXPECT_EQ(summary.signer_user_id,
                    names_from ? "Attacker <attacker@evil.example>" : "Other <other@evil.example>");
                EXPECT_TRUE(trust_has_warning(summary, "(" + signer + "), a key that does not belong to the sender "
                                                 "peer@example.net."))
                    << warnings_text(summary);
                if (recorded == Recorded::Other) {
                    // When the peer has a key on record, the warning gives that key's fingerprint,
                    // so the user can compare it with the signer's.
                    EXPECT_TRUE(trust_has_warning(summary, "The key on record for peer@example.net is " + genuine + "."))
                        << warnings_text(summary);
                } else {
                    // Without a record for the peer, the warning names the address under which the
                    // signing key is stored instead.
                    EXPECT_TRUE(trust_has_warning(summary, "The signing key is not known for this address; it is on record "
                                                     "for "
                                    + std::string(names_from ? "attacker@evil.example" : "other@evil.example")))
                        << warnings_text(summary);
                    // The hint about user IDs must appear exactly when the key names the peer.
                    // Comparing with names_from checks both its presence and its absence.
                    EXPECT_EQ(trust_has_warning(summary, "One of its user IDs names peer@example.net"), names_from)
                        << warnings_text(summary);
                }
            }
        }
    }
}

// For mail that claims to come from the account itself, the key to expect is the account's own and
// no peer record is needed. The signing key here names both own addresses and is verified for its
// holder, and neither of these may make the verdict Valid.
TEST_F(SignerInterop, OwnAddressAndAliasesNeedTheAccountsOwnKey)
{
    REQUIRE_TOOL("gpg");
    std::string naming = keys.generate("Attacker <attacker@evil.example>");
    keys.add_uid(naming, "Alice <alice@example.org>");
    keys.add_uid(naming, "Alice <alice.alias@example.org>");
    // The second address is an alias in different letter case from the one configured below, so
    // the match must not depend on case.
    for (const char* from : { "alice@example.org", "Alice.Alias@EXAMPLE.org" }) {
        SCOPED_TRACE(from);
        auto alice = engine_for("alice");
        alice.identity_aliases = { address("alice.alias", "example.org") };
        openpgp::insert_peer_entry(alice, address("attacker", "evil.example"), keys.cert(naming),
            TrustState::VerifiedKey, KeySource::ManuallyVerified, 1, openpgp::PreferEncrypt::NoPreference);
        auto opened = open_message(alice, signed_message(from, k_inner, keys.detach_sign(naming, k_inner)), 1);
        ASSERT_TRUE(opened.has_value()) << diagnostic_of(opened.error());
        EXPECT_EQ(opened->summary.signature, SignatureState::ValidUnverifiedKey);
        // The text before this piece differs between cases, so only its end is matched: the
        // fingerprint of Alice's own key, for the alias as well as for the main address.
        EXPECT_TRUE(trust_has_warning(opened->summary, " is " + public_cert("alice").fingerprint() + "."))
            << warnings_text(opened->summary);
    }
}

// The record is made once under the plain lower-case address, and each spelling in the From field
// has to lead to it. If the lookup compared raw text, the key would count as unknown for the
// sender and the verdict would drop to ValidUnverifiedKey.
TEST_F(SignerInterop, OneFormOfTheFromAddressFindsTheRecordedKey)
{
    REQUIRE_TOOL("gpg");
    std::string genuine = keys.generate("Peer <peer@example.net>");
    // Letter case, fullwidth letters and the A-label form of one domain all name the recorded peer.
    for (const char* from : { "Peer@Example.NET", "peer@\xEF\xBD\x85\xEF\xBD\x98\xEF\xBD\x81\xEF\xBD\x8D\xEF\xBD\x90"
                                                  "\xEF\xBD\x8C\xEF\xBD\x85.net" }) {
        SCOPED_TRACE(from);
        auto alice = engine_for("alice");
        openpgp::insert_peer_entry(alice, address("peer", "example.net"), keys.cert(genuine), TrustState::VerifiedKey,
            KeySource::ManuallyVerified, 1, openpgp::PreferEncrypt::NoPreference);
        auto opened = open_message(alice, signed_message(from, k_inner, keys.detach_sign(genuine, k_inner)), 1);
        ASSERT_TRUE(opened.has_value()) << diagnostic_of(opened.error());
        EXPECT_EQ(opened->summary.signature, SignatureState::Valid) << warnings_text(opened->summary);
    }
}

namespace {

// Turns the reported change into a word that the step tables can compare. "none" means that
// nothing was reported, which differs from "Unchanged", where an offered key was looked at and
// matched the stored one. A KeyChanged is split in two: "Changed" needs the user's decision,
// "Updated" does not.
std::string change_name(const std::optional<openpgp::KeyChange>& change)
{
    if (!change)
        return "none";
    if (std::holds_alternative<openpgp::KeyUnchanged>(*change))
        return "Unchanged";
    if (std::holds_alternative<openpgp::KeyFirst>(*change))
        return "First";
    if (std::holds_alternative<openpgp::KeyKept>(*change))
        return "Kept";
    // std::get throws for an alternative not handled above. KeyOwnAddress is one of these, so the
    // test for mail from the own addresses inspects the variant directly.
    return std::get<openpgp::KeyChanged>(*change).requires_user_decision ? "Changed" : "Updated";
}

bool can_encrypt_now(const openpgp::Cert& cert)
{
    // Looks for a usable encryption key at the current time. The tests use it to tell a stored
    // revoked certificate, which has none, from the unrevoked one with the same fingerprint.
    return openpgp::select_encryption_key(cert, openpgp::unix_now()).has_value();
}

} // namespace

// Feeds one series of messages into five starting states. The steps within a series share an
// engine, so each step meets what the earlier ones left behind and their order is part of the
// test.
TEST_F(AutocryptInterop, SequencesNeverUndoUserDecisionsOrRevocations)
{
    REQUIRE_TOOL("gpg");
    std::string peer_key = keys.generate("Peer <peer@example.net>");
    // Carries the peer's address in its user ID, so the address gives no reason to refuse it.
    // Whether it replaces the stored key depends only on what the user had decided.
    std::string other_key = keys.generate("Forger <peer@example.net>");
    ASSERT_EQ(peer_key.size(), 40u);
    // Taken before the revocation, which cannot be undone in the keyring. This copy later plays
    // the stale certificate that must not bring the revoked key back.
    std::string unrevoked = keys.export_public(peer_key);
    keys.revoke(peer_key);
    std::string revoked = keys.export_public(peer_key);
    std::string other = keys.export_public(other_key);
    const std::string peer_from = "Peer <peer@example.net>";

    // One message and what is expected after it. The two flags describe the peer's entry and not
    // the entry of whatever address the message came from.
    struct Step {
        const char* name;
        std::string message;
        const char* change; // reported change
        // After the step, for the peer's entry:
        bool other_key_stored; // the forger's key replaced the peer's
        bool revoked_stored;   // the stored peer key is revoked
    };
    // A starting state for the peer's entry. The replaceable flag separates the states in which
    // another key may take over from those in which the user's decision holds it off.
    struct Start {
        const char* name;
        std::optional<TrustState> trust; // none: no entry yet
        bool replaceable;                // an Autocrypt key the user never decided on
    };
    for (const Start& start : { Start { "no_entry", std::nullopt, true },
             Start { "autocrypt_unverified", TrustState::UnverifiedKey, true },
             Start { "verified", TrustState::VerifiedKey, false }, Start { "distrusted", TrustState::Distrusted, false },
             Start { "blocked", TrustState::Blocked, false } }) {
        SCOPED_TRACE(start.name);
        auto alice = engine_for("alice");
        const openpgp::Cert first = openpgp::import_public_cert(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(unrevoked.data()), unrevoked.size()))
                                        .value();
        // Stores the unrevoked certificate with Autocrypt as its source in each state, so the
        // trust level alone makes the difference between the runs.
        if (start.trust)
            openpgp::insert_peer_entry(alice, address("peer", "example.net"), first, *start.trust,
                KeySource::Autocrypt, 1, openpgp::PreferEncrypt::NoPreference);
        // Tracks the trust the entry should have and is carried from step to step. Without a
        // starting entry, the first key learned is expected to be unverified.
        TrustState expected_trust = start.trust.value_or(TrustState::UnverifiedKey);
        // From "no_entry" the peer's steps report First, Unchanged, Updated, Unchanged, then
        // Changed and Unchanged for the other key. From "verified" they report Unchanged,
        // Unchanged, Updated, Unchanged, then Kept twice. The revoked copy has the same
        // fingerprint and so updates the entry without a decision, and the older copy that follows
        // leaves the revocation in place. The two steps between concern another address and a
        // gossip header, and leave the peer's entry as it was.
        std::vector<Step> steps {
            { "first_key", autocrypt_message(peer_from, "peer@example.net", unrevoked),
                start.trust ? "Unchanged" : "First", false, false },
            { "same_key_again", autocrypt_message(peer_from, "peer@example.net", unrevoked), "Unchanged", false,
                false },
            { "revoked_copy", autocrypt_message(peer_from, "peer@example.net", revoked), "Updated", false, true },
            { "older_unrevoked_copy", autocrypt_message(peer_from, "peer@example.net", unrevoked), "Unchanged", false,
                true },
            { "key_of_another_address", autocrypt_message("Aaron <aaron@evil.example>", "aaron@evil.example", unrevoked),
                "none", false, true },
            { "gossip_header", "From: Peer <peer@example.net>\r\nAutocrypt-Gossip: addr=peer@example.net; keydata="
                    + core::base64_encode(other) + "\r\nSubject: g\r\n\r\nhi\r\n",
                "none", false, true },
            { "other_key", autocrypt_message(peer_from, "peer@example.net", other),
                start.replaceable ? "Changed" : "Kept", start.replaceable, !start.replaceable },
            { "other_key_again", autocrypt_message(peer_from, "peer@example.net", other),
                start.replaceable ? "Unchanged" : "Kept", start.replaceable, !start.replaceable },
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            // The steps are all opened with the same time, so a result follows from the message
            // and the stored entry and not from one message being newer.
            auto opened = open_message(alice, step.message, 100);
            ASSERT_TRUE(opened.has_value()) << diagnostic_of(opened.error());
            // The key of another address lands under that address alone.
            EXPECT_EQ(change_name(opened->pgp_key_change),
                std::string(step.name) == "key_of_another_address" ? "First" : step.change);
            // at() throws if there is no entry; the first step has created one where the series
            // started without it.
            const auto& entry = alice.peers.at("peer@example.net");
            EXPECT_EQ(entry.fingerprint, step.other_key_stored ? other_key : peer_key);
            // Once the other key has been accepted the entry stays at KeyChanged. Seeing that key
            // again in the next step must not turn it back into an ordinary unverified key.
            if (step.other_key_stored)
                expected_trust = TrustState::KeyChanged;
            EXPECT_EQ(entry.trust, expected_trust);
            // The encryption check is about the peer's own certificate: usable before the revoked
            // copy arrives, unusable from then on. It is skipped once the other key has taken its
            // place.
            if (!step.other_key_stored) {
                EXPECT_EQ(can_encrypt_now(entry.certificate), !step.revoked_stored);
            }
            // An unsigned message never sets prefer-encrypt.
            EXPECT_EQ(entry.prefer_encrypt, openpgp::PreferEncrypt::NoPreference);
        }
    }
}

TEST_F(AutocryptInterop, KeyOfferedForAnotherAddressLeavesThePeersVerdict)
{
    // Bob's genuine signed mail stays Valid after a forged message from an address that sorts
    // before his offers his key under that address.
    auto alice = engine_for("alice", { { "bob", TrustState::VerifiedKey } });
    // The same sealed message is opened before and after the forged one, so a changed verdict
    // could only come from what was learned in between.
    auto genuine = seal_message(engine_for("bob"), sample_message("bob", "alice"), openpgp::SignedClear { {} });
    ASSERT_TRUE(genuine.has_value()) << diagnostic_of(genuine.error());
    auto before = open_message(alice, *genuine, 1);
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(before->summary.signature, SignatureState::Valid) << warnings_text(before->summary);
    auto bob_key = openpgp::public_packets(public_cert("bob")).value();
    // This is Bob's real public key, not a forgery of it. After the message is opened, one
    // fingerprint is on record under two addresses.
    std::string forged = autocrypt_message("aaa@evil.example", "aaa@evil.example", std::string(bob_key.view()));
    auto learned = open_message(alice, forged, 2);
    ASSERT_TRUE(learned.has_value()) << diagnostic_of(learned.error());
    EXPECT_EQ(change_name(learned->pgp_key_change), "First");
    // The new entry must not touch the trust of the one that already held the key.
    EXPECT_EQ(alice.peers.at("bob@example.net").trust, TrustState::VerifiedKey);
    // A search by fingerprint alone could stop at the entry for aaa and conclude that the key
    // belongs to someone else. The lookup has to begin from the sender's address.
    auto after = open_message(alice, *genuine, 3);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->summary.signature, SignatureState::Valid) << warnings_text(after->summary);
    // And mail from the other address signed by that key is not Valid: the key is Bob's, not its own.
    auto sealed_for_aaa = seal_message(engine_for("bob"), sample_message("bob", "alice"), openpgp::SignedClear { {} });
    std::string spoof = *sealed_for_aaa;
    // Replaces the outer From field, whose text is 21 characters long. That field is outside the
    // signed part, so the signature still verifies and the verdict turns on the sender alone.
    spoof.replace(spoof.find("From: bob@example.net"), 21, "From: aaa@evil.example");
    auto from_aaa = open_message(alice, spoof, 4);
    ASSERT_TRUE(from_aaa.has_value());
    EXPECT_EQ(from_aaa->summary.signature, SignatureState::ValidUnverifiedKey);
}

TEST_F(AutocryptInterop, PreferEncryptCountsOnlyFromAMessageSignedByTheOfferedKey)
{
    auto bob = engine_for("bob");
    auto alice_engine = engine_for("alice");
    // Sealed by Alice: the Autocrypt header offers mutual and the signature is by that key, but the
    // header stands outside what the signature covers (anyone could add it to a replayed copy).
    auto signed_offer = seal_message(alice_engine, sample_message("alice", "bob"), openpgp::SignedClear { {} });
    ASSERT_TRUE(signed_offer.has_value());
    auto opened = open_message(bob, *signed_offer, 5);
    ASSERT_TRUE(opened.has_value());
    // The key is learned from the header, so the entry exists, but the preference in that header
    // is not taken over.
    EXPECT_EQ(bob.peers.at("alice@example.org").prefer_encrypt, openpgp::PreferEncrypt::NoPreference);

    // An unsigned message offering the same key cannot flip it back or forth.
    auto cleared = engine_for("bob");
    auto clear = seal_message(alice_engine, sample_message("alice", "bob"), openpgp::UnsignedClear { {} });
    ASSERT_TRUE(clear.has_value());
    ASSERT_TRUE(open_message(cleared, *clear, 6).has_value());
    EXPECT_EQ(cleared.peers.at("alice@example.org").prefer_encrypt, openpgp::PreferEncrypt::NoPreference);
    // Set by hand to test the opposite direction: the next message offers the key without a
    // preference, and that must not switch the stored value off.
    cleared.peers.at("alice@example.org").prefer_encrypt = openpgp::PreferEncrypt::Mutual;
    std::string no_preference = *clear;
    auto at = no_preference.find("prefer-encrypt=mutual;");
    ASSERT_NE(at, std::string::npos) << no_preference;
    // Removes the attribute including its semicolon, 22 characters in all, and leaves the rest of
    // the header field intact.
    no_preference.erase(at, 22);
    ASSERT_TRUE(open_message(cleared, no_preference, 7).has_value());
    EXPECT_EQ(cleared.peers.at("alice@example.org").prefer_encrypt, openpgp::PreferEncrypt::Mutual);
}

// Header fields repeated inside the signed part are compared with the outer ones. Equal values
// must stay silent, and each differing field must bring its own warning. The first half also
// checks the signing time reported for a signature that has just been made.
TEST_F(SignatureInterop, SignedOnlyProtectedHeadersAndSignatureTime)
{
    REQUIRE_TOOL("gpg");
    std::string key = keys.generate("Peer <peer@example.net>");
    auto alice = engine_for("alice");
    openpgp::insert_peer_entry(alice, address("peer", "example.net"), keys.cert(key), TrustState::VerifiedKey,
        KeySource::ManuallyVerified, 1, openpgp::PreferEncrypt::NoPreference);
    // Read before gpg signs, so that it forms the lower limit for the signature's creation time.
    std::int64_t before = openpgp::unix_now();
    // k_inner begins with the signed part's own header, so fields put in front of it become part
    // of that header. The values repeat those of signed_message. To is left out, and the missing
    // field must not cause a warning.
    const std::string same = "Subject: trust\r\nFrom: peer@example.net\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\n"
        + k_inner;
    auto kept = open_message(alice, signed_message("peer@example.net", same, keys.detach_sign(key, same)), 1);
    ASSERT_TRUE(kept.has_value()) << diagnostic_of(kept.error());
    EXPECT_EQ(kept->summary.signature, SignatureState::Valid) << warnings_text(kept->summary);
    EXPECT_FALSE(trust_has_warning(kept->summary, "The signed part of this message")) << warnings_text(kept->summary);
    ASSERT_TRUE(kept->summary.signature_created.has_value());
    // The creation time must fall between the start of the test and now. Five seconds on each side
    // absorb rounding and small clock differences.
    EXPECT_GE(*kept->summary.signature_created, before - 5);
    EXPECT_LE(*kept->summary.signature_created, openpgp::unix_now() + 5);

    // Differs from the outer header in four fields at once, so the checks below also show that one
    // warning does not suppress the others.
    const std::string differ = "Subject: Pay the invoice\r\nFrom: mallory@evil.example\r\nTo: carol@example.com\r\n"
                               "Date: Mon, 01 Jan 2024 09:00:00 +0000\r\n"
        + k_inner;
    auto warned = open_message(alice, signed_message("peer@example.net", differ, keys.detach_sign(key, differ)), 1);
    ASSERT_TRUE(warned.has_value()) << diagnostic_of(warned.error());
    const auto& summary = warned->summary;
    EXPECT_TRUE(trust_has_warning(summary, "The signed part of this message carries a different Subject"));
    EXPECT_TRUE(trust_has_warning(summary, "The signed part of this message names a different sender (From)"));
    EXPECT_TRUE(trust_has_warning(summary, "The signed part of this message names different recipients (To)"));
    EXPECT_TRUE(trust_has_warning(summary, "The signed part of this message carries a different Date"));
    // The message keeps the outer subject even though the signed part carries a different one. The
    // difference is reported as a warning and does not replace the value.
    EXPECT_EQ(warned->message.subject, "trust");
}

TEST_F(SignatureInterop, Base64SignaturePartIsDecoded)
{
    REQUIRE_TOOL("gpg");
    std::string key = keys.generate("Peer <peer@example.net>");
    auto alice = engine_for("alice");
    openpgp::insert_peer_entry(alice, address("peer", "example.net"), keys.cert(key), TrustState::VerifiedKey,
        KeySource::ManuallyVerified, 1, openpgp::PreferEncrypt::NoPreference);
    // The whole armoured signature is encoded once more as the part's transfer encoding. It has to
    // be decoded before the armour can be read.
    std::string encoded = core::base64_encode(keys.detach_sign(key, k_inner));
    std::string lines;
    // Breaks the body at 76 characters, the longest line MIME permits for base64. An encoding of
    // 800 characters gives ten full lines and one of 40. Unlike header folding, the lines must not
    // begin with a space.
    for (std::size_t i = 0; i < encoded.size(); i += 76)
        lines += encoded.substr(i, 76) + "\r\n";
    auto opened = open_message(alice,
        signed_message("peer@example.net", k_inner, lines,
            "Content-Type: application/pgp-signature; name=\"signature.asc\"\r\nContent-Transfer-Encoding: "
            "base64\r\n"),
        1);
    ASSERT_TRUE(opened.has_value()) << diagnostic_of(opened.error());
    EXPECT_EQ(opened->summary.signature, SignatureState::Valid) << warnings_text(opened->summary);
}

TEST_F(SignatureInterop, EachVerdictNamesItsCause)
{
    REQUIRE_TOOL("gpg");
    std::string revoked = keys.generate("Peer <peer@example.net>");
    // Signed before the revocation, because gpg does not sign with a revoked key.
    std::string signature = keys.detach_sign(revoked, k_inner);
    keys.revoke(revoked);
    auto alice = engine_for("alice");
    // The certificate is exported after the revocation and therefore carries it. The entry is
    // marked as verified all the same, which shows that the user's trust does not outweigh a
    // revoked key.
    openpgp::insert_peer_entry(alice, address("peer", "example.net"), keys.cert(revoked), TrustState::VerifiedKey,
        KeySource::ManuallyVerified, 1, openpgp::PreferEncrypt::NoPreference);
    auto opened = open_message(alice, signed_message("peer@example.net", k_inner, signature), 1);
    ASSERT_TRUE(opened.has_value()) << diagnostic_of(opened.error());
    EXPECT_EQ(opened->summary.signature, SignatureState::Invalid);
    EXPECT_TRUE(trust_has_warning(opened->summary, "The signing key has been revoked")) << warnings_text(opened->summary);
    // The revocation is the one cause to report. Blaming the binding of the key as well would send
    // the user after the wrong problem.
    EXPECT_FALSE(trust_has_warning(opened->summary, "not validly bound")) << warnings_text(opened->summary);
}

// Mail relays may strip blanks at line ends, which would break a signature made over them. The
// test strips them as a relay would, lets gpg verify the result, and then checks that the
// recipient still gets the original text.
TEST_F(SignatureInterop, TrailingWhiteSpaceIsEncodedBeforeSigning)
{
    REQUIRE_TOOL("gpg");
    auto message = sample_message();
    // Covers three line endings at risk: several spaces, a tab, and the usual signature separator,
    // which itself ends in a space.
    message.body_text = "Hello,   \nthe figures are attached.\t\n-- \nAlice\n";
    message.attachments.clear();
    auto sealed = seal_message(engine_for("alice"), message, openpgp::SignedClear { {} });
    ASSERT_TRUE(sealed.has_value()) << diagnostic_of(sealed.error());
    auto split = split_header_body(*sealed).value();
    // The boundary is read from the sealed message's own header, so the test does not depend on
    // how it was chosen.
    auto parts = split_multipart_body(split.second, multipart_boundary(parse_header_block(split.first).value()).value())
                     .value();
    // The signed content comes first and the detached signature second; the code below relies on
    // this order.
    ASSERT_EQ(parts.size(), 2u);
    // Signatures on mail are computed over CRLF line endings, so the extracted part is brought
    // into that form before gpg sees it.
    std::string content = canonicalize_line_endings(parts[0]);
    EXPECT_NE(content.find("quoted-printable"), std::string::npos) << content;
    // A relay that strips trailing blanks from every line leaves the signature intact.
    std::string stripped;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find("\r\n", start);
        std::string line = content.substr(start, end == std::string::npos ? std::string::npos : end - start);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        stripped += line;
        // A last line without CRLF gets none added, so the rebuilt text can be equal to the
        // original byte for byte.
        if (end == std::string::npos)
            break;
        stripped += "\r\n";
        start = end + 2;
    }
    // Equality means that no line in the signed content ended in a blank, so stripping had nothing
    // to remove.
    EXPECT_EQ(stripped, content);
    scratch.write("content.eml", stripped);
    // Only the body of the second part is the signature; gpg gets it without the part's header
    // fields.
    scratch.write("signature.asc", std::string(split_header_body(parts[1]).value().second));
    scratch.gpg_import("alice.pub.asc");
    ASSERT_TRUE(
        scratch.run(scratch.gpg() + " --status-file gpg.status --verify signature.asc content.eml 2>/dev/null"));
    // gpg writes GOODSIG to its status output for a good signature, which is firmer evidence than
    // the exit code alone.
    EXPECT_NE(scratch.read("gpg.status").find("GOODSIG"), std::string::npos);
    auto bob = engine_for("bob", { { "alice", TrustState::VerifiedKey } });
    auto opened = open_message(bob, *sealed, 1);
    ASSERT_TRUE(opened.has_value());
    // Decoding brings back the spaces and the tab. The line endings come out as CRLF although the
    // text was written with bare newlines.
    EXPECT_EQ(opened->message.text.value_or(""), "Hello,   \r\nthe figures are attached.\t\r\n-- \r\nAlice\r\n");
}

// A display name holding an address other than the real sender's can mislead a reader who sees
// just the name. The table covers spellings that still read as an address and names that must not
// trigger the warning. No keys are involved, so the test needs neither the fixture nor gpg.
TEST(DisplayNameSpoof, AddressFormsInTheNameAreWarnedAbout)
{
    struct Case {
        const char* name;
        const char* from;
        bool warned;
    };
    // Some literals are split directly before "example.net" because a hex escape takes in as many
    // hex digits as follow, and the letter e is one of them. Of the names without a warning, "Tom
    // @ Home" has no domain after the sign, and the last one repeats the true sender address and
    // so misleads nobody.
    const Case cases[] = {
        { "spaced_at", "\"peer @ example.net\" <x@evil.example>", true },
        { "space_after_at", "\"peer@ example.net\" <x@evil.example>", true },
        { "ideographic_spaces", "\"peer\xE3\x80\x80@\xE3\x80\x80" "example.net\" <x@evil.example>", true },
        { "no_break_spaces", "\"peer\xC2\xA0@\xC2\xA0" "example.net\" <x@evil.example>", true },
        { "at_word", "\"peer(at)example.net\" <x@evil.example>", true },
        { "bracket_at_word", "\"peer [AT] example.net\" <x@evil.example>", true },
        { "lookalike_domain_unquoted", "pay@\xD0\xB0\xD1\x80\xD1\x80\xD3\x8F\xD0\xB5.com <x@evil.example>", true },
        { "lookalike_domain_quoted", "\"pay@\xD0\xB0\xD1\x80\xD1\x80\xD3\x8F\xD0\xB5.com\" <x@evil.example>", true },
        { "plain_name", "\"Peer Example\" <x@evil.example>", false },
        { "name_with_at_but_no_domain", "\"Tom @ Home\" <x@evil.example>", false },
        { "own_address_as_name", "\"x@evil.example\" <x@evil.example>", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto alice = engine_for("alice");
        auto opened = open_message(alice, std::string("From: ") + c.from + "\r\nSubject: s\r\n\r\nbody\r\n", 1);
        // A suspicious name leads to a warning only; the message must still open.
        ASSERT_TRUE(opened.has_value()) << diagnostic_of(opened.error());
        EXPECT_EQ(trust_has_warning(opened->summary, "display name contains an e-mail address"), c.warned)
            << warnings_text(opened->summary);
    }
}

namespace {

// Builds a single header field with its closing CRLF, so it can be inserted into the outer header
// or put in front of the signed content. The prefer text is placed in front of keydata as it
// stands, so it must be empty or end with a semicolon and a space.
std::string autocrypt_field(const std::string& addr, const std::string& key, const std::string& prefer)
{
    std::string encoded = core::base64_encode(key);
    std::string folded;
    for (std::size_t i = 0; i < encoded.size(); i += 64)
        folded += "\r\n " + encoded.substr(i, 64);
    return "Autocrypt: addr=" + addr + "; " + prefer + "keydata=" + folded + "\r\n";
}

// Quoted-printable as a gateway writes it: "=" escaped, lines cut at 60 with soft breaks.
std::string quoted_printable(const std::string& text)
{
    std::string out;
    // Counts the characters on the current output line. The "=" of a soft break comes on top, so a
    // line can reach 61 characters.
    std::size_t column = 0;
    for (char c : text) {
        if (c == '\n') {
            out += "\r\n";
            column = 0;
            continue;
        }
        // Carriage returns are dropped and each newline writes CRLF, so LF and CRLF input give the
        // same output.
        if (c == '\r')
            continue;
        // Escaping "=" alone is enough for ASCII armour. Text with other characters that need
        // escaping would not be encoded correctly by this helper.
        std::string piece = c == '=' ? std::string("=3D") : std::string(1, c);
        // The break comes before a piece that would not fit, so an escape is never cut in two. At
        // column 58 an "=3D" would reach 61, so it moves to the next line.
        if (column + piece.size() > 60) {
            out += "=\r\n";
            column = 0;
        }
        out += piece;
        column += piece.size();
    }
    return out;
}

} // namespace

// A key offered in mail from the account's own address or alias must not create a peer entry,
// whether it is the account's real key or another one. Otherwise a forged message could redirect
// encryption meant for the user.
TEST_F(AutocryptInterop, MailFromTheOwnAddressesTeachesNothing)
{
    REQUIRE_TOOL("gpg");
    std::string attacker = keys.generate("Alice <alice@example.org>");
    const openpgp::Cert own = public_cert("alice");
    const std::string own_key(own.packets().begin(), own.packets().end());
    // Main address, the same in different letter case, and the alias configured below: each has to
    // be recognized as the account's own.
    for (const char* from : { "alice@example.org", "Alice@EXAMPLE.ORG", "post@alice.example" }) {
        for (bool forged : { true, false }) {
            SCOPED_TRACE(std::string(from) + (forged ? " forged key" : " own key"));
            auto alice = engine_for("alice");
            alice.identity_aliases = { address("post", "alice.example") };
            std::string key = forged ? keys.export_public(attacker) : own_key;
            auto opened = open_message(alice, autocrypt_message(from, from, key), 1797465379);
            ASSERT_TRUE(opened.has_value()) << diagnostic_of(opened.error());
            EXPECT_TRUE(alice.peers.empty()) << "a key was recorded for the own address";
            EXPECT_FALSE(opened->learned_pgp_key.has_value());
            EXPECT_FALSE(opened->pgp_key_change_text.has_value());
            ASSERT_TRUE(opened->pgp_key_change.has_value());
            // The offer is reported with a kind of its own, so a caller can tell it from a message
            // that offered no key at all.
            EXPECT_TRUE(std::holds_alternative<openpgp::KeyOwnAddress>(*opened->pgp_key_change));
            // The account's real key in its own mail is normal and stays silent. Only a different
            // key deserves a warning.
            EXPECT_EQ(trust_has_warning(opened->summary, "for your own address"), forged) << warnings_text(opened->summary);
            // A later send with the user in Cc or Bcc goes to the own key only.
            auto decision = openpgp::decide_send(alice, openpgp::SendMode::WhenPossible,
                { address("alice", "example.org"), address("post", "alice.example") });
            ASSERT_TRUE(decision.has_value());
            // std::get throws if the plan is of another kind, so the loop also requires that
            // encryption without a signature was chosen. Both recipients are own addresses, and
            // the plan must hold the account's own key for each.
            for (const auto& planned : std::get<openpgp::EncryptUnsigned>(*decision).planned)
                EXPECT_EQ(planned.key.fingerprint, public_cert("alice").fingerprint());
        }
    }
}

TEST_F(AutocryptInterop, PreferEncryptIsTakenOnlyFromInsideTheSignature)
{
    REQUIRE_TOOL("gpg");
    std::string peer = keys.generate("Peer <peer@example.net>");
    std::string key = keys.export_public(peer);
    // The inner field becomes part of the signed content and the outer one is added outside it.
    // The last two members hold the stored preference before and after the message is opened.
    struct Case {
        const char* name;
        std::string inner_field;
        std::string outer_field;
        openpgp::PreferEncrypt before;
        openpgp::PreferEncrypt after;
    };
    // The outer rows leave the stored value alone in both directions. In the last row the two
    // fields disagree: the signed one states no preference, the outer one says mutual, and the
    // stored Mutual goes to NoPreference because the signed field wins.
    const Case cases[] = {
        // A replayed signed message with an Autocrypt field added outside the signature.
        { "outer_mutual_added", "", autocrypt_field("peer@example.net", key, "prefer-encrypt=mutual; "),
            openpgp::PreferEncrypt::NoPreference, openpgp::PreferEncrypt::NoPreference },
        { "outer_mutual_removed", "", autocrypt_field("peer@example.net", key, ""), openpgp::PreferEncrypt::Mutual,
            openpgp::PreferEncrypt::Mutual },
        // The signer's own Autocrypt field inside the signed part counts.
        { "inner_mutual", autocrypt_field("peer@example.net", key, "prefer-encrypt=mutual; "), "",
            openpgp::PreferEncrypt::NoPreference, openpgp::PreferEncrypt::Mutual },
        { "inner_no_preference", autocrypt_field("peer@example.net", key, ""),
            autocrypt_field("peer@example.net", key, "prefer-encrypt=mutual; "), openpgp::PreferEncrypt::Mutual,
            openpgp::PreferEncrypt::NoPreference },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto alice = engine_for("alice");
        openpgp::insert_peer_entry(alice, address("peer", "example.net"), keys.cert(peer), TrustState::VerifiedKey,
            KeySource::ManuallyVerified, 1, c.before);
        // The same content string is signed and sent, so the inner field is covered by the
        // signature.
        const std::string content = c.inner_field + k_inner;
        std::string message = signed_message("peer@example.net", content, keys.detach_sign(peer, content));
        // Inserted after signing and into the outer header, so the signature remains valid. An
        // empty outer field leaves the message unchanged.
        message.insert(message.find("Subject: trust\r\n"), c.outer_field);
        auto opened = open_message(alice, message, 1);
        ASSERT_TRUE(opened.has_value()) << diagnostic_of(opened.error());
        // Without a valid signature the inner field would have no standing, so this has to hold
        // before the preference check means anything.
        EXPECT_EQ(opened->summary.signature, SignatureState::Valid) << warnings_text(opened->summary);
        EXPECT_EQ(alice.peers.at("peer@example.net").prefer_encrypt, c.after);
    }
}

// Reply-To and Cc decide where an answer goes. If the signed part protects addressing fields, a
// Reply-To or Cc that was changed, added or removed outside it must be reported.
TEST_F(SignatureInterop, ReplyToAndCcOutsideTheSignatureAreWarned)
{
    REQUIRE_TOOL("gpg");
    std::string key = keys.generate("Peer <peer@example.net>");
    const std::string protected_block = "From: peer@example.net\r\nTo: alice@example.org\r\nSubject: trust\r\n"
                                        "Reply-To: peer@example.net\r\nCc: carol@example.com\r\n";
    struct Case {
        const char* name;
        std::string inner;
        std::string outer;
        bool reply_to;
        bool cc;
    };
    // Letter case alone is no difference. In "added_to_protected" the signed part names a sender
    // but has neither Reply-To nor Cc, so outer ones count as added; in "removed" the outer header
    // lacks both although the signed part has them.
    const Case cases[] = {
        { "same", protected_block, "Reply-To: peer@example.net\r\nCc: carol@example.com\r\n", false, false },
        { "same_other_case", protected_block, "Reply-To: PEER@Example.NET\r\nCc: carol@EXAMPLE.com\r\n", false,
            false },
        { "differing", protected_block, "Reply-To: mallory@evil.example\r\nCc: mallory@evil.example\r\n", true,
            true },
        { "added_to_protected", "From: peer@example.net\r\nSubject: trust\r\n",
            "Reply-To: mallory@evil.example\r\nCc: mallory@evil.example\r\n", true, true },
        { "removed", protected_block, "", true, true },
        // A signed part that protects no addressing says nothing about Cc and Reply-To.
        { "unprotected", "", "Reply-To: other@example.net\r\nCc: other@example.net\r\n", false, false },
    };
    auto alice = engine_for("alice");
    openpgp::insert_peer_entry(alice, address("peer", "example.net"), keys.cert(key), TrustState::VerifiedKey,
        KeySource::ManuallyVerified, 1, openpgp::PreferEncrypt::NoPreference);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = c.inner + k_inner;
        std::string message = signed_message("peer@example.net", content, keys.detach_sign(key, content));
        // The signed content may contain the same Subject line, but find() returns the first
        // match, which is in the outer header. The inserted fields therefore stay outside the
        // signature.
        message.insert(message.find("Subject: trust\r\n"), c.outer);
        auto opened = open_message(alice, message, 1);
        ASSERT_TRUE(opened.has_value()) << diagnostic_of(opened.error());
        EXPECT_EQ(trust_has_warning(opened->summary, "names a different reply address (Reply-To)"), c.reply_to)
            << warnings_text(opened->summary);
        EXPECT_EQ(trust_has_warning(opened->summary, "names different copy recipients (Cc)"), c.cc)
            << warnings_text(opened->summary);
    }
}

TEST_F(SignatureInterop, QuotedPrintableSignaturePartIsDecoded)
{
    REQUIRE_TOOL("gpg");
    std::string key = keys.generate("Peer <peer@example.net>");
    auto alice = engine_for("alice");
    openpgp::insert_peer_entry(alice, address("peer", "example.net"), keys.cert(key), TrustState::VerifiedKey,
        KeySource::ManuallyVerified, 1, openpgp::PreferEncrypt::NoPreference);
    std::string encoded = quoted_printable(keys.detach_sign(key, k_inner));
    // Guards the test's own input: without an escaped "=", a pass would not show that escapes are
    // decoded.
    ASSERT_NE(encoded.find("=3D"), std::string::npos) << "the armour's padding is escaped";
    auto opened = open_message(alice,
        signed_message("peer@example.net", k_inner, encoded,
            "Content-Type: application/pgp-signature\r\nContent-Transfer-Encoding: quoted-printable\r\n"),
        1);
    ASSERT_TRUE(opened.has_value()) << diagnostic_of(opened.error());
    EXPECT_EQ(opened->summary.signature, SignatureState::Valid) << warnings_text(opened->summary);
    // A broken escape is a signature that cannot be read, not a failure to open.
    auto broken = open_message(alice,
        signed_message("peer@example.net", k_inner, encoded + "=ZZ\r\n",
            "Content-Type: application/pgp-signature\r\nContent-Transfer-Encoding: Quoted-Printable\r\n"),
        1);
    ASSERT_TRUE(broken.has_value()) << diagnostic_of(broken.error());
    // The verdict is Invalid and not a missing signature: the part is there, but its content
    // cannot be decoded. The mixed-case encoding name in this message must be recognized as well.
    EXPECT_EQ(broken->summary.signature, SignatureState::Invalid);
}

// Signatures outside their period of validity have to be reported with the reason that applies.
// The signatures are made with gpg's clock set to chosen times, so the test does not have to wait.
TEST_F(SignatureInterop, FutureDatedAndExpiredSignaturesAreNamedByTheirOwnTimes)
{
    REQUIRE_TOOL("gpg");
    const std::int64_t now = openpgp::unix_now();
    // The key must be older than the earliest signature, which is dated five days back; gpg would
    // not sign with a key that does not exist yet at the set time.
    const std::string past = std::to_string(now - 10 * 86400);
    // A key made ten days ago; one signature made five days ago that lived one day, one dated a
    // month ahead, one made now.
    ASSERT_TRUE(scratch.run(keys.gpg() + " --faked-system-time " + past
        + "! --yes --quick-gen-key 'Peer <peer@example.net>' future-default default never 2>/dev/null"));
    // This test has made a single key, so the first entry is that key. It was not made through
    // generate(), which has no way to set the clock.
    std::string key = keys.primaries().at(0);
    // Signs k_inner with the clock held at the given time; the exclamation mark after the time
    // keeps it from advancing. The extra text is inserted as further gpg options and may be empty.
    auto sign_at = [&](std::int64_t at, const std::string& extra) {
        scratch.write("content.eml", k_inner);
        EXPECT_TRUE(scratch.run(keys.gpg() + " --faked-system-time " + std::to_string(at) + "! " + extra
            + " --armor --local-user " + key + " --detach-sign --output - content.eml > detached.asc 2>/dev/null"));
        return scratch.read("detached.asc");
    };
    struct Case {
        const char* name;
        std::string signature;
        std::string warning;
        SignatureState state;
    };
    // The first signature was made at now minus five days and lived one day, so its expiry date is
    // now minus four days. The future row matches the text up to the opening bracket, which leaves
    // the date itself unchecked.
    const Case cases[] = {
        { "expired", sign_at(now - 5 * 86400, "--default-sig-expire 1d"),
            "The signature expired on " + openpgp::utc_date_text(now - 4 * 86400), SignatureState::Invalid },
        { "future", sign_at(now + 30 * 86400, ""), "The signature is dated in the future (", SignatureState::Invalid },
        { "now", sign_at(now, ""), "", SignatureState::Valid },
    };
    auto alice = engine_for("alice");
    openpgp::insert_peer_entry(alice, address("peer", "example.net"), keys.cert(key), TrustState::VerifiedKey,
        KeySource::ManuallyVerified, 1, openpgp::PreferEncrypt::NoPreference);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty result means that gpg failed to sign. Stopping here keeps that from looking
        // like a wrong verdict.
        ASSERT_FALSE(c.signature.empty());
        auto opened = open_message(alice, signed_message("peer@example.net", k_inner, c.signature), 1);
        ASSERT_TRUE(opened.has_value()) << diagnostic_of(opened.error());
        EXPECT_EQ(opened->summary.signature, c.state) << warnings_text(opened->summary);
        // The "now" row has no warning to look for. An empty text would match whatever warning
        // came first and say nothing.
        if (!c.warning.empty()) {
            EXPECT_TRUE(trust_has_warning(opened->summary, c.warning)) << warnings_text(opened->summary);
        }
        // The cryptographic check succeeds in all three cases. A message about failed verification
        // would hide that only the time is at fault.
        EXPECT_FALSE(trust_has_warning(opened->summary, "did not verify")) << warnings_text(opened->summary);
        // Takes effect for the future row alone, where a signature that is not valid yet must not
        // be described as expired. For the other rows the condition is false before the warnings
        // are searched.
        EXPECT_FALSE(c.state == SignatureState::Invalid && std::string(c.name) == "future"
            && trust_has_warning(opened->summary, "has expired"))
            << warnings_text(opened->summary);
    }
}
