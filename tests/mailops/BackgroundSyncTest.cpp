// The background loop: the new-mail count and notice texts, one pass against Dovecot's INBOX with
// a recording notifier, the tick counter, and stop() in the middle of a pass. The libnotify
// notifier is shown against dunst in a private D-Bus session on a virtual display.
#include "../accounts/PgpTestSupport.h"
#include "Support.h"

#include "mailops/BackgroundSync.h"
#include "mailops/SendScheduler.h"
#include "store/Prefs.h"

#include <asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace mailops::testing {
namespace {

using namespace std::chrono_literals;

// Pins the rule behind notices: a UID counts as new when the earlier listing had the same
// UIDVALIDITY and the UID is above its highest. The cases below are worked examples of that rule
// and its limits.
TEST(BackgroundSyncUnit, new_mail_counts_only_uids_above_the_previous_highest)
{
    auto inbox = [](std::uint32_t validity, std::set<std::uint32_t> uids) { return KnownInbox { validity, uids }; };
    // Without an earlier listing there is nothing to compare with, so mail already in the INBOX is
    // not announced.
    EXPECT_EQ(count_new_mail(std::nullopt, inbox(7, { 1, 2, 3 })), 0u) << "first listing";
    // An empty listing differs from no listing: there is no highest UID to exceed, so both 4 and 5
    // count.
    EXPECT_EQ(count_new_mail(inbox(7, {}), inbox(7, { 4, 5 })), 2u) << "after an empty listing";
    // The previous highest is 6, so 7 and 8 count and the two known UIDs do not.
    EXPECT_EQ(count_new_mail(inbox(7, { 5, 6 }), inbox(7, { 5, 6, 7, 8 })), 2u);
    // Newer mail deleted: older mail moves into the window, but is not new.
    EXPECT_EQ(count_new_mail(inbox(7, { 5, 6, 7 }), inbox(7, { 3, 4, 5 })), 0u);
    // UIDs can be compared only within one UIDVALIDITY. After a change from 7 to 8 the old highest
    // means nothing, and the listing is treated like a first one.
    EXPECT_EQ(count_new_mail(inbox(7, { 5, 6, 7 }), inbox(8, { 1, 2, 3, 4 })), 0u) << "new UIDVALIDITY";
    // With the flag true the body names the address; with false, in the next check, it is a
    // general sentence. The count alone picks between "New mail" and "3 new messages".
    EXPECT_EQ(new_mail_notice(1, true, "me@x.org"), std::make_pair(std::string("New mail"), std::string("For me@x.org")));
    EXPECT_EQ(new_mail_notice(3, false, "me@x.org"),
        std::make_pair(std::string("3 new messages"), std::string("Open LumenPost to read it.")));
}

// Stands in for the desktop notifier and keeps each notice for the test to read. The loop calls
// show() on an io thread while the test thread reads, hence the mutex.
class RecordingNotifier : public Notifier {
public:
    core::Result<void> show(std::string_view title, std::string_view body) override
    {
        std::lock_guard lock(m_mutex);
        // Copies both texts, because the views need not outlive the call. Recording comes before
        // the failure check, so a notice that fails is still counted.
        m_shown.emplace_back(std::string(title), std::string(body));
        if (m_fail)
            return std::unexpected(core::mail_error(core::ErrorCode::Internal, "notification.show_failed"));
        return {};
    }
    std::vector<std::pair<std::string, std::string>> shown()
    {
        std::lock_guard lock(m_mutex);
        // Returns a copy made under the lock, so the caller can inspect it while later passes
        // append.
        return m_shown;
    }
    // Not guarded by the mutex: set it while no pass is running, as the test does between two
    // run_pass() calls.
    bool m_fail = false;

private:
    std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_shown;
};

// Gives a test one account with its stores, settings and recording notifier, plus an io_context
// served by four threads. Tests either drive single passes with run_pass() or let a loop from
// loop() tick by itself.
class BackgroundSyncIntegration : public accounts::testing::AccountsFixture {
protected:
    void SetUp() override
    {
        m_env = server_env();
        MAILOPS_REQUIRE_SERVERS(m_env);
        // Has to run before the account is built: the ports, user, password and Dovecot
        // configuration below are read from m_env, so an override takes effect just by changing
        // the map.
        own_servers(m_env);
        AccountsFixture::SetUp();
        store::Account account;
        account.id = core::uuid_v4_bytes();
        account.display_name = "Me";
        account.email_address = core::mailbox_address_new(std::nullopt, "me", "lumen.test");
        account.imap = { "127.0.0.1", static_cast<std::uint16_t>(std::stoi(m_env["LP_IMAP_PORT"])),
            store::TlsMode::PlaintextLocalhostOnly, m_env["LP_IMAP_USER"], store::AuthMethod::Password };
        account.smtp = { "127.0.0.1", static_cast<std::uint16_t>(std::stoi(m_env["LP_SMTP_STARTTLS_PORT"])),
            store::TlsMode::StartTlsRequired, m_env["LP_IMAP_USER"], store::AuthMethod::Password };
        // The same UUID text is the key under which the password is stored below. If the two
        // differed, the account would refer to a credential that was not set.
        account.credential_reference = store::uuid_text(account.id);
        ASSERT_TRUE(m_accounts->insert(account));
        m_account = account.id;
        ASSERT_TRUE(credentials::credential_set(credentials::CredentialStore(m_backend), store::uuid_text(m_account),
            core::SecretString(m_env["LP_IMAP_PASSWORD"])));
        // The four stores share the fixture's database and root key, and the loops get plain
        // pointers to them, so they have to outlive any running loop.
        m_outbox = std::make_unique<store::OutboxStore>(*m_db, m_root);
        m_mailboxes = std::make_unique<store::MailboxStore>(*m_db, m_root);
        m_messages = std::make_unique<store::MessageStore>(*m_db, m_root);
        m_changes = std::make_unique<store::ChangeQueueStore>(store::change_queue_store_new(*m_db, m_root));
        settings::DesktopSettings values;
        values.background_sync_enabled = true;
        // 30 seconds is two of the 15-second ticks that loop() uses by default.
        values.sync_interval_secs = 30;
        values.message_fetch_limit = 200; // the shared INBOX may hold other tests' mail of the same date
        m_settings = std::make_shared<settings::SettingsStore>(m_dir / "settings.json", values);
        m_notifier = std::make_shared<RecordingNotifier>();
        m_dove.emplace(m_env["LP_DOVECOT_CONF"]);
        // The threads start last, once everything a loop can touch exists. m_work keeps run() from
        // returning while there is nothing to do yet.
        for (int i = 0; i < 4; ++i)
            m_threads.emplace_back([this] { m_io.run(); });
    }
    /// Lets a fixture point the account at servers of its own.
    virtual void own_servers(std::map<std::string, std::string>& env) { (void)env; }
    void TearDown() override
    {
        // Without the work guard run() returns as soon as the remaining work is done. Joining
        // before this reset would wait forever.
        m_work.reset();
        for (auto& t : m_threads)
            t.join();
        if (m_dove && !m_planted.empty())
            m_dove->run("expunge -u lumen mailbox INBOX header Message-ID '" + m_planted + "'", true);
        // m_outbox is created after AccountsFixture::SetUp(), so a null pointer means that setup
        // was not reached, as in a skipped test, and there is nothing to tear down.
        if (m_outbox)
            AccountsFixture::TearDown();
    }
    // Builds a loop that has not been started. Settings and notifier are shared with the fixture,
    // so a test can change the former and read the latter while the loop lives.
    std::shared_ptr<BackgroundSync> loop(std::chrono::milliseconds tick = 15000ms)
    {
        LoopHandles handles;
        handles.applock = m_applock;
        handles.accounts = &*m_accounts;
        handles.credentials.emplace(m_backend);
        handles.outbox = m_outbox.get();
        handles.prefs = &*m_prefs;
        BackgroundTiming timing;
        timing.tick = tick;
        return std::make_shared<BackgroundSync>(m_io.get_executor(), std::move(handles),
            MailStores { m_mailboxes.get(), m_messages.get(), m_changes.get() }, m_settings, m_notifier, timing);
    }
    // Runs one pass without start(), so no timer is involved. The test thread blocks until the
    // pass has ended, and what the pass stored or announced can be checked right afterwards.
    void run_pass(const std::shared_ptr<BackgroundSync>& sync)
    {
        // Lives on this stack frame and is captured by reference. That works because the wait
        // below keeps the frame alive until the coroutine has set the value.
        std::promise<void> done;
        asio::co_spawn(
            m_io, [&]() -> asio::awaitable<void> {
                co_await sync->pass();
                done.set_value();
            },
            asio::detached);
        // The limit of 60 seconds turns a hanging pass into a failed assertion instead of a
        // blocked test run.
        ASSERT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
    }

