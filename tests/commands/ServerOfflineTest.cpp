// Single-message changes while the IMAP server is away, on a private Dovecot that the test stops
// and starts: every flag change is queued (seen, flagged and answered), a move and a delete are
// queued by local ids, a delete in Trash answers false, and after the restart the replay leaves
// the server as the user asked. A wrong password is answered whatever the store holds.
#include "ServerSupport.h"
#include "mailops/AccountView.h"
#include "mailops/ChangeStore.h"

namespace commands::testing {
namespace {

class ServerOfflineIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        MAILOPS_REQUIRE_SERVERS(env);
        if (std::system("command -v dovecot >/dev/null") != 0)
            GTEST_SKIP() << "dovecot is not installed";
    }
    std::map<std::string, std::string> env = server_env();
};

TEST_F(ServerOfflineIntegration, ChangesAreQueuedWhileAwayAndReplayedAfterTheRestart)
{
    PrivateDovecot server { "cmdoffline", "", 26000 };
    Doveadm d(server.conf());
    d.create("Work");
    d.create("Filed");
    d.create("Trash");
    std::uint32_t a = d.save("Work", simple_message("a", "<off-a@lp>"));
    std::uint32_t b = d.save("Work", simple_message("b", "<off-b@lp>"));
    std::uint32_t t = d.save("Trash", simple_message("t", "<off-t@lp>"));

    auto backend = std::make_shared<credentials::testing::FaultyBackend>();
    Harness h(backend);
    h.register_state();
    Reply added = h.call("account_add", setup_input(env, std::to_string(server.port()), env.at("LP_SMTP_NOTLS_PORT")));
    ASSERT_TRUE(added.ok) << added;
    const std::string account = id_of(added);
    using store::SpecialUse;
    plant_folder(h.state(), account, "Work", SpecialUse::Custom, d.uid_validity("Work"));
    plant_folder(h.state(), account, "Filed", SpecialUse::Custom, d.uid_validity("Filed"));
    plant_folder(h.state(), account, "Trash", SpecialUse::Trash, d.uid_validity("Trash"));
    // Opening the messages stores them, as a listing would.
    for (auto [folder, uid] : { std::pair<std::string, std::uint32_t> { "Work", a }, { "Work", b }, { "Trash", t } })
        ASSERT_TRUE(h.call("message_get", adder_payload(account, ",\"mailbox\":\"" + folder + "\",\"uid\":" + std::to_string(uid))).ok);
    const std::string validity = std::to_string(d.uid_validity("Work"));
    server.stop();

    auto at = [&](const std::string& folder, std::uint32_t uid) {
        return ",\"mailbox\":\"" + folder + "\",\"uid\":" + std::to_string(uid) + ",\"expectedUidValidity\":" + validity;
    };
    EXPECT_EQ(h.call("message_set_flags",
                  adder_payload(account, at("Work", a) + R"(,"seen":false,"flagged":true,"answered":true)")),
        resolved(R"({"queued":true})"));
    EXPECT_EQ(h.call("message_move", adder_payload(account, at("Work", b) + R"(,"toMailbox":"Filed")")),
        resolved(R"({"queued":true})"));
    // The replay deletes a message in Trash for good: it cannot be promised back.
    EXPECT_EQ(h.call("message_delete", adder_payload(account, at("Trash", t))),
        resolved(R"({"queued":true,"recoverable":false})"));
    // A destination never stored cannot be queued: the connection failure is the answer.
    Reply unknown = h.call("message_move", adder_payload(account, at("Work", a) + R"(,"toMailbox":"Elsewhere")"));
    EXPECT_FALSE(unknown.ok);
    EXPECT_NE(unknown.json.find("\"retryable\":\"Transient\""), std::string::npos) << unknown;

    const auto account_id = *core::try_parse_uuid(account);
    auto pending = mailops::load_pending_changes(h.state().change_queue, account_id);
    ASSERT_EQ(pending.size(), 5U);
    std::vector<std::pair<std::string, bool>> flags;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto* set = std::get_if<core::local_change::SetFlag>(&pending[i].change);
        ASSERT_NE(set, nullptr);
        flags.emplace_back(set->flag, set->value);
    }
    EXPECT_EQ(flags, (std::vector<std::pair<std::string, bool>> { { "\\Seen", false }, { "\\Flagged", true }, { "\\Answered", true } }));
    EXPECT_TRUE(std::holds_alternative<core::local_change::Move>(pending[3].change));
    EXPECT_TRUE(std::holds_alternative<core::local_change::Delete>(pending[4].change));

    server.start();
    auto view = accounts::account_view_from_record(*h.state().accounts->get(account_id));
    mailops::MailStores stores { h.state().mailboxes.get(), h.state().messages.get(), &h.state().change_queue };
    auto applied = mailops::testing::run_io(
        [&]() -> asio::awaitable<std::optional<std::uint32_t>> {
            co_return co_await mailops::replay_pending_changes(stores, view, std::string("lumen-pass"), h.state().tls);
        });
    EXPECT_EQ(applied, 5U);
    EXPECT_EQ(d.flags("Work", a), "\\Answered \\Flagged");
    EXPECT_EQ(d.messages("Filed"), 1U);
    EXPECT_EQ(d.messages("Trash"), 0U);

    // A refused password is not a passing failure: nothing is queued, whatever is stored.
    backend->write(account, core::SecretString("wrong"));
    Reply refused = h.call("message_set_flags",
        adder_payload(account, at("Work", a) + R"(,"seen":true,"flagged":true,"answered":true)"));
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.json.find("AuthenticationFailed"), std::string::npos) << refused;
    EXPECT_TRUE(mailops::load_pending_changes(h.state().change_queue, account_id).empty());
}

