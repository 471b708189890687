// One KeyContext used from several threads at once, as a shared const engine uses its context:
// checks, signing, encryption, decryption and verification must neither race nor fail. Built under
// ThreadSanitizer by the tsan preset (target openpgp_concurrency_tests).
#include "Fixtures.h"

#include "openpgp/Context.h"
#include "openpgp/Read.h"
#include "openpgp/Write.h"

#include <atomic>
#include <thread>

using namespace openpgp;
using namespace openpgp::test;
using core::TrustState;

namespace {

std::span<const std::uint8_t> bytes(std::string_view text)
{
    return { reinterpret_cast<const std::uint8_t*>(text.data()), text.size() };
}

} // namespace

TEST(SharedContext, ConcurrentOperationsOnOneContext)
{
    KeyContext context;
    const Cert alice = secret_cert("alice");
    const Cert bob = public_cert("bob");
    const Cert alice_public = public_cert("alice");
    const PeerCerts peers { { alice_public, TrustState::VerifiedKey } };
    std::atomic<int> failures { 0 };
    std::atomic<bool> go { false };
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < 4; ++i) {
                std::int64_t now = unix_now();
                std::string text = "round " + std::to_string(t) + "." + std::to_string(i) + "\r\n";
                auto signing = select_signing_key(context, alice, now);
                auto to_bob = select_encryption_key(context, bob, now);
                auto to_alice = select_encryption_key(context, alice_public, now);
                if (!signing || !to_bob || !to_alice) {
                    failures.fetch_add(1);
                    continue;
                }
                auto signature = sign_detached(context, bytes(text), alice, *signing, now);
                auto verdict = signature
                    ? verify_detached_signature(context, bytes(text), bytes(signature->armored), peers)
                    : core::Result<SignatureVerdict>(std::unexpected(signature.error()));
                std::vector<EncryptionRecipient> recipients { { &bob, *to_bob }, { &alice_public, *to_alice } };
                auto armour = encrypt_message(
                    context, bytes(text), recipients, EncryptionSigner { &alice, *signing }, now);
                auto opened = armour ? decrypt_pgp_message(context, bytes(*armour), alice, peers, now)
                                     : core::Result<DecryptedMessage>(std::unexpected(armour.error()));
                bool ok = verdict && verdict->signature == SignatureState::Valid && opened
                    && opened->plaintext.view() == text && opened->summary.signature == SignatureState::Valid
                    && !cert_user_addresses(context, bob).empty();
                if (!ok)
                    failures.fetch_add(1);
            }
        });
    }
    go.store(true);
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}