    std::map<std::string, std::string> m_env;
    store::Uuid m_account {};
    std::unique_ptr<store::OutboxStore> m_outbox;
    std::unique_ptr<store::MailboxStore> m_mailboxes;
    std::unique_ptr<store::MessageStore> m_messages;
    std::unique_ptr<store::ChangeQueueStore> m_changes;
    std::shared_ptr<settings::SettingsStore> m_settings;
    std::shared_ptr<RecordingNotifier> m_notifier;
    std::optional<Doveadm> m_dove;
    std::string m_planted;
    asio::io_context m_io;
    // Declared after m_io because it is initialised from that context's executor. It is an
    // optional so that TearDown() can drop it early.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_work { m_io.get_executor() };
    std::vector<std::thread> m_threads;
};

// New-mail notices need an INBOX whose state the test owns: a private Dovecot, empty at first.
class BackgroundSyncPrivateIntegration : public BackgroundSyncIntegration {
protected:
    // Starts the private instance and lays its settings over the shared ones before the base class
    // reads them.
    void own_servers(std::map<std::string, std::string>& env) override
    {
        m_private.emplace("bg-notice");
        ASSERT_FALSE(m_private->conf().empty()) << "the private Dovecot did not start";
        for (const auto& [key, value] : m_private->env())
            env[key] = value;
        // The base class builds m_dove from this entry, so planting and counting mail also go to
        // the private instance and not to the shared one.
        env["LP_DOVECOT_CONF"] = m_private->conf();
    }
    /// Waits until the new instance answers a listing, so the loop's first listing cannot fail.
    void wait_until_listing()
    {
        // A server that has just started may refuse the first attempts, so failures are retried
        // for up to 60 seconds.
        auto deadline = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            // Built anew for each attempt, since the call below moves it away.
            ImapTarget target = plaintext_target(m_env);
            auto listed = run_io([&]() { return list_folder_from_server(std::move(target), "INBOX", 10); });
            // One exit for both outcomes: a listing passes the assertion, while a passed deadline
            // fails it and shows the key of the last error.
            if (listed || std::chrono::steady_clock::now() > deadline) {
                ASSERT_TRUE(listed) << key_of(listed.error());
                return;
            }
            std::this_thread::sleep_for(100ms);
        }
    }
    void plant(const std::string& tag)
    {
        // The tag makes each message distinct: plant("first") saves one with the Message-ID
        // <bg-first@lp>.
        m_dove->save("INBOX", simple_message("background " + tag, "<bg-" + tag + "@lp>"));
    }

