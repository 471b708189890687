// Column readers of the record stores on top of the statement helpers: text columns must also
// hold valid UTF-8, so a row with broken text fails its read like a value of the wrong class.
#pragma once

#include "store/RecordSupport.h"
#include "store/Sql.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace store::detail {

inline SqlResult<std::optional<std::string>> opt_utf8_text(const Statement& stmt, int column)
{
    auto value = stmt.opt_text(column);
    if (value && *value && !valid_utf8(**value))
        return std::unexpected(SqlError { 20, "column " + std::to_string(column) + ": text is not valid UTF-8" });
    return value;
}

inline SqlResult<std::string> utf8_text(const Statement& stmt, int column)
{
    auto value = stmt.text(column);
    if (value && !valid_utf8(*value))
        return std::unexpected(SqlError { 20, "column " + std::to_string(column) + ": text is not valid UTF-8" });
    return value;
}

/// One step of a bound query: the first column of its first row as UTF-8 text, or nullopt when
/// there is no row.
inline SqlResult<std::optional<std::string>> first_text(Statement& stmt)
{
    auto step = stmt.step();
    if (!step)
        return std::unexpected(step.error());
    if (!*step)
        return std::optional<std::string> {};
    auto text = utf8_text(stmt, 0);
    if (!text)
        return std::unexpected(text.error());
    return std::optional<std::string>(std::move(*text));
}

/// Binds values to parameters 1..n in call order; after the first failure the remaining values
/// are left unbound and result() returns that failure.
class Binder {
public:
    explicit Binder(Statement& stmt) noexcept
        : m_stmt(stmt)
    {
    }

    Binder& text(std::string_view v)
    {
        return apply([&](int i) { return m_stmt.bind_text(i, v); });
    }
    Binder& opt_text(const std::optional<std::string>& v)
    {
        return apply([&](int i) { return m_stmt.bind_opt_text(i, v); });
    }
    Binder& blob(std::string_view v)
    {
        return apply([&](int i) { return m_stmt.bind_blob(i, v); });
    }
    Binder& opt_blob(const std::optional<std::string>& v)
    {
        return apply([&](int i) { return m_stmt.bind_opt_blob(i, v); });
    }
    Binder& integer(std::int64_t v)
    {
        return apply([&](int i) { return m_stmt.bind_int(i, v); });
    }
    Binder& opt_int(std::optional<std::int64_t> v)
    {
        return apply([&](int i) { return m_stmt.bind_opt_int(i, v); });
    }

    [[nodiscard]] SqlResult<void> result() const { return m_result; }
    /// The binding result, then the statement run to its end when every value was bound.
    [[nodiscard]] SqlResult<void> run()
    {
        if (m_result)
            m_result = m_stmt.run();
        return m_result;
    }

private:
    template<typename F> Binder& apply(const F& bind)
    {
        ++m_index;
        if (m_result)
            m_result = bind(m_index);
        return *this;
    }

    Statement& m_stmt;
    int m_index = 0;
    SqlResult<void> m_result {};
};

/// Reads the columns of the current row in order, from `first`, into the fields of a row struct:
/// text columns through utf8_text, the rest through the statement's class-checking readers. After
/// the first failure the remaining columns are left unread and result() returns that failure.
class ColumnReader {
public:
    explicit ColumnReader(const Statement& stmt, int first = 0) noexcept
        : m_stmt(stmt)
        , m_column(first)
    {
    }

    ColumnReader& text(std::string& out)
    {
        return take(out, [&](int c) { return utf8_text(m_stmt, c); });
    }
    ColumnReader& opt_text(std::optional<std::string>& out)
    {
        return take(out, [&](int c) { return opt_utf8_text(m_stmt, c); });
    }
    ColumnReader& blob(std::string& out)
    {
        return take(out, [&](int c) { return m_stmt.blob(c); });
    }
    ColumnReader& opt_blob(std::optional<std::string>& out)
    {
        return take(out, [&](int c) { return m_stmt.opt_blob(c); });
    }
    ColumnReader& integer(std::int64_t& out)
    {
        return take(out, [&](int c) { return m_stmt.integer(c); });
    }
    ColumnReader& opt_integer(std::optional<std::int64_t>& out)
    {
        return take(out, [&](int c) { return m_stmt.opt_integer(c); });
    }

    [[nodiscard]] SqlResult<void> result() const { return m_result; }

private:
    template<typename T, typename Read> ColumnReader& take(T& out, const Read& read)
    {
        const int column = m_column++;
        if (!m_result)
            return *this;
        auto value = read(column);
        if (value)
            out = std::move(*value);
        else
            m_result = std::unexpected(std::move(value.error()));
        return *this;
    }

