// Commands racing the removal of their account, through the dispatcher against the shared Dovecot
// and SMTP peer, in realistic bursts: several password changes, a sync and a send started together and the account removed (or everything erased by the forgotten-PIN reset) at
// a random moment while they run. Whatever the order, nothing of the account is left behind
// (no password, no OpenPGP record or passphrase) and each command either finished before the
// removal or answers "This account no longer exists.".
#include "ServerSupport.h"

#include <nlohmann/json.hpp>

#include <iostream>
#include <thread>

namespace commands::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view k_gone = "This account no longer exists.";

class AccountRaceIntegration : public ::testing::Test {
protected:
    AccountRaceIntegration()
        : backend(std::make_shared<credentials::testing::FaultyBackend>())
        , h(backend)
    {
        h.register_state();
    }
    void SetUp() override { MAILOPS_REQUIRE_SERVERS(env); }

    std::string stored_account()
    {
        store::Account account;
        account.id = core::uuid_v4_bytes();
        account.display_name = "Lumen";
        account.email_address = core::mailbox_address_new(std::nullopt, "lumen", "example.org");
        account.imap = { "127.0.0.1", static_cast<std::uint16_t>(std::stoi(env.at("LP_IMAP_PORT"))),
            store::TlsMode::PlaintextLocalhostOnly, "lumen", store::AuthMethod::Password };
        account.smtp = { "127.0.0.1", static_cast<std::uint16_t>(std::stoi(env.at("LP_SMTP_NOTLS_PORT"))),
            store::TlsMode::PlaintextLocalhostOnly, "lumen", store::AuthMethod::Password };
        account.credential_reference = store::uuid_text(account.id);
        EXPECT_TRUE(h.state().accounts->insert(account));
        EXPECT_TRUE(credentials::credential_set(
            h.state().pgp->credentials(), store::uuid_text(account.id), core::SecretString("lumen-pass")));
        return store::uuid_text(account.id);
    }

    /// Credential entries that name the account (its password, its OpenPGP passphrase).
    std::size_t leftovers(const std::string& account)
    {
        std::size_t n = 0;
        for (const auto& [user, secret] : backend->entries())
            n += user.find(account) != std::string::npos ? 1 : 0;
        if (h.state().pgp->find_account(account))
            ++n;
        return n;
    }

    struct Started {
        std::string name;
        std::future<Reply> reply;
    };
    Started start(const std::string& name, std::string payload)
    {
        bool handled = false;
        auto reply = h.start(name, Payload(std::move(payload)), &handled);
        EXPECT_TRUE(handled) << name;
        return { name, std::move(reply) };
    }

    /// One burst: the writers started together, the removal after `delay`; counts the outcomes.
    struct Counts {
        std::size_t finished = 0, gone = 0, other = 0, leaked = 0;
    };
    void burst(bool reset, std::chrono::milliseconds delay, Counts& counts)
    {
        // The reset erases everything only behind an armed lock (here armed and open).
        if (reset) {
            ASSERT_TRUE(h.call("applock_arm", R"({"pin":"2468"})").ok);
        }
        std::string account = stored_account();
        std::string password = core::json::json_string(env.at("LP_IMAP_PASSWORD"));
        plant_folder(h.state(), account, "INBOX");
        std::vector<Started> running;
        for (int i = 0; i < 3; ++i)
            running.push_back(
                start("account_set_password", R"({"accountId":")" + account + R"(","password":)" + password + "}"));
        running.push_back(start("mailbox_sync", R"({"accountId":")" + account + R"(","mailbox":"INBOX","limit":20})"));
        const std::string compose = R"({"compose":{"account_id":")" + account
            + R"(","to":"bob@example.org","subject":"race","body_text":"race","encryption":"clear"}})";
        running.push_back(start("message_send", compose));
        std::this_thread::sleep_for(delay);
        Reply removed = reset ? h.call("applock_reset") : h.call("account_remove", R"({"accountId":")" + account + "\"}");
        EXPECT_TRUE(removed.ok) << removed;
        for (auto& r : running) {
            ASSERT_EQ(r.reply.wait_for(60s), std::future_status::ready) << r.name;
            Reply got = r.reply.get();
            auto v = nlohmann::json::parse(got.json, nullptr, false);
            if (got.ok)
                ++counts.finished;
            else if (v.is_object() && v["message"] == k_gone)
                ++counts.gone;
            else {
                ++counts.other;
                ADD_FAILURE() << r.name << " answered " << got;
            }
        }
        std::size_t left = leftovers(account);
        counts.leaked += left > 0 ? 1 : 0;
        EXPECT_EQ(left, 0u) << "the removed account's secrets stayed (" << (reset ? "reset" : "removal") << ")";
    }

    std::map<std::string, std::string> env = server_env();
    std::shared_ptr<credentials::testing::FaultyBackend> backend;
    Harness h;
};

TEST_F(AccountRaceIntegration, writers_racing_a_removal_or_a_reset_leave_nothing_behind)
{
    std::mt19937 rng(std::random_device {}());
    std::uniform_int_distribution<int> delay_ms(0, 250);
    for (bool reset : { false, true }) {
        Counts counts;
        const int rounds = reset ? 12 : 16;
        for (int round = 0; round < rounds; ++round)
            burst(reset, std::chrono::milliseconds(delay_ms(rng)), counts);
        std::cout << "[ counts   ] " << (reset ? "reset" : "removal") << ": " << rounds << " rounds, commands finished "
                  << counts.finished << ", answered gone " << counts.gone << ", other answers " << counts.other
                  << ", rounds with secrets left " << counts.leaked << std::endl;
        EXPECT_EQ(counts.leaked, 0u);
        EXPECT_EQ(counts.other, 0u);
    }
}

} // namespace
} // namespace commands::testing