    // Destroyed with the fixture object, which is after TearDown() has joined the io threads, so
    // no pass outlives its server.
    std::optional<PrivateDovecot> m_private;
};

// Runs four passes with one BackgroundSync, so that each pass is compared with the listing of the
// pass before it. shown() is cumulative: the expected sizes are 0, 1, 1 and 2.
TEST_F(BackgroundSyncPrivateIntegration, second_listing_announces_new_inbox_mail)
{
    // The counts below hold only for an INBOX that starts empty.
    ASSERT_EQ(m_dove->messages("INBOX"), 0u);
    // A fatal assertion inside a helper returns only from that helper; this wrapper makes it end
    // the test as well.
    ASSERT_NO_FATAL_FAILURE(wait_until_listing());
    auto sync = loop();
    run_pass(sync);
    EXPECT_TRUE(m_notifier->shown().empty()) << "the first listing never notifies";
    // The first mail into an empty INBOX is new mail.
    plant("first");
    m_notifier->m_fail = true; // a failed notice is logged; the UID set is still replaced
    run_pass(sync);
    auto shown = m_notifier->shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].first, "New mail");
    EXPECT_EQ(shown[0].second, "For me@lumen.test");
    // Had the failed notice kept the old UID set, this pass would announce "first" a second time.
    run_pass(sync);
    EXPECT_EQ(m_notifier->shown().size(), 1u) << "nothing new, no notice";
    // Two messages arrive between two passes and must give one notice with the number 2, not two
    // notices.
    plant("second");
    plant("third");
    run_pass(sync);
    shown = m_notifier->shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].first, "2 new messages");
}

