// The per-account gate: a hold of one account waits for another hold of the same account only;
// a hold of all waits for every running hold and keeps new ones out until it ends.
#include "accounts/AccountGate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace accounts {
namespace {

using namespace std::chrono_literals;

// Whether `take` gets its hold while `held` is kept, and once it is given back.
template<typename Take> void expect_waits(bool waits, AccountGate::Hold held, Take take)
{
    std::atomic<bool> got { false };
    auto done = std::async(std::launch::async, [&] {
        auto hold = take();
        got = true;
    });
    bool early = done.wait_for(100ms) == std::future_status::ready;
    EXPECT_EQ(early, !waits);
    { AccountGate::Hold gone = std::move(held); }
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(got);
}

TEST(AccountGate, holds_wait_for_the_same_account_and_for_all)
{
    AccountGate gate;
    const std::string a = "11111111-1111-4111-8111-111111111111";
    const std::string b = "22222222-2222-4222-8222-222222222222";
    expect_waits(true, gate.hold(a), [&] { return gate.hold(a); });
    expect_waits(false, gate.hold(a), [&] { return gate.hold(b); });
    expect_waits(true, gate.hold(a), [&] { return gate.hold_all(); });
    expect_waits(true, gate.hold_all(), [&] { return gate.hold(b); });
    expect_waits(true, gate.hold_all(), [&] { return gate.hold_all(); });
}

} // namespace
} // namespace accounts
