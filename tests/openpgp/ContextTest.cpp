// One kept librnp context across operations: it answers as a fresh one would.
#include "Fixtures.h"

#include "openpgp/Context.h"
#include "openpgp/Read.h"
#include "openpgp/Write.h"

using namespace openpgp;
using namespace openpgp::test;
using core::ErrorCode;
using core::TrustState;

namespace {

std::span<const std::uint8_t> bytes(std::string_view text)
{
    return { reinterpret_cast<const std::uint8_t*>(text.data()), text.size() };
}

} // namespace

TEST(KeptContext, SignerNoLongerAmongThePeersIsUnknown)
{
    KeyContext context;
    Cert bob = secret_cert("bob");
    std::int64_t now = unix_now();
    auto sig = sign_detached(context, bytes("content\r\n"), bob, select_signing_key(context, bob, now).value(), now);
    ASSERT_TRUE(sig.has_value());
    PeerCerts peers { { public_cert("bob"), TrustState::Trusted } };
    auto good = verify_detached_signature(context, bytes("content\r\n"), bytes(sig->armored), peers);
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(good->signature, SignatureState::Valid);
    // Bob's key is still in the context, but not in this peer list.
    auto unknown = verify_detached_signature(context, bytes("content\r\n"), bytes(sig->armored), {});
    ASSERT_TRUE(unknown.has_value());
    EXPECT_EQ(unknown->signature, SignatureState::UnknownKey);
    EXPECT_FALSE(unknown->signing_key_fingerprint.has_value());
}

TEST(KeptContext, UnlockedIdentityReplacesTheLockedOne)
{
    KeyContext context;
    Cert alice = public_cert("alice");
    std::int64_t now = unix_now();
    std::vector<EncryptionRecipient> to { { &alice, select_encryption_key(context, alice, now).value() } };
    std::string armour = encrypt_message(context, bytes("secret"), to, std::nullopt, now).value();
    Cert locked = import_secret_cert(read_data("alice.protected.asc")).value();
    auto refused = decrypt_pgp_message(context, bytes(armour), locked, {}, now);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ErrorCode::VaultLocked);
    Cert unlocked = unlock_secret_cert(locked, "correct horse battery").value();
    auto opened = decrypt_pgp_message(context, bytes(armour), unlocked, {}, now);
    ASSERT_TRUE(opened.has_value()) << diagnostic_of(opened.error());
    EXPECT_EQ(opened->plaintext.view(), "secret");
    // A copy starts empty and still works on its own.
    KeyContext copy = context;
    auto again = decrypt_pgp_message(copy, bytes(armour), unlocked, {}, now);
    ASSERT_TRUE(again.has_value());
}