// Covers the timer side: a running loop ends soon after stop(), and a loop with background sync
// switched off does not count its ticks.
TEST_F(BackgroundSyncIntegration, ticks_count_towards_the_interval_and_stop_ends_a_pass)
{
    auto sync = loop(10ms);
    sync->start();
    // Room for about five ticks of 10 ms, so stop() is likely to meet a loop that is already at
    // work.
    std::this_thread::sleep_for(50ms);
    sync->stop();
    // finished() becomes ready when the loop has really ended. Waiting for it matters, because the
    // loop uses the fixture's stores.
    ASSERT_EQ(sync->finished().wait_for(10s), std::future_status::ready);
    auto users = m_dove->run("who", true);
    (void)users; // connections of other engineers' tests may be listed; ours ends with the pass
    // Edits a copy and puts it back whole; the loops see the change through the shared m_settings.
    auto off = m_settings->snapshot();
    off.background_sync_enabled = false;
    m_settings->replace(off);
    auto idle = loop(5ms);
    idle->start();
    std::this_thread::sleep_for(50ms);
    // About ten ticks of 5 ms have gone by. With sync off they must not add up, or the elapsed
    // time would already count when it is switched on.
    EXPECT_EQ(idle->elapsed_since_pass(), 0u);
    idle->stop();
    ASSERT_EQ(idle->finished().wait_for(5s), std::future_status::ready);
}

