// The one shared handle of "mail.db": a reference-counted connection behind one mutex, its open
// sequence (raw key through the page codec, key check, foreign keys, write-ahead journal) and the
// schema migration. Every store operation takes the lock once for all of its statements.
#pragma once

#include "core/Error.h"
#include "crypto/Key.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace store {

inline constexpr std::string_view k_database_file_name = "mail.db";
/// A new database is made under the file name with this suffix, then renamed into place.
inline constexpr std::string_view k_new_database_suffix = ".new";
/// The smallest "mail.db" this program writes: one page of the codec's format.
inline constexpr long k_min_database_bytes = 4096;
inline constexpr int k_busy_timeout_ms = 5000;
inline constexpr std::int64_t k_schema_version = 1;
inline constexpr std::string_view k_db_log_target = "penumbrix_mail_store::db";

class Database;

/// Statements kept prepared on the connection for its life, by their text (Statement::cached).
using StatementCache = std::unordered_map<std::string, sqlite3_stmt*>;

/// Exclusive use of the connection for one store operation; released when destroyed.
class DbLock {
public:
    DbLock(DbLock&&) noexcept = default;
    DbLock& operator=(DbLock&&) noexcept = default;
    DbLock(const DbLock&) = delete;
    DbLock& operator=(const DbLock&) = delete;

    /// The connection; valid while the lock is held.
    sqlite3* handle() const noexcept { return m_db; }
    /// The connection's kept statements; valid while the lock is held.
    StatementCache* statement_cache() const noexcept { return m_cache; }

private:
    friend class Database;
    DbLock(std::unique_lock<std::mutex> lock, sqlite3* db, StatementCache* cache) noexcept
        : m_lock(std::move(lock))
        , m_db(db)
        , m_cache(cache)
    {
    }

    std::unique_lock<std::mutex> m_lock;
    sqlite3* m_db = nullptr;
    StatementCache* m_cache = nullptr;
};

/// Shared handle of the one connection. Copying adds a reference; the last release closes it.
class Database {
public:
    /// Takes the lock (blocking). A previous holder that failed leaves nothing to clean up here:
    /// the next holder uses the connection as it finds it.
    DbLock lock() const;
    /// Number of handles sharing the connection.
    long use_count() const noexcept { return m_shared.use_count(); }
    /// Path of the database file.
    const std::filesystem::path& path() const noexcept;

    /// Wraps an open, keyed connection; takes ownership (closes it on the last release).
    static Database adopt(sqlite3* db, std::filesystem::path path);

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

/// Opens "mail.db" in the folder (created with its parents) under the key derived from the master
/// key, proves the key, sets the pragmas and migrates to the current schema. The caller keeps the key.
/// A missing file is made whole under "mail.db.new" and renamed into place; an existing file shorter
/// than one page is "store.wrong_key_or_corrupt"; a folder or file that cannot be written is
/// "store.data_dir_read_only". Nothing is changed on a failure.
[[nodiscard]] core::Result<Database> database_open(
    const std::filesystem::path& data_dir, const crypto::Key32& master_key);

/// The same sequence with the already derived 32-byte database key (tests and tools).
[[nodiscard]] core::Result<Database> database_open_with_db_key(
    const std::filesystem::path& data_dir, const crypto::Key32& db_key);

/// Key check: "SELECT count(*) FROM sqlite_master" must yield a row. Returns the SQLite error text.
[[nodiscard]] std::expected<void, std::string> check_db_key(sqlite3* db);

/// Brings the schema to the current version under the lock (0 → 1; 1 or negative: nothing; 2+: refused).
[[nodiscard]] core::Result<void> migrate_schema(const Database& db);

/// An immediate transaction on a locked connection: "BEGIN IMMEDIATE", then "COMMIT", or a
/// "ROLLBACK" when it is dropped uncommitted. Callers map the SQLite texts to their own keys.
class ImmediateTransaction {
public:
    /// Starts the transaction; the error is the SQLite text.
    [[nodiscard]] static std::expected<ImmediateTransaction, std::string> begin(DbLock& lock);
    ImmediateTransaction(ImmediateTransaction&& other) noexcept;
    ImmediateTransaction& operator=(ImmediateTransaction&&) = delete;
    ImmediateTransaction(const ImmediateTransaction&) = delete;
    ImmediateTransaction& operator=(const ImmediateTransaction&) = delete;
    /// Rolls back unless committed (a failing rollback is ignored).
    ~ImmediateTransaction();

    /// Commits; on failure the transaction is rolled back and the SQLite text returned.
    [[nodiscard]] std::expected<void, std::string> commit();
    /// Rolls back now (errors ignored).
    void rollback() noexcept;

private:
    explicit ImmediateTransaction(sqlite3* db) noexcept
        : m_db(db)
    {
    }
    sqlite3* m_db = nullptr;
};

/// A read transaction on a locked connection for a few statements that read together: one
/// snapshot and one taking of the read lock for all of them instead of one per statement. A
/// connection already inside a transaction is left as it is.
class ReadTransaction {
public:
    explicit ReadTransaction(DbLock& lock) noexcept;
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;
    /// Ends the transaction it began (nothing was written: its end cannot lose anything).
    ~ReadTransaction();

private:
    DbLock* m_lock = nullptr;
};

} // namespace store
