// Kill safety of the delivery run: a harness process runs `drain_outbox` against a private
// instance of the aiosmtpd peer (which holds a session at a chosen phase and says so) and is
// killed with SIGKILL there, at random times, and while it queues messages. After each kill it
// starts again with the clock 900 s on. The peer holds each message at most once, an entry is
// Accepted only if the peer has it, and a message the peer never got is delivered later, unless
// the kill fell after the hand-over mark: then the entry is Failed with
// "outbox.interrupted_after_handover". The same private peer serves the Sent-copy failures (no
// \Sent folder, a refused APPEND).
#include "KillHarness.h"
#include "Support.h"

#include "../accounts/PgpTestSupport.h"
#include "mailops/OutboxDelivery.h"
#include "store/Db.h"
#include "store/RecordSupport.h"
#include "store/Sql.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <csignal>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace mailops::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct EntryState {
    std::string status;
    std::string diagnostic;
    bool marked = false;
    bool followup = false; ///< its Sent copy is still to be made
};

/// A private peer (ports chosen by the system, IMAP forwarded to the shared Dovecot), shared by
/// the suite; every test has its own harness store and message token.
class OutboxKillIntegration : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_env = server_env();
        if (!s_env.contains("LP_IMAP_PORT") || !s_env.contains("LP_SMTP_STARTTLS_PORT"))
            return;
        s_peer_dir = scratch_dir("lp-kill-peer-");
        fs::path pki = fs::path(s_env["LP_CA_PEM"]).parent_path();
        s_peer = spawn({ "/usr/bin/python3", std::string(MAIL_SOURCE_DIR) + "/scripts/servers.d/smtp-peer.py",
                           s_peer_dir.string(), (pki / "server.pem").string(), (pki / "server.key").string(), "0", "0",
                           "0", "0", "0", "--control", s_peer_dir.string(), "--imap-upstream", s_env["LP_IMAP_PORT"] },
            s_peer_dir / "peer.log");
        if (s_peer == 0 || !wait_for(s_peer_dir / "ports", 20s))
            return;
        std::ifstream in(s_peer_dir / "ports");
        std::string line;
        while (std::getline(in, line))
            s_ports[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
        setenv("LP_IMAP_USER", s_env["LP_IMAP_USER"].c_str(), 1);
        setenv("LP_IMAP_PASSWORD", s_env["LP_IMAP_PASSWORD"].c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        if (s_peer != 0) {
            kill(s_peer, SIGTERM);
            reap(s_peer);
            s_peer = 0;
        }
        std::error_code ec;
        if (!s_peer_dir.empty())
            fs::remove_all(s_peer_dir, ec);
    }
    void SetUp() override
    {
        MAILOPS_REQUIRE_SERVERS(s_env);
        ASSERT_TRUE(s_ports.contains("imap")) << "the private SMTP peer did not start: "
                                              << file_text(s_peer_dir / "peer.log");
        m_dir = scratch_dir("lp-kill-store-");
        m_token = "kill" + std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
        m_clock = static_cast<std::int64_t>(unix_now_secs());
        fs::remove(s_peer_dir / "pause");
        fs::remove(s_peer_dir / "paused");
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    std::vector<std::string> harness(std::vector<std::string> args) const
    {
        args.insert(args.begin(), { MAILOPS_KILL_HARNESS, m_dir.string() });
        return args;
    }
    std::vector<std::string> drain_args() const
    {
        if (m_plain_smtp_port)
            return harness({ "drain", std::to_string(m_clock), std::to_string(m_plain_smtp_port), s_ports.at("imap"),
                s_env.at("LP_CA_PEM"), "plain" });
        return harness({ "drain", std::to_string(m_clock), s_ports.at("starttls"), s_ports.at("imap"),
            s_env.at("LP_CA_PEM") });
    }
    /// Runs the harness to its end; its standard output.
    std::string run(const std::vector<std::string>& args) const
    {
        fs::path out = m_dir / "run.out";
        pid_t pid = spawn(args, out);
        EXPECT_NE(pid, 0);
        EXPECT_EQ(reap(pid), 0) << args[2] << ": " << file_text(out);
        return file_text(out);
    }
    /// Queues messages [0, count) of a batch; returns the batch's token.
    std::string enqueue(std::size_t count, std::size_t size)
    {
        std::string token = m_token + "b" + std::to_string(m_batches.size());
        run(harness({ "enqueue", token, std::to_string(count), std::to_string(size), std::to_string(m_clock) }));
        m_batches.push_back({ token, count, size });
        return token;
    }
    /// After a kill: start again with the clock 900 s on and run until nothing is due.
    void restart_until_idle()
    {
        m_clock += 900;
        EXPECT_EQ(run(drain_args()), "idle\n");
    }
    std::map<std::string, EntryState> report() const
    {
        std::map<std::string, EntryState> out;
        std::istringstream in(run(harness({ "report" })));
        std::string id, status, diagnostic, mark, followup;
        while (in >> id >> status >> diagnostic >> mark >> followup)
            out[id] = { status, diagnostic, mark == "1", followup == "1" };
        return out;
    }
    /// How often the SMTP server holds each message (key: harness_message_key).
    std::map<std::string, int> peer_copies() const
    {
        std::map<std::string, int> out;
        for (const auto& file : fs::directory_iterator(m_mail_dir.empty() ? s_peer_dir / "mail" : m_mail_dir)) {
            if (file.path().extension() != ".eml")
                continue;
            // The peer keeps the bytes as sent (CRLF); Exim's appendfile writes LF line ends.
            std::ifstream in(file.path(), std::ios::binary);
            std::string line;
            while (std::getline(in, line)) {
                if (line.ends_with('\r'))
                    line.pop_back();
                if (line.empty())
                    break;
                if (line.starts_with("Message-ID: "))
                    ++out[line + "\r\n"];
            }
        }
        return out;
    }
    /// Exim writes a delivery after its 250: wait (bounded) until every Accepted entry has one.
    void wait_for_deliveries(const std::map<std::string, EntryState>& entries) const
    {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            auto copies = peer_copies();
            bool all = true;
            for (const auto& batch : m_batches)
                for (std::size_t i = 0; i < batch.count; ++i) {
                    auto found = entries.find(message_id(batch.token, i, batch.size));
                    if (found != entries.end() && found->second.status == "Accepted"
                        && copies[harness_message_key(batch.token, i)] == 0)
                        all = false;
                }
            if (all || std::chrono::steady_clock::now() > deadline)
                return;
            std::this_thread::sleep_for(50ms);
        }
    }
    /// Copies in the account's Sent folder on the shared Dovecot, by Message-ID, of this test's messages.
    std::map<std::string, std::size_t> sent_copies_all() const
    {
        Doveadm dove(s_env.at("LP_DOVECOT_CONF"));
        std::istringstream found(dove.run("fetch -u " + s_env.at("LP_IMAP_USER")
                + " hdr.message-id mailbox Sent header Message-ID '" + m_token + "'",
            true));
        std::map<std::string, std::size_t> out;
        for (std::string line; std::getline(found, line);) {
            auto open = line.find('<');
            auto close = line.find('>', open);
            if (open != std::string::npos && close != std::string::npos)
                ++out[line.substr(open, close - open + 1)];
        }
        return out;
    }
    std::size_t sent_copies(const std::string& token, std::size_t index) const
    {
        return sent_copies_all()["<" + token + "-" + std::to_string(index) + "@lp>"];
    }
    static std::string message_id(const std::string& token, std::size_t index, std::size_t size)
    {
        return core::uuid_format(outbox_message_id(harness_message(token, index, size)));
    }
    /// The rules that hold after any kill; with settled, also those once the run has gone idle.
    void check_exactly_once(bool settled)
    {
        auto entries = report();
        if (settled && !m_mail_dir.empty())
            wait_for_deliveries(entries);
        auto copies = peer_copies();
        auto sent = settled ? sent_copies_all() : std::map<std::string, std::size_t> {};
        std::size_t lost = 0, doubled = 0, misreported = 0, checked = 0;
        m_doubled_sent_copies = 0;
        for (const auto& batch : m_batches)
            for (std::size_t i = 0; i < batch.count; ++i) {
                int held = copies[harness_message_key(batch.token, i)];
                std::string where = batch.token + "-" + std::to_string(i);
                auto found = entries.find(message_id(batch.token, i, batch.size));
                if (found == entries.end()) {
                    EXPECT_EQ(held, 0) << where << " was never queued yet reached the peer";
                    continue;
                }
                const EntryState& e = found->second;
                ++checked;
                EXPECT_LE(held, 1) << where;
                doubled += held > 1 ? 1 : 0;
                misreported += e.status == "Accepted" && held == 0 ? 1 : 0;
                if (settled) {
                    lost += e.status != "Accepted" && e.status != "Failed" ? 1 : 0;
                    misreported += e.status == "Failed" && e.diagnostic != "outbox.interrupted_after_handover" ? 1 : 0;
                }
                if (e.status == "Accepted") {
                    EXPECT_EQ(held, 1) << where << " is Accepted, yet the peer does not have it";
                }
                if (!settled)
                    continue;
                if (e.status == "Failed")
                    EXPECT_EQ(e.diagnostic, "outbox.interrupted_after_handover") << where;
                else
                    EXPECT_EQ(e.status, "Accepted") << where;
                EXPECT_FALSE(e.marked) << where << ": the hand-over mark stayed";
                EXPECT_FALSE(e.followup) << where << ": its Sent copy was never finished";
                if (e.status == "Accepted") {
                    std::size_t kept = sent["<" + batch.token + "-" + std::to_string(i) + "@lp>"];
                    EXPECT_GE(kept, 1u) << where << " is Accepted, yet has no Sent copy";
                    m_doubled_sent_copies += kept > 1 ? 1 : 0;
                }
            }
        if (settled) {
            EXPECT_EQ(m_doubled_sent_copies, 0u) << "a Sent copy was made twice";
        }
        std::cout << "[ counts   ] " << checked << " entries: lost " << lost << ", doubled " << doubled
                  << ", misreported " << misreported << ", Sent copies made twice " << m_doubled_sent_copies
                  << std::endl;
    }

    struct Batch {
        std::string token;
        std::size_t count = 0;
        std::size_t size = 0;
    };

    static inline std::map<std::string, std::string> s_env;
    static inline std::map<std::string, std::string> s_ports;
    static inline fs::path s_peer_dir;
    static inline pid_t s_peer = 0;
    fs::path m_dir;
    std::string m_token;
    std::int64_t m_clock = 0;
    std::vector<Batch> m_batches;
    /// SMTP to this plaintext port (a private Exim) instead of the peer's STARTTLS port, whose
    /// deliveries land in m_mail_dir.
    std::uint16_t m_plain_smtp_port = 0;
    fs::path m_mail_dir;
    /// Sent copies made twice (none may be: a copy tried again is first looked for by Message-ID).
    std::size_t m_doubled_sent_copies = 0;
};

