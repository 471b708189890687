// The key store against independent tools, side by side: ours and the peer alternate run by run
// (5 runs each), with min / median / max and the ratio of the medians:
//  - load + save of a "pgp.json" of 20 accounts with 250 peers each (real armoured keys) against
//    /usr/bin/python3 json.load + json.dump(indent=2) of the same file, timed inside Python
//    (interpreter start excluded), goal at most 0.5 times its time; our save includes both flushes;
//  - pgp_peer_keys on 250 stored peers (each certificate imported again for its fingerprint)
//    against `gpg --show-keys --with-colons` over the same 250 keys, goal at most 1.0 times.
// The parts of the load and the save (no peer) run before them under Google Benchmark.
#include "../support/SideBySide.h"
#include "../../tests/credentials/FakeBackend.h"
#include "accounts/PgpCommands.h"
#include "accounts/PgpFile.h"
#include "core/AtomicFile.h"
#include "core/Uuid.h"
#include "openpgp/Cert.h"
#include "store/Db.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The saved store holds 20 x 250 = 5,000 peer records, and store_load_save checks this account
// count after each load.
constexpr int k_accounts = 20;
constexpr int k_peers = 250;

// mkdtemp overwrites the six X's in place, so the pattern has to be a writable string. The static
// initialiser runs once, so later calls return the same folder; main removes it at the end, while
// an abort leaves it behind.
fs::path bench_dir()
{
    static const fs::path s_dir = [] {
        std::string pattern = (fs::temp_directory_path() / "lp-pgp-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        return fs::path(pattern);
    }();
    return s_dir;
}

// The keys are generated on the first call and kept, so whichever caller comes first pays for 250
// key generations. Callers that time something must trigger this before starting their clock.
// Entry i belongs to peer<i>@example.net, and both stores built below rely on that pairing.
const std::vector<std::string>& peer_keys()
{
    static const std::vector<std::string> s_keys = [] {
        std::vector<std::string> keys;
        for (int i = 0; i < k_peers; ++i) {
            auto cert = openpgp::generate_cert("peer" + std::to_string(i) + "@example.net", openpgp::unix_now());
            keys.push_back(*openpgp::armored_public(*cert));
        }
        return keys;
    }();
    return s_keys;
}

// Each account gets its own certificate, but all 20 share the same 250 peer keys: the file reaches
// full size with 270 generated certificates instead of 5,020.
accounts::PersistedPgpStore big_store()
{
    accounts::PersistedPgpStore store;
    for (int a = 0; a < k_accounts; ++a) {
        auto cert = openpgp::generate_cert("me" + std::to_string(a) + "@example.org", openpgp::unix_now());
        accounts::PersistedPgpAccount account { core::uuid_v4(),
            *openpgp::export_secret_for_store(*cert, "lumenpost-pgp-" + core::uuid_v4()), {} };
        for (int i = 0; i < k_peers; ++i)
            account.peers.push_back({ "peer" + std::to_string(i) + "@example.net", peer_keys()[std::size_t(i)],
                accounts::TrustState::UnverifiedKey, accounts::KeySource::Autocrypt, 1700000000 + i,
                accounts::PreferEncrypt::Mutual, { "0123456789ABCDEF0123456789ABCDEF01234567" } });
        store.accounts.push_back(std::move(account));
        // The account was moved from on the line above, so its id is read back from the stored
        // element. Audit numbers start at 1: a = 0 gives 1, a = 19 gives 20.
        store.audit.push_back({ std::uint64_t(a) + 1, 1700000000, store.accounts.back().account_id,
            accounts::PgpAuditAction::IdentityCreated });
    }
    return store;
}

// The first call builds and saves the store; later calls only return the folder. Our load and save
// runs and the Python peer all read the pgp.json kept here.
fs::path store_dir()
{
    static const fs::path s_dir = [] {
        fs::path dir = bench_dir() / "store";
        fs::create_directories(dir);
        if (!accounts::pgp_store_save(dir / "pgp.json", big_store()))
            std::abort();
        return dir;
    }();
    return s_dir;
}

// One load and save of the store, in seconds.
double store_load_save()
{
    const fs::path dir = store_dir();
    // The clock starts after store_dir(), whose first call may generate every certificate and
    // write the file.
    auto began = std::chrono::steady_clock::now();
    auto store = accounts::pgp_store_load(dir);
    if (!store || store->accounts.size() != k_accounts)
        std::abort();
    // The save goes over the file just loaded, so the next run, ours or Python's, reads what this
    // one wrote.
    if (!accounts::pgp_store_save(dir / "pgp.json", *store))
        std::abort();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// The two halves, to see where the time goes.
void BM_PgpStoreLoad(benchmark::State& state)
{
    const fs::path dir = store_dir();
    for (auto _ : state)
        benchmark::DoNotOptimize(accounts::pgp_store_load(dir));
}

void BM_PgpStoreSave(benchmark::State& state)
{
    const fs::path dir = store_dir();
    // Loaded once outside the loop, so only the save is measured.
    auto store = *accounts::pgp_store_load(dir);
    for (auto _ : state)
        if (!accounts::pgp_store_save(dir / "pgp.json", store))
            std::abort();
}

// Parses the same text without reading the file or building store records, so set beside
// BM_PgpStoreLoad it shows how much of a load is plain JSON parsing.
void BM_CoreJsonParse(benchmark::State& state)
{
    auto text = *core::read_whole_file(store_dir() / "pgp.json");
    for (auto _ : state)
        benchmark::DoNotOptimize(core::json::parse(text));
}

void BM_PgpStoreToJson(benchmark::State& state)
{
    auto store = *accounts::pgp_store_load(store_dir());
    for (auto _ : state)
        benchmark::DoNotOptimize(accounts::pgp_store_to_json(store));
}

// The account store is built on the database and the key store is given the lock state, so
// teardown goes in reverse: keys, then accounts, then db, as main does.
struct PeerKeysSetup {
    std::optional<store::Database> db;
    std::optional<store::AccountStore> accounts;
    std::shared_ptr<accounts::AppLockState> applock;
    std::unique_ptr<accounts::PgpKeyStore> keys;
    std::string account_id;
};

void fill(PeerKeysSetup& setup)
{
    {
        fs::path dir = bench_dir() / "peers";
        setup.db.emplace(*store::database_open_with_db_key(dir, crypto::Key32::random()));
        setup.accounts.emplace(*setup.db, crypto::Key32::random());
        store::Account account;
        account.id = core::uuid_v4_bytes();
        account.email_address = core::mailbox_address_new(std::nullopt, "me", "example.org");
        if (!setup.accounts->insert(account))
            std::abort();
        // The key store record below carries this same id in text form; peer_keys_once looks the
        // peers up by it, so the two must match.
        setup.account_id = core::uuid_format(account.id);
        setup.applock = std::make_shared<accounts::AppLockState>(
            dir / "applock.json", accounts::StoredLock {}, accounts::applock_arming_kdf());
        accounts::PersistedPgpStore content;
        accounts::PersistedPgpAccount record { setup.account_id, "unused here", {} };
        for (int i = 0; i < k_peers; ++i)
            record.peers.push_back({ "peer" + std::to_string(i) + "@example.net", peer_keys()[std::size_t(i)],
                accounts::TrustState::UnverifiedKey, accounts::KeySource::ManualImport, i,
                accounts::PreferEncrypt::NoPreference, {} });
        content.accounts.push_back(std::move(record));
        // The content is handed over in memory; nothing here saves a pgp.json first.
        setup.keys = std::make_unique<accounts::PgpKeyStore>(dir / "pgp.json", setup.applock,
            credentials::CredentialStore(std::make_shared<credentials::testing::FaultyBackend>()), std::move(content));
    }
}

PeerKeysSetup& peer_keys_setup()
{
    static PeerKeysSetup s_setup;
    // Relies on s_setup being declared first, since fill works on it in place. The comma
    // expression yields true, and the static makes fill run only once however often this is
    // called.
    static const bool s_filled = (fill(s_setup), true);
    (void)s_filled;
    return s_setup;
}

// One pgp_peer_keys over the 250 peers, in seconds.
double peer_keys_once()
{
    auto& setup = peer_keys_setup();
    auto began = std::chrono::steady_clock::now();
    auto listed = accounts::pgp_peer_keys(*setup.keys, *setup.accounts, setup.account_id);
    // A size below 1000 for 250 peers means an empty or cut-short listing, which must not be timed
    // as a fast run.
    if (!listed || listed->size() < 1000)
        std::abort();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// Joins the armoured blocks into one file. The stream closes when the function returns, so
// everything is written before gpg reads it.
fs::path all_keys_file()
{
    fs::path path = bench_dir() / "peers.asc";
    std::ofstream out(path, std::ios::binary);
    for (const auto& key : peer_keys())
        out << key;
    return path;
}

// One `gpg --show-keys` over the same 250 keys (process start included, as gpg is used), in seconds.
double gpg_show_keys_once()
{
    static const fs::path s_keys = all_keys_file();
    // Uses s_keys, so it must stay below it. The private GNUPGHOME keeps the user's own keyring
    // and settings out of the run, and owner-only permissions avoid gpg's warning about an unsafe
    // home folder.
    static const std::string s_command = [] {
        fs::create_directories(bench_dir() / "gnupg");
        fs::permissions(bench_dir() / "gnupg", fs::perms::owner_all);
        return "GNUPGHOME=" + (bench_dir() / "gnupg").string() + " gpg --batch --no-tty --show-keys --with-colons "
            + s_keys.string() + " > /dev/null 2>&1";
    }();
    auto began = std::chrono::steady_clock::now();
    if (std::system(s_command.c_str()) != 0)
        std::abort();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// One iteration repeated five times gives five separate samples, from which min, median and max
// are taken. Real time is used because waiting for the disk would not show up as CPU time. The
// millisecond unit also sets the unit of the recorded values, which main labels as ms.
BENCHMARK(BM_PgpStoreLoad)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_PgpStoreSave)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_CoreJsonParse)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_PgpStoreToJson)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();

class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // Repetitions also produce aggregate rows such as mean and standard deviation; only
        // iteration runs are kept, or those would be counted as samples. The bare function name is
        // the key because the full name carries suffixes for the options.
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration)
                times[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, std::vector<double>> times;
};

