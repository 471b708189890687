// A handler command queued right behind a heavy task command: applock_status sent at once after a
// message_send whose attachment is a 32 MiB file (read, signed and built before the send fails at
// the transport policy, so nothing is queued or sent), beside the same applock_status sent alone.
// The two run alternately, run by run; each run is 20 calls, and its p95 latency is reported with
// the min, median and max over the runs and the ratio of the medians. Two latencies per call: until
// the dispatcher hands the reply to its responder ("answered"), and until the waiting thread holds
// it ("received"); the second adds the thread's wake-up, which on two busy cores can wait for the
// core the send is using.
#include "../../tests/credentials/FakeBackend.h"
#include "app/AppState.h"
#include "commands/Dispatcher.h"
#include "core/Json.h"
#include "core/Random.h"
#include "core/Uuid.h"
#include "store/Db.h"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t k_attachment_bytes = std::size_t { 32 } * 1024 * 1024;
constexpr int k_runs = 7;
constexpr int k_calls_per_run = 20;

struct World {
    World()
        : work(asio::make_work_guard(io))
        , dispatcher(io.get_executor())
    {
        dir = std::filesystem::temp_directory_path() / ("lp-queued-bench-" + core::uuid_v4());
        std::filesystem::create_directories(dir);
        backend = std::make_shared<credentials::testing::FaultyBackend>();
        auto db = store::database_open_with_db_key(dir, crypto::Key32::random());
        auto built = app::app_state_build(
            dir, *db, crypto::Key32::random(), credentials::CredentialStore(backend), { "argon2id", 1, 8192, 1, 1 });
        state = std::move(*built);
        dispatcher.register_state(state.get());
        // Two runtime threads, the fewest the program runs with.
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([this] { io.run(); });

        store::Account account;
        account.id = core::uuid_v4_bytes();
        account.display_name = "Bench";
        account.email_address = core::mailbox_address_new(std::nullopt, "bench", "example.org");
        account.imap = { "imap.example.org", 993, store::TlsMode::Implicit, "bench", store::AuthMethod::Password };
        // Plain text to a host that is not this machine: the transport policy refuses the send
        // once the message is built, and a refusal of policy is never queued.
        account.smtp
            = { "smtp.example.org", 25, store::TlsMode::PlaintextLocalhostOnly, "bench", store::AuthMethod::Password };
        account.credential_reference = store::uuid_text(account.id);
        (void)state->accounts->insert(account);
        (void)backend->write(store::uuid_text(account.id), core::SecretString("password"));

        auto attachment = dir / "attachment.bin";
        std::string bytes(k_attachment_bytes, '\0');
        core::secure_random(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
        std::ofstream(attachment, std::ios::binary) << bytes;
        send_payload = R"({"compose":{"account_id":")" + store::uuid_text(account.id)
            + R"(","to":"peer@example.org","subject":"s","body_text":"b","encryption":"sign_only","attachment_paths":[)"
            + core::json::json_string(attachment.string()) + "]}}";
    }
    ~World()
    {
        work.reset();
        for (auto& t : threads)
            t.join();
        state.reset();
        std::filesystem::remove_all(dir);
    }

    struct Reply {
        std::string json;
        Clock::time_point answered;
    };

    std::future<Reply> start(std::string_view name, std::string payload)
    {
        auto promise = std::make_shared<std::promise<Reply>>();
        auto future = promise->get_future();
        auto responder = std::make_shared<commands::Responder>(
            [promise](bool, std::string json) { promise->set_value({ std::move(json), Clock::now() }); });
        dispatcher.command_dispatch(commands::Invocation { std::string(name), std::move(payload), responder });
        return future;
    }

    struct Latency {
        double answered_ms = 0;
        double received_ms = 0;
    };

    /// From the dispatch of applock_status to its reply, optionally right behind a send.
    Latency status_latency(bool behind_send)
    {
        std::future<Reply> send;
        if (behind_send)
            send = start("message_send", send_payload);
        auto began = Clock::now();
        Reply status = start("applock_status", "{}").get();
        auto received = Clock::now();
        if (behind_send)
            last_send_reply = send.get().json;
        return { std::chrono::duration<double, std::milli>(status.answered - began).count(),
            std::chrono::duration<double, std::milli>(received - began).count() };
    }

    std::filesystem::path dir;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    commands::Dispatcher dispatcher;
    std::shared_ptr<credentials::testing::FaultyBackend> backend;
    std::unique_ptr<app::AppState> state;
    std::vector<std::thread> threads;
    std::string send_payload;
    std::string last_send_reply;
};

double p95(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    auto index = static_cast<std::size_t>(0.95 * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[index];
}

struct Summary {
    double min = 0, median = 0, max = 0;
};

Summary summarise(std::vector<double> runs)
{
    std::sort(runs.begin(), runs.end());
    return { runs.front(), runs[runs.size() / 2], runs.back() };
}

} // namespace

int main()
{
    // Line-buffered, so each run's figure shows while the benchmark goes on (each run is 20
    // sends of a 32 MiB message, minutes on a busy machine).
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    World w;
    // The first send makes the account's OpenPGP identity; it is not measured.
    w.status_latency(true);
    std::printf("message_send reply (expected a transport-policy refusal): %.200s\n", w.last_send_reply.c_str());
    // [behind][received]: p95 of each run.
    std::vector<double> runs[2][2];
    for (int run = 0; run < k_runs; ++run) {
        for (bool behind : { true, false }) {
            std::vector<double> answered;
            std::vector<double> received;
            for (int i = 0; i < k_calls_per_run; ++i) {
                auto latency = w.status_latency(behind);
                answered.push_back(latency.answered_ms);
                received.push_back(latency.received_ms);
            }
            runs[behind ? 1 : 0][0].push_back(p95(std::move(answered)));
            runs[behind ? 1 : 0][1].push_back(p95(std::move(received)));
            std::printf("run %d %s: p95 answered %.3f ms, received %.3f ms\n", run + 1,
                behind ? "behind message_send" : "alone", runs[behind ? 1 : 0][0].back(), runs[behind ? 1 : 0][1].back());
        }
    }
    std::printf(
        "applock_status p95 over %d calls per run, %d runs, ms (min / median / max)\n", k_calls_per_run, k_runs);
    for (int kind = 0; kind < 2; ++kind) {
        Summary queued = summarise(runs[1][kind]);
        Summary alone = summarise(runs[0][kind]);
        const char* what = kind == 0 ? "answered" : "received";
        std::printf("  %s, behind a 32 MiB message_send: %.3f / %.3f / %.3f\n", what, queued.min, queued.median,
            queued.max);
        std::printf("  %s, alone (baseline):             %.3f / %.3f / %.3f\n", what, alone.min, alone.median,
            alone.max);
        std::printf("  %s: ratio of medians %.2f; goal behind p95 <= 5 ms: %s\n", what, queued.median / alone.median,
            queued.median <= 5.0 ? "met" : "NOT met");
    }
    return 0;
}
