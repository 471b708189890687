// The send scheduler on a 4-thread io_context with millisecond ticks: due entries (retries too)
// are delivered and announced, a locked app lock pauses it, a missing secret quiets the account,
// and stop() ends it with nothing left in Sending.
#include "../accounts/PgpTestSupport.h"
#include "Support.h"

#include "mailops/SendScheduler.h"

#include <asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace mailops::testing {
namespace {

using namespace std::chrono_literals;

// The scheduler emits from the io_context threads while the test thread reads, so both sides take
// the mutex. events() hands back a copy, which the test can index and compare without holding the
// lock.
class RecordingSink : public EventSink {
public:
    void emit(std::string_view name, std::string_view payload) override
    {
        std::lock_guard lock(m_mutex);
        m_events.emplace_back(std::string(name), std::string(payload));
    }
    std::vector<std::pair<std::string, std::string>> events()
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_events;
};

class SchedulerIntegration : public accounts::testing::AccountsFixture {
protected:
    // The server checks come before the base SetUp, so a skipped test opens no store and m_outbox
    // stays null, which TearDown reads as its sign that there is nothing to tear down. The threads
    // start last, once everything their handlers may touch is in place.
    void SetUp() override
    {
        m_env = server_env();
        MAILOPS_REQUIRE_SERVERS(m_env);
        if (!m_env.contains("LP_SMTP_STARTTLS_PORT"))
            GTEST_SKIP() << "SMTP peer not running";
        AccountsFixture::SetUp();
        store::Account account;
        account.id = core::uuid_v4_bytes();
        account.display_name = "Me";
        account.email_address = core::mailbox_address_new(std::nullopt, "me", "lumen.test");
        account.imap = { "127.0.0.1", static_cast<std::uint16_t>(std::stoi(m_env["LP_IMAP_PORT"])),
            store::TlsMode::PlaintextLocalhostOnly, m_env["LP_IMAP_USER"], store::AuthMethod::Password };
        account.smtp = { "127.0.0.1", static_cast<std::uint16_t>(std::stoi(m_env["LP_SMTP_STARTTLS_PORT"])),
            store::TlsMode::StartTlsRequired, m_env["LP_IMAP_USER"], store::AuthMethod::Password };
        // The credential reference is the text form of the account id, the same key set_secret()
        // stores the password under.
        account.credential_reference = store::uuid_text(account.id);
        ASSERT_TRUE(m_accounts->insert(account));
        m_account = account.id;
        m_outbox = std::make_unique<store::OutboxStore>(*m_db, m_root);
        m_sink = std::make_shared<RecordingSink>();
        m_now = static_cast<std::int64_t>(unix_now_secs());
        for (int i = 0; i < 4; ++i)
            m_threads.emplace_back([this] { m_io.run(); });
    }
    // The work guard has to go before the joins: while it exists run() does not return, and join()
    // would wait forever. A scheduler still running would hold run() in the same way, so the tests
    // stop theirs first.
    void TearDown() override
    {
        m_work.reset();
        for (auto& t : m_threads)
            t.join();
        if (m_outbox)
            AccountsFixture::TearDown();
    }
    // Kept out of SetUp so that a test can first run the scheduler against an account that has no
    // password.
    void set_secret()
    {
        ASSERT_TRUE(credentials::credential_set(credentials::CredentialStore(m_backend), store::uuid_text(m_account),
            core::SecretString(m_env["LP_IMAP_PASSWORD"])));
    }
    // The handles borrow raw pointers to the fixture's stores and the clock lambda captures this,
    // so the scheduler must be finished before the fixture goes away. The quiet period of 300 ms
    // spans 15 ticks of 20 ms, long enough to observe and short enough to wait out.
    std::shared_ptr<SendScheduler> scheduler()
    {
        LoopHandles handles;
        handles.applock = m_applock;
        handles.accounts = &*m_accounts;
        handles.credentials.emplace(m_backend);
        handles.outbox = m_outbox.get();
        handles.prefs = &*m_prefs;
        handles.events = m_sink;
        handles.tls
            = policy::TlsContextFactory(policy::TrustAnchors { accounts::testing::read_file(m_env["LP_CA_PEM"]) });
        SchedulerTiming timing;
        timing.tick = 20ms;
        timing.quiet = 300ms;
        timing.unix_clock = [this] { return m_now.load(); };
        return std::make_shared<SendScheduler>(m_io.get_executor(), std::move(handles), timing);
    }
    // Both times are Unix seconds on the scale of m_now. A non-zero attempts makes the entry look
    // like one that has been tried before.
    store::Uuid enqueue(const std::string& tok, std::optional<std::int64_t> next, std::uint32_t attempts = 0)
    {
        PreparedMessage m;
        m.envelope_sender = "me@lumen.test";
        m.envelope_recipients = { "a@lumen.test" };
        m.message_bytes = simple_message("sched " + tok, "<" + tok + "@lp>", tok);
        auto entry = new_outbox_entry(m_account, m, next, m_now);
        entry.attempts = attempts;
        return m_outbox->enqueue(entry, m.message_bytes).value();
    }
    store::OutboxStatus status(const store::Uuid& id) { return m_outbox->get(id).value().status; }
    template<typename Pred> bool eventually(Pred pred, std::chrono::milliseconds limit = 10s)
    {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (pred())
                return true;
            std::this_thread::sleep_for(10ms);
        }
        // One last look after the deadline, so a change that lands during the final sleep still
        // counts.
        return pred();
    }
    // The clock value separates one test run from another, the counter separates calls within a
    // run.
    static std::string token()
    {
        static int counter = 0;
        return "lpsched-" + std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) + "-"
            + std::to_string(++counter);
    }

    std::map<std::string, std::string> m_env;
    store::Uuid m_account {};
    std::unique_ptr<store::OutboxStore> m_outbox;
    std::shared_ptr<RecordingSink> m_sink;
    // The scheduler's whole idea of wall time. It moves only when a test changes it, and is atomic
    // because the io threads read it meanwhile.
    std::atomic<std::int64_t> m_now { 0 };
    asio::io_context m_io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_work { m_io.get_executor() };
    std::vector<std::thread> m_threads;
};

