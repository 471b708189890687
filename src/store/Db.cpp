// Opening "mail.db": folder, connection through the page codec, raw key, key check, pragmas,
// migration. Every failure closes the connection and leaves the file as it was.
#include "store/Db.h"
#include "store/Erase.h"

#include "core/Log.h"
#include "core/PrivateDir.h"
#include "core/Try.h"
#include "core/Utf8.h"
#include "crypto/DomainKey.h"
#include "store/Codec.h"
#include "store/Schema.h"
#include "store/Sql.h"
#include "store/StoreError.h"

#include <openssl/crypto.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace store {

struct Database::Shared {
    sqlite3* db = nullptr;
    std::filesystem::path path;
    std::mutex mutex;
    StatementCache statements;

    Shared(sqlite3* connection, std::filesystem::path file)
        : db(connection)
        , path(std::move(file))
    {
    }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    ~Shared()
    {
        for (auto& [text, stmt] : statements)
            sqlite3_finalize(stmt);
        sqlite3_close_v2(db);
    }
};

DbLock Database::lock() const
{
    // std::mutex carries no poison state: a holder that failed has released it on unwinding.
    return DbLock(std::unique_lock(m_shared->mutex), m_shared->db, &m_shared->statements);
}

const std::filesystem::path& Database::path() const noexcept
{
    return m_shared->path;
}

Database Database::adopt(sqlite3* db, std::filesystem::path path)
{
    Database handle;
    handle.m_shared = std::make_shared<Shared>(db, std::move(path));
    return handle;
}

