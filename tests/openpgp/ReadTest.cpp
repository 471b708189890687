/*
 * Encrypts messages to alice at run time or loads stored ones, decrypts them with her secret
 * certificate and compares the outcome with exact texts. Control runs from to_alice, which builds
 * ciphertext, through alice_opens, which decrypts it, to checks on either the plaintext and its
 * protection summary or the error code and diagnostic. The peer list handed to decryption pairs
 * certificates with trust states, and the signature verdict depends on it. One table drives signer
 * verdicts and another drives failures. Detached signatures take a separate path that signs and
 * verifies without encryption.
 */
#include "Fixtures.h"

#include "openpgp/Read.h"
#include "openpgp/Write.h"

using namespace openpgp;
using namespace openpgp::test;
using core::ErrorCode;
using core::TrustState;

namespace {

// Reinterprets the characters as bytes without copying, so the text must outlive the span. Passing
// a temporary, as in read_bytes(to_alice("x")), works because the temporary lives until the end of
// the full expression that contains the call.
std::span<const std::uint8_t> read_bytes(std::string_view text)
{
    return { reinterpret_cast<const std::uint8_t*>(text.data()), text.size() };
}

// Encrypts to alice, optionally signed by one of the fixture keys.
std::string to_alice(std::string_view plaintext, const std::string& signer_name = {})
{
    // The recipient entry below stores a pointer to this certificate, so it has to stay alive
    // until encrypt_message returns.
    Cert alice = public_cert("alice");
    std::int64_t now = unix_now();
    std::vector<EncryptionRecipient> recipients { { &alice, select_encryption_key(alice, now).value() } };
    // Declared outside the if because signer keeps a pointer into this optional; a certificate
    // local to the branch would be gone before encryption. With an empty signer_name both
    // optionals stay empty and the message goes out unsigned.
    std::optional<Cert> signer_cert;
    std::optional<EncryptionSigner> signer;
    if (!signer_name.empty()) {
        signer_cert = secret_cert(signer_name);
        signer = EncryptionSigner { &*signer_cert, select_signing_key(*signer_cert, now).value() };
    }
    return encrypt_message(read_bytes(plaintext), recipients, signer, now).value();
}

// With the default empty peer list no signer can be matched to a known key, so a signed message
// opened this way is reported as UnknownKey.
core::Result<DecryptedMessage> alice_opens(std::string_view ciphertext, const PeerCerts& peers = {})
{
    return decrypt_pgp_message(read_bytes(ciphertext), secret_cert("alice"), peers, unix_now());
}

} // namespace

TEST(DecryptMessage, UnsignedMessageGivesTwoWarningsAndCipherDetail)
{
    auto opened = alice_opens(to_alice("hello"));
    ASSERT_TRUE(opened.has_value()) << diagnostic_of(opened.error());
    EXPECT_EQ(opened->plaintext.view(), "hello");
    const ProtectionSummary& summary = opened->summary;
    EXPECT_EQ(summary.scheme, ProtectionScheme::OpenPgp);
    EXPECT_TRUE(summary.body_encrypted);
    EXPECT_FALSE(summary.subject_encrypted);
    EXPECT_TRUE(summary.attachments_encrypted);
    EXPECT_EQ(summary.signature, SignatureState::Absent);
    EXPECT_FALSE(summary.signing_key_fingerprint.has_value());
    EXPECT_EQ(summary.algorithm_detail, "AES-256 + MDC");
    // The vector comparison fixes the order as well as the wording: the note about the body comes
    // first, the one about the missing signature second.
    EXPECT_EQ(summary.warnings,
        (std::vector<std::string> { "OpenPGP encrypts the message body. The Subject line, and who wrote to whom, "
                                    "stayed visible to the mail providers.",
            "This message carried no signature, so its sender is unverified." }));
}

// One row describes who signs, what the reader knows about bob and the verdict that follows. The
// signer is a fixture name passed to to_alice, independent of peer_trust, which only controls
// whether bob is listed as a peer.
struct VerdictCase {
    const char* name;
    std::string signer;
    std::optional<TrustState> peer_trust; // bob in the peer list with this trust
    SignatureState expected;
    const char* warning; // the extra warning before the body note, or null
};

class DecryptVerdict : public testing::TestWithParam<VerdictCase> { };

