// The page codec against plain SQLite on the same workloads, side by side: 50,000 rows of about
// 1 KiB inserted in transactions of 500, 50,000 random point reads of them, and 200 full-text
// queries over an index of 10,000 messages. Both run in write-ahead-log mode with the same page
// size and default cache (the _cached variants give both a cache that holds the working set).
//
// The sqlcipher command line (SQLCipher 3.4.1) is the peer: the same inserts and cold reads (a new
// connection, reads of 50,000 random rows) as SQL scripts, run by it with and without a key at
// 4096-byte pages, and run in-process through plain SQLite and through the codec. Ours and the
// peer alternate run by run (codec beside sqlcipher keyed, plain SQLite beside sqlcipher
// unkeyed; 5 runs each) and each pair prints min/median/max and the ratio of medians. The
// in-process workloads (codec against plain SQLite, no peer) run 5 times each under Google
// Benchmark; after them the min/median/max of each and the ratios codec / plain are printed.
#include "../support/SideBySide.h"
#include "store/Codec.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int k_rows = 50000;
constexpr int k_batch = 500;
constexpr int k_reads = 50000;
constexpr int k_messages = 10000;
constexpr int k_queries = 200;
constexpr int k_repeats = 5;
constexpr const char* k_key = "PRAGMA key = \"x'000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f'\";";

enum class Mode { Plain, Codec };

std::filesystem::path scratch(const std::string& name)
{
    auto dir = std::filesystem::temp_directory_path() / ("lp-store-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir / name;
}

void remove_db(const std::filesystem::path& file)
{
    for (const char* suffix : { "", "-wal", "-shm", "-journal" })
        std::filesystem::remove(file.string() + suffix);
}

void check(int rc, sqlite3* db, const char* what)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "%s: %s\n", what, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        std::abort();
    }
}

void exec(sqlite3* db, const std::string& sql)
{
    check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db, sql.c_str());
}

sqlite3* open_db(const std::filesystem::path& file, Mode mode)
{
    static std::string vfs = store::codec::register_codec().value();
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
              mode == Mode::Codec ? vfs.c_str() : nullptr),
        db, "open");
    if (mode == Mode::Codec) {
        exec(db, k_key);
        if (!store::codec::prepare_connection(db))
            std::abort();
    }
    exec(db, "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;");
    return db;
}

std::string random_text(std::mt19937_64& rng, std::size_t size)
{
    static const char k_alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789 ";
    std::string out(size, ' ');
    for (auto& c : out)
        c = k_alphabet[rng() % (sizeof k_alphabet - 1)];
    return out;
}

void insert_rows(sqlite3* db, int rows)
{
    std::mt19937_64 rng(42);
    exec(db, "CREATE TABLE IF NOT EXISTS rows (id INTEGER PRIMARY KEY, payload TEXT NOT NULL);");
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO rows (id, payload) VALUES (?1, ?2)", -1, &st, nullptr), db, "prepare");
    for (int done = 0; done < rows; done += k_batch) {
        exec(db, "BEGIN IMMEDIATE;");
        for (int i = done; i < done + k_batch && i < rows; ++i) {
            std::string text = random_text(rng, 1024);
            sqlite3_bind_int64(st, 1, i + 1);
            sqlite3_bind_text(st, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
            check(sqlite3_step(st), db, "insert");
            sqlite3_reset(st);
        }
        exec(db, "COMMIT;");
    }
    sqlite3_finalize(st);
}

void bm_insert(benchmark::State& state, Mode mode)
{
    auto file = scratch(mode == Mode::Codec ? "insert-codec.db" : "insert-plain.db");
    for (auto _ : state) {
        state.PauseTiming();
        remove_db(file);
        sqlite3* db = open_db(file, mode);
        state.ResumeTiming();
        insert_rows(db, k_rows);
        sqlite3_close(db);
    }
    remove_db(file);
    state.SetItemsProcessed(state.iterations() * k_rows);
}

// cache_kib 0 keeps SQLite's default page cache (2 MiB); a cache that holds the whole working set
// shows what the codec costs once pages stay decrypted in memory.
void bm_point_reads(benchmark::State& state, Mode mode, int cache_kib)
{
    auto file = scratch(mode == Mode::Codec ? "read-codec.db" : "read-plain.db");
    remove_db(file);
    sqlite3* db = open_db(file, mode);
    if (cache_kib > 0)
        exec(db, "PRAGMA cache_size = -" + std::to_string(cache_kib) + ";");
    insert_rows(db, k_rows);
    exec(db, "PRAGMA wal_checkpoint(TRUNCATE);");
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, "SELECT payload FROM rows WHERE id = ?1", -1, &st, nullptr), db, "prepare");
    std::mt19937_64 rng(7);
    std::int64_t bytes = 0;
    for (auto _ : state) {
        for (int i = 0; i < k_reads; ++i) {
            sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(rng() % k_rows) + 1);
            check(sqlite3_step(st), db, "read");
            bytes += sqlite3_column_bytes(st, 0);
            sqlite3_reset(st);
        }
    }
    benchmark::DoNotOptimize(bytes);
    sqlite3_finalize(st);
    sqlite3_close(db);
    remove_db(file);
    state.SetItemsProcessed(state.iterations() * k_reads);
}

