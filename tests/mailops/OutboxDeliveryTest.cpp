// The outbox delivery run against the aiosmtpd peer (per-recipient 250/450/550, refusals at DATA,
// a port that drops every connection), a private Exim for the partly delivered retry, and Dovecot
// for the Sent copy: back-off, DATA refusal, merged outcomes, bytes kept as they are, and the
// hand-over mark in stalled-send recovery.
#include "../accounts/PgpTestSupport.h"
#include "Support.h"

#include "mailops/OutboxDelivery.h"
#include "smtp/Config.h"
#include "store/Prefs.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace mailops::testing {
namespace {

namespace fs = std::filesystem;
using store::OutboxStatus;
using store::RecipientState;

// Queues messages in a fresh store, runs drain_outbox over them and checks the result in three
// places: the stored entry, the .eml files the SMTP server wrote, and the Sent mailbox. The clock
// is a plain number, m_now, which the delivery context reads on each call, so a test gets past a
// back-off by adding seconds instead of waiting. The helpers look up ports and directories in
// m_env when they are called. The derived fixtures rely on this: their SetUp runs the base one
// first and then points m_env at a private server.
TEST(OutboxBuilders, backoff_and_version5_id)
{
    // The delay is 60 seconds doubled once per attempt and capped at an hour: 5 attempts give 60 *
    // 32 = 1920, while 6 would give 3840 and is cut to 3600. The counts 40 and 4294967295 are too
    // large for a plain shift, so they check that the cap holds there as well.
    const std::pair<std::uint32_t, std::int64_t> table[] = { { 0, 60 }, { 1, 120 }, { 2, 240 }, { 3, 480 },
        { 4, 960 }, { 5, 1920 }, { 6, 3600 }, { 40, 3600 }, { 4294967295u, 3600 } };
    for (auto [attempts, seconds] : table)
        EXPECT_EQ(outbox_backoff_seconds(attempts), seconds) << attempts;
    // Python's SHA-1 and uuid module over the same namespace and bytes are the independent reader.
    std::string bytes = std::string("Subject: x\r\n\r\n\xff\xfe body\r\n", 19);
    // The bytes travel to Python as hex because the raw 0xff and 0xfe, and the line breaks, would
    // have to survive shell quoting.
    std::string hex;
    // Unsigned, so that 0xff stays 255 and splits into the digit indexes 15 and 15; a negative
    // char would index in front of the table.
    for (unsigned char c : bytes) {
        static constexpr char k_digits[] = "0123456789abcdef";
        hex += k_digits[c >> 4];
        hex += k_digits[c & 15];
    }
    // A version 5 id is the SHA-1 of the namespace bytes followed by the name bytes. The first 16
    // of the 20 digest bytes are kept, and Python's version=5 then overwrites the version and
    // variant bits.
    auto expected = shell("/usr/bin/python3 -c 'import uuid, hashlib; d = hashlib.sha1(uuid.UUID("
                          "\"3c7e1a94-88b2-4f16-9d05-6e31c7a820fb\").bytes + bytes.fromhex(\""
        + hex + "\")).digest(); print(uuid.UUID(bytes=d[:16], version=5))'");
    // Python's print ends its line with a newline, so the formatted id needs one too before the
    // two can be equal.
    EXPECT_EQ(core::uuid_format(outbox_message_id(bytes)) + "\n", expected);
}

// One store, one root key and one clock per test, with helpers to queue, run and read back. The
// contexts it hands out hold pointers into the fixture and must not outlive it.
class OutboxDeliveryIntegration : public ::testing::Test {
protected:
    // The stores are created after the server checks, so m_outbox is null and m_prefs empty in a
    // skipped test. A skip returns from this function only, so a derived SetUp that goes on to do
    // real work has to ask IsSkipped() itself.
    void SetUp() override
    {
        m_env = server_env();
        MAILOPS_REQUIRE_SERVERS(m_env);
        if (!m_env.contains("LP_SMTP_STARTTLS_PORT"))
            GTEST_SKIP() << "SMTP peer not running";
        m_outbox = std::make_unique<store::OutboxStore>(m_store.db(), m_root);
        m_prefs.emplace(store::prefs_store_new(m_store.db(), m_root));
        // Real time is read once here; from then on the clock moves only when a test changes
        // m_now.
        m_now = static_cast<std::int64_t>(unix_now_secs());
    }
    // The first argument names an entry of m_env, not a port. An absent name yields an empty
    // string, on which std::stoi throws, so a missing port ends the test instead of becoming port
    // 0.
    accounts::AccountView account(const char* smtp_port_key = "LP_SMTP_STARTTLS_PORT",
        store::TlsMode smtp_tls = store::TlsMode::StartTlsRequired)
    {
        accounts::AccountView view;
        view.id = m_store.account_text();
        view.email_address = "me@lumen.test";
        view.imap_host = view.smtp_host = "127.0.0.1";
        // Plaintext and STARTTLS share one IMAP port, since STARTTLS begins as a plaintext
        // connection; only implicit TLS has a port of its own.
        view.imap_port = static_cast<std::uint16_t>(
            std::stoi(m_env[m_imap_wire == Wire::ImplicitTls ? "LP_IMAPS_PORT" : "LP_IMAP_PORT"]));
        view.imap_tls = m_imap_wire == Wire::ImplicitTls ? store::TlsMode::Implicit
            : m_imap_wire == Wire::StartTls              ? store::TlsMode::StartTlsRequired
                                                         : store::TlsMode::PlaintextLocalhostOnly;
        view.smtp_port = static_cast<std::uint16_t>(std::stoi(m_env[smtp_port_key]));
        view.smtp_tls = smtp_tls;
        view.username = m_env["LP_IMAP_USER"];
        return view;
    }
    DeliveryContext context()
    {
        DeliveryContext c;
        c.outbox = m_outbox.get();
        c.prefs = &*m_prefs;
        // Captures the fixture and not the value, so a context sees a clock that was moved after
        // it was built.
        c.clock = [this] { return m_now; };
        c.tls = policy::TlsContextFactory(
            policy::TrustAnchors { accounts::testing::read_file(m_env["LP_CA_PEM"]) });
        return c;
    }
    // Runs one delivery pass and returns its count. The count is of entries the server took for at
    // least one recipient: one acceptance beside one deferral gives 1 although the entry stays
    // Queued, and an entry with only deferrals gives 0. The Result around the plain number is
    // there for run_io.
    std::uint32_t drain(const accounts::AccountView& view)
    {
        return run_io([&]() -> asio::awaitable<core::Result<std::uint32_t>> {
            co_return co_await drain_outbox(context(), view, m_env["LP_IMAP_PASSWORD"]);
        }).value();
    }
    // The mail directory and the Sent mailbox are shared with other tests, so a message is
    // recognised by this text alone. The clock separates test processes and the counter separates
    // calls within one tick. The counter is unguarded: call this from the test thread.
    static std::string token()
    {
        static int counter = 0;
        return "lpout-" + std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) + "-"
            + std::to_string(++counter);
    }
    // Puts the token into the subject, the Message-ID and the body: peer_copies finds it anywhere
    // in the bytes, while sent_copies needs the exact form "<token@lp>" in the header.
    PreparedMessage prepared(const std::string& tok, std::vector<std::string> recipients)
    {
        PreparedMessage m;
        m.envelope_sender = "me@lumen.test";
        m.envelope_recipients = std::move(recipients);
        // An 8-bit body byte that is not UTF-8: it must reach the server unchanged.
        m.message_bytes = simple_message("outbox " + tok, "<" + tok + "@lp>", tok + " caf\xe9");
        return m;
    }
    // Stores the message as due from the current m_now. When a list is passed it replaces the
    // fresh recipient list before the entry is written, which sets up an entry that an earlier run
    // has already worked on.
    store::Uuid enqueue(const PreparedMessage& m, std::optional<std::vector<store::RecipientOutcome>> stored = {})
    {
        auto entry = new_outbox_entry(m_store.account_id(), m, std::nullopt, m_now);
        if (stored)
            entry.recipients = *stored;
        auto id = m_outbox->enqueue(entry, m.message_bytes);
        EXPECT_TRUE(id);
        return *id;
    }
    store::OutboxEntry get(const store::Uuid& id) { return m_outbox->get(id).value(); }
    // Returns the whole content of each stored .eml file that contains the token. This is a
    // substring search, so tokens queued by the same test need endings that are not prefixes of
    // one another.
    std::vector<std::string> peer_copies(const std::string& tok)
    {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(m_env["LP_SMTP_MAIL_DIR"]))
            if (entry.path().extension() == ".eml") {
                auto bytes = accounts::testing::read_file(entry.path());
                if (bytes.find(tok) != std::string::npos)
                    out.push_back(bytes);
            }
        return out;
    }
    // doveadm search prints one line per matching message, so the number of non-blank lines is the
    // number of copies.
    std::size_t sent_copies(const std::string& tok)
    {
        Doveadm dove(m_env["LP_DOVECOT_CONF"]);
        std::istringstream found(dove.run("search -u lumen mailbox Sent header Message-ID '<" + tok + "@lp>'", true));
        std::size_t n = 0;
        for (std::string line; std::getline(found, line);)
            n += line.find_first_not_of(' ') != std::string::npos ? 1 : 0;
        return n;
    }
    // Keeps the stored recipient order, which the tests expect to be the order of the envelope
    // list.
    std::vector<RecipientState> states(const store::Uuid& id)
    {
        std::vector<RecipientState> out;
        for (const auto& r : get(id).recipients)
            out.push_back(r.state);
        return out;
    }

    // A copy for each test, so a derived fixture can redirect a port or a directory without
    // affecting other tests.
    std::map<std::string, std::string> m_env;
    /// How the Sent copy reaches Dovecot; SMTP runs STARTTLS unless a test says otherwise.
    Wire m_imap_wire = Wire::Plaintext;
    // Declared before the outbox and the preferences, which are built on its database: members are
    // destroyed in reverse order, so the database goes last.
    TestStore m_store;
    crypto::Key32 m_root = crypto::Key32::random();
    std::unique_ptr<store::OutboxStore> m_outbox;
    std::optional<store::PrefsStore> m_prefs;
    std::int64_t m_now = 0;
};

