// IMAP client speed against the test Dovecot (scripts/servers.d/dovecot.sh), side by side with
// Python's imaplib doing the same fetch over the same TLS port: the metadata of a 10,000-message
// folder, and a 64 MiB message (ours in 512 KiB chunks, imaplib in one piece). Ours and imaplib
// alternate run by run (seven runs each); min/median/max and the ratio of medians are printed.
// Without peers: one whole-body command of ours, and the parser alone (no server needed).
#include "../../tests/support/ServerEnv.h"
#include "../support/SideBySide.h"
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
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace imap;

// Times IMAP fetches through this program's client and through a Python child, then runs the
// registered benchmarks. server() reads the settings once and opens sessions from them, and run_io
// turns each client coroutine into a blocking call on one shared io_context. ensure_folder fills
// the test folders, after which side_by_side_fetch lets both sides take turns, each on a
// connection kept for all rounds of ours and in a separate process for the peer. Without a server
// the comparisons are left out and the parser benchmark still runs.
constexpr const char* k_folder_10k = "Bench10k";
constexpr const char* k_folder_64m = "Bench64M";
constexpr std::uint32_t k_messages = 10'000;

// A file that cannot be opened gives an empty string, not an error.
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

// Runs one coroutine to its end and returns its result. Since it blocks until then, the lambdas
// passed in may capture the caller's locals by reference. It must not be called from code already
// running on this context.
template<typename F> auto run_io(F&& f)
{
    using T = typename std::invoke_result_t<F>::value_type;
    // An optional, so that T needs no default constructor; the coroutine fills it.
    std::optional<T> out;
    asio::co_spawn(
        io(), [&]() -> asio::awaitable<void> { out.emplace(co_await f()); }, asio::detached);
    // The previous run() ended for lack of work and left the context stopped. Without restart()
    // the next run() would return at once and out would stay empty.
    io().restart();
    io().run();
    return std::move(*out);
}

