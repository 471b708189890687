// applock_unlock at the lock's real Argon2id parameters (131072 KiB, 3 passes, 4 lanes) against the
// argon2 command line over the same secret and salt (goal: at most 1.10 times its time), and
// applock_arm, which derives four times, against the same (goal: at most 4.4 times). Wall time:
// both sides run their four lanes on four threads. Each is repeated 5 times; the report gives
// min / median / max and the ratios of the medians.
#include "accounts/AppLock.h"
#include "accounts/AppLockAdmin.h"
#include "../../tests/credentials/FakeBackend.h"
#include "core/Hex.h"
#include "core/Uuid.h"
#include "crypto/Aead.h"
#include "store/Db.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_pin = "482916";
// A printable 32-byte salt, so the command line can be given the very same bytes.
constexpr std::string_view k_salt = "lumenpost-bench-salt-0123456789a";

fs::path bench_dir()
{
    static const fs::path s_dir = [] {
        std::string pattern = (fs::temp_directory_path() / "lp-applock-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        return fs::path(pattern);
    }();
    return s_dir;
}

// An armed lock whose PIN envelope uses k_salt, written to the bench folder.
crypto::Key32 write_armed_lock()
{
    crypto::Key32 key = crypto::Key32::random();
    accounts::StoredLock lock;
    lock.version = 1;
    lock.vault_id = core::uuid_v4();
    auto envelope = *crypto::key_envelope_create(
        lock.vault_id, crypto::EnvelopeType::Passphrase, key, k_pin, accounts::applock_arming_kdf());
    // Same envelope, re-wrapped under the fixed salt (the wrapping is the envelope's own: Argon2id
    // KEK, then XChaCha20-Poly1305 over the key bound to the vault id and envelope type).
    envelope.salt.assign(k_salt.begin(), k_salt.end());
    auto kek = *crypto::derive_kek_argon2id(crypto::as_bytes(k_pin), envelope.salt, *envelope.kdf);
    envelope.sealed = *crypto::xchacha_seal(
        kek, crypto::canonical_aad({ { "vault", lock.vault_id }, { "envelope", "passphrase" } }), key.bytes());
    lock.pin = envelope;
    if (!accounts::stored_lock_save(bench_dir() / "applock.json", lock))
        std::abort();
    return key;
}

std::string argon2_command()
{
    auto kdf = accounts::applock_arming_kdf();
    return "printf '%s' '" + std::string(k_pin) + "' | argon2 '" + std::string(k_salt) + "' -id -t "
        + std::to_string(kdf.t_cost) + " -k " + std::to_string(kdf.m_cost_kib) + " -p "
        + std::to_string(kdf.parallelism) + " -l 32 -r";
}

void BM_AppLockUnlock(benchmark::State& state)
{
    static const crypto::Key32 s_key = write_armed_lock();
    auto applock = accounts::applock_load(bench_dir(), accounts::applock_arming_kdf());
    if (!applock)
        std::abort();
    const core::SecretString pin(k_pin);
    for (auto _ : state) {
        auto unlocked = accounts::applock_unlock(**applock, pin, accounts::UnlockFactor::Pin);
        if (!unlocked)
            std::abort();
        state.PauseTiming();
        if (!(*(*applock)->acquire().key() == s_key))
            std::abort();
        accounts::applock_lock(**applock);
        state.ResumeTiming();
    }
}

void BM_Argon2Cli(benchmark::State& state)
{
    const std::string command = argon2_command() + " > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0)
            std::abort();
    }
}

void BM_AppLockArm(benchmark::State& state)
{
    // One database for every repetition (each repetition calls this function again).
    const fs::path dir = bench_dir() / "arm";
    static const crypto::Key32 s_db_key = crypto::Key32::random();
    auto db = store::database_open_with_db_key(dir, s_db_key);
    if (!db)
        std::abort();
    store::AccountStore accounts_store(*db, s_db_key);
    // No account has a passphrase to move: the in-memory test store stands in for the keyring.
    credentials::CredentialStore credentials(std::make_shared<credentials::testing::FaultyBackend>());
    const core::SecretString pin(k_pin);
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(dir / "applock.json");
        auto applock = accounts::applock_load(dir, accounts::applock_arming_kdf());
        state.ResumeTiming();
        auto code = accounts::applock_arm(**applock, accounts_store, credentials, pin);
        if (!code)
            std::abort();
    }
}

BENCHMARK(BM_AppLockUnlock)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_Argon2Cli)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_AppLockArm)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();

// Keeps each repetition's wall time by benchmark name.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration)
                times[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, std::vector<double>> times;
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The command line must compute the very key our derivation does, or the comparison means nothing.
bool same_derivation()
{
    std::FILE* pipe = ::popen(argon2_command().c_str(), "r");
    if (!pipe)
        return false;
    char line[256] = {};
    bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    std::string cli = read ? std::string(line) : std::string();
    while (!cli.empty() && (cli.back() == '\n' || cli.back() == '\r'))
        cli.pop_back();
    auto ours = crypto::derive_kek_argon2id(
        crypto::as_bytes(k_pin), crypto::as_bytes(k_salt), accounts::applock_arming_kdf());
    return ours && cli == core::hex_encode(ours->bytes());
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (!same_derivation()) {
        std::fprintf(stderr, "argon2 command line missing or computing another key\n");
        return 1;
    }
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& t = reporter.times;
    std::printf("\nWall time over 5 runs, ms (min / median / max):\n");
    for (const auto& [name, runs] : t) {
        auto [lo, hi] = std::minmax_element(runs.begin(), runs.end());
        std::printf("  %-18s %8.1f / %8.1f / %8.1f\n", name.c_str(), *lo, median(runs), *hi);
    }
    double cli = median(t["BM_Argon2Cli"]);
    if (cli > 0) {
        std::printf("applock_unlock / argon2 CLI: %.3f (goal <= 1.10)\n", median(t["BM_AppLockUnlock"]) / cli);
        std::printf("applock_arm / argon2 CLI:    %.3f (goal <= 4.40)\n", median(t["BM_AppLockArm"]) / cli);
    }
    std::error_code ec;
    fs::remove_all(bench_dir(), ec);
    benchmark::Shutdown();
    return 0;
}
