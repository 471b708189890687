// Serving the page's script: the embedded Brotli entry decompressed on every request and answered
// with its headers, beside reading the same bytes from the built folder. Five repetitions each.
#include "shell/Assets.h"
#include "shell/ShellConfig.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Times two ways of getting the page's script: through serve_asset and from a file on disk. Both
// benchmarks find it with script_path, which returns the first listed asset ending in ".js", or an
// empty string if there is none. The lookup happens before the loops and is not timed. Each
// reports the size of its last body as "bytes", so the two rows can be checked for equal content
// length.
std::string script_path()
{
    for (auto path : shell::embedded_assets().list())
        if (path.ends_with(".js"))
            return std::string(path);
    return {};
}

void BM_ServeEmbeddedScript(benchmark::State& state)
{
    std::string uri = std::string(shell::k_origin) + script_path();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto response = shell::serve_asset(shell::embedded_assets(), uri, shell::k_origin, shell::k_content_security_policy);
        bytes = response.body.size();
        benchmark::DoNotOptimize(response.body.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_ReadScriptFromFile(benchmark::State& state)
{
    // The leading slash is dropped because joining an absolute path would replace the folder:
    // "/a/b.js" must become "a/b.js". The path must not be empty, since substr(1) would then
    // throw.
    std::filesystem::path file = std::filesystem::path(LP_SHELL_PAGE_DIR) / script_path().substr(1);
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::ifstream in(file, std::ios::binary);
        std::vector<char> body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        bytes = body.size();
        benchmark::DoNotOptimize(body.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_ServeEmbeddedScript)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(false);
BENCHMARK(BM_ReadScriptFromFile)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(false);

} // namespace

BENCHMARK_MAIN();
