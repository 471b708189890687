// Dispatcher overhead: command_dispatch through to the reply, beside calling the same body with
// arguments already decoded, for attachment_suggested_name, rules_get and contacts_autocomplete
// over 1,000 contacts.
#include "../../tests/credentials/FakeBackend.h"
#include "app/AppState.h"
#include "commands/Bodies.h"
#include "commands/Dispatcher.h"
#include "core/Uuid.h"
#include "store/Db.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <benchmark/benchmark.h>
#include <filesystem>
#include <thread>

namespace {

// Member order matters: io is declared before work and dispatcher, since both are constructed from
// it.
struct World {
    World()
        : work(asio::make_work_guard(io))
        , dispatcher(io.get_executor())
    {
        dir = std::filesystem::temp_directory_path() / ("lp-commands-bench-" + core::uuid_v4());
        std::filesystem::create_directories(dir);
        auto db = store::database_open_with_db_key(dir, crypto::Key32::random());
        auto built = app::app_state_build(dir, *db, crypto::Key32::random(),
            credentials::CredentialStore(std::make_shared<credentials::testing::FaultyBackend>()), { "argon2id", 1, 8192, 1, 1 });
        state = std::move(*built);
        // The dispatcher is handed a raw pointer; ownership stays with the state member, which
        // therefore has to outlive the calls.
        dispatcher.register_state(state.get());
        for (int i = 0; i < 1000; ++i) {
            core::Contact c;
            c.id = core::uuid_v4_bytes();
            // The names run from Person 0 to Person 999, so the text "son 99" occurs in 11 of
            // them: Person 99 and Person 990 to 999.
            c.display_name = "Person " + std::to_string(i);
            c.addresses = { core::mailbox_address_new(std::nullopt, "p" + std::to_string(i), "example.org") };
            c.trust_state = core::TrustState::Known;
            (void)state->contacts->upsert(c);
        }
        // Started last, so no handler runs on this thread while the contacts are still being
        // written. The work guard keeps run() from returning while idle.
        thread = std::thread([this] { io.run(); });
    }
    ~World()
    {
        // Dropping the guard lets run() return once its work is done. The join must precede the
        // release of state, which handlers may use, and the directory goes last.
        work.reset();
        thread.join();
        state.reset();
        std::filesystem::remove_all(dir);
    }

    /// One call through the dispatcher, waited for.
    void call(std::string_view name, const std::string& payload)
    {
        // Lives on this stack frame and is captured by reference, so call must not return before
        // the responder has stored true.
        std::atomic<bool> done { false };
        auto responder = std::make_shared<commands::Responder>([&](bool, std::string json) {
            benchmark::DoNotOptimize(json);
            done.store(true, std::memory_order_release);
        });
        dispatcher.command_dispatch(commands::Invocation { std::string(name), payload, responder });
        // The acquire load pairs with the release store in the responder. Spinning with yield
        // keeps the wake-up of a blocked thread out of the measured time.
        while (!done.load(std::memory_order_acquire))
            std::this_thread::yield();
    }

    std::filesystem::path dir;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    commands::Dispatcher dispatcher;
    std::unique_ptr<app::AppState> state;
    std::thread thread;
};

World& world()
{
    static World s_world;
    return s_world;
}

// Holds the same input twice: payload as JSON text for BM_Dispatch, arg as the decoded value for
// BM_Direct. The two must agree for the comparison to mean anything.
struct Case {
    const char* name;
    const char* payload;
    commands::SyncBody body;
    commands::ArgValue arg;
};

const Case k_cases[] = {
    { "attachment_suggested_name", R"({"name":"quarterly report.pdf"})", &commands::bodies::attachment_suggested_name,
        std::string("quarterly report.pdf") },
    { "rules_get", "{}", &commands::bodies::rules_get, std::monostate {} },
    { "contacts_autocomplete", R"({"prefix":"son 99"})", &commands::bodies::contacts_autocomplete, std::string("son 99") },
};

void BM_Dispatch(benchmark::State& s)
{
    const Case& c = k_cases[s.range(0)];
    auto& w = world();
    std::string payload = c.payload;
    for (auto _ : s)
        w.call(c.name, payload);
    s.SetLabel(c.name);
}

void BM_Direct(benchmark::State& s)
{
    const Case& c = k_cases[s.range(0)];
    auto& w = world();
    commands::CommandContext context;
    context.state = w.state.get();
    // A monostate means the command takes no argument, so args stays empty for rules_get and holds
    // one value for the other two.
    if (!std::holds_alternative<std::monostate>(c.arg))
        context.args.push_back(c.arg);
    for (auto _ : s) {
        auto r = c.body(context);
        benchmark::DoNotOptimize(r);
    }
    s.SetLabel(c.name);
}

// The range yields the indexes 0, 1 and 2 into k_cases; a further case needs a higher upper bound
// here and in the next line.
BENCHMARK(BM_Dispatch)->DenseRange(0, 2)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Direct)->DenseRange(0, 2)->Repetitions(5)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