// Takes a copy, so sorting leaves the caller's order alone. Five runs give index 2, the middle
// one; an even count gives the upper of the two middle values, and an empty list gives 0.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One json.load + json.dump(indent=2) of the same file, timed inside Python (interpreter start
// excluded), in seconds.
double python_load_dump_once()
{
    fs::path file = store_dir() / "pgp.json";
    // A separate output file, so Python's dump never replaces the input that our runs load.
    fs::path out = store_dir() / "python-out.json";
    // The script sits inside shell single quotes, so it may contain only double quotes itself.
    std::string command = "/usr/bin/python3 -c 'import json,sys,time\n"
                          "t=time.perf_counter()\n"
                          "with open(sys.argv[1]) as f: d=json.load(f)\n"
                          "with open(sys.argv[2],\"w\") as f: json.dump(d,f,indent=2)\n"
                          "print(time.perf_counter()-t)\n' "
        + file.string() + " " + out.string();
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        std::abort();
    char line[128] = {};
    bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    // pclose comes first in the condition so that the child is always waited for, even when no
    // line was read.
    if (::pclose(pipe) != 0 || !read)
        std::abort();
    return std::strtod(line, nullptr);
}

void print_row(const std::string& name, const std::vector<double>& runs)
{
    // With no runs, minmax_element returns end iterators, which must not be dereferenced.
    if (runs.empty())
        return;
    auto [lo, hi] = std::minmax_element(runs.begin(), runs.end());
    std::printf("  %-22s %8.1f / %8.1f / %8.1f\n", name.c_str(), *lo, median(runs), *hi);
}

} // namespace

