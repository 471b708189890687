#include "store/Sql.h"

#include "core/Try.h"

#include <sqlite3.h>

#include <algorithm>
#include <utility>

namespace store {

std::string SqlError::text() const
{
    return message + " (code " + std::to_string(code) + ")";
}

// Reads the connection's latest error, so it has to run before another SQLite call on that
// connection replaces it.
SqlError last_error(sqlite3* db)
{
    if (db == nullptr)
        return { SQLITE_MISUSE, "no connection" };
    return { sqlite3_extended_errcode(db), sqlite3_errmsg(db) };
}

namespace {

const char* storage_class_name(int type)
{
    switch (type) {
    case SQLITE_INTEGER:
        return "INTEGER";
    case SQLITE_FLOAT:
        return "REAL";
    case SQLITE_TEXT:
        return "TEXT";
    case SQLITE_BLOB:
        return "BLOB";
    default:
        return "NULL";
    }
}

// The -1 must be caught by the caller: SQLite takes a negative length to mean "read up to the
// terminator", which a string_view need not have. A size of 0x7fffffff passes, 0x80000000 gives
// -1.
int checked_size(std::size_t size)
{
    return size > 0x7fffffffU ? -1 : static_cast<int>(size);
}

} // namespace

SqlResult<Statement> Statement::prepare(DbLock& lock, std::string_view sql)
{
    return prepare(lock.handle(), sql);
}

SqlResult<Statement> Statement::prepare(sqlite3* db, std::string_view sql)
{
    int size = checked_size(sql.size());
    if (size < 0)
        return std::unexpected(SqlError { SQLITE_TOOBIG, "statement text too long" });
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.data(), size, &stmt, &tail);
    if (rc != SQLITE_OK) {
        // The error is copied out before finalize, which may change what the connection reports.
        SqlError error = last_error(db);
        sqlite3_finalize(stmt);
        return std::unexpected(std::move(error));
    }
    // Text holding only white space or comments compiles successfully to no statement at all, so
    // the result code alone does not show it.
    if (stmt == nullptr)
        return std::unexpected(SqlError { SQLITE_MISUSE, "empty statement" });
    // SQLite compiles just the first statement and points tail past it; the rest would be dropped
    // silently. "SELECT 1; " passes, while "SELECT 1; SELECT 2" stops at the second S and is
    // refused. A comment after the semicolon is refused too.
    for (const char* p = tail; p != nullptr && p < sql.data() + sql.size(); ++p) {
        if (*p != ' ' && *p != '\n' && *p != '\r' && *p != '\t' && *p != ';') {
            sqlite3_finalize(stmt);
            return std::unexpected(SqlError { SQLITE_MISUSE, "more than one statement" });
        }
    }
    return Statement(db, stmt);
}

SqlResult<Statement> Statement::cached(DbLock& lock, std::string_view sql)
{
    StatementCache* cache = lock.statement_cache();
    if (cache == nullptr)
        return prepare(lock, sql);
    // Taken out of the cache while in use, so a second use of the same text meanwhile gets a
    // statement of its own; put back when the handle goes.
    std::string key(sql);
    if (auto found = cache->find(key); found != cache->end()) {
        sqlite3_stmt* stmt = found->second;
        cache->erase(found);
        return Statement(lock.handle(), stmt, cache, std::move(key));
    }
    auto fresh = prepare(lock, sql);
    // With the cache full, the plain statement is returned with no cache attached, so it is
    // finalized when its handle goes. Statements in use are out of the map and not counted here.
    if (!fresh || cache->size() >= k_max_cached)
        return fresh;
    // The statement is taken out of the temporary handle, whose destructor would otherwise
    // finalize it while the new handle still uses it.
    return Statement(lock.handle(), std::exchange(fresh->m_stmt, nullptr), cache, std::move(key));
}

// The source is left with null pointers, so its destructor does nothing and the statement has one
// owner.
Statement::Statement(Statement&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr))
    , m_stmt(std::exchange(other.m_stmt, nullptr))
    , m_cache(std::exchange(other.m_cache, nullptr))
    , m_cache_key(std::move(other.m_cache_key))
{
}

