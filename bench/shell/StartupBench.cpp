// Process start to the page's first paint (two animation frames after its load), measured from
// the spawn to the line the program writes: LumenPost on an empty data folder and on a second
// start, beside the bare WebKitGTK window loading the same page from the same embedded scheme.
// The start-up hook's own time is reported apart (counter "hook_ms"). Needs a display and a
// session bus with an unlocked Secret Service: run it through bench/shell/run-window-bench.sh.
//
// Beside them, without a window: the start-up hook (app::app_setup and the state's release) over
// a data folder holding 20,000 stored messages (the generated corpus of bench/mailops, in one
// folder), alternating with plain SQLite opening an unencrypted copy of the same database
// (open, WAL, the schema read, user_version, close). Goal: within 2x the plain open.
// LP_BENCH_STARTUP_MESSAGES replaces the message count.
#include "../mailops/Corpus.h"
#include "../support/SideBySide.h"

#include "app/Setup.h"
#include "mailops/Caches.h"
#include "mime/Parse.h"
#include "store/Accounts.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <map>
#include <mutex>
#include <random>
#include <stdexcept>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

struct Started {
    double to_paint_ms = 0;
    double hook_ms = 0;
};

double field(const std::string& line, const std::string& key)
{
    auto at = line.find(key + "=");
    if (at == std::string::npos)
        return 0;
    at += key.size() + 1;
    if (line[at] == '"')
        ++at;
    return std::strtod(line.c_str() + at, nullptr);
}

// Starts the program with the given data home, waits for its paint line, then ends it.
std::optional<Started> start_once(const char* program, const std::string& data_home)
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        if (!entry.starts_with("XDG_DATA_HOME=") && !entry.starts_with("LUMENPOST_LOG=") && !entry.starts_with("NO_COLOR="))
            env_text.emplace_back(entry);
    }
    env_text.push_back("XDG_DATA_HOME=" + data_home);
    env_text.push_back("LUMENPOST_LOG=penumbrix_mail_desktop::shell=info");
    env_text.push_back("NO_COLOR=1");
    std::vector<char*> env;
    for (auto& e : env_text)
        env.push_back(e.data());
    env.push_back(nullptr);
    std::string program_text(program);
    char* argv[] = { program_text.data(), nullptr };
    auto spawned_at = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (spawned != 0) {
        close(pipe_fds[0]);
        return std::nullopt;
    }
    FILE* out = fdopen(pipe_fds[0], "r");
    std::optional<Started> result;
    Started started;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, out) != nullptr) {
        std::string line(buffer);
        if (line.find("shell.setup_finished") != std::string::npos)
            started.hook_ms = field(line, "ms");
        if (line.find("first_paint") != std::string::npos) {
            started.to_paint_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - spawned_at).count();
            result = started;
            break;
        }
    }
    kill(pid, SIGTERM);
    while (std::fgets(buffer, sizeof buffer, out) != nullptr) {
    }
    std::fclose(out);
    int status = 0;
    waitpid(pid, &status, 0);
    return result;
}

bool window_environment(benchmark::State& state)
{
    // Only in the private session of run-window-bench.sh: never the user's own keyring.
    if (std::getenv("DISPLAY") == nullptr || std::getenv("LP_BENCH_PRIVATE_SESSION") == nullptr) {
        state.SkipWithError("needs a private display and keyring session: run bench/shell/run-window-bench.sh");
        return false;
    }
    return true;
}

std::filesystem::path fresh_folder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "lp-bench-start-XXXXXX").string();
    return mkdtemp(pattern.data());
}

void run_case(benchmark::State& state, const char* program, bool reuse)
{
    if (!window_environment(state))
        return;
    auto folder = fresh_folder();
    if (reuse && !start_once(program, folder.string())) {
        state.SkipWithError("the first start failed");
        return;
    }
    double hook = 0;
    for (auto _ : state) {
        auto data_home = reuse ? folder : fresh_folder();
        auto started = start_once(program, data_home.string());
        if (!started) {
            state.SkipWithError("the program ended before its first paint");
            break;
        }
        state.SetIterationTime(started->to_paint_ms / 1000.0);
        hook = started->hook_ms;
        if (!reuse)
            std::filesystem::remove_all(data_home);
    }
    state.counters["hook_ms"] = hook;
    std::filesystem::remove_all(folder);
}

void BM_StartEmptyDataFolder(benchmark::State& state) { run_case(state, LP_SHELL_PROGRAM, false); }
void BM_StartSecondTime(benchmark::State& state) { run_case(state, LP_SHELL_PROGRAM, true); }
void BM_BareWebKitWindow(benchmark::State& state) { run_case(state, LP_BARE_PROGRAM, false); }

BENCHMARK(BM_StartEmptyDataFolder)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_StartSecondTime)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_BareWebKitWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

