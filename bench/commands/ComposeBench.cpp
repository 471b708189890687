// Decoding a compose argument that carries a 20 MiB existing attachment as a byte array: the
// strict parse with packed byte arrays plus the compose reader, beside nlohmann's json::parse of
// the same text. The peak memory of one decode (VmHWM after a reset, over the payload size) is
// reported as a counter.
#include "commands/Compose.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <random>
#include <string>

namespace {

// Written as a size_t product, giving 20,971,520; decode_once compares the decoded length with
// this same constant.
constexpr std::size_t k_attachment_bytes = std::size_t { 20 } * 1024 * 1024;

const std::string& payload()
{
    // Built on the first call and kept until exit. Both benchmarks fetch it before their loops, so
    // generating and encoding the bytes is not timed.
    static const std::string s_text = [] {
        std::vector<std::uint8_t> bytes(k_attachment_bytes);
        // The fixed seed makes the text identical from run to run, so timings and memory ratios
        // compare like with like.
        std::mt19937 rng(7);
        for (auto& b : bytes)
            b = static_cast<std::uint8_t>(rng());
        std::string attachment = commands::attachment_payload_json("big.bin", "application/octet-stream", bytes, false, std::nullopt);
        return R"({"compose":{"account_id":"6f1a2b3c-0000-4000-8000-000000000001","to":"b@example.org",)"
               R"("subject":"s","body_text":"b","existing_attachments":[)"
            + attachment + "]}}";
    }();
    return s_text;
}

bool decode_once(const std::string& text)
{
    core::json::ParseLimits limits;
    limits.pack_byte_arrays = true;
    auto root = core::json::parse(text, limits);
    if (!root)
        return false;
    auto input = commands::compose_input_from_json(*root->find("compose"));
    // The size check makes a decode that drops or shortens the attachment count as failed, not as
    // fast.
    return input && input->existing_attachments.at(0).bytes.size() == k_attachment_bytes;
}

/// kB value of one line of /proc/self/status.
std::size_t status_kb(std::string_view key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key))
            return std::stoull(line.substr(key.size() + 1));
    // Zero stands for both an unreadable file and an absent key.
    return 0;
}

void reset_peak()
{
    // On Linux, writing 5 here lowers VmHWM to the current resident size. The temporary stream
    // closes at the end of the statement, so the reset is done before the next status read.
    std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_ComposeDecode(benchmark::State& s)
{
    const std::string& text = payload();
    for (auto _ : s)
        benchmark::DoNotOptimize(decode_once(text));
    // Memory is measured on one extra decode after the timed loop. The reset must come first, or
    // the peak would still be that of the earlier decodes.
    reset_peak();
    std::size_t before = status_kb("VmRSS:");
    if (!decode_once(text))
        s.SkipWithError("decode failed");
    std::size_t peak = status_kb("VmHWM:");
    s.counters["payload_MiB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
    s.counters["peak_over_payload"] = static_cast<double>(peak) * 1024.0 / static_cast<double>(text.size());
    // The min keeps the unsigned subtraction from wrapping: with peak 90,000 and before 100,000 it
    // gives 90,000 - 90,000 = 0.
    s.counters["extra_over_payload"] = static_cast<double>(peak - std::min(peak, before)) * 1024.0
        / static_cast<double>(text.size());
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_NlohmannParse(benchmark::State& s)
{
    const std::string& text = payload();
    for (auto _ : s) {
        auto v = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    reset_peak();
    std::size_t before = status_kb("VmRSS:");
    {
        // The block frees v before the peak is read, which loses nothing, because VmHWM holds the
        // highest value since the reset.
        auto v = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    std::size_t peak = status_kb("VmHWM:");
    s.counters["extra_over_payload"] = static_cast<double>(peak - std::min(peak, before)) * 1024.0
        / static_cast<double>(text.size());
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations()) * static_cast<std::int64_t>(text.size()));
}

BENCHMARK(BM_ComposeDecode)->Repetitions(5)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NlohmannParse)->Repetitions(5)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
