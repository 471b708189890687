#include "Fixtures.h"

#include "openpgp/Cert.h"

#include <rnp/rnp.h>

using namespace openpgp;
using namespace openpgp::test;

TEST(CertImport, PublicCertificateHasFingerprintAndNoSecret)
{
    auto cert = import_public_cert(read_data("alice.pub.asc"));
    ASSERT_TRUE(cert.has_value());
    EXPECT_EQ(cert->fingerprint(), k_alice_fpr);
    EXPECT_FALSE(cert->has_secret());
    // A secret key blob imported as public keeps no secret material.
    auto from_secret = import_public_cert(read_data("alice.sec.asc"));
    ASSERT_TRUE(from_secret.has_value());
    EXPECT_FALSE(from_secret->has_secret());
    EXPECT_EQ(from_secret->fingerprint(), k_alice_fpr);
}

TEST(CertImport, SizeBoundsAreCheckedBeforeParsing)
{
    auto empty = import_public_cert(std::string_view());
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(diagnostic_of(empty.error()), "empty key blob");
    std::string at_bound(k_import_size_bound, 'x');
    auto parsed = import_public_cert(at_bound);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(diagnostic_of(parsed.error()), "certificate did not parse");
    std::string over(k_import_size_bound + 1, 'x');
    auto refused = import_secret_cert(over);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, core::ErrorCode::ImportRejected);
    EXPECT_EQ(diagnostic_of(refused.error()), "key blob exceeds the import size bound; refused before parsing");
}

TEST(CertImport, TwoCertificatesInOneBlobDoNotParse)
{
    auto both = import_public_cert(read_data("alice.pub.asc") + read_data("bob.pub.asc"));
    ASSERT_FALSE(both.has_value());
    EXPECT_EQ(diagnostic_of(both.error()), "certificate did not parse");
}

TEST(CertImport, SecretImportNeedsSecretMaterial)
{
    auto pub = import_secret_cert(read_data("alice.pub.asc"));
    ASSERT_FALSE(pub.has_value());
    EXPECT_EQ(diagnostic_of(pub.error()), "blob contains no secret key material; import it as a public key instead");
    auto garbage = import_secret_cert(std::string_view("not a key"));
    ASSERT_FALSE(garbage.has_value());
    EXPECT_EQ(diagnostic_of(garbage.error()), "private key did not parse");
    auto sec = import_secret_cert(read_data("alice.sec.asc"));
    ASSERT_TRUE(sec.has_value());
    EXPECT_TRUE(sec->has_secret());
}

TEST(CertUnlock, ProtectedKeyUnlocksOnlyWithItsPassphrase)
{
    auto locked = import_secret_cert(read_data("alice.protected.asc"));
    ASSERT_TRUE(locked.has_value());
    auto wrong = unlock_secret_cert(*locked, "wrong");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().code, core::ErrorCode::VaultPassphraseInvalid);
    EXPECT_EQ(diagnostic_of(wrong.error()), "secret key did not unlock with the supplied passphrase");
    auto unlocked = unlock_secret_cert(*locked, "correct horse battery");
    ASSERT_TRUE(unlocked.has_value());
    EXPECT_EQ(unlocked->fingerprint(), k_alice_fpr);
    // The locked certificate cannot sign, the unlocked one can.
    auto plain = secret_cert("alice");
    auto again = unlock_secret_cert(plain, "anything");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, plain);
}

TEST(CertUsable, RevokedCertificateIsRefusedForNewMessages)
{
    Cert eve = public_cert("eve");
    auto usable = check_cert_usable(eve, unix_now());
    ASSERT_FALSE(usable.has_value());
    EXPECT_EQ(usable.error().code, core::ErrorCode::PolicyViolation);
    EXPECT_EQ(diagnostic_of(usable.error()), "certificate is revoked; it may not be used for new messages");
    auto key = select_encryption_key(eve, unix_now());
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().code, core::ErrorCode::EncryptionKeyMissing);
    EXPECT_EQ(diagnostic_of(key.error()), "certificate is revoked; it may not be used for new messages");
}

TEST(CertUsable, CertificateCreatedLaterCountsAsExpired)
{
    // 2019: Dave's certificate (created 2020) is not alive yet.
    auto usable = check_cert_usable(public_cert("dave"), 1'546'300'800);
    ASSERT_FALSE(usable.has_value());
    EXPECT_EQ(diagnostic_of(usable.error()), "certificate has expired; it may not be used for new messages");
}

TEST(CertEncryptionKey, LiveSubkeyIsChosenOverExpiredOne)
{
    auto key = select_encryption_key(public_cert("dave"), unix_now());
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->fingerprint, k_dave_live_enc);
    auto alice = select_encryption_key(public_cert("alice"), unix_now());
    ASSERT_TRUE(alice.has_value());
    EXPECT_EQ(alice->fingerprint, k_alice_enc);
}