struct PhaseCase {
    const char* phase;
    std::size_t size;
    bool mark_set; ///< whether the kill lands after the hand-over mark, before the reply
    bool recorded = false; ///< whether the outcome is committed before the kill
};

// Mid-DATA uses a message larger than the loopback buffers, so the sender is still writing it.
constexpr PhaseCase k_phases[] = {
    { "accept", 20 * 1024, false }, // claimed, TCP connection taken, no greeting yet
    { "connect", 20 * 1024, false }, // EHLO unanswered
    { "rcpt", 20 * 1024, false }, // recipients accepted, DATA unanswered
    { "data", 8 * 1024 * 1024, false }, // part of the content read
    { "dot", 20 * 1024, true }, // the peer has the message, the reply to "." held
    // 250 received and recorded at once; the Sent copy's APPEND held, then made by the next run.
    { "append", 20 * 1024, false, true },
    // The Sent copy made, its OK held: the next run finds it by Message-ID and makes no second one.
    { "appended", 20 * 1024, false, true },
};

TEST_F(OutboxKillIntegration, kill_at_each_phase_then_recover)
{
    for (const PhaseCase& c : k_phases) {
        SCOPED_TRACE(c.phase);
        std::string token = enqueue(1, c.size);
        std::ofstream(s_peer_dir / "pause") << c.phase;
        pid_t pid = spawn(drain_args(), m_dir / "killed.out");
        ASSERT_NE(pid, 0);
        bool paused = wait_for(s_peer_dir / "paused", 60s);
        kill(pid, SIGKILL);
        EXPECT_EQ(reap(pid), -SIGKILL);
        ASSERT_TRUE(paused) << "the peer never reached the phase";
        EXPECT_EQ(file_text(s_peer_dir / "paused"), c.phase);
        fs::remove(s_peer_dir / "paused");

        auto killed = report().at(message_id(token, 0, c.size));
        EXPECT_EQ(killed.status, c.recorded ? "Accepted" : "Sending");
        EXPECT_EQ(killed.marked, c.mark_set);
        EXPECT_EQ(killed.followup, c.recorded);
        int held_at_kill = peer_copies()[harness_message_key(token, 0)];

        restart_until_idle();
        auto after = report().at(message_id(token, 0, c.size));
        EXPECT_EQ(peer_copies()[harness_message_key(token, 0)], 1);
        if (c.recorded) {
            EXPECT_EQ(held_at_kill, 1);
            EXPECT_EQ(after.status, "Accepted");
            EXPECT_EQ(sent_copies(token, 0), 1u) << "the Sent copy is made by the run after the kill";
        } else if (c.mark_set) {
            EXPECT_EQ(held_at_kill, 1);
            EXPECT_EQ(after.status, "Failed");
            EXPECT_EQ(after.diagnostic, "outbox.interrupted_after_handover");
        } else {
            EXPECT_EQ(held_at_kill, 0);
            EXPECT_EQ(after.status, "Accepted") << "never reached the peer: delivered after the restart";
        }
        check_exactly_once(true);
    }
}

