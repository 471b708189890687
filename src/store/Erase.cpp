#include "store/Erase.h"

#include "core/Log.h"
#include "core/Try.h"
#include "store/Codec.h"
#include "store/Search.h"
#include "store/Sql.h"
#include "store/StoreError.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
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

constexpr std::string_view k_scrub_marker = "free_pages_scrub_pending";

std::uint32_t read_be32(const std::uint8_t* in)
{
    return (std::uint32_t { in[0] } << 24) | (std::uint32_t { in[1] } << 16) | (std::uint32_t { in[2] } << 8)
        | std::uint32_t { in[3] };
}

SqlError file_error(int rc, std::string text)
{
    return SqlError { rc == SQLITE_OK ? SQLITE_IOERR : rc, std::move(text) };
}

SqlResult<bool> scrub_owed(DbLock& lock)
{
    auto stmt = TRY(Statement::cached(lock, "SELECT 1 FROM main.sqlite_master WHERE type = 'table' AND name = ?1"));
    TRY(stmt.bind_text(1, k_scrub_marker));
    return stmt.step();
}

// Walks the free list from page 1 and writes each free page once: leaves as sealed zeros (the
// codec writes them in runs of consecutive pages: freed mail lies in runs, the pages of a body
// together), then trunks with their list and zeros after it. The whole list is checked before
// anything is written (page numbers inside the file, no more pages than page 1 counts, no page
// named twice) so a damaged list stops the scrub instead of writing over a page in use.
SqlResult<void> overwrite_free_list(sqlite3_file* file, std::int64_t page_size, std::int64_t usable)
{
    const auto ps = static_cast<std::size_t>(page_size);
    std::vector<std::uint8_t> page(ps);
    sqlite3_int64 file_size = 0;
    if (int rc = file->pMethods->xFileSize(file, &file_size); rc != SQLITE_OK)
        return std::unexpected(file_error(rc, "the size of the database file could not be read"));
    const auto pages_in_file = static_cast<std::uint32_t>(file_size / page_size);
    if (int rc = file->pMethods->xRead(file, page.data(), static_cast<int>(page_size), 0); rc != SQLITE_OK)
        return std::unexpected(file_error(rc, "page 1 could not be read"));
    std::uint32_t trunk = read_be32(page.data() + 32);
    std::uint32_t left = read_be32(page.data() + 36);
    const std::uint32_t per_trunk = static_cast<std::uint32_t>(usable / 4 - 2);
    auto write = [&](std::uint32_t pgno, const std::uint8_t* bytes) -> SqlResult<void> {
        const auto at = static_cast<sqlite3_int64>(pgno - 1) * page_size;
        if (int rc = file->pMethods->xWrite(file, bytes, static_cast<int>(page_size), at); rc != SQLITE_OK)
            return std::unexpected(file_error(rc, "a free page could not be overwritten"));
        return {};
    };
    auto inside = [&](std::uint32_t pgno) { return pgno > 1 && pgno <= pages_in_file; };
    auto damaged = [](const char* what) { return std::unexpected(file_error(SQLITE_CORRUPT, what)); };
    std::vector<std::uint32_t> leaves;
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> trunks;
    while (trunk != 0) {
        if (!inside(trunk) || left == 0)
            return damaged("the free list names a page outside the file");
        const auto at = static_cast<sqlite3_int64>(trunk - 1) * page_size;
        if (int rc = file->pMethods->xRead(file, page.data(), static_cast<int>(page_size), at); rc != SQLITE_OK)
            return std::unexpected(file_error(rc, "a free-list page could not be read"));
        const std::uint32_t next = read_be32(page.data());
        const std::uint32_t count = read_be32(page.data() + 4);
        if (count > per_trunk || count >= left)
            return damaged("a free-list page lists more pages than the file has free");
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t leaf = read_be32(page.data() + 8 + 4 * i);
            if (!inside(leaf))
                return damaged("the free list names a page outside the file");
            leaves.push_back(leaf);
        }
        std::memset(
            page.data() + 8 + 4 * static_cast<std::size_t>(count), 0, ps - 8 - 4 * static_cast<std::size_t>(count));
        trunks.emplace_back(trunk, page);
        left -= count + 1;
        trunk = next;
    }
    // Every page the list names, leaf or trunk, once at most.
    std::sort(leaves.begin(), leaves.end());
    std::vector<std::uint32_t> named = leaves;
    for (const auto& [pgno, bytes] : trunks)
        named.push_back(pgno);
    std::sort(named.begin(), named.end());
    if (std::adjacent_find(named.begin(), named.end()) != named.end())
        return damaged("the free list names a page twice");
    // The codec seals and writes the leaves in runs; a file of no codec takes them one by one.
    codec::PageOverwrite request { leaves.data(), leaves.size() };
    const int rc
        = leaves.empty() ? SQLITE_OK : file->pMethods->xFileControl(file, codec::k_fcntl_overwrite_pages, &request);
    if (rc == SQLITE_NOTFOUND) {
        const std::vector<std::uint8_t> zeros(ps, 0);
        for (std::uint32_t leaf : leaves)
            TRY(write(leaf, zeros.data()));
    } else if (rc != SQLITE_OK) {
        return std::unexpected(file_error(rc, "a free page could not be overwritten"));
    }
    for (const auto& [pgno, bytes] : trunks)
        TRY(write(pgno, bytes.data()));
    return {};
}