// Repeats a test for each way of reaching the IMAP server. The parameter can be set after the base
// SetUp because account() reads m_imap_wire only when a test calls it.
class OutboxWireIntegration : public OutboxDeliveryIntegration, public ::testing::WithParamInterface<Wire> {
protected:
    void SetUp() override
    {
        OutboxDeliveryIntegration::SetUp();
        m_imap_wire = GetParam();
    }
};

// The message id is derived from the bytes, so queuing the first message twice yields one entry
// and the run reports 2, not 3. The second message has two recipients but goes out in one
// transaction, hence one file.
TEST_P(OutboxWireIntegration, delivers_due_entries_once_with_bytes_unchanged)
{
    auto tok = token();
    auto first = prepared(tok + "a", { "a@lumen.test" });
    auto second = prepared(tok + "b", { "b@lumen.test", "c@lumen.test" });
    auto id_a = enqueue(first);
    EXPECT_EQ(enqueue(first), id_a) << "the same bytes are queued once";
    auto id_b = enqueue(second);
    EXPECT_EQ(drain(account()), 2u);
    EXPECT_EQ(get(id_a).status, OutboxStatus::Accepted);
    EXPECT_EQ(get(id_b).status, OutboxStatus::Accepted);
    auto copies = peer_copies(tok + "a");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0], first.message_bytes);
    EXPECT_EQ(peer_copies(tok + "b").size(), 1u);
    EXPECT_EQ(drain(account()), 0u) << "nothing is due any more";
    EXPECT_TRUE(store::list_prefs(*m_prefs)->empty()) << "hand-over marks are removed";
    EXPECT_EQ(sent_copies(tok + "a"), 1u);
    EXPECT_EQ(sent_copies(tok + "b"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Wires, OutboxWireIntegration, ::testing::ValuesIn(k_all_wires),
    [](const ::testing::TestParamInfo<Wire>& p) { return wire_name(p.param); });

// A dropped connection says something about the server and not about the message, so the run ends
// there and leaves the second entry without a counted attempt.
TEST_F(OutboxDeliveryIntegration, retry_safe_failure_backs_off_and_stops_the_run)
{
    auto tok = token();
    auto id_a = enqueue(prepared(tok + "a", { "a@lumen.test" }));
    m_now += 1; // created later: claimed second
    auto id_b = enqueue(prepared(tok + "b", { "b@lumen.test" }));
    m_now -= 1;
    EXPECT_EQ(drain(account("LP_SMTP_DROP_PORT", store::TlsMode::PlaintextLocalhostOnly)), 0u);
    auto a = get(id_a);
    EXPECT_EQ(a.status, OutboxStatus::Queued);
    EXPECT_EQ(a.attempts, 1u);
    // The attempt is counted before the delay is looked up: the first failure waits
    // outbox_backoff_seconds(1) = 120 seconds, not 60.
    EXPECT_EQ(a.next_attempt_at, m_now + 120);
    ASSERT_TRUE(a.last_error);
    EXPECT_EQ(get(id_b).attempts, 0u) << "the run stops after a send error";

    // Once the clock passes the back-off the retry is due again (and the due query sees it).
    m_now += 121;
    auto due = m_outbox->due_accounts(m_now);
    ASSERT_TRUE(due);
    // The query returns accounts, not entries: both messages are due, but they belong to one
    // account.
    EXPECT_EQ(due->size(), 1u);
    EXPECT_EQ(drain(account()), 2u);
    EXPECT_EQ(get(id_a).status, OutboxStatus::Accepted);
    EXPECT_EQ(peer_copies(tok + "a").size(), 1u);
}

// Three outcomes that deliver nothing, with one entry each: deferral of each recipient, a
// permanent refusal at DATA, and a temporary one at DATA. Unlike a lost connection, none of them
// ends the run, so all three entries have been tried after a single pass.
TEST_F(OutboxDeliveryIntegration, deferred_recipients_wait_and_data_refusal_is_not_accepted)
{
    auto tok = token();
    auto deferred = enqueue(prepared(tok + "d", { "defer-1@lumen.test", "defer-2@lumen.test" }));
    auto refused = enqueue(prepared(tok + "r", { "a@lumen.test", "data-reject@lumen.test" }));
    auto later = enqueue(prepared(tok + "t", { "a@lumen.test", "data-defer@lumen.test" }));
    EXPECT_EQ(drain(account()), 0u);

    auto d = get(deferred);
    EXPECT_EQ(d.status, OutboxStatus::Queued);
    EXPECT_EQ(d.attempts, 1u) << "not claimed again by the same run";
    EXPECT_EQ(d.next_attempt_at, m_now + 120);
    EXPECT_EQ(states(deferred), (std::vector { RecipientState::TemporaryFailure, RecipientState::TemporaryFailure }));

    auto r = get(refused);
    EXPECT_EQ(r.status, OutboxStatus::Failed);
    EXPECT_EQ(states(refused), (std::vector { RecipientState::PermanentFailure, RecipientState::PermanentFailure }));
    // Recipient 0 was an ordinary address; the 554 came from the DATA stage. That reply covers the
    // whole transaction, so it becomes the outcome of each recipient in it.
    EXPECT_EQ(r.recipients[0].smtp_code, 554);
    EXPECT_TRUE(peer_copies(tok + "r").empty());

    auto t = get(later);
    EXPECT_EQ(t.status, OutboxStatus::Queued);
    EXPECT_EQ(states(later), (std::vector { RecipientState::TemporaryFailure, RecipientState::TemporaryFailure }));
    // Again the DATA reply, this time a temporary one, stored for the ordinary address too; the
    // entry stays queued instead of failing.
    EXPECT_EQ(t.recipients[0].smtp_code, 451);
}

TEST_F(OutboxDeliveryIntegration, outcomes_merge_into_the_stored_list)
{
    auto tok = token();
    auto m = prepared(tok, { "done@lumen.test", "reject-x@lumen.test", "late@lumen.test" });
    // The list an earlier run would have left: one recipient done, one refused for good, one still
    // open. Only the last may be sent to now.
    auto id = enqueue(m,
        std::vector<store::RecipientOutcome> { { "done@lumen.test", RecipientState::Accepted, 250, std::nullopt },
            { "reject-x@lumen.test", RecipientState::PermanentFailure, 550, std::string("gone") },
            { "late@lumen.test", RecipientState::TemporaryFailure, 450, std::nullopt } });
    EXPECT_EQ(drain(account()), 1u);
    auto entry = get(id);
    EXPECT_EQ(states(id),
        (std::vector { RecipientState::Accepted, RecipientState::PermanentFailure, RecipientState::Accepted }));
    // The stored text is still there, so the new outcome was merged in beside it and the refused
    // recipient's entry was left alone.
    EXPECT_EQ(entry.recipients[1].detail.value_or(""), "gone");
    // No recipient is left to retry, but one was refused for good, so the entry finishes as partly
    // accepted.
    EXPECT_EQ(entry.status, OutboxStatus::PartiallyAccepted);
    auto copies = peer_copies(tok);
    ASSERT_EQ(copies.size(), 1u);
}

// An entry left in Sending by an interrupted run is taken up again after 900 seconds. Without a
// mark it is sent anew; with one the server may already hold the message, and since a second send
// could duplicate it, the entry is failed instead.
TEST_F(OutboxDeliveryIntegration, stalled_sends_with_and_without_a_handover_mark)
{
    auto tok = token();
    auto unmarked = enqueue(prepared(tok + "u", { "a@lumen.test" }));
    auto marked = enqueue(prepared(tok + "m", { "a@lumen.test" }));
    auto fresh = enqueue(prepared(tok + "f", { "a@lumen.test" }));
    // Written by SQL to get the state a run leaves when it dies halfway: claimed, one attempt
    // counted, last touched exactly 900 seconds ago.
    m_store.exec("UPDATE outbox SET status = 'Sending', attempts = 1, updated_at = " + std::to_string(m_now - 900)
        + " WHERE id IN ('" + store::uuid_text(unmarked) + "', '" + store::uuid_text(marked) + "')");
    m_store.exec("UPDATE outbox SET status = 'Sending', attempts = 1, updated_at = " + std::to_string(m_now - 899)
        + " WHERE id = '" + store::uuid_text(fresh) + "'");
    // The mark is a preference whose key is the prefix followed by the entry's id; recovery looks
    // it up by that key.
    ASSERT_TRUE(store::set_pref(*m_prefs, std::string(k_handover_pref_prefix) + store::uuid_text(marked), "1", m_now));

    EXPECT_EQ(drain(account()), 1u);
    EXPECT_EQ(get(unmarked).status, OutboxStatus::Accepted) << "nothing reached the server: sent again";
    EXPECT_EQ(peer_copies(tok + "u").size(), 1u);
    auto m = get(marked);
    EXPECT_EQ(m.status, OutboxStatus::Failed);
    ASSERT_TRUE(m.last_error);
    EXPECT_EQ(m.last_error->diagnostic.value_or(""), "outbox.interrupted_after_handover");
    EXPECT_EQ(m.last_error->message, k_interrupted_after_handover_message) << "it says the message may have left";
    EXPECT_TRUE(peer_copies(tok + "m").empty());
    EXPECT_EQ(get(fresh).status, OutboxStatus::Sending) << "899 seconds is not yet stalled";
    // Recovery also removes the mark of the entry it failed, so none stays behind.
    EXPECT_TRUE(store::list_prefs(*m_prefs)->empty());
}

// Three runs at once (as the scheduler, a background pass and "send now" may start them) over 50
// due entries on a 4-thread io_context: each message reaches the peer exactly once.
TEST_F(OutboxDeliveryIntegration, concurrent_runs_deliver_each_entry_once)
{
    auto tok = token();
    std::vector<store::Uuid> ids;
    // The closing dash keeps the tokens apart: without it the search for message 1 would also
    // match messages 10 to 19.
    for (int i = 0; i < 50; ++i)
        ids.push_back(enqueue(prepared(tok + "-" + std::to_string(i) + "-", { "a@lumen.test" })));
    asio::io_context io;
    std::atomic<std::uint32_t> total { 0 };
    auto view = account();
    // The coroutines refer to locals of this test, which is sound because the threads are joined
    // before any of those locals goes away.
    for (int run = 0; run < 3; ++run)
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                // Each run claims at most 20 entries; repeat until nothing is left.
                for (;;) {
                    std::uint32_t sent = co_await drain_outbox(context(), view, m_env["LP_IMAP_PASSWORD"]);
                    total += sent;
                    if (sent == 0)
                        break;
                }
            },
            asio::detached);
    // The coroutines were spawned before the threads start, so run() finds work at once; on an
    // idle io_context it would return immediately.
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { io.run(); });
    for (auto& t : threads)
        t.join();
    // A message sent twice would push the total above 50, and a run that died, whose exception
    // asio::detached drops, could leave it below. The loop after it checks the same for each
    // message.
    EXPECT_EQ(total.load(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(get(ids[static_cast<std::size_t>(i)]).status, OutboxStatus::Accepted) << i;
        EXPECT_EQ(peer_copies(tok + "-" + std::to_string(i) + "-").size(), 1u) << i;
    }
}