    const Statement& m_stmt;
    int m_column;
    SqlResult<void> m_result {};
};

/// Prepares a query (failure logged as "store.<module>.prepare_failed") and binds its parameters
/// with `bind`, a callable taking the statement and returning SqlResult<void> (failure logged as
/// "store.<module>.query_failed").
template<typename Bind>
core::Result<Statement> prepare_query(DbLock& guard, std::string_view module, std::string_view sql, const Bind& bind)
{
    auto stmt = Statement::prepare(guard, sql);
    if (!stmt)
        return std::unexpected(logged_store_error(module, "prepare_failed", stmt.error().text()));
    if (auto bound = bind(*stmt); !bound)
        return std::unexpected(logged_store_error(module, "query_failed", bound.error().text()));
    return std::move(*stmt);
}

/// The same with one of the connection's kept statements (Statement::cached).
template<typename Bind>
core::Result<Statement> prepare_kept_query(DbLock& guard, std::string_view module, std::string_view sql, const Bind& bind)
{
    auto stmt = Statement::cached(guard, sql);
    if (!stmt)
        return std::unexpected(logged_store_error(module, "prepare_failed", stmt.error().text()));
    if (auto bound = bind(*stmt); !bound)
        return std::unexpected(logged_store_error(module, "query_failed", bound.error().text()));
    return std::move(*stmt);
}

/// Prepares a query without parameters; failure is logged as "store.<module>.prepare_failed".
inline core::Result<Statement> prepare_query(DbLock& guard, std::string_view module, std::string_view sql)
{
    return prepare_query(guard, module, sql, [](Statement&) { return SqlResult<void> {}; });
}

/// Steps a bound query to its end, reading each row with `read` and handing it to `take` (which
/// returns core::Result<void>; its failure ends the walk unlogged). A failed step is logged as
/// "store.<module>.row_failed", or as `first_step_reason` while no row has been read; a failed
/// read as "row_failed".
template<typename Read, typename Take>
core::Result<void> for_each_row(Statement& stmt, std::string_view module, const Read& read, const Take& take,
    std::string_view first_step_reason = "row_failed")
{
    for (bool first = true;; first = false) {
        auto step = stmt.step();
        if (!step)
            return std::unexpected(
                logged_store_error(module, first ? first_step_reason : "row_failed", step.error().text()));
        if (!*step)
            return {};
        auto row = read(std::as_const(stmt));
        if (!row)
            return std::unexpected(logged_store_error(module, "row_failed", row.error().text()));
        TRY(take(std::move(*row)));
    }
}

/// Walks the query as for_each_row does and decodes every row with `decode` (returning a
/// core::Result); the first failure is the result.
template<typename Read, typename Decode>
auto decode_rows(Statement& stmt, std::string_view module, const Read& read, const Decode& decode,
    std::string_view first_step_reason = "row_failed")
{
    using Row = typename std::invoke_result_t<const Read&, const Statement&>::value_type;
    using Value = typename std::invoke_result_t<const Decode&, const Row&>::value_type;
    std::vector<Value> out;
    auto take = [&](Row&& row) -> core::Result<void> {
        auto value = decode(std::as_const(row));
        if (!value)
            return std::unexpected(std::move(value.error()));
        out.push_back(std::move(*value));
        return {};
    };
    using Result = core::Result<std::vector<Value>>;
    if (auto walked = for_each_row(stmt, module, read, take, first_step_reason); !walked)
        return Result(std::unexpected(std::move(walked.error())));
    return Result(std::move(out));
}

/// Runs a query for the row of one record id (bound as parameter 1) and reads it with `read`;
/// every failure is logged as "store.<module>.get_failed". No row gives nullopt.
template<typename Read>
auto get_row(DbLock& guard, std::string_view module, std::string_view sql, const Uuid& id, const Read& read)
    -> core::Result<std::optional<typename std::invoke_result_t<const Read&, const Statement&>::value_type>>
{
    using Row = typename std::invoke_result_t<const Read&, const Statement&>::value_type;
    auto failed
        = [&](const SqlError& e) { return std::unexpected(logged_store_error(module, "get_failed", e.text())); };
    auto stmt = Statement::prepare(guard, sql);
    if (!stmt)
        return failed(stmt.error());
    if (auto bound = stmt->bind_text(1, uuid_text(id)); !bound)
        return failed(bound.error());
    auto step = stmt->step();
    if (!step)
        return failed(step.error());
    if (!*step)
        return std::optional<Row> {};
    auto row = read(std::as_const(*stmt));
    if (!row)
        return failed(row.error());
    return std::optional<Row>(std::move(*row));
}

} // namespace store::detail