std::vector<std::string> vocabulary()
{
    std::mt19937_64 rng(11);
    std::vector<std::string> words;
    for (int i = 0; i < 5000; ++i) {
        std::string w;
        std::size_t length = 3 + rng() % 7;
        for (std::size_t k = 0; k < length; ++k)
            w += static_cast<char>('a' + rng() % 26);
        words.push_back(w);
    }
    return words;
}

std::string sentence(std::mt19937_64& rng, const std::vector<std::string>& words, int count)
{
    // Zipf-like: low indexes are common words.
    std::string out;
    for (int i = 0; i < count; ++i) {
        double u = std::uniform_real_distribution<double>(0, 1)(rng);
        auto index = static_cast<std::size_t>(static_cast<double>(words.size()) * u * u * u);
        if (!out.empty())
            out += ' ';
        out += words[index % words.size()];
    }
    return out;
}

void bm_fts_queries(benchmark::State& state, Mode mode, int cache_kib)
{
    auto file = scratch(mode == Mode::Codec ? "fts-codec.db" : "fts-plain.db");
    remove_db(file);
    sqlite3* db = open_db(file, mode);
    if (cache_kib > 0)
        exec(db, "PRAGMA cache_size = -" + std::to_string(cache_kib) + ";");
    exec(db,
        "CREATE VIRTUAL TABLE message_search USING fts5(message_id UNINDEXED, account_id UNINDEXED, "
        "mailbox_id UNINDEXED, subject, sender, recipients, body, attachment_names, "
        "tokenize = 'unicode61 remove_diacritics 2');");
    auto words = vocabulary();
    std::mt19937_64 rng(5);
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(
              db, "INSERT INTO message_search VALUES (?1, 'a', 'b', ?2, ?3, ?4, ?5, '')", -1, &insert, nullptr),
        db, "prepare");
    exec(db, "BEGIN;");
    for (int i = 0; i < k_messages; ++i) {
        std::string texts[] = { std::to_string(i), sentence(rng, words, 6), sentence(rng, words, 2) + "@example.org",
            sentence(rng, words, 3), sentence(rng, words, 150) };
        for (int k = 0; k < 5; ++k)
            sqlite3_bind_text(insert, k + 1, texts[k].data(), static_cast<int>(texts[k].size()), SQLITE_TRANSIENT);
        check(sqlite3_step(insert), db, "index");
        sqlite3_reset(insert);
    }
    exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);");
    sqlite3_finalize(insert);
    std::vector<std::string> queries;
    for (int i = 0; i < k_queries; ++i)
        queries.push_back("\"" + words[rng() % 400] + "\" AND \"" + words[rng() % 2000] + "\"");
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db,
              "SELECT message_id FROM message_search WHERE message_search MATCH ?1 ORDER BY rank LIMIT 50", -1, &st,
              nullptr),
        db, "prepare");
    std::int64_t hits = 0;
    for (auto _ : state) {
        for (const auto& q : queries) {
            sqlite3_bind_text(st, 1, q.data(), static_cast<int>(q.size()), SQLITE_TRANSIENT);
            while (sqlite3_step(st) == SQLITE_ROW)
                ++hits;
            sqlite3_reset(st);
        }
    }
    benchmark::DoNotOptimize(hits);
    sqlite3_finalize(st);
    sqlite3_close(db);
    remove_db(file);
    state.SetItemsProcessed(state.iterations() * k_queries);
}