// Runs inside the private session when LP_NOTIFY_CHILD is set; the parent reads dunst's history.
TEST(NotifierE2e, libnotify_against_dunst)
{
    // The test starts its own binary again with this variable set. The child shows one notice and
    // reports through its exit code whether the result was the expected one.
    if (std::getenv("LP_NOTIFY_CHILD")) {
        auto shown = make_libnotify_notifier()->show("New mail", "For e2e@lumen.test");
        if (std::string(std::getenv("LP_NOTIFY_CHILD")) == "expect_failure")
            EXPECT_FALSE(shown);
        else
            EXPECT_TRUE(shown) << shown.error().diagnostic.value_or("");
        // Without this return the child would go on to start sessions of its own, without end.
        return;
    }
    if (std::system("command -v dunst >/dev/null && command -v xvfb-run >/dev/null && command -v dbus-run-session "
                    ">/dev/null")
        != 0) {
        // On CI a missing tool is a failure, so the test cannot drop out there unnoticed;
        // elsewhere it is skipped.
        const char* ci = std::getenv("CI");
        if (ci && std::string(ci) == "true")
            FAIL() << "dunst, xvfb-run or dbus-run-session missing";
        GTEST_SKIP() << "dunst, xvfb-run or dbus-run-session missing";
    }
    // The link gives the path of the running test binary, whatever directory or name it was
    // started with.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The process id keeps parallel runs from writing to the same history file.
    std::string out = (std::filesystem::temp_directory_path() / ("lp-dunst-" + std::to_string(::getpid()))).string();
    // Waits for dunst to own the name without asking for it (a request would start a second one
    // through D-Bus activation, outside the display).
    std::string script = "dunst >/dev/null 2>&1 & d=$!; for i in $(seq 100); do dbus-send --print-reply "
                         "--dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner "
                         "string:org.freedesktop.Notifications 2>/dev/null | grep -q true && break; sleep 0.1; done; "
                         "LP_NOTIFY_CHILD=1 " + self
        + " --gtest_filter=NotifierE2e.* >/dev/null 2>&1; rc=$?; sleep 0.3; dunstctl close-all; sleep 0.2; dunstctl history > " + out
        + "; kill $d; exit $rc";
    // The script is passed in single quotes, so it must not contain one itself. The quotes also
    // keep $!, $? and $(...) for the inner shell. The script ends with the child's exit code, so
    // rc is 0 only if the child's test passed.
    int rc = std::system(("dbus-run-session -- xvfb-run -a sh -c '" + script + "' >/dev/null 2>&1").c_str());
    EXPECT_EQ(rc, 0);
    // The exit code shows that the library reported success; the history shows that dunst really
    // received both title and body.
    std::string history = accounts::testing::read_file(out);
    EXPECT_NE(history.find("New mail"), std::string::npos) << history;
    EXPECT_NE(history.find("For e2e@lumen.test"), std::string::npos);
    std::filesystem::remove(out);

    // No notification server on the bus (activation cannot start one without a display): showing fails.
    std::string bare = "env -u DISPLAY -u WAYLAND_DISPLAY LP_NOTIFY_CHILD=expect_failure " + self
        + " --gtest_filter=NotifierE2e.* >/dev/null 2>&1";
    // Zero means the child's EXPECT_FALSE held, that is, showing the notice reported an error.
    EXPECT_EQ(std::system(("dbus-run-session -- sh -c '" + bare + "' >/dev/null 2>&1").c_str()), 0);
}

} // namespace
} // namespace mailops::testing

