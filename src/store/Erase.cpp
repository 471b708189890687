#include "store/Erase.h"

#include "store/Search.h"
#include "store/Sql.h"
#include "core/Try.h"
#include "store/StoreError.h"

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

namespace store {

namespace {

constexpr std::string_view k_erase_module = "erase";

core::MailError erase_logged(std::string_view step, std::string_view cause)
{
    return logged_store_error(k_erase_module, store_key(k_erase_module, step), cause);
}

struct Table {
    std::string name;
    std::string sql;
    bool is_virtual = false;
};

SqlResult<std::vector<Table>> list_tables(DbLock& lock)
{
    auto stmt = TRY(Statement::prepare(lock, "SELECT name, coalesce(sql, '') FROM sqlite_master WHERE type = 'table'"));
    std::vector<Table> tables;
    while (TRY(stmt.step())) {
        auto name = TRY(stmt.text(0));
        auto sql = TRY(stmt.text(1));
        bool is_virtual = sql.starts_with("CREATE VIRTUAL TABLE");
        tables.push_back({ std::move(name), std::move(sql), is_virtual });
    }
    return tables;
}

// The plain tables to empty: not schema_version, not SQLite's own, not a virtual table or its
// shadow tables (a virtual table is dropped and made again, see empty_tables).
std::vector<std::string> tables_to_empty(const std::vector<Table>& tables)
{
    std::vector<std::string> names;
    for (const auto& table : tables) {
        if (table.is_virtual)
            continue;
        if (table.name == "schema_version" || table.name.starts_with("sqlite_"))
            continue;
        bool shadow = false;
        for (const auto& other : tables)
            if (other.is_virtual && table.name.size() > other.name.size() + 1 && table.name.starts_with(other.name)
                && table.name[other.name.size()] == '_')
                shadow = true;
        if (!shadow)
            names.push_back(table.name);
    }
    return names;
}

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

core::Result<void> empty_tables(DbLock& lock)
{
    auto tables = list_tables(lock);
    if (!tables)
        return std::unexpected(erase_logged("list_failed", tables.error().text()));
    auto tx = ImmediateTransaction::begin(lock);
    if (!tx)
        return std::unexpected(erase_logged("transaction_failed", tx.error()));
    // Deleting the rows of a full-text table only adds delete markers: the index segments keep
    // every word until a merge. Dropping the table removes its shadow tables with their segments.
    // An account's table goes with its trigger (first, so the deletes below fire nothing on it);
    // any other is made again from its own definition, empty.
    for (const auto& table : *tables) {
        if (!table.is_virtual)
            continue;
        if (is_search_table_name(table.name)) {
            if (auto dropped = drop_search_table(lock, table.name); !dropped)
                return std::unexpected(erase_logged("delete_failed", dropped.error().text()));
            continue;
        }
        if (auto dropped = exec_batch(lock, "DROP TABLE " + sql_identifier(table.name)); !dropped)
            return std::unexpected(erase_logged("delete_failed", dropped.error().text()));
        if (auto made = exec_batch(lock, table.sql); !made)
            return std::unexpected(erase_logged("delete_failed", made.error().text()));
    }
    if (auto deferred = exec_batch(lock, "PRAGMA defer_foreign_keys = ON"); !deferred)
        return std::unexpected(erase_logged("delete_failed", deferred.error().text()));
    for (const auto& name : tables_to_empty(*tables))
        if (auto deleted = exec_batch(lock, "DELETE FROM " + sql_identifier(name)); !deleted)
            return std::unexpected(erase_logged("delete_failed", deleted.error().text()));
    if (auto committed = tx->commit(); !committed)
        return std::unexpected(erase_logged("commit_failed", committed.error()));
    return {};
}

} // namespace

namespace {

SqlResult<std::int64_t> pragma_number(DbLock& lock, std::string_view pragma)
{
    auto stmt = TRY(Statement::prepare(lock, pragma));
    if (!TRY(stmt.step()))
        return std::unexpected(SqlError { SQLITE_ERROR, std::string(pragma) + " gave no row" });
    return stmt.integer(0);
}

} // namespace

SqlResult<void> overwrite_free_pages(DbLock& lock)
{
    std::int64_t free_pages = TRY(pragma_number(lock, "PRAGMA freelist_count"));
    if (free_pages == 0)
        return {};
    const std::int64_t page_size = TRY(pragma_number(lock, "PRAGMA page_size"));
    int reserve = -1;
    if (sqlite3_file_control(lock.handle(), "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve) != SQLITE_OK || reserve < 0)
        reserve = 0;
    // A row's value is sized so its overflow pages are filled to the last byte (a page reused by
    // a row keeps whatever its unwritten tail held): SQLite keeps the smallest local part of a
    // table cell, min_local, on the leaf whenever the payload less min_local is a whole number of
    // overflow pages (each carries the usable size less its next-page number).
    const std::int64_t usable = page_size - reserve;
    const std::int64_t min_local = (usable - 12) * 32 / 255 - 23;
    const std::int64_t per_page = usable - 4;
    auto varint_size = [](std::int64_t value) {
        std::int64_t size = 1;
        while (value >= 128 && size < 9) {
            value >>= 7;
            ++size;
        }
        return size;
    };
    auto value_size = [&](std::int64_t pages) {
        const std::int64_t payload = min_local + pages * per_page;
        // The record: its header-size byte and the value's serial type, then the value.
        std::int64_t size = payload - 2;
        while (1 + varint_size(2 * size + 12) + size != payload)
            --size;
        return size;
    };
    TRY(exec_batch(lock, "CREATE TABLE main.free_page_scrub (b BLOB)"));
    {
        auto insert = TRY(Statement::prepare(lock, "INSERT INTO main.free_page_scrub (b) VALUES (zeroblob(?1))"));
        // Each row takes at least one free page while any is left (free pages are used before the
        // file grows); a page added at the end of the file starts as zeros.
        while (free_pages > 0) {
            TRY(insert.bind_int(1, value_size(std::min<std::int64_t>(free_pages, 2048))));
            TRY(insert.run());
            sqlite3_reset(insert.raw());
            free_pages = TRY(pragma_number(lock, "PRAGMA freelist_count"));
        }
    }
    return exec_batch(lock, "DROP TABLE main.free_page_scrub");
}

core::Result<void> erase_all_records(const Database& db)
{
    auto lock = db.lock();
    // On before the deletes, so the freed pages are overwritten as they are freed.
    if (auto secure = exec_batch(lock, "PRAGMA secure_delete = ON"); !secure)
        return std::unexpected(erase_logged("secure_delete_failed", secure.error().text()));
    TRY(empty_tables(lock));
    if (auto checkpoint = exec_batch(lock, "PRAGMA wal_checkpoint(TRUNCATE)"); !checkpoint)
        return std::unexpected(erase_logged("checkpoint_failed", checkpoint.error().text()));
    if (auto vacuum = exec_batch(lock, "VACUUM"); !vacuum)
        return std::unexpected(erase_logged("vacuum_failed", vacuum.error().text()));
    if (auto checkpoint = exec_batch(lock, "PRAGMA wal_checkpoint(TRUNCATE)"); !checkpoint)
        return std::unexpected(erase_logged("checkpoint_failed", checkpoint.error().text()));
    return {};
}

} // namespace store
