// Sealing and opening against libsodium called directly (the goal is a ratio of at least 0.95), BLAKE3
// against b3sum --no-mmap on the same 1 MiB file and, kernel by kernel, against
// b3sum --num-threads 1 --no-mmap on 64 MiB (goal: the best kernel at least 0.8 of b3sum), and the
// costs callers see: key comparison and Argon2id at the default parameters.

#include "crypto/Aead.h"
#include "crypto/DomainKey.h"
#include "crypto/Envelope.h"
#include "crypto/Hashes.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sodium.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

using crypto::Bytes;

// Measures the crypto layer and prints how it compares with libsodium and b3sum. The registered
// benchmarks run first, through a reporter that keeps their CPU times by name; main then looks up
// pairs of those names and prints ratios. The b3sum figures come from child processes, timed by
// the CPU time they add to this process's children. The 64 MiB comparison switches the BLAKE3
// kernel for the whole process, so it runs after the benchmarks and puts the earlier kernel back.
const crypto::Key32 k_key = crypto::Key32::random();
const Bytes k_aad
    = crypto::canonical_aad({ { "kind", "message" }, { "id", std::string(36, 'a') }, { "field", "body" } });

// A fixed pattern, so both sides of a comparison work on the same bytes: 17, 148, then 279 cut to
// 23. As 131 is odd, all 256 byte values occur before it repeats.
Bytes input_of(std::size_t size)
{
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<std::uint8_t>(i * 131 + 17);
    return data;
}