struct Server {
    std::map<std::string, std::string> env;
    // Set only when available() is true. connect() dereferences it, so callers check available()
    // first.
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
    // With a limit of 67,108,864 bytes and 44 bytes of headers, 67,108,820 remain: 838,860 lines
    // of 80 bytes and 20 left over.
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
    // The 20 bytes of the example become 18 letters and a line end. A leftover of 0 needs nothing,
    // and 1 is too short for CR LF, so the loop has already put it into its last line.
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
        // CREATE fails when the folder exists from an earlier run, so its result is dropped; the
        // SELECT below shows whether the folder can be used.
        return imap_run_command(*s, std::string("CREATE \"") + name + "\"", s->connect_timeout, "create",
            core::ErrorCode::MailboxStateInvalid);
    });
    auto status = run_io([&]() { return imap_select(*s, name); });
    if (!status)
        return false;
    // Continues from what is there: with 3,000 of 10,000 messages it appends numbers 3,000 to
    // 9,999, and with a full folder none.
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
        // Without pipes m_ready stays false, and the caller gives up before fetch_once would use
        // the null streams.
        if (pipe(to_child) != 0 || pipe(from_child) != 0)
            return;
        std::string script = std::string(MAIL_SOURCE_DIR) + "/bench/imap/imaplib_peer.py";
        m_pid = fork();
        if (m_pid == 0) {
            // The two pipes become the script's stdin and stdout, and these descriptors survive
            // execl.
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
            // Otherwise the child would hold the write end of its own stdin open and never see end
            // of file.
            close(to_child[1]);
            close(from_child[0]);
            execl("/usr/bin/python3", "python3", script.c_str(), "127.0.0.1", env.at("LP_IMAPS_PORT").c_str(),
                env.at("LP_CA_PEM").c_str(), env.at("LP_IMAP_USER").c_str(), env.at("LP_IMAP_PASSWORD").c_str(),
                mailbox.c_str(), mode.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // Once the parent's copies are closed, the child's exit ends the stream that read_line
        // waits on.
        close(to_child[0]);
        close(from_child[1]);
        m_in = fdopen(to_child[1], "w");
        m_out = fdopen(from_child[0], "r");
        // Blocks until the script reports in. If execl failed, the child exits, read_line returns
        // an empty string and the peer is not ready.
        m_ready = read_line() == "ready";
    }

    ~ImaplibPeer()
    {
        // End of file on its stdin is the child's signal to stop, so this comes before waitpid,
        // which also keeps it from staying a zombie.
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
        // The pipe stream is fully buffered, so an unflushed line would leave both processes
        // waiting for each other.
        std::fflush(m_in);
        double seconds = 0;
        unsigned long long n = 0;
        // The reply is seconds and a number, such as "0.25 10000". count is written only when both
        // parse.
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
        // Strips the line end so that the comparison with "ready" can match.
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        return line;
    }

    pid_t m_pid = -1;
    std::FILE* m_in = nullptr;
    std::FILE* m_out = nullptr;
    bool m_ready = false;
};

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
    // The UID comes from the server, as a folder's first message need not have UID 1.
    std::uint32_t uid = first->front().uid;
    std::size_t bytes = 0;
    for (auto _ : state) {
        // PEEK leaves the \Seen flag alone, so repeated fetches do not change the mailbox.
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

// Parser alone: 10,000 FETCH responses shaped like Dovecot's metadata answer.
void parse_metadata_responses(benchmark::State& state)
{
    std::string wire;
    for (std::uint32_t i = 1; i <= k_messages; ++i) {
        std::string header = small_message(i).substr(0, 260);
        // The number in braces is the literal's length in bytes and has to match the header that
        // follows, or the parser would resume in the wrong place.
        wire += "* " + std::to_string(i) + " FETCH (UID " + std::to_string(i)
            + " FLAGS (\\Seen) RFC822.SIZE 400 INTERNALDATE \"15-Dec-2026 19:00:00 +0000\" BODY[HEADER] {"
            + std::to_string(header.size()) + "}\r\n" + header + ")\r\n";
    }
    for (auto _ : state) {
        ResponseReader reader;
        CommandResponses out;
        // Fed in pieces of 16 KiB, as from a socket, so responses are cut at arbitrary points. The
        // inner loop takes out what is complete before the next piece goes in.
        for (std::size_t at = 0; at < wire.size(); at += 16384) {
            reader.append(std::string_view(wire).substr(at, 16384));
            while (auto r = reader.next())
                collect_untagged(out, std::move(r->response));
        }
        benchmark::DoNotOptimize(out.fetches.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(wire.size()) * state.iterations());
}

// Needs at least one value, as does max_of; the library passes one value per repetition.
double min_of(const std::vector<double>& v)
{
    return *std::min_element(v.begin(), v.end());
}

double max_of(const std::vector<double>& v)
{
    return *std::max_element(v.begin(), v.end());
}

// Each repetition runs the whole function again, with a new session, but only the fetch in the
// loop is timed. Real time is used because much of a fetch is spent waiting for the server, which
// CPU time would not show.
BENCHMARK(body_ours_whole)
    ->Name("imap/body_64MiB/ours_whole")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(7)
    ->ComputeStatistics("min", min_of)
    ->ComputeStatistics("max", max_of)
    ->UseRealTime();
BENCHMARK(parse_metadata_responses)->Name("imap/parse_metadata_10k")->Unit(benchmark::kMillisecond);

constexpr int k_rounds = 7;

// Seconds of one call of `fetch`, which returns false on failure (then the comparison stops).
template<typename F> double timed(F&& fetch)
{
    auto start = std::chrono::steady_clock::now();
    // The exception leaves side_by_side and is caught in side_by_side_fetch, which prints it and
    // then still logs out.
    if (!fetch())
        throw std::runtime_error("fetch failed");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One folder's fetch, ours on one selected session and imaplib in its own process, taking turns.
void side_by_side_fetch(const char* name, const char* folder, std::uint32_t messages, bool large, bool metadata)
{
    if (!ensure_folder(folder, messages, large)) {
        std::printf("%s: the folder could not be filled\n", name);
        return;
    }
    auto s = server().connect();
    if (!s || !run_io([&]() { return imap_select(*s, folder); })) {
        std::printf("%s: connect/select failed\n", name);
        return;
    }
    auto first = run_io([&]() { return imap_fetch_metadata(*s, 1, std::nullopt); });
    // Started and ready before the first round, so the start-up of Python is not in the figures.
    ImaplibPeer peer(folder, metadata ? "metadata" : "body");
    if (!first || first->empty() || !peer.ready()) {
        std::printf("%s: no message, or the imaplib peer did not start\n", name);
        return;
    }
    const std::uint32_t uid = first->front().uid;
    try {
        bench_support::side_by_side(name, "imaplib", k_rounds,
            [&] {
                return timed([&] {
                    if (metadata)
                        return run_io([&]() { return imap_fetch_metadata(*s, 1, std::nullopt); }).has_value();
                    // Here imap_fetch_body gets the message in chunks, whereas body_ours_whole
                    // asks for it in one command.
                    return run_io([&]() { return imap_fetch_body(*s, uid); }).has_value();
                });
            },
            [&] {
                // Required by fetch_once but not compared; only the seconds are used.
                std::size_t count = 0;
                auto seconds = peer.fetch_once(count);
                if (!seconds)
                    throw std::runtime_error("imaplib fetch failed");
                return *seconds;
            });
    } catch (const std::exception& e) {
        std::printf("%s: %s\n", name, e.what());
    }
    (void)run_io([&]() { return imap_logout(*s); });
}

} // namespace

int main(int argc, char** argv)
{
    if (server().available()) {
        // The flags choose small messages and the metadata fetch; the next call chooses the large
        // message and the body fetch.
        side_by_side_fetch("imap metadata of 10,000 messages", k_folder_10k, k_messages, false, true);
        side_by_side_fetch("imap 64 MiB body (ours 512 KiB chunks)", k_folder_64m, 1, true, false);
    } else {
        std::printf("imap: Dovecot test server not running (scripts/test-servers start)\n");
    }
    // Command-line options such as a filter act only on the registered benchmarks from here on;
    // the comparisons above have already run.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
