// Prepared statements for the stores: prepared anew on each call on a locked connection (the few
// of a hot road kept prepared by the connection), every value bound as a positional parameter,
// and column readers that check the storage class (a BLOB where a sealed value is expected,
// INTEGER for numbers, TEXT for text) instead of converting.
// Errors are SqlError values carrying SQLite's extended code and text.
#pragma once

#include "store/Db.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3_stmt;

namespace store {

/// A failed SQLite call, or a column of an unexpected storage class (code SQLITE_MISMATCH).
struct SqlError {
    int code = 0;
    std::string message;

    /// "<message> (code N)", for the `error` field of log events.
    std::string text() const;
};

template<typename T> using SqlResult = std::expected<T, SqlError>;

/// One prepared statement; finalised when destroyed, or reset for its next use when it is one
/// the connection keeps (`cached`).
class Statement {
public:
    /// Prepares one statement on the locked connection; text after the first statement is refused.
    [[nodiscard]] static SqlResult<Statement> prepare(DbLock& lock, std::string_view sql);
    /// The same on a raw connection the caller holds exclusively (the open sequence, tools).
    [[nodiscard]] static SqlResult<Statement> prepare(sqlite3* db, std::string_view sql);
    /// One of the connection's kept statements for the text, prepared on its first use; reset, its
    /// parameters cleared and kept again when this handle goes (which must be while the lock is
    /// held). For the few statements of a hot road whose preparing costs about as much as their
    /// running; at most k_max_cached texts are kept (the message writer's five, four per account's
    /// index writes, and the search's per account).
    [[nodiscard]] static SqlResult<Statement> cached(DbLock& lock, std::string_view sql);
    static constexpr std::size_t k_max_cached = 64;

    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1.
    [[nodiscard]] SqlResult<void> bind_text(int index, std::string_view text);
    [[nodiscard]] SqlResult<void> bind_blob(int index, std::string_view bytes);
    [[nodiscard]] SqlResult<void> bind_blob(int index, std::span<const std::uint8_t> bytes);
    [[nodiscard]] SqlResult<void> bind_int(int index, std::int64_t value);
    [[nodiscard]] SqlResult<void> bind_null(int index);
    /// Binds a list of integers in ascending order for the `in_sorted_set` function of the
    /// statement's SQL; the list must outlive the statement's steps.
    [[nodiscard]] SqlResult<void> bind_sorted_set(int index, const std::vector<std::int64_t>& values);
    [[nodiscard]] SqlResult<void> bind_opt_text(int index, const std::optional<std::string>& text);
    [[nodiscard]] SqlResult<void> bind_opt_blob(int index, const std::optional<std::string>& bytes);
    [[nodiscard]] SqlResult<void> bind_opt_int(int index, std::optional<std::int64_t> value);

    /// One step: true when a row is ready, false when the statement is done.
    [[nodiscard]] SqlResult<bool> step();
    /// Steps a statement that returns no rows to its end.
    [[nodiscard]] SqlResult<void> run();
    /// Rows changed by the last completed INSERT, UPDATE or DELETE on the connection.
    std::int64_t changes() const noexcept;

    // Columns are numbered from 0. Each reader accepts only its storage class; the opt_ forms
    // also accept NULL.
    [[nodiscard]] SqlResult<std::string> text(int column) const;
    /// The same in place: valid until the statement steps, resets or reads the column again as
    /// another type.
    [[nodiscard]] SqlResult<std::string_view> text_view(int column) const;
    [[nodiscard]] SqlResult<std::string_view> blob_view(int column) const;
    [[nodiscard]] SqlResult<std::optional<std::string>> opt_text(int column) const;
    [[nodiscard]] SqlResult<std::string> blob(int column) const;
    [[nodiscard]] SqlResult<std::optional<std::string>> opt_blob(int column) const;
    [[nodiscard]] SqlResult<std::int64_t> integer(int column) const;
    [[nodiscard]] SqlResult<std::optional<std::int64_t>> opt_integer(int column) const;
    /// A column that selects a rowid, which is always an integer: read without the class check,
    /// for the reads that take hundreds of rowids per query.
    std::int64_t rowid(int column) const noexcept;
    /// SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
    int column_type(int column) const noexcept;

    sqlite3_stmt* raw() const noexcept { return m_stmt; }

private:
    Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept
        : m_db(db)
        , m_stmt(stmt)
    {
    }
    Statement(sqlite3* db, sqlite3_stmt* stmt, StatementCache* cache, std::string key) noexcept
        : m_db(db)
        , m_stmt(stmt)
        , m_cache(cache)
        , m_cache_key(std::move(key))
    {
    }
    void release() noexcept;
    SqlResult<void> check_bind(int rc) const;
    SqlResult<void> check_class(int column, int expected, bool allow_null) const;

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_stmt = nullptr;
    StatementCache* m_cache = nullptr;
    std::string m_cache_key;
};

/// Runs a batch of statements without parameters (sqlite3_exec).
[[nodiscard]] SqlResult<void> exec_batch(sqlite3* db, std::string_view sql);
/// Registers the connection's own SQL functions: `in_sorted_set(list, value)`, 1 when the value is
/// in a list bound with Statement::bind_sorted_set (a value bound any other way is an error).
[[nodiscard]] SqlResult<void> register_functions(sqlite3* db);
[[nodiscard]] SqlResult<void> exec_batch(DbLock& lock, std::string_view sql);

/// The first column of a pragma's (or any one-value statement's) first row as an integer.
[[nodiscard]] SqlResult<std::int64_t> pragma_number(DbLock& lock, std::string_view pragma);

/// A name quoted for SQL as an identifier ("a""b").
std::string sql_identifier(std::string_view name);

/// The current error of the connection as an SqlError.
SqlError last_error(sqlite3* db);

} // namespace store
