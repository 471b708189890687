// One const engine shared by several threads: sealing, signing and opening at once must neither
// race nor fail. Built under ThreadSanitizer by the tsan preset (target pgpmime_concurrency_tests).
#include "Support.h"

#include "openpgp/Policy.h"
#include "pgpmime/Open.h"
#include "pgpmime/Seal.h"

#include <atomic>
#include <thread>

using namespace pgpmime;
using namespace pgpmime::test;
using core::TrustState;

TEST(SharedEngine, ConcurrentSealsOnOneConstEngine)
{
    const openpgp::PgpEngine alice = engine_for("alice", { { "bob", TrustState::VerifiedKey } });
    auto decision = openpgp::decide_send(alice, openpgp::SendMode::WhenPossible, { addresses().at("bob") });
    ASSERT_TRUE(decision.has_value());
    // std::get throws unless the decision holds EncryptUnsigned, so the test depends on that
    // choice for bob. Rewrapping its planned member as EncryptSigned makes seal_message sign as
    // well as encrypt.
    const openpgp::EncryptSigned plan { std::get<openpgp::EncryptUnsigned>(*decision).planned };
    constexpr int k_threads = 3;
    constexpr int k_rounds = 4;
    std::atomic<int> sealed { 0 };
    std::atomic<int> failed { 0 };
    // Holds the threads back until all of them exist; otherwise the first could finish its rounds
    // before the last one starts and little would overlap.
    std::atomic<bool> go { false };
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        // t is copied because the loop changes it while the threads run; the rest is shared by
        // reference and outlives them through the joins below.
        threads.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < k_rounds; ++i) {
                // Encrypt-and-sign, sign-only and the send plan, interleaved across threads.
                auto message = sample_message();
                message.subject = "round " + std::to_string(t) + "." + std::to_string(i);
                bool ok = false;
                // Parity mixes the work: in round 0 threads 0 and 2 encrypt while thread 1 only
                // signs, and in round 1 they swap.
                if ((t + i) % 2 == 0)
                    ok = seal_message(alice, message, plan).has_value();
                else
                    ok = seal_message(alice, message, openpgp::SignedClear { {} }).has_value();
                ok = ok && openpgp::decide_send(alice, openpgp::SendMode::Required, { addresses().at("bob") });
                (ok ? sealed : failed).fetch_add(1);
            }
        });
    }
    go.store(true);
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failed.load(), 0);
    // Three threads of four rounds give 12, read after the joins so that no increment is pending.
    EXPECT_EQ(sealed.load(), k_threads * k_rounds);
}

TEST(SharedEngine, ConcurrentOpeningsOfSignedMailAgreeWithOneThread)
{
    auto bob = engine_for("bob", { { "alice", TrustState::VerifiedKey } });
    auto sealed = seal_message(engine_for("alice"), sample_message(), openpgp::SignedClear { {} });
    ASSERT_TRUE(sealed.has_value());
    const openpgp::PgpEngine& shared = bob;
    auto peers = openpgp::peer_certs_with_trust(shared);
    // The split returns views into *sealed, so sealed must stay alive and unchanged until the
    // threads have joined.
    auto split = split_header_body(*sealed).value();
    auto fields = parse_header_block(split.first).value();
    std::atomic<int> valid { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 3; ++i) {
                auto opened = open_pgp_signed(shared.context, fields, split.second, peers);
                if (opened && opened->summary.signature == openpgp::SignatureState::Valid)
                    valid.fetch_add(1);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // Three threads open the same message three times, and an opening counts only if its signature
    // is Valid.
    EXPECT_EQ(valid.load(), 9);
}
