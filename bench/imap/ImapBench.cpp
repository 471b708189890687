// IMAP client speed against the test Dovecot (scripts/servers.d/dovecot.sh), side by side with
// Python's imaplib doing the same fetch over the same TLS port: the metadata of a 10,000-message
// folder, and a 64 MiB message (ours in 512 KiB chunks, imaplib in one piece; seven runs each, the
// ratios of min, median and max printed at the end). A parser-only
// benchmark needs no server.
#include "../../tests/support/ServerEnv.h"
#include "imap/Commands.h"
#include "imap/Fetch.h"
#include "imap/Response.h"
#include "imap/Transport.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace imap;

constexpr const char* k_folder_10k = "Bench10k";
constexpr const char* k_folder_64m = "Bench64M";
constexpr std::uint32_t k_messages = 10'000;

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

asio::io_context& io()
{
    static asio::io_context context;
    return context;
}

template<typename F> auto run_io(F&& f)
{
    using T = typename std::invoke_result_t<F>::value_type;
    std::optional<T> out;
    asio::co_spawn(
        io(), [&]() -> asio::awaitable<void> { out.emplace(co_await f()); }, asio::detached);
    io().restart();
    io().run();
    return std::move(*out);
}

struct Server {
    std::map<std::string, std::string> env;
    std::optional<policy::TlsContextFactory> tls;

    bool available() const { return env.contains("LP_IMAPS_PORT"); }

    ImapConfig config() const
    {
        ImapConfig c;
        c.host = "127.0.0.1";
        c.port = static_cast<std::uint16_t>(std::stoi(env.at("LP_IMAPS_PORT")));
        c.tls = policy::TlsMode::Implicit;
        c.username = env.at("LP_IMAP_USER");
        c.connect_timeout = std::chrono::seconds(30);
        c.command_timeout = std::chrono::seconds(120);
        return c;
    }

    core::Result<ImapSession> connect() const
    {
        auto cfg = config();
        ImapCredential cred = PasswordCredential { env.at("LP_IMAP_PASSWORD") };
        return run_io([&]() { return imap_connect(cfg, cred, *tls); });
    }
};

const Server& server()
{
    static Server s = [] {
        Server out;
        out.env = lumenpost::testing::read_server_env();
        if (out.available())
            out.tls.emplace(policy::TrustAnchors { read_file(out.env["LP_CA_PEM"]) });
        return out;
    }();
    return s;
}

std::string small_message(std::uint32_t i)
{
    return "From: Bench Sender <bench@example.org>\r\nTo: lumen@example.org\r\nSubject: benchmark message "
        + std::to_string(i) + "\r\nDate: Tue, 15 Dec 2026 19:00:00 +0000\r\nMessage-ID: <bench-" + std::to_string(i)
        + "@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBody of message "
        + std::to_string(i) + ".\r\n";
}

std::string message_of_64mib()
{
    // Exactly 64 MiB with CR LF line ends only, so the server stores the same size.
    std::string m = "From: bench@example.org\r\nSubject: 64 MiB\r\n\r\n";
    std::size_t rest = k_max_message_bytes - m.size();
    std::size_t lines = rest / 80;
    std::size_t extra = rest % 80;
    m.reserve(k_max_message_bytes);
    for (std::size_t i = 0; i < lines; ++i) {
        // A leftover of one byte goes into the last line, as a longer line.
        std::size_t width = (i + 1 == lines && extra == 1) ? 79 : 78;
        m.append(width, 'x');
        m += "\r\n";
    }
    if (extra >= 2) {
        m.append(extra - 2, 'y');
        m += "\r\n";
    }
    return m;
}