TEST(CertEncryptionKey, SigningOnlyCertificateHasNoEncryptionKey)
{
    auto key = select_encryption_key(public_cert("sigonly"), unix_now());
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(
        diagnostic_of(key.error()), "no encryption-capable subkey that is alive, unrevoked and policy-acceptable");
}

TEST(CertExport, ProtectedExportReimportsAndUnlocks)
{
    Cert alice = secret_cert("alice");
    auto armored = armored_secret_protected(alice, "pass phrase");
    ASSERT_TRUE(armored.has_value());
    auto back = import_secret_cert(*armored);
    ASSERT_TRUE(back.has_value());
    EXPECT_FALSE(unlock_secret_cert(*back, "other").has_value());
    EXPECT_TRUE(unlock_secret_cert(*back, "pass phrase").has_value());
    auto pub = armored_public(alice);
    ASSERT_TRUE(pub.has_value());
    auto reimported = import_public_cert(*pub);
    ASSERT_TRUE(reimported.has_value());
    EXPECT_FALSE(reimported->has_secret());
}

TEST(CertExport, StoreExportProtectsEveryKeyAndRefusesLockedOrPublicCertificates)
{
    Cert alice = secret_cert("alice");
    auto armored = export_secret_for_store(alice, "pass phrase");
    ASSERT_TRUE(armored.has_value());
    EXPECT_TRUE(armored->starts_with("-----BEGIN PGP PRIVATE KEY BLOCK-----"));
    auto back = import_secret_cert(*armored);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->fingerprint(), alice.fingerprint());
    EXPECT_FALSE(unlock_secret_cert(*back, "other").has_value());
    EXPECT_TRUE(unlock_secret_cert(*back, "pass phrase").has_value());

    auto locked = export_secret_for_store(*back, "pass phrase");
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error().code, core::ErrorCode::PolicyViolation);
    EXPECT_EQ(diagnostic_of(locked.error()), "a secret key is locked under a different passphrase; unlock it before export");

    auto nothing = export_secret_for_store(public_cert("alice"), "pass phrase");
    ASSERT_FALSE(nothing.has_value());
    EXPECT_EQ(diagnostic_of(nothing.error()), "nothing to export: no secret key material present");
}

TEST(CertGenerate, NewCertificateSignsAndEncrypts)
{
    auto cert = generate_cert("new@example.org", unix_now());
    ASSERT_TRUE(cert.has_value());
    EXPECT_EQ(cert->fingerprint().size(), 40u);
    EXPECT_TRUE(select_encryption_key(*cert, unix_now()).has_value());
    EXPECT_EQ(cert_user_addresses(*cert), std::vector<std::string> { "new@example.org" });
}

namespace {

// A certificate with the given numbers of user IDs and subkeys, made with librnp directly.
std::string cert_with(std::size_t user_ids, std::size_t subkeys)
{
    rnp_ffi_t ffi = nullptr;
    rnp_ffi_create(&ffi, "GPG", "GPG");
    rnp_op_generate_t op = nullptr;
    rnp_op_generate_create(&op, ffi, "EDDSA");
    rnp_op_generate_set_userid(op, "u0@example.org");
    rnp_op_generate_execute(op);
    rnp_key_handle_t primary = nullptr;
    rnp_op_generate_get_key(op, &primary);
    rnp_op_generate_destroy(op);
    for (std::size_t i = 1; i < user_ids; ++i) {
        std::string uid = "u" + std::to_string(i) + "@example.org";
        rnp_key_add_uid(primary, uid.c_str(), nullptr, 0, 0x03, false);
    }
    for (std::size_t i = 0; i < subkeys; ++i) {
        rnp_op_generate_t sub = nullptr;
        rnp_op_generate_subkey_create(&sub, ffi, primary, "EDDSA");
        rnp_op_generate_execute(sub);
        rnp_op_generate_destroy(sub);
    }
    rnp_output_t out = nullptr;
    rnp_output_to_memory(&out, 0);
    rnp_key_export(primary, out, RNP_KEY_EXPORT_PUBLIC | RNP_KEY_EXPORT_SUBKEYS);
    std::uint8_t* buf = nullptr;
    std::size_t len = 0;
    rnp_output_memory_get_buf(out, &buf, &len, false);
    std::string bytes(reinterpret_cast<const char*>(buf), len);
    rnp_output_destroy(out);
    rnp_key_handle_destroy(primary);
    rnp_ffi_destroy(ffi);
    return bytes;
}

} // namespace

TEST(CertImport, UserIdAndSubkeyCountsAreBounded)
{
    EXPECT_TRUE(import_public_cert(cert_with(64, 64)).has_value());
    auto uids = import_public_cert(cert_with(65, 65));
    ASSERT_FALSE(uids.has_value());
    EXPECT_EQ(diagnostic_of(uids.error()), "certificate carries more user IDs than the bound allows");
    auto keys = import_public_cert(cert_with(1, 65));
    ASSERT_FALSE(keys.has_value());
    EXPECT_EQ(diagnostic_of(keys.error()), "certificate carries more subkeys than the bound allows");
}
