// From command_dispatch to a task command's body: rules_run with an account id that is no UUID,
// whose body answers at its first step, beside a bare co_spawn of a coroutine that answers at
// once on the same runtime (both waited for through the reply).
#include "app/AppState.h"
#include "commands/Dispatcher.h"
#include "core/Uuid.h"
#include "store/Db.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <benchmark/benchmark.h>
#include <filesystem>
#include <thread>

namespace {

// Measures how long a command takes to get from the dispatcher to its body and back, with a plain
// coroutine start as the baseline. Both benchmarks share one World, built on first use, whose two
// threads run the io_context. Each iteration starts one piece of work, and the benchmark thread
// spins in wait() until that work sets an atomic flag, so the thread handover is part of both
// figures. The difference between them is the cost of the dispatch path.
class NoBackend : public credentials::CredentialBackend {
public:
    std::expected<core::SecretString, credentials::BackendError> read(std::string_view) override
    {
        return std::unexpected(credentials::BackendError { credentials::BackendFailure::NoEntry, "no entry" });
    }
    // Reports success but stores nothing, so a later read still gives NoEntry.
    std::expected<void, credentials::BackendError> write(std::string_view, const core::SecretString&) override
    {
        return {};
    }
    std::expected<void, credentials::BackendError> remove(std::string_view) override { return {}; }
};

struct World {
    World()
        : work(asio::make_work_guard(io))
        , dispatcher(io.get_executor())
    {
        dir = std::filesystem::temp_directory_path() / ("lp-task-bench-" + core::uuid_v4());
        std::filesystem::create_directories(dir);
        auto db = store::database_open_with_db_key(dir, crypto::Key32::random());
        auto built = app::app_state_build(dir, *db, crypto::Key32::random(),
            credentials::CredentialStore(std::make_shared<NoBackend>()), { "argon2id", 1, 8192, 1, 1 });
        state = std::move(*built);
        dispatcher.register_state(state.get());
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([this] { io.run(); });
    }
    ~World()
    {
        // Without the guard both run() calls return when work runs out. The threads are joined
        // before the state they use is freed.
        work.reset();
        for (auto& t : threads)
            t.join();
        state.reset();
        std::filesystem::remove_all(dir);
    }

    std::filesystem::path dir;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    commands::Dispatcher dispatcher;
    std::unique_ptr<app::AppState> state;
    std::vector<std::thread> threads;
};

World& world()
{
    static World s_world;
    return s_world;
}

void wait(const std::atomic<bool>& done)
{
    // Yields rather than sleeps, because a sleep would add more delay than the microseconds being
    // measured.
    while (!done.load(std::memory_order_acquire))
        std::this_thread::yield();
}

void BM_TaskDispatch(benchmark::State& s)
{
    // Fetched before the loop, so building the world is not timed.
    auto& w = world();
    const std::string payload = R"({"accountId":"x","mailbox":"INBOX"})";
    for (auto _ : s) {
        std::atomic<bool> done { false };
        auto responder = std::make_shared<commands::Responder>([&](bool, std::string json) {
            benchmark::DoNotOptimize(json);
            done.store(true, std::memory_order_release);
        });
        w.dispatcher.command_dispatch(commands::Invocation { "rules_run", payload, responder });
        wait(done);
    }
}

void BM_BareCoSpawn(benchmark::State& s)
{
    auto& w = world();
    for (auto _ : s) {
        std::atomic<bool> done { false };
        asio::co_spawn(
            w.io,
            [&]() -> asio::awaitable<void> {
                // The last use of the captured flag: once it is set, the benchmark thread may
                // leave the iteration and destroy it.
                done.store(true, std::memory_order_release);
                co_return;
            },
            asio::detached);
        wait(done);
    }
}

BENCHMARK(BM_TaskDispatch)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareCoSpawn)->Repetitions(5)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