// Recipients deferred while others took the message are tried again with the back-off, alone;
// the Sent folder keeps one copy. A private peer (the shared one never changes its mind) defers
// "twice..." two times and then accepts it.
class DeferredRetryIntegration : public OutboxDeliveryIntegration {
protected:
    // Starts one peer for the whole suite. On failure it only returns, leaving s_ports empty, and
    // the per-test SetUp turns that into a failure that shows the peer's log.
    static void SetUpTestSuite()
    {
        auto env = server_env();
        if (!env.contains("LP_IMAP_PORT") || !env.contains("LP_SMTP_STARTTLS_PORT"))
            return;
        s_dir = scratch_dir("lp-retry-peer-");
        fs::path pki = fs::path(env["LP_CA_PEM"]).parent_path();
        s_peer = spawn({ "/usr/bin/python3", std::string(MAIL_SOURCE_DIR) + "/scripts/servers.d/smtp-peer.py",
                           s_dir.string(), (pki / "server.pem").string(), (pki / "server.key").string(), "0", "0", "0",
                           "0", "0", "--control", s_dir.string(), "--imap-upstream", env["LP_IMAP_PORT"] },
            s_dir / "peer.log");
        // The peer's ports are not known in advance; it reports them in this file, so the file's
        // appearance also signals that it is ready.
        if (s_peer == 0 || !wait_for(s_dir / "ports", std::chrono::seconds(20)))
            return;
        std::ifstream in(s_dir / "ports");
        std::string line;
        // Each line has the form name=port: "starttls=2525" is stored as s_ports["starttls"] =
        // "2525".
        while (std::getline(in, line))
            s_ports[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    }
    // Waits for the process after signalling it, so that the directory is removed only once the
    // peer has stopped writing there. The directory name is empty when start-up gave up early.
    static void TearDownTestSuite()
    {
        if (s_peer != 0) {
            kill(s_peer, SIGTERM);
            reap(s_peer);
            s_peer = 0;
        }
        std::error_code ec;
        if (!s_dir.empty())
            fs::remove_all(s_dir, ec);
    }
    void SetUp() override
    {
        OutboxDeliveryIntegration::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(s_ports.contains("starttls")) << "the private SMTP peer did not start: "
                                                  << file_text(s_dir / "peer.log");
        m_env["LP_PRIVATE_SMTP_PORT"] = s_ports["starttls"];
        // From here on peer_copies reads the private peer's directory, which matches the port set
        // just before it.
        m_env["LP_SMTP_MAIL_DIR"] = (s_dir / "mail").string();
    }

    static inline fs::path s_dir;
    static inline pid_t s_peer = 0;
    static inline std::map<std::string, std::string> s_ports;
};

TEST_F(DeferredRetryIntegration, deferred_recipient_is_retried_alone_until_accepted)
{
    auto tok = token();
    // The token makes the address new for each run, so its two deferrals are still to come.
    std::string late = "twice-" + tok + "@lumen.test";
    auto id = enqueue(prepared(tok, { "ok@lumen.test", late, "reject-x@lumen.test" }));
    auto view = account("LP_PRIVATE_SMTP_PORT");

    EXPECT_EQ(drain(view), 1u);
    auto first = get(id);
    EXPECT_EQ(states(id),
        (std::vector { RecipientState::Accepted, RecipientState::TemporaryFailure, RecipientState::PermanentFailure }));
    EXPECT_EQ(first.recipients[1].smtp_code, 451);
    EXPECT_EQ(first.status, OutboxStatus::Queued) << "a deferred recipient keeps the entry due";
    EXPECT_EQ(first.next_attempt_at, m_now + outbox_backoff_seconds(1));
    EXPECT_EQ(drain(view), 0u) << "not due before the back-off";

    // Lands exactly on next_attempt_at: an entry is due when the clock equals that time, not only
    // once it has passed.
    m_now += outbox_backoff_seconds(1);
    EXPECT_EQ(drain(view), 0u); // deferred a second time
    EXPECT_EQ(get(id).status, OutboxStatus::Queued);
    // The second attempt doubles the wait: 240 seconds, counted from the time of this run.
    EXPECT_EQ(get(id).next_attempt_at, m_now + outbox_backoff_seconds(2));

    m_now += outbox_backoff_seconds(2);
    EXPECT_EQ(drain(view), 1u);
    auto done = get(id);
    EXPECT_EQ(states(id),
        (std::vector { RecipientState::Accepted, RecipientState::Accepted, RecipientState::PermanentFailure }));
    EXPECT_EQ(done.status, OutboxStatus::PartiallyAccepted);
    EXPECT_EQ(done.attempts, 3u);

    // Two hours is more than the longest back-off of 3600 seconds, so an entry that still had a
    // retry pending would be due now.
    m_now += 7200;
    EXPECT_EQ(drain(view), 0u);
    EXPECT_EQ(get(id).attempts, 3u) << "a finished entry is not claimed again";
    auto copies = peer_copies(tok);
    ASSERT_EQ(copies.size(), 2u) << "one copy to the first recipient, one to the deferred one";
    EXPECT_EQ(sent_copies(tok), 1u) << "the Sent folder gets one copy for the whole message";
}

// The same retry against a real MTA: the private Exim of the test support.
class EximRetryIntegration : public OutboxDeliveryIntegration {
protected:
    // Each test gets its own server. In CI a reason that mentions "installed" is a failure instead
    // of a skip, so the coverage cannot vanish there unnoticed.
    void SetUp() override
    {
        OutboxDeliveryIntegration::SetUp();
        if (IsSkipped())
            return;
        if (std::string why = PrivateExim::unavailable(); !why.empty()) {
            const char* ci = std::getenv("CI");
            if (ci && std::string(ci) == "true" && why.find("installed") != std::string::npos)
                FAIL() << why;
            GTEST_SKIP() << why;
        }
        std::string why;
        ASSERT_TRUE(m_exim.start(why)) << why;
        m_env["LP_EXIM_PORT"] = std::to_string(m_exim.port());
        m_env["LP_SMTP_MAIL_DIR"] = m_exim.mail_dir().string();
    }