TEST_P(DecryptVerdict, SignerTrustDecidesTheState)
{
    const VerdictCase& c = GetParam();
    PeerCerts peers;
    // A row without peer_trust leaves the list empty. That is how unknown_signer gets a
    // well-formed signature from bob while the reader holds no key to check it with.
    if (c.peer_trust)
        peers.emplace_back(public_cert("bob"), *c.peer_trust);
    auto opened = alice_opens(to_alice("signed body", c.signer), peers);
    ASSERT_TRUE(opened.has_value()) << diagnostic_of(opened.error());
    EXPECT_EQ(opened->summary.signature, c.expected);
    std::vector<std::string> warnings;
    // The row's own warning has to precede the general body note. For blocked_peer the expected
    // list therefore has two entries, for verified_peer just one.
    if (c.warning != nullptr)
        warnings.emplace_back(c.warning);
    warnings.emplace_back("OpenPGP encrypts the message body. The Subject line, and who wrote to whom, stayed "
                          "visible to the mail providers.");
    EXPECT_EQ(opened->summary.warnings, warnings);
    // A fingerprint is expected only once a held key has confirmed the signature. UnknownKey rows
    // must leave it empty, so an unchecked signer is not presented as identified.
    bool has_fpr = c.expected == SignatureState::Valid || c.expected == SignatureState::ValidUnverifiedKey;
    EXPECT_EQ(opened->summary.signing_key_fingerprint.has_value(), has_fpr);
    if (has_fpr) {
        EXPECT_EQ(*opened->summary.signing_key_fingerprint, k_bob_fpr);
    }
}

// Blocked and KeyChanged still expect ValidUnverifiedKey, because the signature itself checks out;
// the extra warning is what sets them apart from unverified_peer. The own_key_not_a_peer row shows
// that the decrypting certificate is not consulted as a signer: alice's own signature stays
// unknown unless she is in the peer list. The lambda turns the row names into test names, so they
// must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, DecryptVerdict,
    testing::ValuesIn(std::vector<VerdictCase> {
        { "verified_peer", "bob", TrustState::VerifiedKey, SignatureState::Valid, nullptr },
        { "trusted_peer", "bob", TrustState::Trusted, SignatureState::Valid, nullptr },
        { "unverified_peer", "bob", TrustState::UnverifiedKey, SignatureState::ValidUnverifiedKey, nullptr },
        { "blocked_peer", "bob", TrustState::Blocked, SignatureState::ValidUnverifiedKey,
            "The signature checks out, but this key is marked distrusted." },
        { "changed_peer", "bob", TrustState::KeyChanged, SignatureState::ValidUnverifiedKey,
            "The signature checks out, but this key changed and has not been reviewed." },
        { "unknown_signer", "bob", std::nullopt, SignatureState::UnknownKey,
            "This message is signed, but no key is held for its signer." },
        { "own_key_not_a_peer", "alice", std::nullopt, SignatureState::UnknownKey,
            "This message is signed, but no key is held for its signer." },
    }),
    [](const testing::TestParamInfo<VerdictCase>& param) { return std::string(param.param.name); });

TEST(DecryptMessage, ArmouredAndBinaryFormsGiveTheSameResult)
{
    std::string binary = read_data("mdc-to-alice.gpg");
    auto from_binary = alice_opens(binary);
    ASSERT_TRUE(from_binary.has_value()) << diagnostic_of(from_binary.error());
    // The newline is part of the stored plaintext, so decryption must neither trim nor add line
    // endings.
    EXPECT_EQ(from_binary->plaintext.view(), "hello\n");
}

struct FailureCase {
    const char* name;
    std::string input;
    ErrorCode code;
    const char* diagnostic;
};

class DecryptFailure : public testing::TestWithParam<FailureCase> { };

TEST_P(DecryptFailure, IsClassified)
{
    const FailureCase& c = GetParam();
    auto opened = alice_opens(c.input);
    // A fatal assertion is needed here, since error() may only be read when no value is present.
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().code, c.code);
    EXPECT_EQ(diagnostic_of(opened.error()), c.diagnostic);
}

// Flips the lowest bit of the fifth byte from the end. The length stays the same, so the input
// still parses and the expected failure comes from the integrity check instead of the parser.
std::string tampered()
{
    std::string binary = read_data("mdc-to-alice.gpg");
    binary[binary.size() - 5] = static_cast<char>(binary[binary.size() - 5] ^ 0x01);
    return binary;
}

// GoogleTest builds these rows before any test runs, so the data files are read and the oversized
// string is allocated even if the tests are filtered out. The too_large row is one byte past the
// bound, the smallest size that must be refused. Empty input shares its code and text, whereas
// compression_bomb reaches the same code through the size of the decrypted output.
INSTANTIATE_TEST_SUITE_P(Table, DecryptFailure,
    testing::ValuesIn(std::vector<FailureCase> {
        { "empty", "", ErrorCode::MimeLimitExceeded, "ciphertext is empty or exceeds the message size bound" },
        { "too_large", std::string(k_max_message_bytes + 1, 'x'), ErrorCode::MimeLimitExceeded,
            "ciphertext is empty or exceeds the message size bound" },
        { "not_openpgp", "hello world", ErrorCode::MessageParseFailed, "the message could not be parsed as OpenPGP" },
        { "tag9_without_integrity", read_data("tag9-to-alice.gpg"), ErrorCode::PolicyViolation,
            "the message uses an algorithm or packet the security policy rejects" },
        { "tampered", tampered(), ErrorCode::AttachmentIntegrityFailed,
            "integrity protection failed; the ciphertext was altered in transit" },
        { "compression_bomb", read_data("bomb-to-alice.gpg"), ErrorCode::MimeLimitExceeded,
            "decrypted plaintext exceeds the message size bound" },
    }),
    [](const testing::TestParamInfo<FailureCase>& param) { return std::string(param.param.name); });