int main(int argc, char** argv)
{
    // Takes the library's own flags out of argv. A filter given there drops parts from the table,
    // but the two comparisons below still run.
    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n\"pgp.json\": %ju bytes\nParts, wall time over 5 runs, ms (min / median / max):\n",
        static_cast<std::uintmax_t>(fs::file_size(store_dir() / "pgp.json")));
    // The map is ordered by name, so rows come out alphabetically and not in the order the parts
    // were registered.
    for (const auto& [name, runs] : reporter.times)
        print_row(name, runs);
    std::printf("\nOurs and the peer alternating, 5 runs each (min / median / max):\n");
    (void)peer_keys_setup(); // the 250 peers are stored before the first run
    bench_support::side_by_side(
        "pgp.json load+save", "python json load+dump", 5, store_load_save, python_load_dump_once, 0.5);
    bench_support::side_by_side(
        "pgp_peer_keys, 250 peers", "gpg --show-keys", 5, peer_keys_once, gpg_show_keys_once, 1.0);
    // Closed here, not at exit: the store's own statics may be gone by then.
    auto& setup = peer_keys_setup();
    setup.keys.reset();
    setup.accounts.reset();
    setup.db.reset();
    std::error_code ec;
    // The error_code form does not throw, so a failed clean-up cannot turn a finished run into a
    // crash.
    fs::remove_all(bench_dir(), ec);
    benchmark::Shutdown();
    return 0;
}