Statement& Statement::operator=(Statement&& other) noexcept
{
    // On self-assignment, release would give away the very statement that is about to be kept.
    if (this != &other) {
        release();
        m_db = std::exchange(other.m_db, nullptr);
        m_stmt = std::exchange(other.m_stmt, nullptr);
        m_cache = std::exchange(other.m_cache, nullptr);
        m_cache_key = std::move(other.m_cache_key);
    }
    return *this;
}

// A kept statement is left ready for its next use: no read open, no value (a secret among them)
// still bound.
void Statement::release() noexcept
{
    if (m_cache != nullptr && m_stmt != nullptr) {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
        // Two handles with the same SQL may be out at once. The first one released takes the slot;
        // the second finds the key present and is finalized, so no text has two kept statements.
        // The map must still exist when a cached handle goes.
        auto [at, placed] = m_cache->try_emplace(std::move(m_cache_key), m_stmt);
        if (!placed)
            sqlite3_finalize(m_stmt);
    } else {
        sqlite3_finalize(m_stmt);
    }
    m_stmt = nullptr;
    m_cache = nullptr;
}

Statement::~Statement()
{
    release();
}

// Parameter indexes start at 1, so 0 also ends up as the range error.
SqlResult<void> Statement::check_bind(int rc) const
{
    if (rc == SQLITE_OK)
        return {};
    if (rc == SQLITE_RANGE)
        return std::unexpected(SqlError { rc, "parameter index out of range" });
    return std::unexpected(last_error(m_db));
}

SqlResult<void> Statement::bind_text(int index, std::string_view text)
{
    int size = checked_size(text.size());
    if (size < 0)
        return std::unexpected(SqlError { SQLITE_TOOBIG, "text too long" });
    // An empty view may have a null pointer, which SQLite would bind as NULL.
    const char* data = text.data() != nullptr ? text.data() : "";
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
    // away before the statement is stepped.
    return check_bind(sqlite3_bind_text(m_stmt, index, data, size, SQLITE_TRANSIENT));
}

SqlResult<void> Statement::bind_blob(int index, std::string_view bytes)
{
    int size = checked_size(bytes.size());
    if (size < 0)
        return std::unexpected(SqlError { SQLITE_TOOBIG, "blob too long" });
    // A null data pointer would bind NULL. A zero-length zeroblob keeps the value a BLOB, so
    // blob_view can later read it back without a class mismatch.
    if (size == 0)
        return check_bind(sqlite3_bind_zeroblob(m_stmt, index, 0));
    return check_bind(sqlite3_bind_blob(m_stmt, index, bytes.data(), size, SQLITE_TRANSIENT));
}