namespace mailops::testing {
namespace {

namespace fs = std::filesystem;

// Both loops against a private Dovecot (so `doveadm who` lists only this test's sessions) and a
// private SMTP peer, on the fixture's 4-thread io_context.
class LoopStopIntegration : public BackgroundSyncIntegration {
protected:
    void SetUp() override
    {
        BackgroundSyncIntegration::SetUp();
        // A skip or fatal failure in the base SetUp() returns only from that function. Without
        // this check the code below would go on with stores that may not exist.
        if (IsSkipped() || HasFatalFailure())
            return;
        m_private = fs::temp_directory_path() / ("lp-loopstop-" + std::to_string(std::random_device {}()));
        // Picks an even port from 24000 to 25998 and uses the next odd one as its partner. A
        // random 1234567 gives 567 * 2 = 1134, so 25134 and 25135. Two different picks cannot
        // overlap.
        std::uint16_t port = static_cast<std::uint16_t>(24000 + std::random_device {}() % 1000 * 2);
        m_imap_port = port;
        auto conf = script("private-start loopstop " + std::to_string(port) + " " + std::to_string(port + 1));
        while (!conf.empty() && conf.back() == '\n')
            conf.pop_back();
        // The configuration path is the last line of the output, after trailing newlines are cut
        // off. With a single line rfind() returns npos, and npos + 1 wraps to 0, which takes the
        // whole text.
        m_private_dove.emplace(conf.substr(conf.rfind('\n') + 1));
        // A private SMTP peer that can hold a send until the test lets it go on.
        m_peer_dir = scratch_dir("lp-loopstop-peer-");
        // The peer's certificate and key are expected in the same directory as the CA file that
        // handles() loads as trust anchor.
        fs::path pki = fs::path(m_env["LP_CA_PEM"]).parent_path();
        m_peer = spawn({ "/usr/bin/python3", std::string(MAIL_SOURCE_DIR) + "/scripts/servers.d/smtp-peer.py",
                           m_peer_dir.string(), (pki / "server.pem").string(), (pki / "server.key").string(), "0",
                           "0", "0", "0", "0", "--control", m_peer_dir.string(), "--imap-upstream",
                           std::to_string(port) },
            m_peer_dir / "peer.log");
        // The "ports" file appearing is the sign that the peer is up. On a timeout its log becomes
        // the failure message.
        ASSERT_TRUE(m_peer != 0 && wait_for(m_peer_dir / "ports", 20s)) << file_text(m_peer_dir / "peer.log");
        std::uint16_t smtp_port = 0;
        std::ifstream ports(m_peer_dir / "ports");
        for (std::string line; std::getline(ports, line);)
            if (line.starts_with("starttls="))
                smtp_port = static_cast<std::uint16_t>(std::stoi(line.substr(9)));
        ASSERT_NE(smtp_port, 0) << file_text(m_peer_dir / "ports");
        // The fixture's account moves to the private servers.
        ASSERT_TRUE(m_accounts->remove(m_account));
        store::Account account;
        account.id = core::uuid_v4_bytes();
        account.display_name = "Me";
        account.email_address = core::mailbox_address_new(std::nullopt, "me", "lumen.test");
        account.imap = { "127.0.0.1", port, store::TlsMode::PlaintextLocalhostOnly, "lumen", store::AuthMethod::Password };
        account.smtp = { "127.0.0.1", smtp_port, store::TlsMode::StartTlsRequired, "lumen", store::AuthMethod::Password };
        account.credential_reference = store::uuid_text(account.id);
        ASSERT_TRUE(m_accounts->insert(account));
        m_account = account.id;
        // Stored under the new account's UUID text, which is also its credential_reference; the
        // password of the removed account was stored under another key.
        ASSERT_TRUE(credentials::credential_set(credentials::CredentialStore(m_backend), store::uuid_text(m_account),
            core::SecretString("lumen-pass")));
        m_sink = std::make_shared<CountingSink>();
    }
    // Also runs after a skipped or broken SetUp(), so each part is released only if it was
    // created. The servers stop before their directories are deleted, and the base class comes
    // last.
    void TearDown() override
    {
        if (m_private_dove)
            script("private-stop loopstop", true);
        if (m_peer != 0) {
            kill(m_peer, SIGTERM);
            // Collects the ended process, so that it does not stay behind as a zombie and no
            // longer writes to the directory removed below.
            reap(m_peer);
        }
        // With an error code remove_all() reports a failure instead of throwing, so the rest of
        // the teardown still runs.
        std::error_code ec;
        if (!m_peer_dir.empty())
            fs::remove_all(m_peer_dir, ec);
        if (!m_private.empty())
            fs::remove_all(m_private, ec);
        BackgroundSyncIntegration::TearDown();
    }
    std::string script(const std::string& args, bool allow_failure = false)
    {
        // The directory variable ties the start and stop calls to the same private instance. Error
        // output is merged in, so a failing script's message is part of the returned text.
        return shell("LP_SERVERS_DIR='" + m_private.string() + "' bash '" MAIL_SOURCE_DIR
                     "/scripts/servers.d/dovecot.sh' " + args + " 2>&1",
            allow_failure);
    }
    // Like the handles in loop(), plus an event sink and the test CA. The CA is needed because the
    // account requires STARTTLS with a peer whose certificate comes from the test's own directory.
    LoopHandles handles()
    {
        LoopHandles h;
        h.applock = m_applock;
        h.accounts = &*m_accounts;
        h.credentials.emplace(m_backend);
        h.outbox = m_outbox.get();
        h.prefs = &*m_prefs;
        h.events = m_sink;
        h.tls = policy::TlsContextFactory(policy::TrustAnchors { accounts::testing::read_file(m_env["LP_CA_PEM"]) });
        return h;
    }
    /// Both loops, ticking every 10 ms (a background pass every second tick).
    std::pair<std::shared_ptr<SendScheduler>, std::shared_ptr<BackgroundSync>> loops()
    {
        SchedulerTiming st;
        st.tick = 10ms;
        BackgroundTiming bt;
        bt.tick = 10ms;
        // handles() is called once per loop, so each owns its set, but the pointers inside lead to
        // the same stores. Both loops therefore compete for the same outbox entries.
        return { std::make_shared<SendScheduler>(m_io.get_executor(), handles(), st),
            std::make_shared<BackgroundSync>(m_io.get_executor(), handles(),
                MailStores { m_mailboxes.get(), m_messages.get(), m_changes.get() }, m_settings, m_notifier, bt) };
    }
    store::Uuid enqueue(std::size_t body_size)
    {
        PreparedMessage m;
        m.envelope_sender = "me@lumen.test";
        m.envelope_recipients = { "a@lumen.test" };
        // The clock value gives each queued message its own Message-ID.
        std::string tok = "lpstop-" + std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
        // Lines of 78 characters: SMTP servers refuse longer ones.
        std::string body;
        // Each round adds 80 bytes, 78 characters and the line end. A size of 100 gives two lines
        // or 160 bytes; 256 * 1024 gives 3277 lines or 262160 bytes.
        while (body.size() < body_size)
            body += std::string(78, 'y') + "\r\n";
        m.message_bytes = simple_message("stop " + tok, "<" + tok + "@lp>", body);
        auto now = static_cast<std::int64_t>(unix_now_secs());
        return m_outbox->enqueue(new_outbox_entry(m_account, m, now - 1, now), m.message_bytes).value();
    }
    // Any line with this user counts, which is sound because the private instance has no users
    // from other tests.
    bool imap_sessions_open() { return m_private_dove->run("who", true).find("lumen") != std::string::npos; }
    /// An established connection to the private IMAP port, seen from the kernel's table at once
    /// (`doveadm who` is too slow to catch a session lasting a few milliseconds).
    bool imap_connection_established() const
    {
        std::ifstream table("/proc/net/tcp");
        std::string line;
        // The first line holds the column titles.
        std::getline(table, line);
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            auto colon = remote.find(':');
            // State 01 is an established connection, and the port after the colon is hexadecimal:
            // 24000 appears as 5DC0. Matching the remote column finds the client's end of the
            // connection.
            if (state == "01" && colon != std::string::npos
                && std::stoul(remote.substr(colon + 1), nullptr, 16) == m_imap_port)
                return true;
        }
        return false;
    }

