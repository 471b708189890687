// Opening mail whose sender, signer or protected headers try to mislead the reader.
#include "Support.h"

#include "openpgp/Policy.h"
#include "openpgp/Write.h"
#include "pgpmime/Entity.h"
#include "pgpmime/Open.h"
#include "pgpmime/Seal.h"
#include "pgpmime/Sender.h"

using namespace pgpmime;
using namespace pgpmime::test;
using core::TrustState;
using openpgp::SignatureState;

namespace {

bool has_warning(const openpgp::ProtectionSummary& summary, std::string_view part)
{
    for (const std::string& warning : summary.warnings) {
        if (warning.find(part) != std::string::npos)
            return true;
    }
    return false;
}

std::string replace_once(std::string text, std::string_view from, std::string_view to)
{
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

std::span<const std::uint8_t> bytes_of(std::string_view text)
{
    return { reinterpret_cast<const std::uint8_t*>(text.data()), text.size() };
}

// A multipart/encrypted message to `to` whose decrypted entity is exactly `plaintext`.
std::string encrypted_message(const std::string& outer_header, const std::string& plaintext, const std::string& to,
    const openpgp::Cert* signer = nullptr)
{
    openpgp::Cert cert = public_cert(to);
    std::int64_t now = openpgp::unix_now();
    std::vector<openpgp::EncryptionRecipient> recipients { { &cert, openpgp::select_encryption_key(cert, now).value() } };
    std::optional<openpgp::EncryptionSigner> signing;
    if (signer != nullptr)
        signing = openpgp::EncryptionSigner { signer, openpgp::select_signing_key(*signer, now).value() };
    std::string armour = openpgp::encrypt_message(bytes_of(plaintext), recipients, signing, now).value();
    return outer_header
        + "MIME-Version: 1.0\r\nContent-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; "
          "boundary=\"e1\"\r\n\r\n--e1\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n--e1\r\n"
          "Content-Type: application/octet-stream\r\n\r\n"
        + armour + "\r\n--e1--\r\n";
}

// The MIME entity (Content-Type header and body) of a multipart/signed message sealed by `who`.
std::string signed_entity(const std::string& who, const std::string& to)
{
    auto sealed = seal_message(engine_for(who), sample_message(who, to), openpgp::SignedClear { {} }).value();
    auto split = split_header_body(sealed).value();
    auto fields = parse_header_block(split.first).value();
    return inner_mime_header_bytes(fields) + "\r\n" + std::string(split.second);
}

} // namespace

TEST(SenderChecks, UpperCaseDomainCannotPinAnAttackerKey)
{
    // Carol's key offered for ALICE@EXAMPLE.ORG, next to the verified alice@example.org.
    openpgp::PgpEngine forger;
    openpgp::install_identity(forger, secret_cert("carol"), address("alice", "EXAMPLE.ORG"));
    auto spoof = seal_message(forger, sample_message("alice", "bob"), openpgp::SignedClear { {} });
    ASSERT_TRUE(spoof.has_value()) << diagnostic_of(spoof.error());
    *spoof = replace_once(*spoof, "From: alice@example.org", "From: alice@EXAMPLE.ORG");
    auto bob = engine_for("bob", { { "alice", TrustState::VerifiedKey } });
    auto opened = open_message(bob, *spoof, 1);
    ASSERT_TRUE(opened.has_value()) << diagnostic_of(opened.error());
    ASSERT_EQ(bob.peers.size(), 1u);
    EXPECT_EQ(bob.peers.at("alice@example.org").fingerprint, public_cert("alice").fingerprint());
    EXPECT_EQ(opened->summary.signature, SignatureState::UnknownKey);

    // Even with carol's key held, her signature on mail from alice carries the warning.
    openpgp::insert_peer_entry(bob, addresses().at("carol"), public_cert("carol"), TrustState::UnverifiedKey,
        openpgp::KeySource::ManualImport, 1, openpgp::PreferEncrypt::Mutual);
    auto from_alice = replace_once(*spoof, "From: alice@EXAMPLE.ORG", "From: alice@example.org");
    auto again = open_message(bob, from_alice, 2);
    ASSERT_TRUE(again.has_value()) << diagnostic_of(again.error());
    EXPECT_EQ(again->summary.signature, SignatureState::ValidUnverifiedKey);
    EXPECT_TRUE(has_warning(again->summary, "does not belong to the sender alice@example.org"));
    auto reply = openpgp::decide_send(bob, openpgp::SendMode::Required, { address("alice", "EXAMPLE.ORG") });
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(std::get<openpgp::EncryptSigned>(*reply).planned.at(0).key.fingerprint,
        public_cert("alice").fingerprint());
}

TEST(SenderChecks, EveryFromMailboxMustBelongToTheSigner)
{
    auto carol_signed = seal_message(engine_for("carol"), sample_message("carol", "bob"), openpgp::SignedClear { {} });
    ASSERT_TRUE(carol_signed.has_value());
    auto bob = engine_for("bob", { { "carol", TrustState::VerifiedKey }, { "alice", TrustState::VerifiedKey } });

    auto alone = open_message(bob, *carol_signed, 1);
    ASSERT_TRUE(alone.has_value());
    EXPECT_EQ(alone->summary.signature, SignatureState::Valid);
    EXPECT_EQ(alone->summary.signer_user_id, "Carol Other <carol@example.com>");

    auto two_mailboxes = replace_once(
        *carol_signed, "From: carol@example.com", "From: Carol <carol@example.com>, Alice <alice@example.org>");
    auto opened = open_message(bob, two_mailboxes, 1);
    ASSERT_TRUE(opened.has_value()) << diagnostic_of(opened.error());
    EXPECT_EQ(opened->summary.signature, SignatureState::ValidUnverifiedKey);
    EXPECT_TRUE(has_warning(opened->summary, "does not belong to the sender alice@example.org."));
    EXPECT_EQ(opened->summary.signer_user_id, "Carol Other <carol@example.com>");

    auto two_fields = replace_once(*carol_signed, "From: carol@example.com\r\n",
        "From: carol@example.com\r\nFrom: alice@example.org\r\n");
    auto doubled = open_message(bob, two_fields, 1);
    ASSERT_TRUE(doubled.has_value()) << diagnostic_of(doubled.error());
    EXPECT_NE(doubled->summary.signature, SignatureState::Valid);
    EXPECT_TRUE(has_warning(doubled->summary, "more than one From field"));
    EXPECT_TRUE(has_warning(doubled->summary, "does not belong to the sender alice@example.org."));

    // Two From fields that both name the signer: still no plain Valid.
    auto same_twice = replace_once(*carol_signed, "From: carol@example.com\r\n",
        "From: carol@example.com\r\nFrom: Carol <carol@EXAMPLE.com>\r\n");
    auto twice = open_message(bob, same_twice, 1);
    ASSERT_TRUE(twice.has_value()) << diagnostic_of(twice.error());
    EXPECT_EQ(twice->summary.signature, SignatureState::ValidUnverifiedKey);
    EXPECT_TRUE(has_warning(twice->summary, "more than one From field"));
}

TEST(SenderChecks, SignerUserIdShowsALookAlikeDomainAsALabels)
{
    // "pay@аррӏе.com" in Cyrillic letters that read as a well-known ASCII name.
    const std::string uid = "Pay <pay@\xD0\xB0\xD1\x80\xD1\x80\xD3\x8F\xD0\xB5.com>";
    openpgp::Cert cert = openpgp::generate_cert(uid, openpgp::unix_now() - 60).value();
    openpgp::PgpEngine signer;
    core::MailboxAddress from = address("pay", "\xD0\xB0\xD1\x80\xD1\x80\xD3\x8F\xD0\xB5.com");
    openpgp::install_identity(signer, cert, from);
    auto message = sample_message("alice", "bob");
    message.from = address("pay", "xn--80ak6aa92e.com");
    auto sealed = seal_message(signer, message, openpgp::SignedClear { {} });
    ASSERT_TRUE(sealed.has_value()) << diagnostic_of(sealed.error());
    auto bob = engine_for("bob");
    openpgp::insert_peer_entry(bob, from, openpgp::import_public_cert(openpgp::armored_public(cert).value()).value(),
        TrustState::VerifiedKey, openpgp::KeySource::ManuallyVerified, 1, openpgp::PreferEncrypt::Mutual);
    auto opened = open_message(bob, *sealed, 1);
    ASSERT_TRUE(opened.has_value()) << diagnostic_of(opened.error());
    EXPECT_EQ(opened->summary.signer_user_id, "Pay <pay@xn--80ak6aa92e.com>");
    // A-label and Unicode forms name one domain: the signature is the sender's.
    EXPECT_EQ(opened->summary.signature, SignatureState::Valid);
}

struct NameCase {
    const char* name;
    const char* from;
    bool address_warning;
    bool bidi_warning;
};

class DisplayNames : public testing::TestWithParam<NameCase> { };

TEST_P(DisplayNames, Warn)
{
    const NameCase& c = GetParam();
    auto bob = engine_for("bob");
    std::string raw = std::string("From: ") + c.from + "\r\nTo: bob@example.net\r\nSubject: invoice\r\n\r\nPay.\r\n";
    auto opened = open_message(bob, raw, 1);
    ASSERT_TRUE(opened.has_value()) << diagnostic_of(opened.error());
    EXPECT_EQ(has_warning(opened->summary, "display name contains an e-mail address"), c.address_warning);
    EXPECT_EQ(has_warning(opened->summary, "reverse the reading direction"), c.bidi_warning);
    if (c.address_warning) {
        EXPECT_TRUE(has_warning(opened->summary, "actually from m@evil.example."));
    }
}

const NameCase k_name_cases[] = {
    { "quoted_address", "\"bob@example.net\" <m@evil.example>", true, false },
    { "bare_phrase_address", "bob@example.net <m@evil.example>", true, false },
    { "encoded_word", "=?utf-8?q?bob=40example=2Enet?= <m@evil.example>", true, false },
    { "fullwidth_at", "\"bob\xEF\xBC\xA0" "example.net\" <m@evil.example>", true, false },
    { "comment", "m@evil.example (bob@example.net)", true, false },
    { "encoded_comment", "m@evil.example (=?utf-8?q?bob=40example=2Enet?=)", true, false },
    { "bidi_override", "\"\xE2\x80\xAEten.elpmaxe\" <m@evil.example>", false, true },
    { "bidi_isolate_encoded", "=?utf-8?q?Bob_=E2=81=A6x=E2=81=A9?= <m@evil.example>", false, true },
    { "plain_name", "Mallory Example <m@evil.example>", false, false },
    { "own_address_as_name", "\"m@evil.example\" <m@evil.example>", false, false },
    { "spaced_at", "\"Bob @ home\" <m@evil.example>", false, false },
};

INSTANTIATE_TEST_SUITE_P(SenderChecks, DisplayNames, testing::ValuesIn(k_name_cases),
    [](const testing::TestParamInfo<NameCase>& param) { return std::string(param.param.name); });

TEST(SenderChecks, PlainMessageWithOrdinarySenderHasNoWarnings)
{
    auto bob = engine_for("bob");
    auto opened = open_message(bob, "From: Alice <alice@example.org>\r\nSubject: hi\r\n\r\nbody\r\n", 1);
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(opened->summary.warnings.empty());
}

TEST(ExpiredSigningKey, SignatureMadeInsideTheKeysLifeIsNotPlainValid)
{
    struct Case {
        const char* file;
        const char* who;
        const char* domain;
    };
    for (const Case& c : { Case { "signed-by-expired-frank.eml", "frank", "example.net" },
             Case { "signed-by-expired-grace-subkey.eml", "grace", "example.net" } }) {
        auto bob = engine_for("bob");
        openpgp::insert_peer_entry(bob, address(c.who, c.domain), public_cert(c.who), TrustState::VerifiedKey,
            openpgp::KeySource::ManuallyVerified, 1, openpgp::PreferEncrypt::Mutual);
        auto opened = open_message(bob, read_data(c.file), 1);
        ASSERT_TRUE(opened.has_value()) << c.file << ": " << diagnostic_of(opened.error());
        EXPECT_EQ(opened->summary.signature, SignatureState::ValidUnverifiedKey) << c.file;
        EXPECT_TRUE(has_warning(opened->summary, "The signing key expired on 2021-01-01")) << c.file;
        EXPECT_EQ(opened->summary.signing_key_fingerprint, public_cert(c.who).fingerprint());
    }
}

TEST(UncheckableSignature, OpensWithInvalidAndTheReason)
{
    auto alice = engine_for("alice", { { "bob", TrustState::VerifiedKey } });
    auto sha1 = open_message(alice, read_data("signed-sha1-by-bob.eml"), 1);
    ASSERT_TRUE(sha1.has_value()) << diagnostic_of(sha1.error());
    EXPECT_EQ(sha1->summary.signature, SignatureState::Invalid);
    EXPECT_TRUE(has_warning(sha1->summary, "hash algorithm the security policy no longer accepts"));
    EXPECT_EQ(sha1->message.text.value_or(""), "Signed while the key was alive.\r\n");

    const std::string garbage = "From: bob@example.net\r\nContent-Type: multipart/signed; "
                                "protocol=\"application/pgp-signature\"; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: "
                                "text/plain\r\n\r\nhi\r\n--b\r\nContent-Type: application/pgp-signature\r\n\r\nnot "
                                "openpgp\r\n--b--\r\n";
    auto unreadable = open_message(alice, garbage, 1);
    ASSERT_TRUE(unreadable.has_value()) << diagnostic_of(unreadable.error());
    EXPECT_EQ(unreadable->summary.signature, SignatureState::Invalid);
    EXPECT_TRUE(has_warning(unreadable->summary, "could not be read as an OpenPGP signature"));
    EXPECT_FALSE(unreadable->summary.signing_key_fingerprint.has_value());
}

TEST(SignedInsideEncrypted, IsVerified)
{
    auto bob = engine_for("bob", { { "alice", TrustState::VerifiedKey } });
    const std::string outer = "From: alice@example.org\r\nTo: bob@example.net\r\nSubject: Quarterly figures\r\n";
    std::string entity = signed_entity("alice", "bob");
    auto opened = open_message(bob, encrypted_message(outer, entity, "bob"), 1);
    ASSERT_TRUE(opened.has_value()) << diagnostic_of(opened.error());
    EXPECT_TRUE(opened->summary.body_encrypted);
    EXPECT_EQ(opened->summary.signature, SignatureState::Valid);
    EXPECT_EQ(opened->summary.signing_key_fingerprint, public_cert("alice").fingerprint());
    EXPECT_FALSE(has_warning(opened->summary, "carried no signature"));
    EXPECT_FALSE(has_warning(opened->summary, "signed but not encrypted"));
    EXPECT_EQ(opened->message.text.value_or(""), "Hello,\r\nthe figures are attached.\r\n");
    EXPECT_EQ(opened->message.attachments.size(), 1u);

    // The signed part altered before encryption: the signature is Invalid, the message opens.
    auto tampered = replace_once(entity, "the figures are attached", "the figures are attacked");
    auto bad = open_message(bob, encrypted_message(outer, tampered, "bob"), 1);
    ASSERT_TRUE(bad.has_value()) << diagnostic_of(bad.error());
    EXPECT_EQ(bad->summary.signature, SignatureState::Invalid);

    // A good inner signature cannot hide a bad outer one, nor the reverse.
    openpgp::Cert alice_secret = secret_cert("alice");
    auto both = open_message(bob, encrypted_message(outer, tampered, "bob", &alice_secret), 1);
    ASSERT_TRUE(both.has_value()) << diagnostic_of(both.error());
    EXPECT_EQ(both->summary.signature, SignatureState::Invalid);
}

TEST(ProtectedHeaders, DifferingInnerFieldsAreWarnedAbout)
{
    auto bob = engine_for("bob", { { "alice", TrustState::VerifiedKey } });
    const std::string outer = "From: alice@example.org\r\nTo: bob@example.net\r\nSubject: Lunch\r\n";
    auto inner = [](const std::string& fields) {
        return fields + "Content-Type: text/plain; charset=utf-8\r\n\r\nSee you.\r\n";
    };
    auto same = open_message(bob,
        encrypted_message(outer, inner("Subject: Lunch\r\nFrom: Alice <alice@EXAMPLE.org>\r\nTo: bob@example.net\r\n"),
            "bob"),
        1);
    ASSERT_TRUE(same.has_value()) << diagnostic_of(same.error());
    EXPECT_FALSE(has_warning(same->summary, "The encrypted part of this message"));

    auto differ = open_message(bob,
        encrypted_message(outer,
            inner("Subject: Pay the invoice\r\nFrom: mallory@evil.example\r\nTo: carol@example.com\r\n"), "bob"),
        1);
    ASSERT_TRUE(differ.has_value()) << diagnostic_of(differ.error());
    EXPECT_TRUE(has_warning(differ->summary, "different Subject"));
    EXPECT_TRUE(has_warning(differ->summary, "different sender (From)"));
    EXPECT_TRUE(has_warning(differ->summary, "different recipients (To)"));
    EXPECT_EQ(differ->message.subject, "Lunch");

    auto subject_only = open_message(bob, encrypted_message(outer, inner("Subject: =?utf-8?q?Lunch?=\r\n"), "bob"), 1);
    ASSERT_TRUE(subject_only.has_value());
    EXPECT_FALSE(has_warning(subject_only->summary, "The encrypted part of this message"));
}

TEST(SenderText, Predicates)
{
    EXPECT_TRUE(holds_address("a@b"));
    EXPECT_FALSE(holds_address("@b"));
    EXPECT_FALSE(holds_address("a @ b"));
    EXPECT_TRUE(holds_bidi_control("x\xE2\x80\x8Fy"));
    EXPECT_FALSE(holds_bidi_control("plain"));
}
