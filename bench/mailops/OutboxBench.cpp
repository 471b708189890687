// Outgoing mail benchmarks.
//   delivery        queued messages of 20 KiB (200 and 1,000; LP_BENCH_OUTBOX_MESSAGES for one count), delivered
//                   by `drain_outbox` runs until nothing is due, through a private Dovecot's
//                   submission service (STARTTLS, AUTH; relaying to a private aiosmtpd peer) with
//                   the Sent copy appended over plaintext loopback IMAP. Against it, Python's
//                   smtplib and imaplib (outbox_peer.py) send the same number of messages of the
//                   same size, one SMTP connection and one APPEND session per message. Ours also
//                   claims, unseals and records every entry, and lists the folders once per
//                   delivery run (at most 20 messages). 200 and 1,000 messages; ours and the peer
//                   alternate run by run (bench/support/SideBySide.h), before the benchmarks below.
//   due_query / scheduler_tick
//                   10,000 outbox entries, none due (half settled, half retried an hour later):
//                   the scheduler's due query alone, and one whole tick of the scheduler.
#include "../support/SideBySide.h"

#include "accounts/AppLock.h"
#include "core/Uuid.h"
#include "crypto/Key.h"
#include "mailops/MailOps.h"
#include "mailops/OutboxDelivery.h"
#include "mailops/SendScheduler.h"
#include "store/Accounts.h"
#include "store/Db.h"
#include "store/RecordSupport.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

// Handed to posix_spawn so that the mail peer inherits this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// Used both as SQL text and as the source of BenchStore::account, which dereferences the parse
// result, so it must remain a well-formed UUID.
constexpr const char* k_account = "6d2f0c1e-4b8a-4e3f-9a71-2c5d8e0f1b34";
// Upper limit for our messages in bytes, also passed to the Python script so both sides send the
// same size.
constexpr std::size_t k_size = 20 * 1024;

// Runs a command through the shell and returns its standard output. Error output is captured only
// when the command itself redirects it, as the callers that want it in the exception text do.
std::string shell(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        throw std::runtime_error("popen: " + command);
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    // pclose waits for the command; a non-zero exit status and a failed wait both throw, so
    // callers never parse the output of a failed command.
    if (pclose(pipe) != 0)
        throw std::runtime_error("failed: " + command + "\n" + out);
    return out;
}