SqlResult<void> Statement::bind_blob(int index, std::span<const std::uint8_t> bytes)
{
    return bind_blob(index, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

SqlResult<void> Statement::bind_int(int index, std::int64_t value)
{
    return check_bind(sqlite3_bind_int64(m_stmt, index, value));
}

SqlResult<void> Statement::bind_null(int index)
{
    return check_bind(sqlite3_bind_null(m_stmt, index));
}

namespace {

// The type name SQLite checks a bound pointer against: a pointer bound under another name, or any
// value SQL itself makes, reads as none.
constexpr const char* k_sorted_set_type = "store.sorted_int64_set";

// Returns 1 when the second argument is in the bound list, by binary search, so the list must be
// in ascending order. With {3, 7, 9}, 7 gives 1 and 8 gives 0.
void in_sorted_set(sqlite3_context* context, int, sqlite3_value** values)
{
    const auto* set = static_cast<const std::vector<std::int64_t>*>(sqlite3_value_pointer(values[0], k_sorted_set_type));
    if (set == nullptr) {
        sqlite3_result_error(context, "in_sorted_set: no list bound", -1);
        return;
    }
    sqlite3_result_int(context, std::binary_search(set->begin(), set->end(), sqlite3_value_int64(values[1])) ? 1 : 0);
}

} // namespace

// Binds the vector's address, not a copy, and with no destructor. The vector must stay alive,
// unchanged and sorted for as long as the statement may be stepped with this binding.
SqlResult<void> Statement::bind_sorted_set(int index, const std::vector<std::int64_t>& values)
{
    return check_bind(
        sqlite3_bind_pointer(m_stmt, index, const_cast<std::vector<std::int64_t>*>(&values), k_sorted_set_type, nullptr));
}

// Functions belong to one connection, so this must run on it before SQL naming in_sorted_set is
// prepared there. SQLITE_DIRECTONLY keeps the function out of triggers, views and other schema
// expressions.
SqlResult<void> register_functions(sqlite3* db)
{
    if (sqlite3_create_function_v2(db, "in_sorted_set", 2, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, in_sorted_set,
            nullptr, nullptr, nullptr)
        != SQLITE_OK)
        return std::unexpected(last_error(db));
    return {};
}

// No value binds NULL, while an empty string binds as empty text; the two stay distinct in the
// database.
SqlResult<void> Statement::bind_opt_text(int index, const std::optional<std::string>& text)
{
    return text ? bind_text(index, *text) : bind_null(index);
}

SqlResult<void> Statement::bind_opt_blob(int index, const std::optional<std::string>& bytes)
{
    return bytes ? bind_blob(index, *bytes) : bind_null(index);
}

SqlResult<void> Statement::bind_opt_int(int index, std::optional<std::int64_t> value)
{
    return value ? bind_int(index, *value) : bind_null(index);
}

SqlResult<bool> Statement::step()
{
    int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    return std::unexpected(last_error(m_db));
}

// Steps until done and discards any rows, so a statement that returns rows still runs to its end.
// It does not reset the statement.
SqlResult<void> Statement::run()
{
    for (;;) {
        auto row = step();
        if (!row)
            return std::unexpected(std::move(row).error());
        if (!*row)
            return {};
    }
}

// The count belongs to the connection, not this statement: read it right after run, before another
// insert, update or delete completes. Rows changed by triggers are not included.
std::int64_t Statement::changes() const noexcept
{
    return sqlite3_changes64(m_db);
}

int Statement::column_type(int column) const noexcept
{
    return sqlite3_column_type(m_stmt, column);
}

// Must come before the value is read, since reading a column as another type can convert it in
// place. Text "12" where an integer is expected fails with "column 0: expected INTEGER, found
// TEXT" instead of reading as 12.
SqlResult<void> Statement::check_class(int column, int expected, bool allow_null) const
{
    if (column < 0 || column >= sqlite3_column_count(m_stmt))
        return std::unexpected(SqlError { SQLITE_RANGE, "column index out of range" });
    int type = sqlite3_column_type(m_stmt, column);
    if (type == expected || (allow_null && type == SQLITE_NULL))
        return {};
    return std::unexpected(SqlError { SQLITE_MISMATCH,
        std::string("column ") + std::to_string(column) + ": expected " + storage_class_name(expected) + ", found "
            + storage_class_name(type) });
}

// The view points into SQLite's own memory and lasts until the statement is next stepped, reset or
// finalized; use text() to keep the value longer.
SqlResult<std::string_view> Statement::text_view(int column) const
{
    if (auto ok = check_class(column, SQLITE_TEXT, false); !ok)
        return std::unexpected(std::move(ok).error());
    // The text is fetched before its length, so that the byte count is that of the UTF-8 form just
    // returned.
    const auto* data = sqlite3_column_text(m_stmt, column);
    int size = sqlite3_column_bytes(m_stmt, column);
    if (data == nullptr && size > 0)
        return std::unexpected(SqlError { SQLITE_NOMEM, "out of memory reading a column" });
    return std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

SqlResult<std::string> Statement::text(int column) const
{
    return std::string(TRY(text_view(column)));
}

// A NULL is a successful result holding an empty optional, apart from both an error and an empty
// string.
SqlResult<std::optional<std::string>> Statement::opt_text(int column) const
{
    if (auto ok = check_class(column, SQLITE_TEXT, true); !ok)
        return std::unexpected(std::move(ok).error());
    if (sqlite3_column_type(m_stmt, column) == SQLITE_NULL)
        return std::optional<std::string>();
    auto value = text(column);
    if (!value)
        return std::unexpected(std::move(value).error());
    return std::optional<std::string>(std::move(*value));
}

SqlResult<std::string_view> Statement::blob_view(int column) const
{
    if (auto ok = check_class(column, SQLITE_BLOB, false); !ok)
        return std::unexpected(std::move(ok).error());
    const void* data = sqlite3_column_blob(m_stmt, column);
    int size = sqlite3_column_bytes(m_stmt, column);
    // SQLite also returns a null pointer for a zero-length blob, so null means failure only when
    // the size is above zero.
    if (data == nullptr && size > 0)
        return std::unexpected(SqlError { SQLITE_NOMEM, "out of memory reading a column" });
    if (size == 0)
        return std::string_view();
    return std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

SqlResult<std::string> Statement::blob(int column) const
{
    return std::string(TRY(blob_view(column)));
}

SqlResult<std::optional<std::string>> Statement::opt_blob(int column) const
{
    if (auto ok = check_class(column, SQLITE_BLOB, true); !ok)
        return std::unexpected(std::move(ok).error());
    if (sqlite3_column_type(m_stmt, column) == SQLITE_NULL)
        return std::optional<std::string>();
    auto value = blob(column);
    if (!value)
        return std::unexpected(std::move(value).error());
    return std::optional<std::string>(std::move(*value));
}

// Skips the class check that integer() makes, so a NULL reads as 0 here. Suited to columns that
// always hold an integer.
std::int64_t Statement::rowid(int column) const noexcept
{
    return sqlite3_column_int64(m_stmt, column);
}

SqlResult<std::int64_t> Statement::integer(int column) const
{
    if (auto ok = check_class(column, SQLITE_INTEGER, false); !ok)
        return std::unexpected(std::move(ok).error());
    return static_cast<std::int64_t>(sqlite3_column_int64(m_stmt, column));
}

SqlResult<std::optional<std::int64_t>> Statement::opt_integer(int column) const
{
    if (auto ok = check_class(column, SQLITE_INTEGER, true); !ok)
        return std::unexpected(std::move(ok).error());
    if (sqlite3_column_type(m_stmt, column) == SQLITE_NULL)
        return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(static_cast<std::int64_t>(sqlite3_column_int64(m_stmt, column)));
}

// Runs every statement in the text in order and stops at the first failure. Earlier statements
// keep their effect unless the caller's transaction is rolled back.
SqlResult<void> exec_batch(sqlite3* db, std::string_view sql)
{
    // sqlite3_exec needs a terminated string.
    std::string text(sql);
    char* message = nullptr;
    int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK)
        return {};
    // The message is copied into the error before its SQLite buffer is freed; when there is none,
    // the generic text for the code stands in.
    SqlError error { sqlite3_extended_errcode(db), message != nullptr ? message : sqlite3_errstr(rc) };
    sqlite3_free(message);
    return std::unexpected(std::move(error));
}

SqlResult<void> exec_batch(DbLock& lock, std::string_view sql)
{
    return exec_batch(lock.handle(), sql);
}

SqlResult<std::int64_t> pragma_number(DbLock& lock, std::string_view pragma)
{
    auto stmt = TRY(Statement::prepare(lock, pragma));
    if (!TRY(stmt.step()))
        return std::unexpected(SqlError { SQLITE_ERROR, std::string(pragma) + " gave no row" });
    return stmt.integer(0);
}

// Names cannot be bound as parameters, so they are quoted into the SQL instead. Inner quotes are
// doubled: a"b becomes "a""b".
std::string sql_identifier(std::string_view name)
{
    std::string out = "\"";
    for (char c : name) {
        out.push_back(c);
        if (c == '"')
            out.push_back('"');
    }
    out.push_back('"');
    return out;
}

} // namespace store