// As the window does it: the folders known from the folder list only (no folder sync ever ran),
// the messages opened, then a star and an archive while the server is away; after the restart
// the Refresh's listing replays both.
TEST_F(ServerOfflineIntegration, ChangesOnListedFoldersAreReplayedByTheNextListing)
{
    PrivateDovecot server { "cmdofflist", "", 26100 };
    Doveadm d(server.conf());
    d.create("Work");
    d.create("Archive");
    std::uint32_t a = d.save("Work", simple_message("a", "<offl-a@lp>"));
    std::uint32_t b = d.save("Work", simple_message("b", "<offl-b@lp>"));

    auto backend = std::make_shared<credentials::testing::FaultyBackend>();
    Harness h(backend);
    h.register_state();
    Reply added = h.call("account_add", setup_input(env, std::to_string(server.port()), env.at("LP_SMTP_NOTLS_PORT")));
    ASSERT_TRUE(added.ok) << added;
    const std::string account = id_of(added);
    ASSERT_TRUE(h.call("mailboxes_list", adder_payload(account, "")).ok);
    for (auto uid : { a, b })
        ASSERT_TRUE(h.call("message_get", adder_payload(account, ",\"mailbox\":\"Work\",\"uid\":" + std::to_string(uid))).ok);
    const std::string validity = std::to_string(d.uid_validity("Work"));
    server.stop();

    auto at = [&](std::uint32_t uid) {
        return ",\"mailbox\":\"Work\",\"uid\":" + std::to_string(uid) + ",\"expectedUidValidity\":" + validity;
    };
    EXPECT_EQ(h.call("message_set_flags", adder_payload(account, at(a) + R"(,"seen":true,"flagged":true,"answered":false)")),
        resolved(R"({"queued":true})"));
    EXPECT_EQ(h.call("message_move", adder_payload(account, at(b) + R"(,"toMailbox":"Archive")")), resolved(R"({"queued":true})"));

    server.start();
    ASSERT_TRUE(h.call("messages_list", adder_payload(account, R"(,"mailbox":"Work","limit":50)")).ok);
    EXPECT_EQ(d.flags("Work", a), "\\Flagged \\Seen");
    EXPECT_EQ(d.messages("Archive"), 1U);
    EXPECT_EQ(d.messages("Work"), 1U);
    EXPECT_TRUE(mailops::load_pending_changes(h.state().change_queue, *core::try_parse_uuid(account)).empty());
}

} // namespace
} // namespace commands::testing