namespace {

constexpr std::string_view k_module = "db";

core::MailError logged(std::string_view key, std::string_view error)
{
    return logged_store_error(k_module, key, error);
}

// Closes a connection that never became a Database.
struct ConnectionGuard {
    sqlite3* db = nullptr;
    ConnectionGuard() = default;
    ConnectionGuard(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(const ConnectionGuard&) = delete;
    ~ConnectionGuard() { sqlite3_close_v2(db); }
    sqlite3* release() { return std::exchange(db, nullptr); }
};

core::Result<void> open_connection(const std::filesystem::path& file, ConnectionGuard& guard)
{
    auto vfs = codec::register_codec();
    if (!vfs)
        return std::unexpected(logged("store.open_failed", vfs.error()));
    std::u8string utf8 = file.u8string();
    std::string name(utf8.begin(), utf8.end());
    if (name.find('\0') != std::string::npos)
        return std::unexpected(logged("store.open_failed", "path holds a NUL character"));
    if (!core::utf8_valid(name))
        return std::unexpected(logged("store.open_failed", "path is not valid Unicode"));
    const int flags
        = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    int rc = sqlite3_open_v2(name.c_str(), &guard.db, flags, vfs->c_str());
    if (rc != SQLITE_OK) {
        std::string text = guard.db != nullptr ? sqlite3_errmsg(guard.db) : sqlite3_errstr(rc);
        return std::unexpected(logged("store.open_failed", text));
    }
    sqlite3_extended_result_codes(guard.db, 1);
    if (sqlite3_busy_timeout(guard.db, k_busy_timeout_ms) != SQLITE_OK)
        return std::unexpected(logged("store.open_failed", sqlite3_errmsg(guard.db)));
    return {};
}

// "PRAGMA key = \"x'<64 hex>'\";" with the key's hex text; both buffers are wiped afterwards.
core::Result<void> key_connection(sqlite3* db, const crypto::Key32& db_key)
{
    static constexpr char k_digits[] = "0123456789abcdef";
    constexpr std::string_view prefix = "PRAGMA key = \"x'";
    constexpr std::string_view suffix = "'\";";
    std::string hex(64, '\0');
    for (std::size_t i = 0; i < 32; ++i) {
        hex[2 * i] = k_digits[db_key.data()[i] >> 4];
        hex[2 * i + 1] = k_digits[db_key.data()[i] & 0x0f];
    }
    std::string statement;
    statement.reserve(prefix.size() + hex.size() + suffix.size() + 1);
    statement.append(prefix).append(hex).append(suffix);
    char* message = nullptr;
    int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &message);
    OPENSSL_cleanse(statement.data(), statement.capacity());
    OPENSSL_cleanse(hex.data(), hex.capacity());
    std::string text = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    if (rc != SQLITE_OK)
        return std::unexpected(logged("store.key_pragma_failed", text));
    // Stock SQLite ignores an unknown pragma: make sure the codec took the key.
    auto params = codec::prepare_connection(db);
    if (!params)
        return std::unexpected(logged("store.key_pragma_failed", params.error()));
    return {};
}

core::MailError wrong_key_error(std::string_view error)
{
    core::log_error(store_log_target(k_module), "store.wrong_key_or_corrupt", { { "error", std::string(error) } });
    return core::mail_error_with_message(store_error("store.wrong_key_or_corrupt"),
        "The local mail database would not open. Its key is wrong or the file is damaged; nothing was changed.");
}

// A folder or file the process may not write: "mail.db" could be read but never kept up to date,
// and SQLite would report the log it cannot create as a file it cannot read.
core::Result<void> check_writable(const std::filesystem::path& path)
{
    if (::access(path.c_str(), W_OK) == 0 || errno == ENOENT)
        return {};
    const std::string cause = std::strerror(errno);
    core::log_error(store_log_target(k_module), "store.data_dir_read_only", { { "error", cause } });
    return std::unexpected(core::mail_error_with_message(store_error("store.data_dir_read_only"),
        "The local mail database cannot be written: its folder or file is read-only. Nothing was changed."));
}

core::Result<Database> open_existing(std::filesystem::path file, const crypto::Key32& db_key)
{
    ConnectionGuard guard;
    if (auto opened = open_connection(file, guard); !opened)
        return std::unexpected(std::move(opened).error());
    if (auto keyed = key_connection(guard.db, db_key); !keyed)
        return std::unexpected(std::move(keyed).error());
    if (auto ok = exec_batch(guard.db, "PRAGMA cipher_memory_security = ON;"); !ok)
        return std::unexpected(logged("store.memory_security_failed", ok.error().text()));
    if (auto ok = check_db_key(guard.db); !ok)
        return std::unexpected(wrong_key_error(ok.error()));
    if (auto ok = register_functions(guard.db); !ok)
        return std::unexpected(logged("store.open_failed", ok.error().text()));
    // A page cache of up to 64 MiB (the default is 2 MiB) keeps the full-text index and the search's
    // index of live messages of a large store in memory between searches.
    if (auto ok = exec_batch(guard.db, "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA cache_size = -65536;");
        !ok)
        return std::unexpected(logged("store.pragma_failed", ok.error().text()));
    Database database = Database::adopt(guard.release(), std::move(file));
    if (auto migrated = migrate_schema(database); !migrated)
        return std::unexpected(std::move(migrated).error());
    finish_pending_scrub(database);
    return database;
}

// Removes a file and the log, journal and index SQLite keeps beside it.
void remove_database_files(const std::filesystem::path& file)
{
    for (const char* suffix : { "", "-wal", "-shm", "-journal" }) {
        std::filesystem::path path = file;
        path += suffix;
        ::unlink(path.c_str());
    }
}

// A new "mail.db" is made whole under another name and renamed into place, so a crash never leaves
// a "mail.db" that is empty or half made: such a file beside its key is damage, never a first run.
core::Result<void> create_database(const std::filesystem::path& data_dir, const crypto::Key32& db_key)
{
    const std::filesystem::path file = data_dir / k_database_file_name;
    std::filesystem::path fresh = file;
    fresh += k_new_database_suffix;
    remove_database_files(fresh);
    {
        auto made = open_existing(fresh, db_key);
        if (!made) {
            remove_database_files(fresh);
            return std::unexpected(std::move(made).error());
        }
    }
    if (::rename(fresh.c_str(), file.c_str()) != 0) {
        const std::string cause = std::strerror(errno);
        remove_database_files(fresh);
        return std::unexpected(logged("store.open_failed", cause));
    }
    int dir_fd = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0 || ::fsync(dir_fd) != 0) {
        const std::string cause = std::strerror(errno);
        if (dir_fd >= 0)
            ::close(dir_fd);
        return std::unexpected(logged("store.open_failed", cause));
    }
    ::close(dir_fd);
    return {};
}

core::Result<Database> open_keyed(const std::filesystem::path& data_dir, const crypto::Key32& db_key)
{
    if (auto created = core::create_private_directories(data_dir); !created)
        return std::unexpected(logged("store.create_dir_failed", created.error().message()));
    TRY(check_writable(data_dir));
    std::filesystem::path file = data_dir / k_database_file_name;
    TRY(check_writable(file));
    struct stat info { };
    if (::lstat(file.c_str(), &info) == 0) {
        // Every database this program makes holds at least its first page.
        if (S_ISREG(info.st_mode) && info.st_size < k_min_database_bytes)
            return std::unexpected(wrong_key_error("mail.db is shorter than one page"));
    } else if (errno == ENOENT) {
        TRY(create_database(data_dir, db_key));
    } else {
        return std::unexpected(logged("store.open_failed", std::strerror(errno)));
    }
    return open_existing(std::move(file), db_key);
}

} // namespace

std::expected<void, std::string> check_db_key(sqlite3* db)
{
    auto statement = Statement::prepare(db, "SELECT count(*) FROM sqlite_master");
    if (!statement)
        return std::unexpected(statement.error().text());
    auto row = statement->step();
    if (!row)
        return std::unexpected(row.error().text());
    if (!*row)
        return std::unexpected(std::string("the key check returned no row"));
    return {};
}