// A file that cannot be opened yields an empty string, not an exception.
std::string file_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Runs one or more statements while holding the database lock. SQLite allocates the error text, so
// it is copied before being freed and then thrown.
void sql(store::Database& db, const std::string& text)
{
    auto lock = db.lock();
    char* message = nullptr;
    if (sqlite3_exec(lock.handle(), text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::string why = message ? message : "";
        sqlite3_free(message);
        throw std::runtime_error("sql: " + why);
    }
}

// Token and index together make the subject and Message-ID unique across the messages of a run and
// across repetitions.
std::string bench_message(const std::string& token, std::size_t index)
{
    std::string id = token + "-" + std::to_string(index);
    std::string out = "From: Me <me@lumen.test>\r\nTo: A <a@lumen.test>\r\nSubject: bench " + id
        + "\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + id
        + "@lp>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n";
    static const std::string k_line = std::string(76, 'x') + "\r\n";
    // Only whole lines are added, so the result never exceeds k_size and falls short by less than
    // 78 bytes. For the id "obench1-0" the headers take 206 bytes, 259 lines fit, and the message
    // is 20,408 bytes.
    while (out.size() + k_line.size() <= k_size)
        out += k_line;
    return out;
}

/// A fresh encrypted store with the one account row.
struct BenchStore {
    fs::path dir;
    store::Database db;
    crypto::Key32 root = crypto::Key32::random();
    std::unique_ptr<store::OutboxStore> outbox;
    std::optional<store::PrefsStore> prefs;
    store::Uuid account = *core::try_parse_uuid(k_account);

    BenchStore()
        : dir(fs::temp_directory_path() / ("lp-outbox-bench-" + std::to_string(std::random_device {}())))
    {
        fs::create_directories(dir);
        auto opened = store::database_open_with_db_key(dir, crypto::Key32::random());
        if (!opened)
            throw std::runtime_error("store did not open");
        db = *opened;
        // The sealed columns hold a filler byte: drain_all fills in its AccountView by hand and
        // takes no settings from this row.
        sql(db,
            std::string("INSERT INTO accounts (id, display_name_sealed, email_address_sealed, provider_type, "
                        "imap_config_sealed, smtp_config_sealed, sync_policy, attachment_policy, "
                        "remote_content_policy, draft_policy, encryption_policy, created_at, updated_at) VALUES ('")
                + k_account + "', x'01', x'01', 'Generic', x'01', x'01', '', '', '', '', '', 0, 0)");
        outbox = std::make_unique<store::OutboxStore>(db, root);
        prefs.emplace(store::prefs_store_new(db, root));
    }
    ~BenchStore()
    {
        // Members are destroyed only after this body, which would be after the directory is gone.
        // Both stores are therefore released first, then the database handle, and only then are
        // the files removed.
        outbox.reset();
        prefs.reset();
        db = store::Database {};
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// A private aiosmtpd peer and a private Dovecot whose submission relays to it, made once.
class DeliveryServers {
public:
    // The order matters: the certificates must exist before the peer is started with them, and the
    // peer must have published its relay port before Dovecot is configured to use it.
    DeliveryServers()
        : m_dir(fs::temp_directory_path() / ("lp-outbox-bench-srv-" + std::to_string(std::random_device {}())))
    {
        fs::create_directories(m_dir / "peer");
        // The base lies in 42000..49999 and three consecutive ports are used: IMAP, one more for
        // the Dovecot script, and submission. The highest possible is 50001, which fits 16 bits.
        std::uint16_t base = static_cast<std::uint16_t>(42000 + std::random_device {}() % 8000);
        m_imap = base;
        m_submission = static_cast<std::uint16_t>(base + 2);
        shell("LP_SERVERS_DIR='" + m_dir.string() + "' bash -c '. " MAIL_SOURCE_DIR
              "/scripts/servers.d/lib-servers.bash; lp_pki_ensure' 2>&1");
        fs::path pki = m_dir / "pki";
        std::vector<std::string> args = { "/usr/bin/python3", MAIL_SOURCE_DIR "/scripts/servers.d/smtp-peer.py",
            (m_dir / "peer").string(), (pki / "server.pem").string(), (pki / "server.key").string(), "0", "0", "0",
            "0", "0", "--control", (m_dir / "peer").string(), "--imap-upstream", std::to_string(m_imap) };
        // argv points into the strings of args, so args must stay alive and unchanged until the
        // spawn.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_peer, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("the SMTP peer did not start");
        // Waits up to 400 * 25 ms = 10 seconds for the peer to write its port file.
        for (int i = 0; i < 400 && !fs::exists(m_dir / "peer" / "ports"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        std::ifstream ports(m_dir / "peer" / "ports");
        std::string line;
        while (std::getline(ports, line))
            if (line.starts_with("relay="))
                m_relay = line.substr(6);
        // A timeout ends here too, since a missing file yields no lines and leaves m_relay empty.
        if (m_relay.empty())
            throw std::runtime_error("the SMTP peer wrote no ports");
        auto conf = script("private-start outbox " + std::to_string(m_imap) + " " + std::to_string(base + 1) + " "
            + std::to_string(m_submission) + " " + m_relay);
        while (!conf.empty() && conf.back() == '\n')
            conf.pop_back();
        // The script prints the configuration path as its last line. With a single line rfind
        // returns npos, and npos + 1 wraps to 0, which keeps the whole string.
        m_conf = conf.substr(conf.rfind('\n') + 1);
        // Any doveadm failure throws, so an unusable server or Sent folder stops the setup before
        // anything is timed.
        doveadm("mailbox status -u lumen messages Sent");
    }
    ~DeliveryServers()
    {
        // A destructor must not let an exception out, and the peer still has to be stopped if this
        // script fails. Dovecot goes first because it relays to the peer.
        try {
            script("private-stop outbox");
        } catch (...) {
        }
        // Zero means the peer never started; kill with pid 0 would signal this process's whole
        // group. waitpid then reaps the child before its directory is deleted.
        if (m_peer > 0) {
            kill(m_peer, SIGTERM);
            waitpid(m_peer, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    /// Empties the Sent folder and the peer's mail folder between repetitions.
    void reset()
    {
        // Both sides must start from empty folders, because the checks after a run compare
        // absolute counts.
        doveadm("expunge -u lumen mailbox Sent all");
        for (const auto& f : fs::directory_iterator(m_dir / "peer" / "mail"))
            fs::remove(f.path());
    }
    // Counts only .eml files, so anything else the peer keeps in that folder does not distort the
    // result.
    std::size_t delivered() const
    {
        std::size_t n = 0;
        for (const auto& f : fs::directory_iterator(m_dir / "peer" / "mail"))
            n += f.path().extension() == ".eml";
        return n;
    }
    std::uint32_t sent_copies()
    {
        auto printed = doveadm("mailbox status -u lumen messages Sent");
        auto at = printed.find("messages=");
        // The number follows the nine characters of "messages=" and stoul stops at the first
        // non-digit. Output without that field counts as 0, which fails the caller's comparison.
        return at == std::string::npos ? 0 : static_cast<std::uint32_t>(std::stoul(printed.substr(at + 9)));
    }
    std::string doveadm(const std::string& args) { return shell("doveadm -c '" + m_conf + "' " + args + " 2>&1"); }
    std::uint16_t imap() const { return m_imap; }
    std::uint16_t submission() const { return m_submission; }
    std::string ca() const { return (m_dir / "pki" / "ca.pem").string(); }

private:
    std::string script(const std::string& args)
    {
        return shell("LP_SERVERS_DIR='" + m_dir.string() + "' bash '" MAIL_SOURCE_DIR "/scripts/servers.d/dovecot.sh' "
            + args + " 2>&1");
    }
    fs::path m_dir;
    std::uint16_t m_imap = 0;
    std::uint16_t m_submission = 0;
    std::string m_relay;
    std::string m_conf;
    pid_t m_peer = 0;
};

// The servers start at the first call and live until the program exits. Both delivery functions
// call reset() through here before timing, so startup is never part of a measurement.
DeliveryServers& servers()
{
    static DeliveryServers s;
    return s;
}

std::size_t outbox_messages()
{
    const char* count = std::getenv("LP_BENCH_OUTBOX_MESSAGES");
    return count ? std::stoul(count) : 1000;
}

// Delivers everything due in the store and returns the elapsed seconds. The clock starts after the
// account view and TLS context are built, so reading the CA file is not counted.
double drain_all(BenchStore& s)
{
    accounts::AccountView view;
    view.id = k_account;
    view.email_address = "me@lumen.test";
    view.imap_host = view.smtp_host = "127.0.0.1";
    view.imap_port = servers().imap();
    view.imap_tls = store::TlsMode::PlaintextLocalhostOnly;
    view.smtp_port = servers().submission();
    view.smtp_tls = store::TlsMode::StartTlsRequired;
    view.username = "lumen";
    mailops::DeliveryContext context;
    context.outbox = s.outbox.get();
    context.prefs = &*s.prefs;
    // Trust comes from the CA file generated for this run, against which the submission server's
    // certificate is checked.
    context.tls = policy::TlsContextFactory(policy::TrustAnchors { file_text(servers().ca()) });
    auto start = Clock::now();
    for (;;) {
        asio::io_context io;
        // asio::detached discards the coroutine's outcome, exceptions included. Failures therefore
        // show up only in the counts that ours_delivery compares afterwards.
        asio::co_spawn(io, mailops::drain_outbox(context, view, "lumen-pass"), asio::detached);
        io.run();
        // Another pass runs while any account has due entries; at 20 messages per pass, 1,000
        // messages need at least 50. A failed query also ends the loop, and entries postponed to a
        // later time are not waited for. These queries are part of the measured time.
        auto due = s.outbox->due_accounts(static_cast<std::int64_t>(mailops::unix_now_secs()));
        if (!due || due->empty())
            break;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One delivery of `count` queued messages by ours: the queue is filled outside the timed part.
double ours_delivery(std::size_t count)
{
    // Gives each repetition its own token, so Message-IDs never repeat between runs.
    static int repetition = 0;
    servers().reset();
    BenchStore s;
    std::string token = "obench" + std::to_string(++repetition);
    // Passed as both due time and creation time, which makes every entry due at once.
    auto now = static_cast<std::int64_t>(mailops::unix_now_secs());
    for (std::size_t i = 0; i < count; ++i) {
        mailops::PreparedMessage m;
        m.envelope_sender = "me@lumen.test";
        m.envelope_recipients = { "a@lumen.test" };
        m.message_bytes = bench_message(token, i);
        if (!mailops::enqueue_outbox_entry(*s.outbox, s.account, m, now, now))
            throw std::runtime_error("enqueue failed");
    }
    double seconds = drain_all(s);
    // Checked after the clock has stopped. The counts must match exactly, so a duplicate fails the
    // run just as a lost message does.
    if (servers().delivered() != count || servers().sent_copies() != count)
        throw std::runtime_error("not every message was delivered with its Sent copy");
    return seconds;
}

double python_delivery(std::size_t count)
{
    static int repetition = 0;
    servers().reset();
    // Error output is not merged in, because stod below needs the standard output to begin with
    // the number.
    auto printed = shell("/usr/bin/python3 '" MAIL_SOURCE_DIR "/bench/mailops/outbox_peer.py' "
        + std::to_string(servers().submission()) + " " + std::to_string(servers().imap()) + " '" + servers().ca()
        + "' " + std::to_string(count) + " " + std::to_string(k_size) + " py" + std::to_string(++repetition));
    if (servers().delivered() != count)
        throw std::runtime_error("the Python reference did not deliver every message");
    // The time is the figure the script prints, not one measured around the shell call.
    return std::stod(printed);
}

// ----- scheduler idle cost -----

struct IdleFixture {
    // Declared first and so destroyed last: the account store and lock state below are gone before
    // the database and its directory.
    BenchStore s;
    std::shared_ptr<accounts::AppLockState> applock;
    std::optional<store::AccountStore> accounts;
    // Taken once and used as the current time by both benchmarks. Entries due an hour after it
    // therefore never become due, however long the program runs.
    std::int64_t now = static_cast<std::int64_t>(mailops::unix_now_secs());

    IdleFixture()
    {
        mailops::PreparedMessage m;
        m.envelope_sender = "me@lumen.test";
        m.envelope_recipients = { "a@lumen.test" };
        m.message_bytes = bench_message("idle", 0);
        // One real entry goes through the normal enqueue path so that its sealed columns have the
        // proper form for copying. It stays pending with the 4,999 even copies, making 5,000
        // waiting against 5,000 settled.
        auto id = mailops::enqueue_outbox_entry(*s.outbox, s.account, m, now + 3600, now);
        if (!id)
            throw std::runtime_error("enqueue failed");
        // 9,999 copies of the sealed row in one transaction: odd ones settled, even ones due in an hour.
        sql(s.db,
            "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
            "INSERT INTO outbox (id, account_id, message_id, status, raw_message_sealed, recipients_sealed, attempts, "
            "next_attempt_at, last_error_sealed, created_at, updated_at) "
            "SELECT printf('%08x-0000-4000-8000-%012x', i, i), account_id, message_id, "
            "CASE WHEN i % 2 = 1 THEN '"
                + std::string(store::outbox_status_to_sql(store::OutboxStatus::Accepted))
                + "' ELSE status END, raw_message_sealed, recipients_sealed, attempts, next_attempt_at, "
                  "last_error_sealed, created_at, updated_at FROM n, outbox WHERE outbox.id = '"
                + store::uuid_text(*id) + "'; COMMIT;");
        applock = std::make_shared<accounts::AppLockState>(
            s.dir / "applock.json", accounts::StoredLock {}, crypto::KdfParams { "argon2id", 1, 8192, 1, 1 });
        accounts.emplace(s.db, s.root);
    }
};

// Built at the first call and shared by both scheduler benchmarks, which call it ahead of their
// loops to keep the 10,000 inserts out of the timing.
IdleFixture& idle()
{
    static IdleFixture f;
    return f;
}

void BM_due_query_10k_none_due(benchmark::State& state)
{
    auto& f = idle();
    for (auto _ : state) {
        auto due = f.s.outbox->due_accounts(f.now);
        // An error or a non-empty result invalidates the benchmark; otherwise a query that failed
        // early could pass for a fast one.
        if (!due || !due->empty())
            state.SkipWithError("the due query found work");
        benchmark::DoNotOptimize(due);
    }
}

void BM_scheduler_tick_10k_none_due(benchmark::State& state)
{
    auto& f = idle();
    asio::io_context io;
    // The handles are plain pointers into the fixture, which is static and outlives the scheduler.
    mailops::LoopHandles handles;
    handles.applock = f.applock;
    handles.accounts = &*f.accounts;
    handles.outbox = f.s.outbox.get();
    handles.prefs = &*f.s.prefs;
    mailops::SchedulerTiming timing;
    // Replaces the real clock with the fixture's fixed time, so each tick sees the same outbox
    // with nothing due.
    timing.unix_clock = [&f] { return f.now; };
    // A single scheduler serves all iterations, so its construction is not timed and whatever
    // state it keeps carries over from tick to tick.
    auto scheduler = std::make_shared<mailops::SendScheduler>(io.get_executor(), handles, timing);
    for (auto _ : state) {
        asio::co_spawn(io, scheduler->tick(), asio::detached);
        // Once run() has drained its work the context counts as stopped, and a second run() would
        // return at once without executing the tick. The coroutine queued just above survives the
        // restart.
        io.restart();
        io.run();
    }
}

} // namespace

BENCHMARK(BM_due_query_10k_none_due)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_scheduler_tick_10k_none_due)->Repetitions(5)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    // Delivery beside smtplib + imaplib, run by run; LP_BENCH_OUTBOX_MESSAGES replaces the two
    // counts by one, LP_BENCH_ROUNDS the number of runs of each side (5).
    std::vector<std::size_t> counts { 200, 1000 };
    if (std::getenv("LP_BENCH_OUTBOX_MESSAGES"))
        counts = { outbox_messages() };
    const char* rounds_text = std::getenv("LP_BENCH_ROUNDS");
    // Values below 1 are raised to one round, so "0" still measures each side once.
    const int rounds = rounds_text ? std::max(1, std::stoi(rounds_text)) : 5;
    for (std::size_t count : counts)
        bench_support::side_by_side("outbox delivery, " + std::to_string(count) + " messages of 20 KiB",
            "smtplib+imaplib", rounds, [&] { return ours_delivery(count); }, [&] { return python_delivery(count); },
            1.0);
    // The delivery comparison is already finished here, so benchmark flags such as a name filter
    // affect only the two scheduler benchmarks.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