    // Exim answers 250 once it holds the message and writes the delivered file after that, so the
    // count is read once the expected copies are there (or the deadline, which only bounds a hang).
    std::size_t delivered_copies(const std::string& tok, std::size_t expected)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        // Returns at once when the copies are already there and reports more than expected if it
        // finds more, so a duplicate still fails the comparison.
        std::size_t n = peer_copies(tok).size();
        while (n < expected && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            n = peer_copies(tok).size();
        }
        return n;
    }

    PrivateExim m_exim;
};

TEST_F(EximRetryIntegration, deferred_recipient_is_retried_alone_until_exim_accepts_it)
{
    auto tok = token();
    auto id = enqueue(prepared(tok, { "ok@lumen.test", "twice-" + tok + "@lumen.test", "reject-x@lumen.test" }));
    auto view = account("LP_EXIM_PORT", store::TlsMode::PlaintextLocalhostOnly);

    EXPECT_EQ(drain(view), 1u);
    auto first = get(id);
    EXPECT_EQ(states(id),
        (std::vector { RecipientState::Accepted, RecipientState::TemporaryFailure, RecipientState::PermanentFailure }));
    EXPECT_EQ(first.recipients[1].smtp_code, 451);
    EXPECT_EQ(first.recipients[2].smtp_code, 550);
    // The server's own reply text is kept with the outcome, not only its code.
    EXPECT_NE(first.recipients[2].detail.value_or("").find("No such recipient"), std::string::npos);
    EXPECT_EQ(first.status, OutboxStatus::Queued);

    m_now += outbox_backoff_seconds(1);
    EXPECT_EQ(drain(view), 0u); // deferred a second time
    EXPECT_EQ(get(id).next_attempt_at, m_now + outbox_backoff_seconds(2));

    m_now += outbox_backoff_seconds(2);
    EXPECT_EQ(drain(view), 1u);
    auto done = get(id);
    EXPECT_EQ(states(id),
        (std::vector { RecipientState::Accepted, RecipientState::Accepted, RecipientState::PermanentFailure }));
    EXPECT_EQ(done.status, OutboxStatus::PartiallyAccepted);
    EXPECT_EQ(done.attempts, 3u);
    // One delivery to each accepted recipient: the first never got the message again.
    EXPECT_EQ(delivered_copies(tok, 2), 2u) << m_exim.log();
    EXPECT_EQ(sent_copies(tok), 1u);
}