SqlResult<void> checkpoint_whole(DbLock& lock)
{
    int log_frames = -1;
    int copied = -1;
    int rc = sqlite3_wal_checkpoint_v2(lock.handle(), "main", SQLITE_CHECKPOINT_TRUNCATE, &log_frames, &copied);
    if (rc != SQLITE_OK)
        return std::unexpected(SqlError { rc, sqlite3_errmsg(lock.handle()) });
    if (log_frames > 0 && copied != log_frames)
        return std::unexpected(SqlError { SQLITE_BUSY, "the log was not copied whole" });
    return {};
}

} // namespace

SqlResult<void> mark_free_pages_for_scrub(DbLock& lock)
{
    return exec_batch(
        lock, "CREATE TABLE IF NOT EXISTS main." + std::string(k_scrub_marker) + " (marker INTEGER PRIMARY KEY)");
}

SqlResult<void> scrub_free_pages(DbLock& lock)
{
    // Every committed page in the main file and none left in the log: a log frame of a page now
    // free could otherwise be copied over the overwritten page by a later checkpoint.
    TRY(checkpoint_whole(lock));
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(lock.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr
        || file->pMethods == nullptr)
        return std::unexpected(SqlError { SQLITE_ERROR, "the database file is not open" });
    const std::int64_t page_size = TRY(pragma_number(lock, "PRAGMA page_size"));
    int reserve = -1;
    if (sqlite3_file_control(lock.handle(), "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve) != SQLITE_OK || reserve < 0)
        reserve = 0;
    if (TRY(pragma_number(lock, "PRAGMA freelist_count")) > 0) {
        TRY(overwrite_free_list(file, page_size, page_size - reserve));
        if (int rc = file->pMethods->xSync(file, SQLITE_SYNC_NORMAL); rc != SQLITE_OK)
            return std::unexpected(file_error(rc, "the database file could not be synced"));
    }
    // Pages read before the scrub may still sit in the page cache with their old bytes; a page taken
    // from the free list is not read again, so the cached copy would be written back.
    sqlite3_db_release_memory(lock.handle());
    TRY(exec_batch(lock, "DROP TABLE IF EXISTS main." + std::string(k_scrub_marker)));
    return checkpoint_whole(lock);
}

void finish_pending_scrub(const Database& db)
{
    auto lock = db.lock();
    auto owed = scrub_owed(lock);
    if (owed && !*owed)
        return;
    SqlResult<void> done = owed ? scrub_free_pages(lock) : SqlResult<void>(std::unexpected(owed.error()));
    if (!done)
        core::log_warn(
            store_log_target(k_erase_module), "store.erase.scrub_failed", { { "error", done.error().text() } });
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