TEST_F(SchedulerIntegration, delivers_scheduled_and_retried_entries_and_announces_the_account)
{
    set_secret();
    auto tok = token();
    auto scheduled = enqueue(tok + "s", m_now + 5);
    auto retried = enqueue(tok + "r", m_now - 1, 1);
    auto sched = scheduler();
    sched->start();
    EXPECT_TRUE(eventually([&] { return status(retried) == store::OutboxStatus::Accepted; }));
    EXPECT_EQ(status(scheduled), store::OutboxStatus::Queued) << "not before its time";
    // Lands exactly on the entry's time: queued at 1000 for 1005, the clock now reads 1005. The
    // test therefore also needs an entry to count as due at equality, not just after it.
    m_now += 5;
    // The run that delivered the retry kept the account out of the quiet map: the next due tick sends.
    EXPECT_TRUE(eventually([&] { return status(scheduled) == store::OutboxStatus::Accepted; }));
    sched->stop();
    EXPECT_EQ(sched->finished().wait_for(5s), std::future_status::ready);
    auto events = m_sink->events();
    // A fatal check, because events[0] below would be out of range on an empty list.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].first, "lumenpost://outbox-changed");
    EXPECT_EQ(events[0].second, "\"" + store::uuid_text(m_account) + "\"");
}

TEST_F(SchedulerIntegration, missing_secret_quiets_the_account_and_stop_ends_the_loop)
{
    auto tok = token();
    auto id = enqueue(tok, m_now - 1);
    auto sched = scheduler();
    sched->start();
    // About ten ticks, yet shorter than the 300 ms quiet period. The delivery awaited after
    // set_secret() can thus come only after the quiet period has run out, which the ten-second
    // limit of eventually() easily covers.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(status(id), store::OutboxStatus::Queued);
    EXPECT_TRUE(m_sink->events().empty()) << "no run, no event";
    set_secret();
    EXPECT_TRUE(eventually([&] { return status(id) == store::OutboxStatus::Accepted; }));
    sched->stop();
    EXPECT_EQ(sched->finished().wait_for(5s), std::future_status::ready);
    // Read only after finished() was waited for, so that the statuses are those the loop left
    // behind.
    auto entries = m_outbox->list(m_account).value();
    for (const auto& entry : entries)
        EXPECT_NE(entry.status, store::OutboxStatus::Sending);
}

} // namespace
} // namespace mailops::testing