// The 250 is on its way when the peer reports; the kill lands before or after the outcome is recorded.
TEST_F(OutboxKillIntegration, kill_after_the_reply)
{
    std::string token = enqueue(1, 20 * 1024);
    std::ofstream(s_peer_dir / "pause") << "replied";
    pid_t pid = spawn(drain_args(), m_dir / "killed.out");
    ASSERT_NE(pid, 0);
    bool paused = wait_for(s_peer_dir / "paused", 60s);
    kill(pid, SIGKILL);
    reap(pid);
    ASSERT_TRUE(paused);
    fs::remove(s_peer_dir / "paused");
    restart_until_idle();
    auto after = report().at(message_id(token, 0, 20 * 1024));
    EXPECT_EQ(peer_copies()[harness_message_key(token, 0)], 1);
    EXPECT_TRUE(after.status == "Accepted" || after.diagnostic == "outbox.interrupted_after_handover")
        << after.status << " " << after.diagnostic;
    check_exactly_once(true);
}

TEST_F(OutboxKillIntegration, fifty_kills_at_random_times)
{
    std::mt19937 rng(std::random_device {}());
    enqueue(12, 4 * 1024);
    // Start-up of the harness is part of the window, so some kills land before any claim.
    std::uniform_int_distribution<int> delay_ms(0, 600);
    for (int k = 0; k < 50; ++k) {
        pid_t pid = spawn(drain_args(), m_dir / "killed.out");
        ASSERT_NE(pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
        kill(pid, SIGKILL);
        int status = reap(pid);
        m_clock += 900;
        if (status == 0 && m_batches.size() < 8)
            enqueue(6, 4 * 1024); // it went idle before the kill: give the next run work
        auto copies = peer_copies();
        for (const auto& [key, count] : copies)
            if (key.find(m_token) != std::string::npos) {
                ASSERT_LE(count, 1) << key << " after kill " << k;
            }
    }
    restart_until_idle();
    check_exactly_once(true);
}

TEST_F(OutboxKillIntegration, kills_while_queueing)
{
    constexpr std::size_t k_size = 2048;
    std::mt19937 rng(std::random_device {}());
    std::uniform_int_distribution<int> delay_ms(30, 300);
    for (int k = 0; k < 5; ++k) {
        std::string token = m_token + "e" + std::to_string(k);
        fs::path out = m_dir / "enqueue.out";
        pid_t pid = spawn(harness({ "enqueue", token, "400", std::to_string(k_size), std::to_string(m_clock) }), out);
        ASSERT_NE(pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
        kill(pid, SIGKILL);
        reap(pid);
        std::size_t printed = 0;
        std::istringstream lines(file_text(out));
        for (std::string word, index; lines >> word >> index;)
            printed = std::stoul(index) + 1;
        // Every reported entry is stored; at most the one in flight beyond that.
        auto entries = report();
        std::size_t stored = 0;
        while (stored <= 400 && entries.contains(message_id(token, stored, k_size)))
            ++stored;
        EXPECT_GE(stored, printed) << token;
        EXPECT_LE(stored, printed + 1) << token;
        m_batches.push_back({ token, stored, k_size });
    }
    restart_until_idle();
    check_exactly_once(true);
    for (const auto& [id, e] : report())
        EXPECT_EQ(e.status, "Accepted") << id;
}

} // namespace
} // namespace mailops::testing