// ---- SQL scripts: the same work for SQLite, the codec and the sqlcipher command line ------

// Inserts k_rows rows of 1 KiB of hex text in transactions of k_batch.
std::string insert_script()
{
    std::string out
        = "PRAGMA journal_mode = WAL;\nCREATE TABLE rows (id INTEGER PRIMARY KEY, payload TEXT NOT NULL);\n";
    for (int done = 0; done < k_rows; done += k_batch)
        out += "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
            + std::to_string(k_batch) + ") INSERT INTO rows (payload) SELECT hex(randomblob(512)) FROM n; COMMIT;\n";
    return out;
}

// k_reads reads of random rows by id on a new connection (the subquery names n.i so that it is
// evaluated for each row, not once).
std::string read_script()
{
    return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(k_reads)
        + ") SELECT sum(length((SELECT payload FROM rows WHERE id = (abs(random() % " + std::to_string(k_rows)
        + ") + n.i) % " + std::to_string(k_rows) + " + 1))) FROM n;\n";
}

enum class Runner { Plain, Codec, SqlcipherPlain, SqlcipherKey };

bool have_sqlcipher()
{
    static bool found = std::system("command -v sqlcipher > /dev/null 2>&1") == 0;
    return found;
}

// Runs the script on the file: in-process for SQLite and the codec, as `sqlcipher -batch` (keyed
// at 4096-byte pages, or unkeyed with the same page size) for the peer.
void run_script(Runner runner, const std::filesystem::path& file, const std::string& script)
{
    if (runner == Runner::Plain || runner == Runner::Codec) {
        sqlite3* db = nullptr;
        static std::string vfs = store::codec::register_codec().value();
        check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                  runner == Runner::Codec ? vfs.c_str() : nullptr),
            db, "open");
        if (runner == Runner::Codec) {
            exec(db, k_key);
            if (!store::codec::prepare_connection(db))
                std::abort();
        } else {
            exec(db, "PRAGMA page_size = 4096;");
        }
        exec(db, script);
        sqlite3_close(db);
        return;
    }
    auto path = file.string() + ".sql";
    {
        std::ofstream out(path, std::ios::trunc);
        if (runner == Runner::SqlcipherKey)
            out << k_key << "\nPRAGMA cipher_page_size = 4096;\n";
        else
            out << "PRAGMA page_size = 4096;\n";
        out << script;
    }
    std::string command = "sqlcipher -batch '" + file.string() + "' < '" + path + "' > /dev/null";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "sqlcipher failed: %s\n", command.c_str());
        std::abort();
    }
}

const char* runner_name(Runner runner)
{
    switch (runner) {
    case Runner::Plain:
        return "plain";
    case Runner::Codec:
        return "codec";
    case Runner::SqlcipherPlain:
        return "sqlcipher_plain";
    case Runner::SqlcipherKey:
        return "sqlcipher_key";
    }
    return "";
}

