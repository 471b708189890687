// messages_search through the dispatcher against the test Dovecot (plaintext port): 50 hits
// spread over a folder of 20,000 messages, side by side with Python's imaplib doing the same
// session (connect, LOGIN, SELECT, UID SEARCH TEXT, UID FETCH of the hit set, LOGOUT). Ours and
// imaplib alternate run by run (six runs of four calls each, the mean call of a run as its
// figure); min/median/max and the ratio of medians are printed (goal: at most 1.5).
#include "../../tests/credentials/FakeBackend.h"
#include "../../tests/support/ServerEnv.h"
#include "../support/SideBySide.h"
#include "app/AppState.h"
#include "commands/Dispatcher.h"
#include "core/Uuid.h"
#include "credentials/Credentials.h"
#include "store/Db.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// Times the messages_search command from dispatch to reply against the same search done by a
// Python child. main takes the server settings and the filled folder from setup(), then builds a
// World, which holds an app state with one account and a thread running its io_context, and a
// Peer, which holds the child and two pipes to it. Two closures return the mean seconds of a run:
// one waits on World::call, the other reads the figure the child reports. The folder has to be
// filled before either side starts, since both search it.
constexpr const char* k_folder = "BenchSearch20k";
constexpr const char* k_token = "srvabenchtoken";
constexpr int k_messages = 20'000;
// 20,000 / 400 gives the 50 hits, which is also the limit in main's payload, so these numbers have
// to change together.
constexpr int k_every = 400; // 50 hits

// Returns only the standard output. A failed popen gives an empty string and the exit status is
// dropped, so callers look for an expected word in the text.
std::string run_shell(const std::string& command)
{
    std::string out;
    if (std::FILE* p = popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p))
            out += buf;
        pclose(p);
    }
    return out;
}

std::string peer_script()
{
    return std::string(MAIL_SOURCE_DIR) + "/bench/commands/search_peer.py";
}

// The folder with exactly 20,000 messages, filled once by the Python peer.
bool ensure_folder(const std::map<std::string, std::string>& env)
{
    const std::string doveadm = "doveadm -c " + env.at("LP_DOVECOT_CONF");
    auto status = run_shell(doveadm + " mailbox status -u lumen messages " + k_folder + " 2>/dev/null");
    // A missing folder or a failed doveadm gives no such text, and a partly filled folder, say
    // messages=12000, is deleted and filled again from the start.
    if (status.find("messages=" + std::to_string(k_messages)) != std::string::npos)
        return true;
    run_shell(doveadm + " mailbox delete -u lumen " + k_folder + " 2>/dev/null");
    auto filled = run_shell("/usr/bin/python3 " + peer_script() + " 127.0.0.1 " + env.at("LP_IMAP_PORT") + " "
        + env.at("LP_IMAP_USER") + " " + env.at("LP_IMAP_PASSWORD") + " " + k_folder + " fill "
        + std::to_string(k_messages) + " " + k_token + " " + std::to_string(k_every));
    return filled.find("filled") != std::string::npos;
}

struct World {
    explicit World(const std::map<std::string, std::string>& env)
        : work(asio::make_work_guard(io))
        , dispatcher(io.get_executor())
    {
        dir = std::filesystem::temp_directory_path() / ("lp-search-bench-" + core::uuid_v4());
        std::filesystem::create_directories(dir);
        auto db = store::database_open_with_db_key(dir, crypto::Key32::random());
        auto backend = std::make_shared<credentials::testing::FaultyBackend>();
        auto built = app::app_state_build(
            dir, *db, crypto::Key32::random(), credentials::CredentialStore(backend), { "argon2id", 1, 8192, 1, 1 });
        state = std::move(*built);
        dispatcher.register_state(state.get());
        store::Account account;
        account.id = core::uuid_v4_bytes();
        account.display_name = "Bench";
        account.email_address = core::mailbox_address_new(std::nullopt, "lumen", "lumen.invalid");
        const auto port = static_cast<std::uint16_t>(std::stoi(env.at("LP_IMAP_PORT")));
        account.imap = { "127.0.0.1", port, store::TlsMode::PlaintextLocalhostOnly, env.at("LP_IMAP_USER"),
            store::AuthMethod::Password };
        account.smtp = account.imap;
        // The same text is the key under which the password is written below, so the reference
        // leads to that entry.
        account.credential_reference = store::uuid_text(account.id);
        (void)state->accounts->insert(account);
        account_id = store::uuid_text(account.id);
        (void)backend->write(account_id, core::SecretString(std::string_view(env.at("LP_IMAP_PASSWORD"))));
        // Started last, so no handler can run while the state and the account are still being set
        // up.
        thread = std::thread([this] { io.run(); });
    }
    ~World()
    {
        // Dropping the guard lets run() return once pending work is done. The join comes before
        // state is freed because handlers use it, and the directory goes last because the state
        // was built on it.
        work.reset();
        thread.join();
        state.reset();
        std::filesystem::remove_all(dir);
    }

    /// One call through the dispatcher, waited for; the reply's JSON.
    std::string call(std::string_view name, const std::string& payload)
    {
        // The callback writes to these locals by reference from the io thread, which holds because
        // call does not return until done is set.
        std::atomic<bool> done { false };
        std::string reply;
        auto responder = std::make_shared<commands::Responder>([&](bool, std::string json) {
            reply = std::move(json);
            // Has to follow the move: the release store, paired with the acquire load below, makes
            // the finished reply visible to the waiting thread.
            done.store(true, std::memory_order_release);
        });
        dispatcher.command_dispatch(commands::Invocation { std::string(name), payload, responder });
        while (!done.load(std::memory_order_acquire))
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        return reply;
    }