// The master key held in memory: the start-up reads and verifies it as it would from the keyring.
class MemoryBackend : public credentials::CredentialBackend {
public:
    std::expected<core::SecretString, credentials::BackendError> read(std::string_view user) override
    {
        std::lock_guard hold(m_mutex);
        auto found = m_entries.find(std::string(user));
        if (found == m_entries.end())
            return std::unexpected(credentials::BackendError { credentials::BackendFailure::NoEntry, "no entry" });
        return core::SecretString(std::string_view(found->second));
    }
    std::expected<void, credentials::BackendError> write(std::string_view user, const core::SecretString& secret) override
    {
        std::lock_guard hold(m_mutex);
        m_entries[std::string(user)] = std::string(secret.view());
        return {};
    }
    std::expected<void, credentials::BackendError> remove(std::string_view user) override
    {
        std::lock_guard hold(m_mutex);
        if (m_entries.erase(std::string(user)) == 0)
            return std::unexpected(credentials::BackendError { credentials::BackendFailure::NoEntry, "no entry" });
        return {};
    }

private:
    std::mutex m_mutex;
    std::map<std::string, std::string> m_entries;
};

void sql(sqlite3* db, const std::string& text)
{
    char* error = nullptr;
    if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : "";
        sqlite3_free(error);
        throw std::runtime_error(text + ": " + message);
    }
}

std::uint32_t startup_message_count()
{
    if (const char* text = std::getenv("LP_BENCH_STARTUP_MESSAGES"))
        return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
    return 20000;
}

// The data folder: a first start-up makes it, the corpus goes into one folder of one account,
// and an unencrypted copy of "mail.db" is written beside it for the plain open.
void fill_data_folder(const std::filesystem::path& data, const credentials::CredentialStore& keyring,
    const std::filesystem::path& plain, std::uint32_t count)
{
    auto started = app::app_setup(data, keyring);
    if (!started)
        throw std::runtime_error("the first start-up failed: " + started.error().text());
    auto& state = **started;
    // The account goes in through its store, sealed as start-up reads it.
    store::Account record;
    record.id = core::uuid_v4_bytes();
    record.display_name = "Start-up";
    record.email_address = core::mailbox_address_new(std::nullopt, "startup", "example.org");
    record.imap = { "imap.example.org", 993, store::TlsMode::Implicit, "startup", store::AuthMethod::Password };
    record.smtp = { "smtp.example.org", 465, store::TlsMode::Implicit, "startup", store::AuthMethod::Password };
    record.credential_reference = store::uuid_text(record.id);
    if (auto inserted = state.accounts->insert(record); !inserted)
        throw std::runtime_error("the account did not go in: " + core::mail_error_debug(inserted.error()));
    const auto account = record.id;
    store::Mailbox box;
    box.id = core::uuid_v4_bytes();
    box.account_id = account;
    box.remote_identifier = "INBOX";
    box.display_name = "INBOX";
    const auto folder = state.mailboxes->upsert(box).value();
    bench_corpus::Corpus corpus(7);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string raw = corpus.next();
        auto parsed = mime::parse_message(std::string_view(raw));
        if (!parsed)
            throw std::runtime_error("a corpus message did not parse");
        mailops::message_cache_remember(*state.messages, account, folder, i + 1, *parsed, {}, false, 1700000000 + i);
    }
    {
        auto lock = state.db.lock();
        sql(lock.handle(), "PRAGMA wal_checkpoint(TRUNCATE)");
        // The copy is written through SQLite's own file layer: plain pages.
        sql(lock.handle(), "VACUUM INTO 'file:" + plain.string() + "?vfs=unix'");
    }
    app::app_state_drop(std::move(*started));
}

void BM_AppSetupBesidePlainSqliteOpen(benchmark::State& state)
{
    const std::uint32_t count = startup_message_count();
    const auto root = fresh_folder();
    const auto data = root / "data";
    const auto plain = root / "plain.db";
    credentials::CredentialStore keyring { std::make_shared<MemoryBackend>() };
    try {
        fill_data_folder(data, keyring, plain, count);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        std::filesystem::remove_all(root);
        return;
    }
    using Clock = std::chrono::steady_clock;
    auto ours = [&] {
        const auto start = Clock::now();
        auto started = app::app_setup(data, keyring);
        if (!started)
            throw std::runtime_error("start-up failed: " + started.error().text());
        app::app_state_drop(std::move(*started));
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    auto peer = [&] {
        const auto start = Clock::now();
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(plain.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            throw std::runtime_error("the plain copy did not open");
        sql(db, "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; SELECT count(*) FROM sqlite_master; "
                "PRAGMA user_version");
        sqlite3_close(db);
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    for (auto _ : state) {
        try {
            const auto c = bench_support::side_by_side("app_setup " + std::to_string(count) + " messages",
                "plain sqlite open", 11, ours, peer, 2.0);
            state.SetIterationTime(c.ours.median);
            state.counters["ratio"] = c.ratio;
            state.counters["plain_ms"] = c.peer.median * 1e3;
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
    std::filesystem::remove_all(root);
}

BENCHMARK(BM_AppSetupBesidePlainSqliteOpen)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