// A deferral cannot go on for ever: the attempt that reaches k_max_delivery_attempts turns the
// open recipient into a permanent failure, and later runs leave the entry alone.
TEST_F(OutboxDeliveryIntegration, recipient_still_deferred_after_the_last_attempt_ends_failed)
{
    auto tok = token();
    auto id = enqueue(prepared(tok, { "ok@lumen.test", "defer-" + tok + "@lumen.test" }));
    for (std::uint32_t attempt = 1; attempt <= k_max_delivery_attempts; ++attempt) {
        drain(account());
        EXPECT_EQ(get(id).attempts, attempt);
        // 3600 seconds is the longest back-off, so this step makes the entry due again whatever
        // the attempt count is.
        m_now += 3600;
    }
    auto entry = get(id);
    EXPECT_EQ(states(id), (std::vector { RecipientState::Accepted, RecipientState::PermanentFailure }));
    // Only the state changes at the end; the code and the text of the last deferral are kept to
    // explain the failure.
    EXPECT_EQ(entry.recipients[1].smtp_code, 450);
    EXPECT_NE(entry.recipients[1].detail.value_or("").find("Try again later"), std::string::npos);
    EXPECT_EQ(entry.status, OutboxStatus::PartiallyAccepted);
    drain(account());
    EXPECT_EQ(get(id).attempts, k_max_delivery_attempts);
}

} // namespace
} // namespace mailops::testing