namespace mailops::testing {
namespace {

// The Sent copy when the server advertises no \Sent folder, or refuses the APPEND (the private
// peer's IMAP forwarder renames the folder in LIST replies, so Dovecot itself answers the APPEND).
class SentCopyIntegration : public OutboxKillIntegration {
protected:
    /// Lines of the forwarder's log naming that command.
    static int imap_log_count(const std::string& command)
    {
        std::istringstream in(file_text(s_peer_dir / "imap.log"));
        int n = 0;
        for (std::string line; std::getline(in, line);)
            n += line == command ? 1 : 0;
        return n;
    }
};

TEST_F(SentCopyIntegration, one_delivery_run_lists_the_folders_once_for_all_its_sent_copies)
{
    constexpr std::size_t k_messages = 3;
    const std::string token = enqueue(k_messages, 2048);
    fs::remove(s_peer_dir / "imap.log");
    EXPECT_EQ(run(drain_args()), "idle\n");
    EXPECT_EQ(imap_log_count("LIST"), 1) << file_text(s_peer_dir / "imap.log");
    EXPECT_EQ(imap_log_count("LOGOUT"), static_cast<int>(k_messages));
    Doveadm dove(s_env["LP_DOVECOT_CONF"]);
    for (std::size_t i = 0; i < k_messages; ++i) {
        auto in_sent = dove.run(
            "search -u lumen mailbox Sent header Message-ID '<" + token + "-" + std::to_string(i) + "@lp>'", true);
        EXPECT_NE(in_sent.find_first_not_of(" \n"), std::string::npos) << "copy " << i << " is not in Sent";
    }
    for (const auto& [id, entry] : report())
        EXPECT_EQ(entry.status, "Accepted") << id;
}

TEST_F(SentCopyIntegration, missing_or_refusing_sent_folder_is_a_warning)
{
    struct Case {
        const char* mode;
        const char* warning_start;
        bool logout; ///< LOGOUT after the failure
    };
    const Case cases[] = {
        { "nosent", "Mail was accepted, but no Sent mailbox was advertised.", true },
        { "badsent", "Mail was accepted, but the Sent copy could not be saved: ", false },
    };
    Doveadm dove(s_env["LP_DOVECOT_CONF"]);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        fs::remove(s_peer_dir / "imap.log");
        std::ofstream(s_peer_dir / "pause") << c.mode;
        std::string token = m_token + c.mode;
        PreparedMessage m;
        m.envelope_sender = "me@lumen.test";
        m.envelope_recipients = { "a@lumen.test" };
        m.message_bytes = harness_message(token, 0, 4096);
        SmtpTarget smtp("127.0.0.1", "lumen", core::SecretString("lumen-pass"),
            static_cast<std::uint16_t>(std::stoi(s_ports.at("starttls"))), policy::TlsMode::StartTlsRequired);
        smtp.tls_factory
            = policy::TlsContextFactory(policy::TrustAnchors { accounts::testing::read_file(s_env["LP_CA_PEM"]) });
        ImapTarget imap("127.0.0.1", s_env["LP_IMAP_USER"], core::SecretString(s_env["LP_IMAP_PASSWORD"]),
            static_cast<std::uint16_t>(std::stoi(s_ports.at("imap"))), policy::TlsMode::PlaintextLocalhostOnly);
        auto report = run_io([&] { return send_one_message(m, smtp, imap); });
        ASSERT_TRUE(report) << report.error().diagnostic.value_or("");
        EXPECT_TRUE(report->data_accepted);
        EXPECT_FALSE(report->sent_copy_saved);
        ASSERT_EQ(report->warnings.size(), 1u);
        EXPECT_TRUE(report->warnings[0].starts_with(c.warning_start)) << report->warnings[0];
        if (std::string(c.mode) == "badsent") {
            // Dovecot's NO [TRYCREATE] to the APPEND, in the error's display form.
            EXPECT_TRUE(report->warnings[0].starts_with(
                std::string(c.warning_start) + "[MailboxStateInvalid] The server "))
                << report->warnings[0];
        }
        EXPECT_EQ(imap_log_count("LOGOUT"), c.logout ? 1 : 0);
        EXPECT_EQ(peer_copies()[harness_message_key(token, 0)], 1);
        auto in_sent = dove.run("search -u lumen mailbox Sent header Message-ID '<" + token + "-0@lp>'", true);
        EXPECT_EQ(in_sent.find_first_not_of(" \n"), std::string::npos) << in_sent;
        EXPECT_FALSE(fs::exists(s_peer_dir / "pause")) << "the forwarder took the mode";
    }
}

// The connection lost while the content is still being written (the peer cuts it before the
// dot): nothing can have been accepted, so the entry waits for its retry instead of failing; the
// connection lost after the dot, before the reply, stays final with the may-have-been text.
TEST_F(SentCopyIntegration, connection_lost_before_the_dot_is_retried_after_it_is_final)
{
    const std::string cut = m_token + "cut";
    run(harness({ "enqueue", cut, "1", std::to_string(8 * 1024 * 1024), std::to_string(m_clock), "data-cut-x@lumen.test" }));
    m_batches.push_back({ cut, 1, 8 * 1024 * 1024 });
    const std::string drop = m_token + "drop";
    run(harness({ "enqueue", drop, "1", "2048", std::to_string(m_clock), "data-drop-x@lumen.test" }));
    m_batches.push_back({ drop, 1, 2048 });
    run(drain_args());
    run(drain_args());
    auto entries = report();
    auto before = entries.at(message_id(cut, 0, 8 * 1024 * 1024));
    EXPECT_EQ(before.status, "Queued");
    EXPECT_EQ(before.diagnostic, "smtp.data.before_final_dot.io");
    auto after = entries.at(message_id(drop, 0, 2048));
    EXPECT_EQ(after.status, "Failed");
    EXPECT_EQ(after.diagnostic, "smtp.data.unparseable_reply");
}

// A delivered entry whose Sent copy was refused stays Accepted; the next run makes the copy.
TEST_F(SentCopyIntegration, a_refused_sent_copy_of_a_delivered_entry_is_made_by_the_next_run)
{
    const std::string token = enqueue(1, 2048);
    std::ofstream(s_peer_dir / "pause") << "badsent";
    EXPECT_EQ(run(drain_args()), "idle\n");
    auto first = report().at(message_id(token, 0, 2048));
    EXPECT_EQ(first.status, "Accepted");
    EXPECT_TRUE(first.followup);
    EXPECT_EQ(sent_copies(token, 0), 0u);
    EXPECT_EQ(run(drain_args()), "idle\n");
    EXPECT_FALSE(report().at(message_id(token, 0, 2048)).followup);
    EXPECT_EQ(sent_copies(token, 0), 1u);
    EXPECT_EQ(peer_copies()[harness_message_key(token, 0)], 1) << "the message itself is not sent again";
}

// A sync pass killed while it stores its messages: the harness syncs a folder of its own on the
// shared Dovecot and is killed once some of its rows are committed. What it committed is a run of
// UIDs from 1 without a hole, and the folder's last_uid is the last of them, so the next start
// goes on from there and ends with every message stored once.
class SyncKillIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_env = server_env();
        MAILOPS_REQUIRE_SERVERS(m_env);
        setenv("LP_IMAP_USER", m_env["LP_IMAP_USER"].c_str(), 1);
        setenv("LP_IMAP_PASSWORD", m_env["LP_IMAP_PASSWORD"].c_str(), 1);
        m_dove.emplace(m_env["LP_DOVECOT_CONF"]);
        m_folder = unique_name("synckill");
        m_dove->create(m_folder);
        m_dir = scratch_dir("lp-sync-kill-");
    }
    void TearDown() override
    {
        if (m_dove && !m_folder.empty())
            m_dove->remove(m_folder);
        std::error_code ec;
        if (!m_dir.empty())
            fs::remove_all(m_dir, ec);
    }
    std::vector<std::string> harness(std::vector<std::string> args) const
    {
        args.insert(args.begin(), { MAILOPS_KILL_HARNESS, m_dir.string() });
        return args;
    }

    std::map<std::string, std::string> m_env;
    std::optional<Doveadm> m_dove;
    std::string m_folder;
    fs::path m_dir;
};

