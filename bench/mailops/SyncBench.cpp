// Folder synchronisation side by side with mbsync, over the same loopback plaintext IMAP to a
// private Dovecot instance (scripts/servers.d/dovecot.sh private-start) holding a generated corpus
// (Corpus.h; LP_BENCH_MESSAGES messages, 20,000 by default, written once into its maildir; the
// instance and its folders are removed at the end). Ours and mbsync alternate run by run
// (bench/support/SideBySide.h); LP_BENCH_ROUNDS runs each (5 by default):
//   first sync     ours: sync_mailbox passes of limit 500 from a folder row with base 0 until the
//                  last UID is the top UID, into a fresh encrypted store; mbsync: the folder pulled
//                  into an empty maildir.
//   incremental    200 new messages appended (outside the timed part), then one pass and one
//                  mbsync run over them.
//   nothing new    one pass against one mbsync run with nothing new.
// Ours also parses, sanitises, seals and indexes every message. mbsync's channel is "Sync Pull":
// it also brings flag changes of known messages down; ours does not sync flags (it only adds), so
// the no-op figure compares a flag check of every message (mbsync) with a UID check (ours).
#include "Corpus.h"
#include "../support/SideBySide.h"

#include "mailops/MailOps.h"
#include "store/Db.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

template<typename F> auto run_io(F&& f)
{
    using T = typename std::invoke_result_t<F>::value_type;
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await f()); }, asio::detached);
    io.run();
    return std::move(*out);
}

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
    if (pclose(pipe) != 0)
        throw std::runtime_error("failed: " + command + "\n" + out);
    return out;
}

