// The offline change queue against a private Dovecot instance (own home and ports, started through
// scripts/servers.d/dovecot.sh) that is stopped while changes are queued, killed in the middle of
// a replay and started again: the next replay applies what is left, and the server ends in the
// state the user asked for.
#include "Support.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <thread>

namespace mailops::testing {
namespace {

class OfflineQueueIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::system("command -v dovecot >/dev/null") != 0) {
            const char* ci = std::getenv("CI");
            if (ci && std::string(ci) == "true")
                FAIL() << "dovecot is not installed";
            GTEST_SKIP() << "dovecot is not installed";
        }
    }
};

TEST_F(OfflineQueueIntegration, changes_queued_while_the_server_is_away_are_applied_once_it_returns)
{
    PrivateDovecot server { "offline" };
    Doveadm dove(server.conf());
    const std::string name = "Work";
    const std::string dest = "Filed";
    dove.create(name);
    dove.create(dest);
    std::vector<std::uint32_t> uids;
    for (int i = 0; i < 4; ++i)
        uids.push_back(dove.save(name, simple_message("m" + std::to_string(i), "<m" + std::to_string(i) + "@lp>")));
    dove.run("flags add -u lumen '\\Flagged $Keep' mailbox Work uid " + std::to_string(uids[0]));

    TestStore db;
    db.plant_folder(name);
    db.plant_folder(dest);
    db.plant_folder("Trash");
    MailAccount account;
    account.id = db.account_text();
    account.imap_host = "127.0.0.1";
    account.imap_port = server.port();
    account.imap_tls = policy::TlsMode::PlaintextLocalhostOnly;
    account.username = "lumen";
    const std::string password = "lumen-pass";
    auto sync = run_io([&]() { return sync_mailbox(password, db.stores(), account, name, 50); });
    ASSERT_TRUE(sync) << key_of(sync.error());
    ASSERT_EQ(sync->stored, 4u);
    const MailboxRef work { name, dove.uid_validity(name) };
    auto target = imap_target_from_account(account, core::SecretString(password));

    server.stop();
    // Each command fails with a refused connection and is queued in its place.
    auto offline = [&](auto result, std::uint32_t uid, const QueuedIntent& intent) {
        EXPECT_FALSE(result);
        if (result)
            return;
        EXPECT_EQ(result.error().code, core::ErrorCode::ImapUnavailable) << key_of(result.error());
        EXPECT_TRUE(queue_change_for_replay(db.stores(), account.id, name, uid, result.error(), intent));
    };
    const FlagUpdate read { true, false, false };
    const FlagUpdate star { true, true, false };
    offline(run_io([&]() { return set_flags_on_server(target, work, uids[0], read); }), uids[0], QueuedFlags { read });
    offline(run_io([&]() { return set_flags_on_server(target, work, uids[1], star); }), uids[1], QueuedFlags { star });
    offline(run_io([&]() { return move_message_on_server(target, work, uids[2], dest); }), uids[2], QueuedMove { dest });
    offline(run_io([&]() { return delete_message_on_server(target, work, uids[3]); }), uids[3], QueuedDelete {});
    ASSERT_EQ(db.scalar("SELECT count(*) FROM change_queue"), "8");

    // Still away: the first change records the failure and the pass stops there.
    EXPECT_EQ(run_io([&]() { return replay_pending_changes(db.stores(), account, password); }), 0u);
    EXPECT_EQ(db.scalar("SELECT group_concat(attempts, '') FROM (SELECT attempts FROM change_queue ORDER BY rowid)"),
        "10000000");

    // Back, then killed while the replay runs.
    server.start();
    std::uint32_t first_round = 0;
    std::thread replay([&]() { first_round = run_io([&]() { return replay_pending_changes(db.stores(), account, password); }); });
    for (int i = 0; i < 200 && dove.flags(name, uids[0]).find("\\Seen") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    server.kill();
    replay.join();
    server.start();
    auto second_round = run_io([&]() { return replay_pending_changes(db.stores(), account, password); });
    EXPECT_GE(first_round + second_round, 8u);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM change_queue"), "0");

    EXPECT_EQ(dove.flags(name, uids[0]), "\\Seen $Keep");
    EXPECT_EQ(dove.flags(name, uids[1]), "\\Flagged \\Seen");
    EXPECT_EQ(dove.messages(name), 2u);
    EXPECT_EQ(dove.messages(dest), 1u);
    EXPECT_EQ(dove.messages("Trash"), 1u);
}

// Replays of one queue at once (the folder list and the message list of one Refresh, the
// background pass) apply each change once: a move applied twice leaves two copies behind. Each
// round queues three moves and starts two replays together; the overlap is a race, so the rounds
// give it several chances.
TEST_F(OfflineQueueIntegration, two_replays_at_once_apply_each_change_once)
{
    PrivateDovecot server { "at-once" };
    Doveadm dove(server.conf());
    const std::string name = "Work";
    const std::string dest = "Filed";
    dove.create(name);
    dove.create(dest);

    TestStore db;
    db.plant_folder(name);
    db.plant_folder(dest);
    MailAccount account;
    account.id = db.account_text();
    account.imap_host = "127.0.0.1";
    account.imap_port = server.port();
    account.imap_tls = policy::TlsMode::PlaintextLocalhostOnly;
    account.username = "lumen";
    const std::string password = "lumen-pass";
    // What a move made while the server was away failed with.
    const auto away = core::mail_error(core::ErrorCode::ImapUnavailable, "imap.connect.refused");

    for (std::uint32_t round = 1; round <= 5; ++round) {
        std::vector<std::uint32_t> uids;
        for (int i = 0; i < 3; ++i) {
            const std::string id = std::to_string(round) + "-" + std::to_string(i);
            uids.push_back(dove.save(name, simple_message("t" + id, "<t" + id + "@lp>")));
        }
        auto sync = run_io([&]() { return sync_mailbox(password, db.stores(), account, name, 50); });
        ASSERT_TRUE(sync) << key_of(sync.error());
        for (auto uid : uids)
            ASSERT_TRUE(queue_change_for_replay(db.stores(), account.id, name, uid, away, QueuedMove { dest }));

        std::array<std::uint32_t, 2> applied {};
        std::thread other([&]() { applied[0] = run_io([&]() { return replay_pending_changes(db.stores(), account, password); }); });
        applied[1] = run_io([&]() { return replay_pending_changes(db.stores(), account, password); });
        other.join();
        EXPECT_EQ(applied[0] + applied[1], 3u) << "round " << round << ": " << applied[0] << " + " << applied[1];
        EXPECT_EQ(db.scalar("SELECT count(*) FROM change_queue"), "0") << "round " << round;
        EXPECT_EQ(dove.messages(name), 0u) << "round " << round;
        ASSERT_EQ(dove.messages(dest), 3u * round) << "round " << round;
    }
}

} // namespace
} // namespace mailops::testing