// Seconds of one run of the script on the file.
double run_timed(Runner runner, const std::filesystem::path& file, const std::string& script)
{
    auto start = std::chrono::steady_clock::now();
    run_script(runner, file, script);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The SQL workloads, ours beside the peer run by run: fresh inserts, then cold reads of a filled file.
void sql_side_by_side(Runner ours, Runner peer, const char* pair)
{
    const std::string insert = insert_script();
    auto insert_run = [&](Runner runner) {
        auto file = scratch(std::string("sql-insert-") + runner_name(runner) + ".db");
        remove_db(file);
        double seconds = run_timed(runner, file, insert);
        remove_db(file);
        return seconds;
    };
    bench_support::side_by_side(std::string("sql insert 50,000 rows, ") + pair, runner_name(peer), k_repeats,
        [&] { return insert_run(ours); }, [&] { return insert_run(peer); });
    const std::string read = read_script();
    std::map<Runner, std::filesystem::path> files;
    for (Runner runner : { ours, peer }) {
        files[runner] = scratch(std::string("sql-read-") + runner_name(runner) + ".db");
        remove_db(files[runner]);
        run_script(runner, files[runner], insert + "PRAGMA wal_checkpoint(TRUNCATE);\n");
    }
    bench_support::side_by_side(std::string("sql cold reads 50,000, ") + pair, runner_name(peer), k_repeats,
        [&] { return run_timed(ours, files[ours], read); }, [&] { return run_timed(peer, files[peer], read); });
    for (auto& [runner, file] : files)
        remove_db(file);
}

// Collects each repetition's time per iteration; at the end prints min/median/max per workload
// and the ratios of the medians, codec / plain.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration && run.aggregate_name.empty())
                m_times[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\n%-20s %-16s %10s %10s %10s\n", "workload", "runner", "min (ms)", "median", "max");
        for (auto& [name, times] : m_times) {
            std::sort(times.begin(), times.end());
            auto slash = name.find('/');
            std::printf("%-20s %-16s %10.1f %10.1f %10.1f\n", name.substr(0, slash).c_str(),
                name.substr(slash + 1).c_str(), times.front(), median(times), times.back());
        }
        std::printf("\n%-20s %16s\n", "workload", "codec / plain");
        for (const char* name :
            { "insert", "point_reads", "fts_queries", "point_reads_cached", "fts_queries_cached" }) {
            double ours = ratio(std::string(name) + "/codec", std::string(name) + "/plain");
            if (ours != 0)
                std::printf("%-20s %16.3f\n", name, ours);
        }
    }

private:
    static double median(const std::vector<double>& sorted)
    {
        std::size_t n = sorted.size();
        return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }
    double ratio(const std::string& keyed, const std::string& unkeyed)
    {
        auto k = m_times.find(keyed);
        auto u = m_times.find(unkeyed);
        if (k == m_times.end() || u == m_times.end() || k->second.empty() || u->second.empty())
            return 0;
        std::sort(k->second.begin(), k->second.end());
        std::sort(u->second.begin(), u->second.end());
        return median(k->second) / median(u->second);
    }

    std::map<std::string, std::vector<double>> m_times;
};

} // namespace

int main(int argc, char** argv)
{
    for (Mode mode : { Mode::Plain, Mode::Codec })
        benchmark::RegisterBenchmark(mode == Mode::Codec ? "insert/codec" : "insert/plain", bm_insert, mode)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->Repetitions(k_repeats);
    for (int cache : { 0, 131072 }) {
        std::string suffix = cache == 0 ? "" : "_cached";
        for (Mode mode : { Mode::Plain, Mode::Codec }) {
            std::string side = mode == Mode::Codec ? "/codec" : "/plain";
            benchmark::RegisterBenchmark(("point_reads" + suffix + side).c_str(), bm_point_reads, mode, cache)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(2)
                ->Repetitions(k_repeats);
            benchmark::RegisterBenchmark(("fts_queries" + suffix + side).c_str(), bm_fts_queries, mode, cache)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(5)
                ->Repetitions(k_repeats);
        }
    }
    if (have_sqlcipher()) {
        sql_side_by_side(Runner::Codec, Runner::SqlcipherKey, "codec beside sqlcipher keyed");
        sql_side_by_side(Runner::Plain, Runner::SqlcipherPlain, "plain SQLite beside sqlcipher unkeyed");
    } else {
        std::printf("sqlcipher not installed: the side-by-side SQL runs are left out\n");
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::filesystem::remove_all(scratch("x").parent_path());
    return 0;
}
