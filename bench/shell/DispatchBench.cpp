// settings_get through command_dispatch directly, waited for: the yardstick of the bridge round
// trip that bridge-bench.mjs measures from the page of the real window.
#include "app/AppState.h"
#include "app/Setup.h"
#include "commands/Dispatcher.h"
#include "core/Uuid.h"
#include "store/Db.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace {

// The settings command reads no credential.
class NoBackend : public credentials::CredentialBackend {
public:
    // Any lookup is answered as a missing entry, while write and remove report success without
    // storing or deleting anything.
    std::expected<core::SecretString, credentials::BackendError> read(std::string_view) override
    {
        return std::unexpected(credentials::BackendError { credentials::BackendFailure::NoEntry, "no entry" });
    }
    std::expected<void, credentials::BackendError> write(std::string_view, const core::SecretString&) override
    {
        return {};
    }
    std::expected<void, credentials::BackendError> remove(std::string_view) override { return {}; }
};

// A second thread runs the io_context behind the dispatcher, while the benchmark thread sends one
// command and spins until the responder sets a flag. The measured time is thus the whole wait for
// an answer, with one command under way at a time.
void BM_DispatchSettingsGet(benchmark::State& state)
{
    auto dir = std::filesystem::temp_directory_path() / ("lp-shell-bench-" + core::uuid_v4());
    std::filesystem::create_directories(dir);
    asio::io_context io;
    // Keeps io.run() from returning while no command is queued, as before the first dispatch and
    // between iterations.
    auto work = asio::make_work_guard(io);
    commands::Dispatcher dispatcher(io.get_executor());
    {
        auto db = store::database_open_with_db_key(dir, crypto::Key32::random());
        auto built = app::app_state_build(dir, *db, crypto::Key32::random(),
            credentials::CredentialStore(std::make_shared<NoBackend>()), { "argon2id", 1, 8192, 1, 1 });
        if (!built) {
            state.SkipWithError("state");
            return;
        }
        auto app_state = std::move(*built);
        // The state is registered before the runner starts and the first command is sent.
        dispatcher.register_state(app_state.get());
        std::thread runner([&] { io.run(); });
        for (auto _ : state) {
            std::atomic<bool> done { false };
            auto responder = std::make_shared<commands::Responder>([&](bool, std::string json) {
                benchmark::DoNotOptimize(json);
                // The release store pairs with the acquire load in the waiting loop, so the
                // responder's work up to here is visible once the flag is seen.
                done.store(true, std::memory_order_release);
            });
            dispatcher.command_dispatch(commands::Invocation { "settings_get", "{}", responder });
            while (!done.load(std::memory_order_acquire))
                std::this_thread::yield();
        }
        // Dropping the guard lets run() return when its work is done, so join can finish. The
        // state is released only after that thread has ended.
        work.reset();
        runner.join();
        app::app_state_drop(std::move(app_state));
    }
    // The database handle went out of scope with the block above, before its folder is deleted.
    std::filesystem::remove_all(dir);
}

BENCHMARK(BM_DispatchSettingsGet)->Unit(benchmark::kMicrosecond)->Repetitions(5);

} // namespace