core::Result<void> migrate_schema(const Database& db)
{
    DbLock lock = db.lock();
    SqlResult<std::int64_t> version = 0;
    {
        // Finalised before the migration runs: a pending statement would lock the tables it drops.
        auto statement = Statement::prepare(lock, "PRAGMA user_version");
        if (!statement)
            return std::unexpected(logged("store.user_version_failed", statement.error().text()));
        auto row = statement->step();
        if (!row || !*row)
            return std::unexpected(logged("store.user_version_failed", row ? "no row" : row.error().text()));
        version = statement->integer(0);
        if (!version)
            return std::unexpected(logged("store.user_version_failed", version.error().text()));
    }
    const auto steps = schema_migrations();
    const int current = steps.back().version;
    if (*version > current)
        return std::unexpected(core::mail_error_with_message(store_error("store.schema_from_the_future"),
            "This mail database was written by a newer LumenPost. Update the app."));
    if (*version < 0 || *version == current)
        return {};
    // Every missing step in one exclusive transaction: the file is either current or as it was.
    if (auto ok = exec_batch(lock, "BEGIN EXCLUSIVE;"); !ok)
        return std::unexpected(logged("store.migration_begin_failed", ok.error().text()));
    for (const Migration& step : steps) {
        if (step.version <= *version)
            continue;
        auto ok = exec_batch(lock, step.text);
        if (ok && step.code != nullptr)
            ok = step.code(lock);
        if (ok)
            ok = exec_batch(lock, "PRAGMA user_version = " + std::to_string(step.version) + ";");
        if (!ok) {
            // The exclusive transaction is abandoned: nothing of the batch reaches the file.
            if (!sqlite3_get_autocommit(lock.handle()))
                (void)exec_batch(lock, "ROLLBACK;");
            char key[40];
            std::snprintf(key, sizeof key, "store.migration_%04d_failed", step.version);
            return std::unexpected(logged(key, ok.error().text()));
        }
    }
    if (auto ok = exec_batch(lock, "COMMIT;"); !ok) {
        if (!sqlite3_get_autocommit(lock.handle()))
            (void)exec_batch(lock, "ROLLBACK;");
        return std::unexpected(logged("store.migration_commit_failed", ok.error().text()));
    }
    return {};
}

core::Result<Database> database_open_with_db_key(const std::filesystem::path& data_dir, const crypto::Key32& db_key)
{
    return open_keyed(data_dir, db_key);
}

core::Result<Database> database_open(const std::filesystem::path& data_dir, const crypto::Key32& master_key)
{
    crypto::Key32 db_key = crypto::derive_domain_key(master_key, crypto::database_key_label());
    auto result = open_keyed(data_dir, db_key);
    db_key.wipe();
    return result;
}

std::expected<ImmediateTransaction, std::string> ImmediateTransaction::begin(DbLock& lock)
{
    if (auto ok = exec_batch(lock, "BEGIN IMMEDIATE"); !ok) {
        // A BEGIN stopped after it left autocommit (interrupted before it took the write lock)
        // would leave the connection inside a transaction that nobody ends.
        if (!sqlite3_get_autocommit(lock.handle()))
            (void)exec_batch(lock, "ROLLBACK");
        return std::unexpected(ok.error().text());
    }
    return ImmediateTransaction(lock.handle());
}

ImmediateTransaction::ImmediateTransaction(ImmediateTransaction&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr))
{
}

ImmediateTransaction::~ImmediateTransaction()
{
    rollback();
}

std::expected<void, std::string> ImmediateTransaction::commit()
{
    if (m_db == nullptr)
        return std::unexpected(std::string("no transaction"));
    auto ok = exec_batch(m_db, "COMMIT");
    if (!ok) {
        rollback();
        return std::unexpected(ok.error().text());
    }
    m_db = nullptr;
    return {};
}

void ImmediateTransaction::rollback() noexcept
{
    if (m_db == nullptr)
        return;
    if (!sqlite3_get_autocommit(m_db))
        (void)exec_batch(m_db, "ROLLBACK");
    m_db = nullptr;
}

namespace {

// A read's BEGIN and COMMIT are kept prepared: a search or a listing runs one of each.
bool run_kept(DbLock& lock, std::string_view sql)
{
    auto st = Statement::cached(lock, sql);
    return st && st->run();
}

} // namespace

ReadTransaction::ReadTransaction(DbLock& lock) noexcept
{
    // Without it every statement would take and let go of the read lock on its own; should BEGIN
    // fail, each statement still reads on its own as before.
    if (sqlite3_get_autocommit(lock.handle()) && run_kept(lock, "BEGIN"))
        m_lock = &lock;
}

ReadTransaction::~ReadTransaction()
{
    if (m_lock != nullptr && !sqlite3_get_autocommit(m_lock->handle()) && !run_kept(*m_lock, "COMMIT"))
        (void)exec_batch(m_lock->handle(), "ROLLBACK");
}

} // namespace store