void BM_Seal(benchmark::State& state)
{
    const Bytes plaintext = input_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto blob = crypto::xchacha_seal(k_key, k_aad, plaintext);
        benchmark::DoNotOptimize(blob);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// What a caller writes with libsodium alone: a random nonce, an output buffer, one call.
void BM_SodiumSeal(benchmark::State& state)
{
    const Bytes plaintext = input_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // Allocated and filled inside the loop on purpose: xchacha_seal also returns its own nonce
        // and ciphertext, so both sides pay for them.
        Bytes nonce(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
        randombytes_buf(nonce.data(), nonce.size());
        // The tag is appended to the ciphertext: 1024 bytes of plaintext need 1040.
        Bytes ct(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
        unsigned long long len = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(ct.data(), &len, plaintext.data(), plaintext.size(), k_aad.data(),
            k_aad.size(), nullptr, nonce.data(), k_key.data());
        benchmark::DoNotOptimize(ct);
        benchmark::DoNotOptimize(nonce);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Open(benchmark::State& state)
{
    const auto blob = *crypto::xchacha_seal(k_key, k_aad, input_of(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        auto plaintext = crypto::xchacha_open(k_key, k_aad, blob);
        benchmark::DoNotOptimize(plaintext);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_SodiumOpen(benchmark::State& state)
{
    const auto blob = *crypto::xchacha_seal(k_key, k_aad, input_of(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        // The reverse of sealing: 1040 bytes of ciphertext hold 1024 of plaintext. The blob comes
        // from xchacha_seal, so this also relies on both using the same layout.
        Bytes plaintext(blob.ct.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES);
        unsigned long long len = 0;
        int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(plaintext.data(), &len, nullptr, blob.ct.data(),
            blob.ct.size(), k_aad.data(), k_aad.size(), blob.n.data(), k_key.data());
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(plaintext);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The arguments become part of the names, such as BM_Seal/1024 and BM_Seal/1048576. main looks up
// exactly these, so sizes and function names have to change in both places.
BENCHMARK(BM_Seal)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_SodiumSeal)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_Open)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_SodiumOpen)->Arg(1024)->Arg(1 << 20);

// A typical column: about 100 bytes sealed to JSON text and opened from it.
void BM_SealOpenField(benchmark::State& state)
{
    const crypto::DomainKey key = crypto::derive_domain_key(k_key, crypto::KeyDomain::MessageContent);
    const crypto::FieldContext context { "message", "subject", core::UuidBytes { 1, 2, 3 } };
    const std::string subject(100, 's');
    for (auto _ : state) {
        auto text = crypto::seal_field(key, context, subject);
        auto opened = crypto::open_field(key, context, *text);
        benchmark::DoNotOptimize(opened);
    }
}
BENCHMARK(BM_SealOpenField);

constexpr std::size_t k_blake3_size = 1 << 20;

void BM_Blake3(benchmark::State& state)
{
    const Bytes data = input_of(k_blake3_size);
    for (auto _ : state) {
        auto digest = crypto::blake3(data);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_blake3_size));
}
BENCHMARK(BM_Blake3);

void BM_Blake3Keyed(benchmark::State& state)
{
    const Bytes data = input_of(k_blake3_size);
    for (auto _ : state) {
        auto digest = crypto::blake3_keyed(k_key, data);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_blake3_size));
}
BENCHMARK(BM_Blake3Keyed);

// The comparison must not depend on where the keys differ.
void BM_KeyEqual(benchmark::State& state)
{
    crypto::Key32 other = k_key;
    // Flips one bit in the first or the last byte, the two extremes for a comparison that stops
    // early. Both cases should take the same time.
    other.data()[state.range(0)] ^= 1;
    for (auto _ : state) {
        bool equal = crypto::key32_ct_eq(k_key, other);
        benchmark::DoNotOptimize(equal);
    }
}
BENCHMARK(BM_KeyEqual)->Arg(0)->Arg(31);

void BM_Argon2idDefaults(benchmark::State& state)
{
    const Bytes salt(32, 9);
    for (auto _ : state) {
        auto kek = crypto::derive_kek_argon2id(crypto::as_bytes("482916"), salt, crypto::kdf_params_default());
        benchmark::DoNotOptimize(kek);
    }
}
// A fixed count of five, instead of letting the library choose how often to repeat a slow
// derivation.
BENCHMARK(BM_Argon2idDefaults)->Unit(benchmark::kMillisecond)->Iterations(5);

// Keeps the CPU time of every run by name so the ratios can be printed afterwards. CPU time, not
// wall time: the benchmarks are single-threaded and the build machine is shared.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // With repetitions the median stands for the run; otherwise the single run does.
        for (const auto& run : runs) {
            // run_name has no "_median" suffix, so a median replaces a single run under the same
            // key. The count check in the other branch keeps a later single run from replacing a
            // median.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                times[run.run_name.str()] = run.GetAdjustedCPUTime();
            else if (run.run_type == Run::RT_Iteration && !times.count(run.run_name.str()))
                times[run.run_name.str()] = run.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // CPU time per iteration in the benchmark's own unit: nanoseconds by default, milliseconds for
    // Argon2id.
    std::map<std::string, double> times;
};

// The total over all children already waited for, so callers take the difference of two readings.
// std::system waits, so its child, shell included, is counted by the second reading.
double children_cpu_seconds()
{
    rusage usage {};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    auto seconds
        = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// b3sum over the same 1 MiB file named many times in one process, so its start-up is spread thin;
// measured in the CPU time the child used, like the benchmarks above.
double b3sum_mib_per_second()
{
    const auto path = std::filesystem::temp_directory_path() / ("lp-b3-bench-" + std::to_string(::getpid()));
    {
        const Bytes data = input_of(k_blake3_size);
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before b3sum reads it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), k_blake3_size);
    }
    constexpr int repeats = 200;
    const std::string file = path.string();
    std::string command = "b3sum --no-mmap --no-names";
    for (int i = 0; i < repeats; ++i) {
        command.push_back(' ');
        command.append(file);
    }
    command += " > /dev/null 2>&1";
    double best = 0;
    for (int round = 0; round < 5; ++round) {
        const double start = children_cpu_seconds();
        const int rc = std::system(command.c_str());
        const double took = children_cpu_seconds() - start;
        // A missing b3sum or a failed round gives 0, even after good rounds, and main then prints
        // a ratio of 0.
        if (rc != 0 || took <= 0) {
            best = 0;
            break;
        }
        // Each file is 1 MiB, so 200 of them in 0.05 s are 4000 MiB/s. The fastest round counts,
        // as the one least disturbed.
        best = std::max(best, repeats / took);
    }
    std::filesystem::remove(path);
    return best;
}

double process_cpu_seconds()
{
    timespec ts {};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

constexpr std::size_t k_large = 64u << 20;
constexpr int k_rounds = 7;

struct Spread {
    double min = 0, median = 0, max = 0;
};

// Takes a copy because it sorts. Of seven values the median is index 3; an empty list gives zeros,
// which report_64mib takes as no result.
Spread spread_of(std::vector<double> v)
{
    if (v.empty())
        return {};
    std::sort(v.begin(), v.end());
    return { v.front(), v[v.size() / 2], v.back() };
}

// MiB/s of each of k_rounds hashes of 64 MiB with the given kernel, in process CPU time.
std::vector<double> ours_64mib(crypto::Blake3Backend backend, const Bytes& data)
{
    std::vector<double> rates;
    // Changes the kernel for every later blake3 call. A refused kernel gives an empty list, which
    // is printed as not supported.
    if (!crypto::set_blake3_backend(backend))
        return rates;
    for (int round = 0; round < k_rounds; ++round) {
        const double start = process_cpu_seconds();
        auto digest = crypto::blake3(data);
        benchmark::DoNotOptimize(digest);
        // 64 MiB divided by the seconds used: 0.02 s gives 3200 MiB/s.
        rates.push_back(static_cast<double>(k_large) / (1 << 20) / (process_cpu_seconds() - start));
    }
    return rates;
}

// MiB/s of b3sum --num-threads 1 --no-mmap over the 64 MiB file named 4 times, per round, in the
// CPU time the child used (its reads of the cached file included).
std::vector<double> b3sum_64mib(const Bytes& data)
{
    const auto path = std::filesystem::temp_directory_path() / ("lp-b3-64m-" + std::to_string(::getpid()));
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), k_large);
    std::string command = "b3sum --num-threads 1 --no-mmap --no-names";
    for (int i = 0; i < 4; ++i)
        command += " " + path.string();
    command += " > /dev/null 2>&1";
    std::vector<double> rates;
    for (int round = 0; round < k_rounds; ++round) {
        const double start = children_cpu_seconds();
        const int rc = std::system(command.c_str());
        const double took = children_cpu_seconds() - start;
        // One failed round discards them all, so the spread never mixes in a broken run.
        if (rc != 0 || took <= 0) {
            rates.clear();
            break;
        }
        // Four times 64 MiB per round: 256 MiB in 0.1 s are 2560 MiB/s.
        rates.push_back(4.0 * static_cast<double>(k_large) / (1 << 20) / took);
    }
    std::filesystem::remove(path);
    return rates;
}

void report_64mib()
{
    const Bytes data = input_of(k_large);
    const Spread b3sum = spread_of(b3sum_64mib(data));
    // Read before the loop below changes it, and set again at the end.
    const crypto::Blake3Backend best = crypto::blake3_backend();
    std::printf("\nBLAKE3 of 64 MiB, MiB/s min / median / max (%d rounds, CPU time):\n", k_rounds);
    std::printf("  b3sum --num-threads 1 --no-mmap  %6.0f / %6.0f / %6.0f\n", b3sum.min, b3sum.median, b3sum.max);
    const std::pair<crypto::Blake3Backend, const char*> kernels[]
        = { { crypto::Blake3Backend::Portable, "portable" }, { crypto::Blake3Backend::Sse41, "sse4.1" },
              { crypto::Blake3Backend::Avx2, "avx2" }, { crypto::Blake3Backend::Avx512, "avx512" } };
    for (const auto& [backend, name] : kernels) {
        const Spread ours = spread_of(ours_64mib(backend, data));
        if (ours.median <= 0) {
            std::printf("  ours %-8s (not supported by this processor)\n", name);
            continue;
        }
        // The outer ratios pair opposite ends to show the widest range. Ours at 3000/3200/3300
        // against 3100/3200/3300 gives 1.00, with min 3000/3300 = 0.91 and max 3300/3100 = 1.06.
        // The checks avoid a division by zero when b3sum gave no result.
        std::printf("  ours %-28s %6.0f / %6.0f / %6.0f   ratio of medians %.2f (min %.2f, max %.2f)\n", name, ours.min,
            ours.median, ours.max, b3sum.median > 0 ? ours.median / b3sum.median : 0.0,
            b3sum.max > 0 ? ours.min / b3sum.max : 0.0, b3sum.min > 0 ? ours.max / b3sum.min : 0.0);
    }
    crypto::set_blake3_backend(best);
}

} // namespace

int main(int argc, char** argv)
{
    // Only a negative value is a failure; 1 means the library was already initialised.
    if (sodium_init() < 0)
        return 1;
    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& t = reporter.times;
    std::printf("\nThroughput ratio, ours / libsodium directly (goal >= 0.95):\n");
    for (const char* size : { "1024", "1048576" }) {
        for (const char* op : { "Seal", "Open" }) {
            const std::string ours = std::string("BM_") + op + "/" + size;
            const std::string base = std::string("BM_Sodium") + op + "/" + size;
            // A benchmark filter may have left one of the two out. These are times, so the
            // division is turned round to give a throughput ratio: 1000 ns for libsodium and 1040
            // ns for ours make 0.962.
            if (t.count(ours) && t.count(base))
                std::printf("  %-4s %8s bytes: %.3f\n", op, size, t[base] / t[ours]);
        }
    }
    // If a filter leaves out BM_Blake3, both b3sum comparisons are skipped, the 64 MiB one
    // included.
    if (t.count("BM_Blake3")) {
        // The stored time is in nanoseconds: 250,000 ns for 1 MiB is 4000 MiB/s.
        const double ours = static_cast<double>(k_blake3_size) / (1 << 20) / (t["BM_Blake3"] * 1e-9);
        const double b3sum = b3sum_mib_per_second();
        std::printf("\nBLAKE3 of 1 MiB: ours (best kernel) %.0f MiB/s | b3sum --no-mmap %.0f MiB/s | ratio %.2f\n",
            ours, b3sum, b3sum > 0 ? ours / b3sum : 0.0);
        report_64mib();
    }
    benchmark::Shutdown();
    return 0;
}