    std::filesystem::path dir;
    // Declared before work and dispatcher because both are constructed from it.
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    commands::Dispatcher dispatcher;
    std::unique_ptr<app::AppState> state;
    std::string account_id;
    std::thread thread;
};

// The Python process: one whole search per line on its stdin.
class Peer {
public:
    explicit Peer(const std::map<std::string, std::string>& env)
    {
        int to_child[2];
        int from_child[2];
        // Without pipes m_ready stays false, and main leaves before search_once would use the null
        // streams.
        if (pipe(to_child) != 0 || pipe(from_child) != 0)
            return;
        // Built before the fork: World's thread is already running, so the child should not
        // allocate, as another thread may have held the heap lock at that moment.
        const std::string script = peer_script();
        m_pid = fork();
        if (m_pid == 0) {
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
            // If the child kept the write end of its own stdin, it would never see end of file
            // there.
            close(to_child[1]);
            close(from_child[0]);
            execl("/usr/bin/python3", "python3", script.c_str(), "127.0.0.1", env.at("LP_IMAP_PORT").c_str(),
                env.at("LP_IMAP_USER").c_str(), env.at("LP_IMAP_PASSWORD").c_str(), k_folder, k_token,
                static_cast<char*>(nullptr));
            // Reached only if execl fails. _exit skips the exit handlers and the stdio buffers
            // copied from the parent.
            _exit(127);
        }
        // With the parent's copies closed, a child that dies shows up as end of file in read_line
        // instead of a hang.
        close(to_child[0]);
        close(from_child[1]);
        m_in = fdopen(to_child[1], "w");
        m_out = fdopen(from_child[0], "r");
        m_ready = read_line() == "ready";
    }
    ~Peer()
    {
        // Closing the child's stdin gives it end of file. This has to come before waitpid, which
        // would otherwise wait for a child still waiting for input.
        if (m_in)
            std::fclose(m_in);
        if (m_out)
            std::fclose(m_out);
        if (m_pid > 0)
            waitpid(m_pid, nullptr, 0);
    }
    bool ready() const { return m_ready; }
    // Call only when ready() is true. The seconds are those the child reports, so they are not
    // timed here.
    std::optional<double> search_once(unsigned long long& count)
    {
        std::fputs("go\n", m_in);
        // A stream on a pipe is fully buffered; without the flush the line would stay here and
        // read_line would block.
        std::fflush(m_in);
        double seconds = 0;
        // Both fields must parse: "0.125 50" gives 0.125 seconds and a count of 50, while an empty
        // line from a dead child gives nothing.
        if (std::sscanf(read_line().c_str(), "%lf %llu", &seconds, &count) != 2)
            return std::nullopt;
        return seconds;
    }

private:
    std::string read_line()
    {
        char buf[256];
        if (!m_out || !std::fgets(buf, sizeof buf, m_out))
            return {};
        std::string line(buf);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        return line;
    }

    pid_t m_pid = -1;
    std::FILE* m_in = nullptr;
    std::FILE* m_out = nullptr;
    bool m_ready = false;
};

struct Setup {
    std::map<std::string, std::string> env = lumenpost::testing::read_server_env();
    // Uses env, so it has to be declared after it. Without the port the folder step is not tried.
    bool ok = env.contains("LP_IMAP_PORT") && ensure_folder(env);
};

Setup& setup()
{
    static Setup s_setup;
    return s_setup;
}

constexpr int k_rounds = 6;
constexpr int k_calls_per_run = 4;

} // namespace

int main()
{
    if (!setup().ok) {
        std::printf("messages_search: Dovecot test server not running or folder not filled\n");
        return 0;
    }
    World world(setup().env);
    Peer peer(setup().env);
    if (!peer.ready()) {
        std::printf("messages_search: imaplib peer did not start\n");
        return 0;
    }
    const std::string payload = R"({"accountId":")" + world.account_id + R"(","mailbox":")" + k_folder
        + R"(","query":")" + k_token + R"(","limit":50})";
    bool failed = false;
    auto ours = [&] {
        double total = 0;
        for (int i = 0; i < k_calls_per_run; ++i) {
            auto start = std::chrono::steady_clock::now();
            auto reply = world.call("messages_search", payload);
            total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // A list of hits is a JSON array, so any other first character counts as failure. Only
            // the first failure of either side is printed.
            if (reply.empty() || reply.front() != '[') {
                if (!failed)
                    std::printf("messages_search failed: %s\n", reply.c_str());
                failed = true;
            }
        }
        return total / k_calls_per_run;
    };
    auto theirs = [&] {
        double total = 0;
        for (int i = 0; i < k_calls_per_run; ++i) {
            unsigned long long count = 0;
            auto seconds = peer.search_once(count);
            if (!seconds) {
                if (!failed)
                    std::printf("imaplib search failed\n");
                failed = true;
                continue;
            }
            total += *seconds;
        }
        return total / k_calls_per_run;
    };
    (void)ours();
    (void)theirs();
    // The results of the two runs just above are dropped, which keeps first-call costs out of the
    // compared rounds.
    bench_support::side_by_side("messages_search, 50 hits of 20,000", "imaplib", k_rounds, ours, theirs, 1.5);
    (void)failed;
    return 0;
}