// Creates the folder and fills it up to `count` messages once; later runs reuse it.
bool ensure_folder(const char* name, std::uint32_t count, bool large)
{
    auto s = server().connect();
    if (!s) {
        std::fprintf(stderr, "bench: connect failed: %s\n", s.error().diagnostic.value_or("").c_str());
        return false;
    }
    (void)run_io([&]() {
        return imap_run_command(*s, std::string("CREATE \"") + name + "\"", s->connect_timeout, "create",
            core::ErrorCode::MailboxStateInvalid);
    });
    auto status = run_io([&]() { return imap_select(*s, name); });
    if (!status)
        return false;
    for (std::uint32_t i = status->exists; i < count; ++i) {
        std::string m = large ? message_of_64mib() : small_message(i);
        auto r = run_io([&]() { return imap_append(*s, name, Flags {}, m); });
        if (!r) {
            std::fprintf(stderr, "bench: append %u failed: %s\n", i, r.error().diagnostic.value_or("").c_str());
            return false;
        }
    }
    (void)run_io([&]() { return imap_logout(*s); });
    return true;
}

// A Python process that answers every line on its stdin with the seconds one fetch took.
class ImaplibPeer {
public:
    ImaplibPeer(const std::string& mailbox, const std::string& mode)
    {
        const auto& env = server().env;
        int to_child[2];
        int from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0)
            return;
        std::string script = std::string(MAIL_SOURCE_DIR) + "/bench/imap/imaplib_peer.py";
        m_pid = fork();
        if (m_pid == 0) {
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
            close(to_child[1]);
            close(from_child[0]);
            execl("/usr/bin/python3", "python3", script.c_str(), "127.0.0.1", env.at("LP_IMAPS_PORT").c_str(),
                env.at("LP_CA_PEM").c_str(), env.at("LP_IMAP_USER").c_str(), env.at("LP_IMAP_PASSWORD").c_str(),
                mailbox.c_str(), mode.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(to_child[0]);
        close(from_child[1]);
        m_in = fdopen(to_child[1], "w");
        m_out = fdopen(from_child[0], "r");
        m_ready = read_line() == "ready";
    }

    ~ImaplibPeer()
    {
        if (m_in)
            std::fclose(m_in);
        if (m_out)
            std::fclose(m_out);
        if (m_pid > 0)
            waitpid(m_pid, nullptr, 0);
    }

    bool ready() const { return m_ready; }

    /// Seconds of one fetch, or nothing on failure.
    std::optional<double> fetch_once(std::size_t& count)
    {
        std::fputs("go\n", m_in);
        std::fflush(m_in);
        double seconds = 0;
        unsigned long long n = 0;
        if (std::sscanf(read_line().c_str(), "%lf %llu", &seconds, &n) != 2)
            return std::nullopt;
        count = static_cast<std::size_t>(n);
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

void metadata_ours(benchmark::State& state)
{
    if (!server().available() || !ensure_folder(k_folder_10k, k_messages, false)) {
        state.SkipWithError("Dovecot test server not running");
        return;
    }
    auto s = server().connect();
    if (!s || !run_io([&]() { return imap_select(*s, k_folder_10k); })) {
        state.SkipWithError("connect/select failed");
        return;
    }
    std::size_t count = 0;
    for (auto _ : state) {
        auto r = run_io([&]() { return imap_fetch_metadata(*s, 1, std::nullopt); });
        if (!r) {
            state.SkipWithError(r.error().diagnostic.value_or("fetch failed").c_str());
            break;
        }
        count = r->size();
    }
    state.counters["messages"] = static_cast<double>(count);
    (void)run_io([&]() { return imap_logout(*s); });
}

void metadata_imaplib(benchmark::State& state)
{
    if (!server().available() || !ensure_folder(k_folder_10k, k_messages, false)) {
        state.SkipWithError("Dovecot test server not running");
        return;
    }
    ImaplibPeer peer(k_folder_10k, "metadata");
    if (!peer.ready()) {
        state.SkipWithError("imaplib peer did not start");
        return;
    }
    std::size_t count = 0;
    for (auto _ : state) {
        auto seconds = peer.fetch_once(count);
        if (!seconds) {
            state.SkipWithError("imaplib fetch failed");
            break;
        }
        state.SetIterationTime(*seconds);
    }
    state.counters["messages"] = static_cast<double>(count);
}

void body_ours(benchmark::State& state)
{
    if (!server().available() || !ensure_folder(k_folder_64m, 1, true)) {
        state.SkipWithError("Dovecot test server not running");
        return;
    }
    auto s = server().connect();
    if (!s || !run_io([&]() { return imap_select(*s, k_folder_64m); })) {
        state.SkipWithError("connect/select failed");
        return;
    }
    auto first = run_io([&]() { return imap_fetch_metadata(*s, 1, std::nullopt); });
    if (!first || first->empty()) {
        state.SkipWithError("no message");
        return;
    }
    std::uint32_t uid = first->front().uid;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto r = run_io([&]() { return imap_fetch_body(*s, uid); });
        if (!r) {
            state.SkipWithError(r.error().diagnostic.value_or("fetch failed").c_str());
            break;
        }
        bytes = r->size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
    (void)run_io([&]() { return imap_logout(*s); });
}

// One whole-body command with our client, to tell per-chunk costs from raw throughput.
void body_ours_whole(benchmark::State& state)
{
    if (!server().available() || !ensure_folder(k_folder_64m, 1, true)) {
        state.SkipWithError("Dovecot test server not running");
        return;
    }
    auto s = server().connect();
    if (!s || !run_io([&]() { return imap_select(*s, k_folder_64m); })) {
        state.SkipWithError("connect/select failed");
        return;
    }
    auto first = run_io([&]() { return imap_fetch_metadata(*s, 1, std::nullopt); });
    if (!first || first->empty()) {
        state.SkipWithError("no message");
        return;
    }
    std::uint32_t uid = first->front().uid;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto r = run_io([&]() { return imap_fetch_uid_items(*s, uid, "(UID BODY.PEEK[])", "fetch_body_chunk"); });
        if (!r || r->sections.empty()) {
            state.SkipWithError("fetch failed");
            break;
        }
        bytes = r->sections.front().data.size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
    (void)run_io([&]() { return imap_logout(*s); });
}

void body_imaplib(benchmark::State& state)
{
    if (!server().available() || !ensure_folder(k_folder_64m, 1, true)) {
        state.SkipWithError("Dovecot test server not running");
        return;
    }
    ImaplibPeer peer(k_folder_64m, "body");
    if (!peer.ready()) {
        state.SkipWithError("imaplib peer did not start");
        return;
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto seconds = peer.fetch_once(bytes);
        if (!seconds) {
            state.SkipWithError("imaplib fetch failed");
            break;
        }
        state.SetIterationTime(*seconds);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}

// Parser alone: 10,000 FETCH responses shaped like Dovecot's metadata answer.
void parse_metadata_responses(benchmark::State& state)
{
    std::string wire;
    for (std::uint32_t i = 1; i <= k_messages; ++i) {
        std::string header = small_message(i).substr(0, 260);
        wire += "* " + std::to_string(i) + " FETCH (UID " + std::to_string(i)
            + " FLAGS (\\Seen) RFC822.SIZE 400 INTERNALDATE \"15-Dec-2026 19:00:00 +0000\" BODY[HEADER] {"
            + std::to_string(header.size()) + "}\r\n" + header + ")\r\n";
    }
    for (auto _ : state) {
        ResponseReader reader;
        CommandResponses out;
        for (std::size_t at = 0; at < wire.size(); at += 16384) {
            reader.append(std::string_view(wire).substr(at, 16384));
            while (auto r = reader.next())
                collect_untagged(out, std::move(r->response));
        }
        benchmark::DoNotOptimize(out.fetches.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(wire.size()) * state.iterations());
}

BENCHMARK(metadata_ours)->Name("imap/metadata_10k/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(metadata_imaplib)
    ->Name("imap/metadata_10k/imaplib")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);
double min_of(const std::vector<double>& v)
{
    return *std::min_element(v.begin(), v.end());
}

double max_of(const std::vector<double>& v)
{
    return *std::max_element(v.begin(), v.end());
}

// The 64 MiB fetches: seven runs each, reported as min / median / max.
template<typename B> B* seven_runs(B* b)
{
    return b->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(7)
        ->ComputeStatistics("min", min_of)
        ->ComputeStatistics("max", max_of);
}

BENCHMARK(body_ours)->Name("imap/body_64MiB/ours_512KiB_chunks")->Apply([](auto* b) { seven_runs(b)->UseRealTime(); });
BENCHMARK(body_ours_whole)->Name("imap/body_64MiB/ours_whole")->Apply([](auto* b) { seven_runs(b)->UseRealTime(); });
BENCHMARK(body_imaplib)->Name("imap/body_64MiB/imaplib_whole")->Apply([](auto* b) { seven_runs(b)->UseManualTime(); });
BENCHMARK(parse_metadata_responses)->Name("imap/parse_metadata_10k")->Unit(benchmark::kMillisecond);

// The same comparison with the two clients taking turns, seven rounds: on a shared machine the
// load drifts, and alternating gives both the same conditions. Wall time of one fetch each.
void paired_body_runs()
{
    if (!server().available() || !ensure_folder(k_folder_64m, 1, true))
        return;
    auto s = server().connect();
    if (!s || !run_io([&]() { return imap_select(*s, k_folder_64m); }))
        return;
    auto first = run_io([&]() { return imap_fetch_metadata(*s, 1, std::nullopt); });
    ImaplibPeer peer(k_folder_64m, "body");
    if (!first || first->empty() || !peer.ready())
        return;
    const std::uint32_t uid = first->front().uid;
    std::vector<double> ours;
    std::vector<double> theirs;
    std::vector<double> ratios;
    for (int round = 0; round < 7; ++round) {
        auto start = std::chrono::steady_clock::now();
        auto r = run_io([&]() { return imap_fetch_body(*s, uid); });
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::size_t bytes = 0;
        auto seconds = peer.fetch_once(bytes);
        if (!r || !seconds)
            return;
        ours.push_back(took.count() * 1e3);
        theirs.push_back(*seconds * 1e3);
        ratios.push_back(ours.back() / theirs.back());
    }
    (void)run_io([&]() { return imap_logout(*s); });
    auto spread = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return std::array<double, 3> { v.front(), v[v.size() / 2], v.back() };
    };
    auto o = spread(ours);
    auto t = spread(theirs);
    auto q = spread(ratios);
    std::printf("64 MiB body, taking turns (ms min / median / max): ours 512 KiB chunks %.0f / %.0f / %.0f, "
                "imaplib whole %.0f / %.0f / %.0f; ratio per round %.2f / %.2f / %.2f\n",
        o[0], o[1], o[2], t[0], t[1], t[2], q[0], q[1], q[2]);
}

// Prints the fetch ratios of the medians, side by side, after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Aggregate)
                m_times[run.run_name.str() + "/" + run.aggregate_name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void print_ratios()
    {
        const std::string base = "imap/body_64MiB/imaplib_whole/iterations:1/repeats:7/manual_time";
        for (const char* ours : { "ours_512KiB_chunks", "ours_whole" }) {
            const std::string name = std::string("imap/body_64MiB/") + ours + "/iterations:1/repeats:7/real_time";
            if (!m_times.count(name + "/median") || !m_times.count(base + "/median"))
                continue;
            std::printf("64 MiB body, %s / imaplib whole: median %.2f (min %.2f, max %.2f)\n", ours,
                m_times[name + "/median"] / m_times[base + "/median"], m_times[name + "/min"] / m_times[base + "/min"],
                m_times[name + "/max"] / m_times[base + "/max"]);
        }
    }

private:
    std::map<std::string, double> m_times;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    if (std::getenv("LP_BENCH_PAIRED") || argc <= 1)
        paired_body_runs();
    benchmark::Shutdown();
    return 0;
}
