// A crash copy of a database whose last four transactions sit in its write-ahead log, with the log
// changed by the input: bytes flipped, the file cut, whole frames copied over others. Opening must
// either fail without writing the main file, or succeed with a sound file holding the rows of a
// prefix of the committed transactions.
// Input: groups of 4 bytes (operation, two bytes of position, value).
#include "store/Codec.h"

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

constexpr const char* k_key = "PRAGMA key = \"x'0f0e0d0c0b0a09080706050403020100f0e0d0c0b0a090807060504030201000'\";";
constexpr std::size_t k_frame = 24 + 4096;

std::filesystem::path folder()
{
    static std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() / ("lp-codec-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

std::string read_all(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_all(const std::filesystem::path& file, const std::string& bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void remove_files(const std::filesystem::path& file)
{
    for (const char* suffix : { "", "-wal", "-shm", "-journal" })
        std::filesystem::remove(file.string() + suffix);
}

void need(bool ok)
{
    if (!ok)
        std::abort();
}

sqlite3* open_keyed(const std::filesystem::path& file)
{
    static std::string vfs = store::codec::register_codec().value();
    sqlite3* db = nullptr;
    need(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs.c_str()) == SQLITE_OK);
    need(sqlite3_exec(db, k_key, nullptr, nullptr, nullptr) == SQLITE_OK);
    need(store::codec::prepare_connection(db).has_value());
    return db;
}

std::string scalar(sqlite3* db, const char* sql, int& rc)
{
    sqlite3_stmt* st = nullptr;
    rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    std::string out;
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(st, 0);
            out = text != nullptr ? reinterpret_cast<const char*>(text) : "";
            rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(st);
    return out;
}

struct Seed {
    std::string main;
    std::string log;
    std::set<std::string> counts; // row counts after each committed transaction
};

const Seed& seed()
{
    static Seed s = [] {
        Seed out;
        auto file = folder() / "seed.db";
        remove_files(file);
        sqlite3* db = open_keyed(file);
        need(sqlite3_exec(db,
                 "PRAGMA journal_mode = WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);"
                 "INSERT INTO t (v) VALUES ('base'); PRAGMA wal_checkpoint(TRUNCATE); PRAGMA wal_autocheckpoint = 0;",
                 nullptr, nullptr, nullptr)
            == SQLITE_OK);
        out.counts.insert("1");
        for (int k = 0; k < 4; ++k) {
            need(sqlite3_exec(db,
                     "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12) "
                     "INSERT INTO t (v) SELECT hex(randomblob(200)) FROM n; COMMIT;",
                     nullptr, nullptr, nullptr)
                == SQLITE_OK);
            int rc = 0;
            out.counts.insert(scalar(db, "SELECT count(*) FROM t", rc));
        }
        out.main = read_all(file);
        out.log = read_all(file.string() + "-wal");
        sqlite3_close(db);
        remove_files(file);
        need(out.log.size() > 32 + 4 * k_frame);
        return out;
    }();
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Seed& s = seed();
    std::string log = s.log;
    for (std::size_t i = 0; i + 4 <= size && i < 64; i += 4) {
        const std::size_t position = (std::size_t { data[i + 1] } << 8 | data[i + 2]) * 11;
        const std::uint8_t value = data[i + 3];
        if (log.empty())
            break;
        switch (data[i] % 3) {
        case 0:
            log[position % log.size()] = static_cast<char>(log[position % log.size()] ^ (value | 1));
            break;
        case 1:
            log.resize(position % log.size());
            break;
        default: {
            const std::size_t frames = (log.size() - std::min<std::size_t>(log.size(), 32)) / k_frame;
            if (frames < 2)
                break;
            const std::size_t from = data[i + 1] % frames;
            const std::size_t to = value % frames;
            log.replace(32 + to * k_frame, k_frame, s.log.substr(32 + from * k_frame, k_frame));
            break;
        }
        }
    }
    auto file = folder() / "mail.db";
    remove_files(file);
    write_all(file, s.main);
    write_all(file.string() + "-wal", log);
    sqlite3* db = open_keyed(file);
    int rc = 0;
    std::string count = scalar(db, "SELECT count(*) FROM t", rc);
    if (rc == SQLITE_OK) {
        if (!s.counts.contains(count))
            std::abort();
        int check_rc = 0;
        if (scalar(db, "PRAGMA integrity_check", check_rc) != "ok" || check_rc != SQLITE_OK)
            std::abort();
        sqlite3_close(db);
    } else {
        sqlite3_close(db);
        if (read_all(file) != s.main)
            std::abort();
    }
    remove_files(file);
    return 0;
}