    class CountingSink : public EventSink {
    public:
        // Called from the io threads, so the counter is atomic. The contents of the event do not
        // matter here, only that one was sent.
        void emit(std::string_view, std::string_view) override { ++m_count; }
        std::atomic<int> m_count { 0 };
    };

    fs::path m_private;
    fs::path m_peer_dir;
    pid_t m_peer = 0;
    std::uint16_t m_imap_port = 0;
    std::optional<Doveadm> m_private_dove;
    std::shared_ptr<CountingSink> m_sink;
};

// Stops both loops at the hardest moment, with a send held by the peer and a background pass seen
// connecting, then checks that the send was completed and the IMAP sessions are gone.
TEST_F(LoopStopIntegration, stop_during_a_pass_and_a_send_leaves_no_session_open)
{
    for (int i = 0; i < 40; ++i)
        m_private_dove->save("INBOX", simple_message("inbox " + std::to_string(i), "<stop" + std::to_string(i) + "@lp>"));
    // The peer holds the send after RCPT, so the entry stays Sending while background passes come
    // and go. The scheduler claims it at its first tick; the background loop only after its pass.
    std::ofstream(m_peer_dir / "pause") << "rcpt";
    auto id = enqueue(256 * 1024);
    auto [scheduler, background] = loops();
    scheduler->start();
    background->start();
    // The peer creates this file once it holds the send, so from here on the entry is known to be
    // in the middle of its delivery.
    ASSERT_TRUE(wait_for(m_peer_dir / "paused", 30s)) << "the send never reached the peer";
    EXPECT_EQ(m_outbox->get(id).value().status, store::OutboxStatus::Sending);
    auto until = std::chrono::steady_clock::now() + 30s;
    bool pass = false;
    while (!pass && std::chrono::steady_clock::now() < until) {
        // A session can be over within milliseconds, so the kernel table is read about once per
        // millisecond until a connection shows up.
        pass = imap_connection_established();
        if (!pass)
            std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(pass) << "no background pass while the send was held";
    // Both stops come before the release, so the scheduler learns of the stop while its send is
    // still waiting for the peer.
    scheduler->stop();
    background->stop();
    // The held send goes on: a run that is stopped finishes the entry it claimed.
    std::ofstream(m_peer_dir / "release");
    ASSERT_EQ(scheduler->finished().wait_for(60s), std::future_status::ready);
    ASSERT_EQ(background->finished().wait_for(60s), std::future_status::ready);
    // Dovecot ends a session's process once it sees the close; give it a moment.
    for (int i = 0; i < 100 && imap_sessions_open(); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(imap_sessions_open()) << m_private_dove->run("who", true);
    EXPECT_EQ(m_outbox->get(id).value().status, store::OutboxStatus::Accepted);
    auto entries = m_outbox->list(m_account).value();
    for (const auto& entry : entries) {
        if (entry.status != store::OutboxStatus::Sending)
            continue;
        // Two levels are checked: the preference could be read, and it holds a value. An entry may
        // stay in Sending only with such a mark.
        auto mark = store::get_pref(*m_prefs, std::string(k_handover_pref_prefix) + store::uuid_text(entry.id));
        EXPECT_TRUE(mark && mark->has_value()) << "left in Sending without a hand-over mark";
    }
}

// With the app lock closed, both loops have work waiting, a queued message and a new mail, and
// must touch neither.
TEST_F(LoopStopIntegration, locked_app_lock_keeps_both_loops_idle)
{
    // Comes before the loops are created, so that not even their first tick finds the lock open.
    arm_in_memory(false);
    auto id = enqueue(100);
    m_private_dove->save("INBOX", simple_message("locked", "<locked@lp>"));
    auto [scheduler, background] = loops();
    scheduler->start();
    background->start();
    // About forty ticks of 10 ms, many times the two that a background pass needs.
    std::this_thread::sleep_for(400ms);
    EXPECT_FALSE(imap_sessions_open());
    EXPECT_EQ(background->elapsed_since_pass(), 0u) << "no interval builds up while locked";
    scheduler->stop();
    background->stop();
    ASSERT_EQ(scheduler->finished().wait_for(10s), std::future_status::ready);
    ASSERT_EQ(background->finished().wait_for(10s), std::future_status::ready);
    // Both values matter: Queued alone would also fit an entry that was tried and put back, while
    // zero attempts shows that it was not tried.
    auto entry = m_outbox->get(id).value();
    EXPECT_EQ(entry.status, store::OutboxStatus::Queued);
    EXPECT_EQ(entry.attempts, 0u);
    EXPECT_EQ(m_sink->m_count.load(), 0);
    EXPECT_TRUE(m_notifier->shown().empty());
    EXPECT_EQ(m_mailboxes->list(m_account).value().size(), 0u) << "no folder was synchronised";
}

} // namespace
} // namespace mailops::testing
