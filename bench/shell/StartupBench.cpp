// Process start to the page's first paint (two animation frames after its load), measured from
// the spawn to the line the program writes: LumenPost on an empty data folder and on a second
// start, beside the bare WebKitGTK window loading the same page from the same embedded scheme.
// The start-up hook's own time is reported apart (counter "hook_ms"). Needs a display and a
// session bus with an unlocked Secret Service: run it through bench/shell/run-window-bench.sh.
#include <benchmark/benchmark.h>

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

} // namespace

BENCHMARK_MAIN();
