// Message upsert with its full-text row into a store that already holds 10,000 and 100,000
// messages in one folder, side by side in messages per second, and the cost of the same rows
// inserted into a plain table (no sealing, no index) for comparison. A folder of 100,000 must
// cost at most 1.5 times per message what one of 10,000 costs: clearing a message's search row
// goes by rowid, never by a scan of the index. The bench connection runs with
// synchronous = NORMAL so that fsync timing does not drown the per-message work.
#include "crypto/Key.h"
#include "store/Db.h"
#include "store/Messages.h"
#include "store/Search.h"
#include "store/Sql.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>

namespace {

// Builds one database per folder size on first use, times batches of work against it in CPU
// seconds, and leaves the per-message costs in globals that main turns into rates and ratios after
// the runs. The benchmarks share these databases, and the upsert runs grow them, so registration
// order decides how many rows the later ones meet. One batch is 4000 messages, half new and half
// updates, so a folder of 10,000 holds 12,000 after one pass.
constexpr int k_measured = 4000;

// One database and the state needed to keep adding to it. Members are destroyed in reverse order,
// so messages goes before the db it was built from; keep db declared first.
struct Fixture {
    std::filesystem::path dir;
    std::optional<store::Database> db;
    std::optional<store::MessageStore> messages;
    store::Uuid account {};
    store::Uuid mailbox {};
    // The next unused UID. It starts at 1 and only grows, so after preloading, UIDs 1 to preloaded
    // are all taken.
    std::uint32_t next_uid = 1;
};

std::filesystem::path bench_dir(const std::string& name)
{
    // On Linux /dev/shm is held in memory, which keeps disk speed out of the figures; elsewhere
    // the ordinary temporary directory serves.
    std::filesystem::path base
        = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    auto dir = base / ("lp-record-bench-" + std::to_string(::getpid()) + "-" + name);
    // Process ids are reused, so a directory left by an earlier run may carry the same name;
    // clearing it makes the database start empty.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

void exec(store::Database& db, const std::string& sql)
{
    // The lock is held until return, so the error text read below still belongs to this statement.
    auto guard = db.lock();
    if (sqlite3_exec(guard.handle(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "%s: %s\n", sql.c_str(), sqlite3_errmsg(guard.handle()));
        std::abort();
    }
}

// Everything visible derives from uid, while id and thread_id are new on each call. Two calls with
// the same uid therefore give the same header, subject and date under different ids, and account,
// mailbox and UID are what tie an update to its stored message.
store::Message summary(const Fixture& f, std::uint32_t uid)
{
    store::Message m;
    m.id = core::uuid_v4_bytes();
    m.account_id = f.account;
    m.mailbox_id = f.mailbox;
    m.remote_uid = uid;
    std::string message_id = "<";
    message_id.append(std::to_string(uid)).append(".bench@example.org>");
    m.message_id_header = std::move(message_id);
    m.thread_id = core::uuid_v4_bytes();
    std::string subject = "Weekly status report number ";
    subject.append(std::to_string(uid));
    m.subject = std::move(subject);
    m.sender = core::mailbox_address_new("Reporter", "reports", "example.org");
    m.to = { core::mailbox_address_new(std::nullopt, "team", "example.org") };
    m.date_received = 1700000000 + uid;
    m.size_bytes = 4096;
    m.created_at = 1700000000;
    m.updated_at = 1700000000;
    return m;
}

// Released at the end of main, before the codec and the logger go away.
std::map<int, Fixture> g_fixtures;

// Returns the database for this size, building and filling it on the first call only. Callers ask
// for it before their timed loop, so preloading stays out of the measurement. The reference stays
// valid when other sizes are added, because std::map does not move its nodes.
Fixture& fixture(int preloaded)
{
    auto [it, inserted] = g_fixtures.try_emplace(preloaded);
    Fixture& f = it->second;
    if (!inserted)
        return f;
    f.dir = bench_dir(std::to_string(preloaded));
    auto root = crypto::Key32::random();
    f.db.emplace(store::database_open_with_db_key(f.dir, crypto::Key32::random()).value());
    exec(*f.db, "PRAGMA synchronous = NORMAL");
    f.account = core::uuid_v4_bytes();
    f.mailbox = core::uuid_v4_bytes();
    // The account row goes in first because the mailbox row below refers to its id. The policy
    // values carry their own double quotes inside the SQL quotes, unlike provider_type.
    exec(*f.db,
        "INSERT INTO accounts (id, display_name_sealed, email_address_sealed, provider_type, imap_config_sealed, "
        "smtp_config_sealed, sync_policy, attachment_policy, remote_content_policy, draft_policy, encryption_policy, "
        "created_at, updated_at) VALUES ('"
            + core::uuid_format(f.account)
            + "', x'00', x'00', 'GenericImap', x'00', x'00', '\"RecentBodies\"', '\"OnDemand\"', "
              "'\"BlockAlways\"', '\"LocalOnly\"', '\"Never\"', 0, 0)");
    exec(*f.db,
        "INSERT INTO mailboxes (id, account_id, remote_identifier_sealed, remote_identifier_fp, display_name_sealed, "
        "special_use, sync_state, created_at, updated_at) VALUES ('"
            + core::uuid_format(f.mailbox) + "', '" + core::uuid_format(f.account)
            + "', x'00', 'fp', x'00', 'Inbox', 'Synced', 0, 0)");
    f.messages.emplace(*f.db, root);
    // Fills UIDs 1 to preloaded without gaps, which the update half of BM_UpsertIntoFolder relies
    // on to hit stored messages.
    for (int i = 0; i < preloaded; ++i)
        (void)f.messages->upsert(summary(f, f.next_uid++)).value();
    return f;
}

// Process CPU time: the machine running the benchmark is shared, and wall time there measures the
// neighbours as much as this code.
double cpu_seconds()
{
    timespec ts {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Keyed by preloaded size, not by the size after the run; a repeated run overwrites its entry.
std::map<int, double> g_seconds_per_message;
// Stays 0 when the plain insert did not run, and main then leaves out that comparison.
double g_plain_seconds_per_message = 0;

void BM_UpsertIntoFolder(benchmark::State& state)
{
    const int preloaded = static_cast<int>(state.range(0));
    Fixture& f = fixture(preloaded);
    double seconds = 0;
    std::int64_t done = 0;
    for (auto _ : state) {
        double start = cpu_seconds();
        for (int i = 0; i < k_measured; ++i) {
            // Every other record updates a stored message (same UID), the rest are new.
            auto uid = (i % 2 == 0) ? f.next_uid++ : static_cast<std::uint32_t>(1 + (i * 7919) % preloaded);
            // Building the message is inside the timed span here and in the plain insert, so both
            // costs include it.
            auto r = f.messages->upsert(summary(f, uid));
            benchmark::DoNotOptimize(r);
        }
        seconds += cpu_seconds() - start;
        done += k_measured;
    }
    state.counters["msgs_per_s"] = static_cast<double>(done) / seconds;
    // For example, 4000 messages in 2 CPU seconds store 0.0005 here and show as 2000 messages per
    // second.
    g_seconds_per_message[preloaded] = seconds / static_cast<double>(done);
}

void BM_PlainTableInsert(benchmark::State& state)
{
    // Reuses the 10,000 database, so the baseline has the same connection settings; the new table
    // has no keys or indexes to maintain.
    Fixture& f = fixture(10000);
    exec(*f.db,
        "CREATE TABLE IF NOT EXISTS plain_messages (id TEXT, account_id TEXT, mailbox_id TEXT, remote_uid INTEGER, "
        "message_id TEXT, thread_id TEXT, subject TEXT, sender TEXT, recipients TEXT, date_received INTEGER, "
        "size_bytes INTEGER, created_at INTEGER, updated_at INTEGER)");
    double seconds = 0;
    std::int64_t done = 0;
    std::uint32_t uid = 1;
    for (auto _ : state) {
        double start = cpu_seconds();
        for (int i = 0; i < k_measured; ++i) {
            auto m = summary(f, uid++);
            // Lock and statement are taken afresh for each row, with no surrounding transaction.
            // The guard is declared before the statement so that it is released after it.
            auto guard = f.db->lock();
            auto stmt = store::Statement::prepare(
                guard, "INSERT INTO plain_messages VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
            (void)stmt->bind_text(1, core::uuid_format(m.id));
            (void)stmt->bind_text(2, core::uuid_format(m.account_id));
            (void)stmt->bind_text(3, core::uuid_format(m.mailbox_id));
            (void)stmt->bind_int(4, *m.remote_uid);
            (void)stmt->bind_text(5, *m.message_id_header);
            (void)stmt->bind_text(6, core::uuid_format(m.thread_id));
            (void)stmt->bind_text(7, *m.subject);
            (void)stmt->bind_text(8, m.sender->canonical_display);
            (void)stmt->bind_text(9, m.to.front().canonical_display);
            (void)stmt->bind_int(10, m.date_received);
            (void)stmt->bind_int(11, static_cast<std::int64_t>(m.size_bytes));
            (void)stmt->bind_int(12, m.created_at);
            (void)stmt->bind_int(13, m.updated_at);
            benchmark::DoNotOptimize(stmt->run());
        }
        seconds += cpu_seconds() - start;
        done += k_measured;
    }
    state.counters["msgs_per_s"] = static_cast<double>(done) / seconds;
    g_plain_seconds_per_message = seconds / static_cast<double>(done);
}

// For the record: the cost of clearing one search row by the unindexed message_id column (a scan
// of the whole index), which the upsert avoids.
void BM_ClearSearchRowByScan(benchmark::State& state)
{
    Fixture& f = fixture(static_cast<int>(state.range(0)));
    constexpr int k_clears = 50;
    double seconds = 0;
    for (auto _ : state) {
        double start = cpu_seconds();
        for (int i = 0; i < k_clears; ++i) {
            auto guard = f.db->lock();
            auto stmt = store::Statement::prepare(
                guard, "DELETE FROM " + store::search_table_name(f.account) + " WHERE message_id = ?1");
            (void)stmt->bind_text(1, core::uuid_v4());
            benchmark::DoNotOptimize(stmt->run());
        }
        seconds += cpu_seconds() - start;
    }
    // Divides by the clears of one pass, which fits the single iteration registered below: 0.5
    // seconds over 50 clears is 10 ms. Raising the iteration count would need the divisor to
    // follow.
    state.counters["ms_per_clear"] = seconds * 1000.0 / k_clears;
}

// One iteration is fixed because each pass adds rows; a count chosen by the library would let the
// folder grow by an unknown amount.
BENCHMARK(BM_UpsertIntoFolder)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainTableInsert)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClearSearchRowByScan)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (auto& [n, f] : g_fixtures) {
        // The store goes before its database, and both before the files are deleted.
        f.messages.reset();
        f.db.reset();
        std::filesystem::remove_all(f.dir);
    }
    // Indexing a size that was filtered out on the command line yields 0, so the check below also
    // guards the divisions.
    double small = g_seconds_per_message[10000];
    double large = g_seconds_per_message[100000];
    if (small > 0 && large > 0) {
        // Costs of 0.0005 and 0.0006 seconds print as 2000 and 1667 messages per second with a
        // ratio of 1.20. The goal is only printed; the exit code does not depend on it.
        std::printf("\nupsert with search row: %.0f msg/s at 10,000 | %.0f msg/s at 100,000 | cost ratio "
                    "100k/10k = %.2f (goal <= 1.50)\n",
            1.0 / small, 1.0 / large, large / small);
        if (g_plain_seconds_per_message > 0)
            std::printf("plain table insert: %.0f msg/s | upsert / plain cost = %.1f (10k) %.1f (100k)\n",
                1.0 / g_plain_seconds_per_message, small / g_plain_seconds_per_message,
                large / g_plain_seconds_per_message);
    }
    std::fflush(stdout);
    return 0;
}