TEST_F(SyncKillIntegration, a_pass_killed_while_storing_resumes_after_its_last_committed_row)
{
    constexpr std::uint32_t k_count = 600;
    ASSERT_TRUE(append_messages(plaintext_target(m_env), m_folder, k_count,
        [](std::uint32_t i) { return harness_message("synckill", i, 2048); }));
    // The harness makes the store; this process reads it while the next one writes.
    ASSERT_EQ(reap(spawn(harness({ "report" }), m_dir / "report.out")), 0);
    std::array<std::uint8_t, crypto::Key32::size()> key_bytes {};
    key_bytes.fill(0x11);
    auto db = store::database_open_with_db_key(
        m_dir, crypto::Key32(std::span<const std::uint8_t, crypto::Key32::size()>(key_bytes)));
    ASSERT_TRUE(db);
    auto scalar = [&](const std::string& sql) {
        auto lock = db->lock();
        auto stmt = store::Statement::prepare(lock, sql);
        if (!stmt || !stmt->step().value_or(false))
            return std::string("?");
        if (stmt->column_type(0) == SQLITE_NULL)
            return std::string("NULL");
        return std::to_string(stmt->integer(0).value_or(-1));
    };
    const auto sync_args = harness({ "sync", m_folder, m_env["LP_IMAP_PORT"] });
    bool killed = false;
    for (int attempt = 0; attempt < 3 && !killed; ++attempt) {
        pid_t pid = spawn(sync_args, m_dir / "sync.out");
        ASSERT_NE(pid, 0);
        const auto deadline = std::chrono::steady_clock::now() + 300s;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline && waitpid(pid, &status, WNOHANG) == 0) {
            auto rows = std::stoll("0" + scalar("SELECT count(*) FROM messages"));
            if (rows > 0 && rows < k_count) {
                ::kill(pid, SIGKILL);
                killed = true;
                break;
            }
            std::this_thread::sleep_for(2ms);
        }
        if (killed)
            EXPECT_EQ(reap(pid), -SIGKILL);
        else if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            reap(pid);
            FAIL() << "no rows were committed in time";
        } else {
            // It ended before a commit was seen: empty the store and try again.
            scalar("DELETE FROM messages");
            scalar("UPDATE mailboxes SET last_uid = 0");
        }
    }
    ASSERT_TRUE(killed) << "the pass was never seen part-way";
    const std::string committed = scalar("SELECT count(*) FROM messages");
    EXPECT_EQ(scalar("SELECT count(DISTINCT remote_uid) FROM messages"), committed);
    EXPECT_EQ(scalar("SELECT min(remote_uid) FROM messages"), "1");
    EXPECT_EQ(scalar("SELECT max(remote_uid) FROM messages"), committed) << "a hole below the last committed UID";
    EXPECT_EQ(scalar("SELECT last_uid FROM mailboxes"), committed) << "progress is not the last committed row";

    fs::path out = m_dir / "resume.out";
    ASSERT_EQ(reap(spawn(sync_args, out)), 0) << file_text(out);
    EXPECT_EQ(file_text(out), "synced " + std::to_string(k_count) + "\n");
    EXPECT_EQ(scalar("SELECT count(*) FROM messages"), std::to_string(k_count));
    EXPECT_EQ(scalar("SELECT count(DISTINCT remote_uid) FROM messages"), std::to_string(k_count));
    EXPECT_EQ(scalar("SELECT last_uid FROM mailboxes"), std::to_string(k_count));
}