std::uint32_t field(const std::string& text, const std::string& key)
{
    auto at = text.find(key + "=");
    return at == std::string::npos ? 0 : static_cast<std::uint32_t>(std::stoul(text.substr(at + key.size() + 1)));
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The private server, its corpus and the mbsync configuration, made once for the whole run.
class BenchServer {
public:
    BenchServer()
        : m_dir(fs::temp_directory_path() / ("lp-mo-bench-" + std::to_string(std::random_device {}())))
        , m_port(static_cast<std::uint16_t>(41000 + std::random_device {}() % 8000))
        , m_corpus(20261216)
    {
        const char* count = std::getenv("LP_BENCH_MESSAGES");
        m_messages = count ? static_cast<std::uint32_t>(std::stoul(count)) : 20'000;
        fs::create_directories(m_dir);
        auto conf = script("private-start bench " + std::to_string(m_port) + " " + std::to_string(m_port + 1));
        while (!conf.empty() && conf.back() == '\n')
            conf.pop_back();
        m_conf = conf.substr(conf.rfind('\n') + 1);
        for (const char* folder : { "Full", "Inc" }) {
            doveadm(std::string("mailbox create -u lumen ") + folder);
        }
        bench_corpus::Corpus full(7), inc(7);
        inject("Full", full, m_messages);
        inject("Inc", inc, m_messages);
        write_mbsync_config();
    }
    ~BenchServer()
    {
        try {
            script("private-stop bench");
        } catch (...) {
        }
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    std::uint16_t port() const { return m_port; }
    std::uint32_t messages() const { return m_messages; }
    const fs::path& dir() const { return m_dir; }

    std::string doveadm(const std::string& args) { return shell("doveadm -c '" + m_conf + "' " + args + " 2>&1"); }
    std::uint32_t top_uid(const std::string& folder)
    {
        return field(doveadm("mailbox status -u lumen uidnext " + folder), "uidnext") - 1;
    }
    /// Writes `count` messages into the folder's maildir and lets Dovecot index them.
    void inject(const std::string& folder, bench_corpus::Corpus& corpus, std::uint32_t count)
    {
        fs::path fresh = m_dir / "dovecot" / "bench" / "home" / "lumen" / "Maildir" / ("." + folder) / "new";
        fs::create_directories(fresh);
        for (std::uint32_t i = 0; i < count; ++i) {
            std::ofstream out(fresh / (std::to_string(1'700'000'000 + m_seq) + ".M" + std::to_string(m_seq) + ".bench"),
                std::ios::binary);
            ++m_seq;
            out << corpus.next();
        }
        shell("chown -R lpmail:lpmail '" + (m_dir / "dovecot" / "bench" / "home").string() + "' 2>/dev/null || true");
        doveadm("mailbox status -u lumen messages " + folder);
    }
    bench_corpus::Corpus& inc_corpus() { return m_inc_more; }

    /// Empties a maildir of mbsync's and runs one sync of the channel; seconds.
    double mbsync(const std::string& channel, bool fresh)
    {
        fs::path near = m_dir / "mbsync" / channel;
        if (fresh)
            fs::remove_all(near);
        fs::create_directories(near);
        auto start = Clock::now();
        shell("mbsync -q -c '" + (m_dir / "mbsyncrc").string() + "' " + channel + " 2>&1");
        return seconds_since(start);
    }

private:
    std::string script(const std::string& args)
    {
        return shell("LP_SERVERS_DIR='" + m_dir.string() + "' bash '" MAIL_SOURCE_DIR "/scripts/servers.d/dovecot.sh' "
            + args + " 2>&1");
    }
    void write_mbsync_config()
    {
        std::ofstream rc(m_dir / "mbsyncrc");
        rc << "IMAPAccount bench\nHost 127.0.0.1\nPort " << m_port
           << "\nUser lumen\nPass lumen-pass\nSSLType None\nAuthMechs LOGIN\n\n"
              "IMAPStore remote\nAccount bench\n\n";
        for (const char* channel : { "full", "inc" }) {
            const std::string folder = channel == std::string("full") ? "Full" : "Inc";
            rc << "MaildirStore local_" << channel << "\nPath " << (m_dir / "mbsync" / channel).string() << "/\n\n"
               << "Channel " << channel << "\nFar :remote:" << folder << "\nNear :local_" << channel << ":" << folder
               << "\nCreate Near\nSync Pull\nSyncState *\n\n";
        }
    }

    fs::path m_dir;
    std::uint16_t m_port;
    bench_corpus::Corpus m_corpus;
    bench_corpus::Corpus m_inc_more { 99 };
    std::string m_conf;
    std::uint32_t m_messages = 0;
    std::uint64_t m_seq = 0;
};

BenchServer& server()
{
    static BenchServer s;
    return s;
}

// A fresh "mail.db" with one account and the folder planted with base 0.
class OurStore {
public:
    explicit OurStore(const std::string& folder)
        : m_dir(server().dir() / ("store-" + std::to_string(std::random_device {}())))
    {
        fs::create_directories(m_dir);
        auto opened = store::database_open_with_db_key(m_dir, crypto::Key32::random());
        if (!opened)
            throw std::runtime_error("store did not open");
        m_db = *opened;
        auto root = crypto::Key32::random();
        m_mailboxes = std::make_unique<store::MailboxStore>(m_db, root);
        m_messages = std::make_unique<store::MessageStore>(m_db, root);
        m_account = core::uuid_v4_bytes();
        {
            auto lock = m_db.lock();
            std::string sql = "INSERT INTO accounts (id, display_name_sealed, email_address_sealed, provider_type, "
                              "imap_config_sealed, smtp_config_sealed, sync_policy, attachment_policy, "
                              "remote_content_policy, draft_policy, encryption_policy, created_at, updated_at) VALUES ('"
                + core::uuid_format(m_account) + "', x'01', x'01', 'Generic', x'01', x'01', '', '', '', '', '', 0, 0);";
            sqlite3_exec(lock.handle(), sql.c_str(), nullptr, nullptr, nullptr);
        }
        store::Mailbox m;
        m.id = core::uuid_v4_bytes();
        m.account_id = m_account;
        m.remote_identifier = folder;
        m.display_name = folder;
        m.last_uid = 0;
        if (!m_mailboxes->upsert(m))
            throw std::runtime_error("folder not planted");
        m_folder = folder;
    }
    ~OurStore()
    {
        m_messages.reset();
        m_mailboxes.reset();
        m_db = store::Database {};
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    /// One pass of limit 500.
    mailops::SyncReport pass()
    {
        mailops::MailAccount account;
        account.id = core::uuid_format(m_account);
        account.imap_host = "127.0.0.1";
        account.imap_port = server().port();
        account.imap_tls = policy::TlsMode::PlaintextLocalhostOnly;
        account.username = "lumen";
        mailops::MailStores stores { m_mailboxes.get(), m_messages.get(), nullptr };
        auto report = run_io([&]() { return mailops::sync_mailbox("lumen-pass", stores, account, m_folder, 500); });
        if (!report)
            throw std::runtime_error("sync failed: " + report.error().diagnostic.value_or(""));
        return *report;
    }
    /// Passes until the last UID reaches the top; seconds.
    double sync_to(std::uint32_t top)
    {
        auto start = Clock::now();
        for (;;) {
            auto r = pass();
            if (r.last_uid.value_or(0) >= top)
                break;
        }
        return seconds_since(start);
    }

private:
    fs::path m_dir;
    store::Database m_db;
    std::unique_ptr<store::MailboxStore> m_mailboxes;
    std::unique_ptr<store::MessageStore> m_messages;
    core::UuidBytes m_account {};
    std::string m_folder;
};

// Each run's time on the error stream as it ends, so a long benchmark shows its progress.
std::function<double()> noisy(std::string label, std::function<double()> run)
{
    return [label = std::move(label), run = std::move(run)] {
        double seconds = run();
        std::fprintf(stderr, "  %s: %.3f s\n", label.c_str(), seconds);
        return seconds;
    };
}

int rounds()
{
    const char* text = std::getenv("LP_BENCH_ROUNDS");
    return text ? std::max(1, std::stoi(text)) : 5;
}

} // namespace

int main()
{
    auto& s = server();
    const int n = rounds();
    const std::string count = std::to_string(s.messages());
    const auto top = s.top_uid("Full");
    bench_support::side_by_side("first sync, " + count + " messages", "mbsync", n, noisy("first sync, ours", [&] {
        OurStore fresh("Full");
        return fresh.sync_to(top);
    }),
        noisy("first sync, mbsync", [&] { return s.mbsync("full", true); }), 1.0);

    // Both sides synced to the top of "Inc" once; then each round adds 200 and both take them, the
    // side that goes first alternating.
    OurStore inc("Inc");
    inc.sync_to(s.top_uid("Inc"));
    s.mbsync("inc", true);
    auto ours_new = [&] {
        auto start = Clock::now();
        auto r = inc.pass();
        double seconds = seconds_since(start);
        if (r.stored != 200)
            throw std::runtime_error("a pass did not store the 200 new messages");
        return seconds;
    };
    auto peer_new = [&] { return s.mbsync("inc", false); };
    std::vector<double> a, b;
    for (int round = 0; round < n; ++round) {
        s.inject("Inc", s.inc_corpus(), 200);
        if (round % 2 == 0) {
            a.push_back(ours_new());
            b.push_back(peer_new());
        } else {
            b.push_back(peer_new());
            a.push_back(ours_new());
        }
    }
    bench_support::Comparison c { bench_support::spread(a), bench_support::spread(b), 0 };
    c.ratio = c.peer.median > 0 ? c.ours.median / c.peer.median : 0;
    bench_support::print_comparison("incremental, 200 new", "mbsync", c, 1.0);

    bench_support::side_by_side("nothing new (mbsync also checks flags)", "mbsync", n,
        [&] {
            auto start = Clock::now();
            inc.pass();
            return seconds_since(start);
        },
        [&] { return s.mbsync("inc", false); });
    return 0;
}