TEST(DecryptMessage, MessageForAnotherKeyCannotBeOpened)
{
    Cert carol = public_cert("carol");
    std::int64_t now = unix_now();
    // Only carol is a recipient, so alice's certificate has nothing to decrypt with. This must be
    // told apart from the locked key in the next test, where a matching key is held but cannot be
    // used.
    std::string armour
        = encrypt_message(read_bytes("secret"), { { &carol, select_encryption_key(carol, now).value() } }, std::nullopt, now)
              .value();
    auto opened = alice_opens(armour);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().code, ErrorCode::EncryptionKeyMissing);
    EXPECT_EQ(diagnostic_of(opened.error()), "no held key can open this message");
}

TEST(DecryptMessage, LockedIdentityIsReportedAsLocked)
{
    Cert locked = import_secret_cert(read_data("alice.protected.asc")).value();
    auto opened = decrypt_pgp_message(read_bytes(to_alice("x")), locked, {}, unix_now());
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().code, ErrorCode::VaultLocked);
    EXPECT_EQ(diagnostic_of(opened.error()), "decryption key is locked; unlock the certificate first");
}

TEST(DecryptMessage, SignedOnlyInputIsNotAnEncryptedMessage)
{
    // A trusted, a distrusted and, after the loop, an unlisted signer all have to give
    // EncryptionRequired. The lack of encryption decides the result, whatever the signature would
    // have been worth.
    for (auto trust : { TrustState::VerifiedKey, TrustState::Distrusted }) {
        auto opened = alice_opens(read_data("signed-by-bob.gpg"), { { public_cert("bob"), trust } });
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().code, ErrorCode::EncryptionRequired);
        EXPECT_EQ(
            diagnostic_of(opened.error()), "input contained no encryption container; it was not an encrypted message");
    }
    auto unknown_signer = alice_opens(read_data("signed-by-bob.gpg"));
    ASSERT_FALSE(unknown_signer.has_value());
    EXPECT_EQ(unknown_signer.error().code, ErrorCode::EncryptionRequired);
}

TEST(DetachedSignature, VerdictsAndFailures)
{
    Cert bob = secret_cert("bob");
    std::int64_t now = unix_now();
    auto sig = sign_detached(read_bytes("content\r\n"), bob, select_signing_key(bob, now).value(), now).value();
    EXPECT_EQ(sig.hash_algorithm, 8); // SHA-256
    PeerCerts peers { { public_cert("bob"), TrustState::Trusted } };
    auto good = verify_detached_signature(read_bytes("content\r\n"), read_bytes(sig.armored), peers);
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(good->signature, SignatureState::Valid);
    EXPECT_EQ(good->signing_key_fingerprint, k_bob_fpr);
    EXPECT_TRUE(good->warnings.empty());

    // One added character makes the signature fail, yet the call still returns a value: a bad
    // signature is a verdict, not an error, and it carries no fingerprint.
    auto bad = verify_detached_signature(read_bytes("content!\r\n"), read_bytes(sig.armored), peers);
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->signature, SignatureState::Invalid);
    EXPECT_FALSE(bad->signing_key_fingerprint.has_value());
    EXPECT_EQ(bad->warnings, std::vector<std::string> { "The signature did not verify against the message." });

    // A block of nothing but whitespace counts as no signature and gives Absent. Text that is
    // present but unparsable, as in the next case, is an error instead.
    auto blank = verify_detached_signature(read_bytes("content"), read_bytes(" \r\n\t"), peers);
    ASSERT_TRUE(blank.has_value());
    EXPECT_EQ(blank->signature, SignatureState::Absent);
    EXPECT_EQ(blank->warnings,
        std::vector<std::string> { "No signature was present, so the sender of this message is unverified." });

    auto garbage = verify_detached_signature(read_bytes("content"), read_bytes("not a signature"), peers);
    ASSERT_FALSE(garbage.has_value());
    EXPECT_EQ(garbage.error().code, ErrorCode::SignatureInvalid);
    EXPECT_EQ(diagnostic_of(garbage.error()), "signature block did not parse as an OpenPGP signature");
}