// A folder re-created on the server while the store holds its old messages, with the pass that
// re-reads it killed at several moments (before and while the rows are matched again). After the
// next start the folder holds exactly the new folder's window: every row has a UID, none is
// doubled or lost, and the rows of messages found again keep their row.
TEST_F(SyncKillIntegration, a_recreated_folder_killed_while_matching_ends_as_a_first_sync)
{
    // Old folder: old-0..old-599 (UIDs 1..600, all stored: the harness's folder starts at last UID
    // 0). New folder: old-0..old-299, new-0..new-9, old-300..old-599 (UIDs 1..610); a pass of 500
    // reads its window 111..610: old-110..old-599 found again, new-0..new-9 new, old-0..old-109 gone.
    auto new_message = [](std::uint32_t i) {
        if (i < 300)
            return harness_message("rk-old", i, 1024);
        if (i < 310)
            return harness_message("rk-new", i - 300, 1024);
        return harness_message("rk-old", i - 10, 1024);
    };
    const std::vector<std::int64_t> thresholds { -1, 0, 150, 420 };
    int kills = 0;
    int lost = 0;
    int doubled = 0;
    for (std::size_t round = 0; round < thresholds.size(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path dir = m_dir / ("round" + std::to_string(round));
        fs::create_directories(dir);
        m_dove->remove(m_folder);
        m_dove->create(m_folder);
        ASSERT_TRUE(append_messages(plaintext_target(m_env), m_folder, 600,
            [](std::uint32_t i) { return harness_message("rk-old", i, 1024); }));
        auto args = [&](std::vector<std::string> rest) {
            rest.insert(rest.begin(), { MAILOPS_KILL_HARNESS, dir.string() });
            return rest;
        };
        const auto sync_args = args({ "sync", m_folder, m_env["LP_IMAP_PORT"] });
        ASSERT_EQ(reap(spawn(args({ "report" }), dir / "report.out")), 0);
        ASSERT_EQ(reap(spawn(sync_args, dir / "first.out")), 0) << file_text(dir / "first.out");
        std::array<std::uint8_t, crypto::Key32::size()> key_bytes {};
        key_bytes.fill(0x11);
        auto db = store::database_open_with_db_key(
            dir, crypto::Key32(std::span<const std::uint8_t, crypto::Key32::size()>(key_bytes)));
        ASSERT_TRUE(db);
        auto scalar = [&](const std::string& sql) {
            auto lock = db->lock();
            auto stmt = store::Statement::prepare(lock, sql);
            if (!stmt || !stmt->step().value_or(false))
                return std::string("?");
            if (stmt->column_type(0) == SQLITE_NULL)
                return std::string("NULL");
            if (stmt->column_type(0) == SQLITE_TEXT)
                return stmt->text(0).value_or("?");
            return std::to_string(stmt->integer(0).value_or(-1));
        };
        auto ids = [&]() {
            std::set<std::string> out;
            auto lock = db->lock();
            auto stmt = store::Statement::prepare(lock, "SELECT id FROM messages");
            while (stmt && stmt->step().value_or(false))
                out.insert(stmt->text(0).value_or(""));
            return out;
        };
        ASSERT_EQ(scalar("SELECT count(*) FROM messages"), "600");
        const auto before = ids();

        const auto old_validity = m_dove->uid_validity(m_folder);
        m_dove->remove(m_folder);
        m_dove->create(m_folder);
        const auto new_validity = old_validity + 1000 + static_cast<std::uint32_t>(round);
        m_dove->run("mailbox update -u lumen --uid-validity " + std::to_string(new_validity) + " '" + m_folder + "'");
        ASSERT_TRUE(append_messages(plaintext_target(m_env), m_folder, 610, new_message));

        // Killed once the pass has reset the folder (-1: at once) and re-matched so many rows.
        const std::int64_t threshold = thresholds[round];
        const std::string validity_text = std::to_string(new_validity);
        pid_t pid = spawn(sync_args, dir / "killed.out");
        ASSERT_NE(pid, 0);
        bool killed = false;
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline && waitpid(pid, &status, WNOHANG) == 0) {
            const bool reset = threshold < 0 || scalar("SELECT uid_validity FROM mailboxes") == validity_text;
            const auto matched = reset && threshold >= 0
                ? std::stoll("0" + scalar("SELECT count(*) FROM messages WHERE remote_uid IS NOT NULL"))
                : 0;
            if (reset && matched >= threshold && matched < 500) {
                ::kill(pid, SIGKILL);
                killed = true;
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
        if (killed) {
            EXPECT_EQ(reap(pid), -SIGKILL);
            ++kills;
        } else {
            if (std::chrono::steady_clock::now() >= deadline)
                ::kill(pid, SIGKILL);
            reap(pid); // it ended before the moment was seen: the resume below checks the same end
        }
        // Whatever the moment, nothing committed is doubled.
        EXPECT_EQ(scalar("SELECT count(*) - count(DISTINCT message_id_fp) FROM messages"), "0");

        fs::path out = dir / "resume.out";
        ASSERT_EQ(reap(spawn(sync_args, out)), 0) << file_text(out);
        EXPECT_EQ(file_text(out), "synced 610\n");
        EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE remote_uid IS NULL"), "0") << "rows no operation can reach";
        EXPECT_EQ(scalar("SELECT count(DISTINCT remote_uid) || ',' || min(remote_uid) || ',' || max(remote_uid) FROM "
                         "messages"),
            "500,111,610");
        lost += 500 - std::stoi("0" + scalar("SELECT count(DISTINCT message_id_fp) FROM messages"));
        doubled += std::stoi("0" + scalar("SELECT count(*) - count(DISTINCT message_id_fp) FROM messages"));
        EXPECT_EQ(scalar("SELECT last_uid || ',' || sync_state FROM mailboxes"), "610,Synced");
        const auto after = ids();
        std::size_t kept = 0;
        for (const auto& id : after)
            kept += before.contains(id) ? 1 : 0;
        EXPECT_EQ(kept, 490u) << "the rows of messages found again keep their row";
    }
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(doubled, 0);
    EXPECT_GE(kills, 2) << "too few passes were seen part-way";
    std::cout << "[ recreate kills ] " << kills << " killed, lost " << lost << ", doubled " << doubled << "\n";
}

// The same against a real MTA: SMTP goes to a private Exim, the Sent copy through the peer's IMAP
// listener (which holds the APPEND when asked). A stop after Exim's 250 leaves the entry Accepted
// and its Sent copy to the next run; random kills during sends never lose, double or misreport one.
class EximKillIntegration : public OutboxKillIntegration {
protected:
    void SetUp() override
    {
        OutboxKillIntegration::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (std::string why = PrivateExim::unavailable(); !why.empty())
            GTEST_SKIP() << why;
        std::string why;
        ASSERT_TRUE(m_exim.start(why)) << why;
        m_plain_smtp_port = m_exim.port();
        m_mail_dir = m_exim.mail_dir();
    }

    PrivateExim m_exim;
};

TEST_F(EximKillIntegration, stop_after_the_250_leaves_the_message_accepted_and_its_sent_copy_to_the_next_run)
{
    std::string token = enqueue(1, 20 * 1024);
    std::ofstream(s_peer_dir / "pause") << "append";
    pid_t pid = spawn(drain_args(), m_dir / "killed.out");
    ASSERT_NE(pid, 0);
    bool paused = wait_for(s_peer_dir / "paused", 60s);
    kill(pid, SIGKILL);
    reap(pid);
    ASSERT_TRUE(paused) << file_text(m_dir / "killed.out") << m_exim.log();
    fs::remove(s_peer_dir / "paused");
    auto killed = report().at(message_id(token, 0, 20 * 1024));
    EXPECT_EQ(killed.status, "Accepted") << "recorded the moment Exim answered";
    EXPECT_TRUE(killed.followup);
    EXPECT_EQ(sent_copies(token, 0), 0u);
    restart_until_idle();
    EXPECT_EQ(sent_copies(token, 0), 1u);
    check_exactly_once(true);
}

TEST_F(EximKillIntegration, twenty_kills_at_random_times_during_sends)
{
    std::mt19937 rng(std::random_device {}());
    enqueue(10, 4 * 1024);
    std::uniform_int_distribution<int> delay_ms(0, 600);
    for (int k = 0; k < 20; ++k) {
        pid_t pid = spawn(drain_args(), m_dir / "killed.out");
        ASSERT_NE(pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
        kill(pid, SIGKILL);
        int status = reap(pid);
        m_clock += 900;
        if (status == 0 && m_batches.size() < 5)
            enqueue(5, 4 * 1024);
    }
    restart_until_idle();
    check_exactly_once(true);
}

} // namespace
} // namespace mailops::testing

