#include "store/Search.h"

#include "core/Try.h"
#include "store/Sql.h"
#include "store/StoreError.h"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace store {
namespace {

constexpr std::string_view k_search_module = "search";

core::MailError search_logged(std::string_view reason, std::string_view error)
{
    return logged_store_error(k_search_module, store_key(k_search_module, reason), error);
}

// The Unicode White_Space characters.
bool is_white_space(UChar32 c)
{
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Splits at white space, dropping empty pieces. Invalid UTF-8 bytes belong to the pieces.
std::vector<std::string_view> split_white_space(std::string_view text)
{
    std::vector<std::string_view> pieces;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    auto length = static_cast<std::int32_t>(text.size());
    std::int32_t start = 0;
    std::int32_t i = 0;
    while (i < length) {
        std::int32_t at = i;
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        if (c >= 0 && is_white_space(c)) {
            if (at > start)
                pieces.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
            start = i;
        }
    }
    if (length > start)
        pieces.push_back(text.substr(static_cast<std::size_t>(start)));
    return pieces;
}

std::string_view trim(std::string_view text)
{
    auto pieces = split_white_space(text);
    if (pieces.empty())
        return {};
    const char* begin = pieces.front().data();
    const char* end = pieces.back().data() + pieces.back().size();
    return { begin, static_cast<std::size_t>(end - begin) };
}

// A filter that is absent or blank counts as absent.
std::optional<std::string_view> present(const std::optional<std::string>& filter)
{
    if (!filter)
        return std::nullopt;
    std::string_view trimmed = trim(*filter);
    if (trimmed.empty())
        return std::nullopt;
    return trimmed;
}

void append_clause(std::string& expression, std::string_view clause)
{
    if (!expression.empty())
        expression += " AND ";
    expression += clause;
}

} // namespace

bool fts_term_can_match(std::string_view term)
{
    const auto* s = reinterpret_cast<const std::uint8_t*>(term.data());
    auto length = static_cast<std::int32_t>(term.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        if (c < 0)
            continue;
        if ((U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK | U_GC_CO_MASK)) != 0)
            return true;
    }
    return false;
}

std::string fts_quote_term(std::string_view term)
{
    std::string out = "\"";
    for (char c : term) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::optional<std::string> fts_column_match(std::string_view column, std::string_view text)
{
    std::string out;
    for (std::string_view piece : split_white_space(text)) {
        if (!fts_term_can_match(piece))
            continue;
        std::string clause(column);
        clause += ':';
        clause += fts_quote_term(piece);
        append_clause(out, clause);
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

std::string search_match_expression(const SearchQuery& query)
{
    std::string expression;
    for (std::string_view term : split_white_space(query.text))
        if (fts_term_can_match(term))
            append_clause(expression, fts_quote_term(term));
    if (auto sender = present(query.sender))
        if (auto clause = fts_column_match("sender", *sender))
            append_clause(expression, *clause);
    if (auto recipient = present(query.recipient))
        if (auto clause = fts_column_match("recipients", *recipient))
            append_clause(expression, *clause);
    return expression;
}

// The row is kept at the rowid of the message's own row: clearing it, and the delete trigger, are a
// rowid look-up instead of a scan of the whole index over the unindexed message_id column.
core::Result<void> write_search_document(DbLock& lock, const core::UuidBytes& message_id,
    const core::UuidBytes& account_id, const core::UuidBytes& mailbox_id, const SearchDocument& document)
{
    const std::string id = core::uuid_format(message_id);
    {
        auto st = Statement::prepare(
            lock, "DELETE FROM message_search WHERE rowid = (SELECT rowid FROM messages WHERE id = ?1)");
        SqlResult<void> ok = st ? st->bind_text(1, id) : SqlResult<void>(std::unexpected(st.error()));
        if (ok)
            ok = st->run();
        if (!ok)
            return std::unexpected(search_logged("clear_failed", ok.error().text()));
    }
    auto st = Statement::prepare(lock,
        "INSERT INTO message_search (rowid, message_id, account_id, mailbox_id, subject, sender, recipients, body, "
        "attachment_names) VALUES ((SELECT rowid FROM messages WHERE id = ?1), ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    if (!st)
        return std::unexpected(search_logged("index_failed", st.error().text()));
    const std::string texts[] = { id, core::uuid_format(account_id), core::uuid_format(mailbox_id), document.subject,
        document.sender, document.recipients, document.body, document.attachment_names };
    SqlResult<void> ok;
    for (int i = 0; i < 8 && ok; ++i)
        ok = st->bind_text(i + 1, texts[i]);
    if (ok)
        ok = st->run();
    if (!ok)
        return std::unexpected(search_logged("index_failed", ok.error().text()));
    return {};
}

namespace {

// The one number a count query answers; ?1 is the account when one is given.
SqlResult<std::int64_t> count_of(DbLock& lock, std::string_view sql, std::optional<std::string_view> account)
{
    auto st = Statement::prepare(lock, sql);
    if (!st)
        return std::unexpected(st.error());
    if (account)
        if (auto bound = st->bind_text(1, *account); !bound)
            return std::unexpected(bound.error());
    auto row = st->step();
    if (!row)
        return std::unexpected(row.error());
    return st->integer(0);
}

SqlResult<std::string> search_table_sql(DbLock& lock)
{
    auto st = Statement::prepare(lock, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'message_search'");
    if (!st)
        return std::unexpected(st.error());
    auto row = st->step();
    if (!row)
        return std::unexpected(row.error());
    if (!*row)
        return std::unexpected(SqlError { 0, "the full-text table is missing" });
    return st->text(0);
}

SqlResult<void> run_with_account(DbLock& lock, std::string_view sql, const std::string& account)
{
    auto st = Statement::prepare(lock, sql);
    if (!st)
        return std::unexpected(st.error());
    if (auto bound = st->bind_text(1, account); !bound)
        return bound;
    return st->run();
}

// The messages of the account's folders, by rowid (each folder's rows through its index).
constexpr std::string_view k_account_rowids
    = "SELECT m.rowid AS rid FROM mailboxes b JOIN messages m ON m.mailbox_id = b.id WHERE b.account_id = ?1";
constexpr std::string_view k_other_rowids
    = "SELECT m.rowid AS rid FROM mailboxes b JOIN messages m ON m.mailbox_id = b.id WHERE b.account_id <> ?1";

// The other accounts' rows are copied aside (in memory, like every temporary table of the store)
// and the full-text table is dropped with its index and made again, empty, from its own definition;
// search_forget_complete puts the copied rows back in rowid order, so the index is written in one
// pass. The delete trigger names the table and works on the new one.
SqlResult<void> clear_search_keeping_others(DbLock& lock, const std::string& account)
{
    const std::string table = TRY(search_table_sql(lock));
    std::string copy = "CREATE TEMP TABLE search_rows_kept AS SELECT s.rowid AS rid, s.message_id, s.account_id, "
                       "s.mailbox_id, s.subject, s.sender, s.recipients, s.body, s.attachment_names FROM (";
    copy += k_other_rowids;
    copy += ") k CROSS JOIN message_search s ON s.rowid = k.rid";
    TRY(run_with_account(lock, copy, account));
    TRY(exec_batch(lock, "DROP TABLE message_search;"));
    return exec_batch(lock, table);
}

} // namespace

core::Result<SearchForgetRoad> search_forget_road(DbLock& lock, const core::UuidBytes& account_id)
{
    std::string removed_sql = "SELECT count(*) FROM (";
    removed_sql += k_account_rowids;
    removed_sql += ")";
    auto removed = count_of(lock, removed_sql, core::uuid_format(account_id));
    auto total = removed ? count_of(lock, "SELECT count(*) FROM messages", std::nullopt) : removed;
    if (!removed || !total)
        return std::unexpected(search_logged("forget_failed", (removed ? total : removed).error().text()));
    if (*removed == 0)
        return SearchForgetRoad::Nothing;
    return *removed > *total - *removed ? SearchForgetRoad::Rebuild : SearchForgetRoad::DeleteRows;
}

core::Result<void> search_forget_account(DbLock& lock, const core::UuidBytes& account_id, SearchForgetRoad road)
{
    const std::string account = core::uuid_format(account_id);
    SqlResult<void> ok;
    if (road == SearchForgetRoad::Rebuild) {
        ok = clear_search_keeping_others(lock, account);
    } else if (road == SearchForgetRoad::DeleteRows) {
        // Deleted in rowid order the index takes the delete markers in one pass; out of order,
        // each delete would first write out what the previous ones gathered.
        std::string sql = "DELETE FROM message_search WHERE rowid IN (";
        sql += k_account_rowids;
        sql += " ORDER BY 1)";
        ok = run_with_account(lock, sql, account);
    }
    if (!ok)
        return std::unexpected(search_logged("forget_failed", ok.error().text()));
    return {};
}

core::Result<void> search_forget_complete(DbLock& lock, SearchForgetRoad road)
{
    SqlResult<void> ok;
    if (road == SearchForgetRoad::Rebuild) {
        ok = exec_batch(lock,
            "INSERT INTO message_search (rowid, message_id, account_id, mailbox_id, subject, sender, recipients, "
            "body, attachment_names) SELECT rid, message_id, account_id, mailbox_id, subject, sender, recipients, "
            "body, attachment_names FROM temp.search_rows_kept ORDER BY rid; DROP TABLE temp.search_rows_kept;");
    } else if (road == SearchForgetRoad::DeleteRows) {
        // A delete marker only hides a word: the segments keep it until they are merged into one,
        // which the optimize does, dropping the removed rows' entries with their markers.
        ok = exec_batch(lock, "INSERT INTO message_search (message_search) VALUES ('optimize')");
    }
    if (!ok)
        return std::unexpected(search_logged("forget_failed", ok.error().text()));
    return {};
}

namespace {

// At most this many index hits (and at least k_min_hits_first) are looked up one by one by
// rowid; above it the folder's live messages are walked newest first through
// idx_messages_live_date, each checked against the hit set, until the limit is reached.
constexpr std::uint32_t k_min_hits_first = 200;
constexpr std::uint32_t k_hits_first_per_limit = 10;

std::uint32_t hits_first_bound(std::uint32_t limit)
{
    const std::uint64_t bound = static_cast<std::uint64_t>(limit) * k_hits_first_per_limit;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(bound, k_min_hits_first, 100'000));
}

// Parameters of the statements, by number: ?1 account, ?2 the hit list (when there is one), then
// mailbox, earliest, latest, limit and offset in that order, each only when present.
struct Numbers {
    std::string hits;
    std::string mailbox;
    std::string earliest;
    std::string latest;
    std::string limit;
    std::string offset;
};

Numbers parameter_numbers(const SearchQuery& query, bool with_hits, bool with_limit)
{
    int next = 2;
    auto parameter = [&next] {
        std::string text(1, '?');
        text += std::to_string(next++);
        return text;
    };
    Numbers n;
    if (with_hits)
        n.hits = parameter();
    n.mailbox = parameter();
    if (query.earliest)
        n.earliest = parameter();
    if (query.latest)
        n.latest = parameter();
    if (with_limit) {
        n.limit = parameter();
        n.offset = parameter();
    }
    return n;
}

std::string date_clauses(const SearchQuery& query, const Numbers& n, std::string_view table)
{
    std::string out;
    if (query.earliest)
        out += " AND " + std::string(table) + ".date_received >= " + n.earliest;
    if (query.latest)
        out += " AND " + std::string(table) + ".date_received <= " + n.latest;
    return out;
}

// Few hits: each hit of the JSON array of rowids found by rowid (the search row sits at its
// message's rowid), checked live in the partial index, and the few rows sorted.
std::string hits_first_sql(const SearchQuery& query, const Numbers& n)
{
    return "SELECT m.id, m.rowid FROM json_each(" + n.hits
        + ") j CROSS JOIN messages m ON m.rowid = j.value WHERE m.account_id = ?1 AND m.mailbox_id = " + n.mailbox
        + date_clauses(query, n, "m")
        + " AND EXISTS (SELECT 1 FROM messages l INDEXED BY idx_messages_live_date WHERE l.mailbox_id = "
          "m.mailbox_id AND l.account_id = m.account_id AND l.date_received = m.date_received AND l.id = m.id AND "
          "l.deleted_at IS NULL) ORDER BY m.date_received DESC, m.id LIMIT "
        + n.limit + " OFFSET " + n.offset;
}

// The folder's live messages newest first from the partial index (it holds every column the
// query reads, the rowid too): with a limit when every row is a result (no text), else without,
// the caller keeping the hits until it has enough.
std::string folder_walk_sql(const SearchQuery& query, const Numbers& n)
{
    std::string sql = "SELECT m.id, m.rowid FROM messages m INDEXED BY idx_messages_live_date WHERE m.mailbox_id = "
        + n.mailbox + " AND m.account_id = ?1 AND m.deleted_at IS NULL" + date_clauses(query, n, "m")
        + " ORDER BY m.date_received DESC, m.id";
    if (!n.limit.empty())
        sql += " LIMIT " + n.limit + " OFFSET " + n.offset;
    return sql;
}

// The rowids of every index row that matches, in ascending order: one pass over the index.
SqlResult<std::vector<std::int64_t>> matching_rowids(DbLock& lock, const std::string& match)
{
    auto st = Statement::cached(lock, "SELECT rowid FROM message_search WHERE message_search MATCH ?1");
    if (!st)
        return std::unexpected(st.error());
    if (auto ok = st->bind_text(1, match); !ok)
        return std::unexpected(ok.error());
    std::vector<std::int64_t> rowids;
    for (;;) {
        auto row = st->step();
        if (!row)
            return std::unexpected(row.error());
        if (!*row)
            break;
        auto rowid = st->integer(0);
        if (!rowid)
            return std::unexpected(rowid.error());
        rowids.push_back(*rowid);
    }
    if (!std::is_sorted(rowids.begin(), rowids.end()))
        std::sort(rowids.begin(), rowids.end());
    return rowids;
}

std::string json_integer_array(const std::vector<std::int64_t>& values)
{
    std::string out = "[";
    for (std::int64_t value : values) {
        if (out.size() > 1)
            out += ',';
        out += std::to_string(value);
    }
    out += ']';
    return out;
}

} // namespace

core::Result<std::vector<SearchRow>> search_rows(DbLock& lock, const SearchQuery& query)
{
    // A term of only punctuation or symbols cannot match any token: it is dropped, and a query
    // left with nothing to look for (no term, no filter, no date) finds nothing.
    std::string match = search_match_expression(query);
    if (match.empty() && !query.earliest && !query.latest)
        return std::vector<SearchRow>();
    const bool with_match = !match.empty();

    // The index is read once; its hits then either are looked up (few) or filter the walk of
    // the folder (many).
    std::vector<std::int64_t> hits;
    if (with_match) {
        auto found = matching_rowids(lock, match);
        if (!found)
            return std::unexpected(search_logged("query_failed", found.error().text()));
        hits = std::move(*found);
        if (hits.empty())
            return std::vector<SearchRow>();
    }
    const bool hits_first = with_match && hits.size() <= hits_first_bound(query.limit);
    const bool filtered_walk = with_match && !hits_first;
    const Numbers numbers = parameter_numbers(query, hits_first, !filtered_walk);
    const std::string sql = hits_first ? hits_first_sql(query, numbers) : folder_walk_sql(query, numbers);
    auto st = Statement::cached(lock, sql);
    if (!st)
        return std::unexpected(search_logged("prepare_failed", st.error().text()));
    int index = 1;
    SqlResult<void> ok = st->bind_text(index++, core::uuid_format(query.account_id));
    if (ok && hits_first)
        ok = st->bind_text(index++, json_integer_array(hits));
    if (ok)
        ok = st->bind_text(index++, core::uuid_format(query.mailbox_id));
    if (ok && query.earliest)
        ok = st->bind_int(index++, *query.earliest);
    if (ok && query.latest)
        ok = st->bind_int(index++, *query.latest);
    if (ok && !filtered_walk)
        ok = st->bind_int(index++, static_cast<std::int64_t>(query.limit));
    if (ok && !filtered_walk)
        ok = st->bind_int(index++, 0);
    if (!ok)
        return std::unexpected(search_logged("query_failed", ok.error().text()));
    std::vector<SearchRow> rows;
    for (bool first = true; !filtered_walk || rows.size() < query.limit; first = false) {
        auto row = st->step();
        if (!row)
            return std::unexpected(search_logged(first ? "query_failed" : "row_failed", row.error().text()));
        if (!*row)
            break;
        auto rowid = st->integer(1);
        if (!rowid)
            return std::unexpected(search_logged("row_failed", rowid.error().text()));
        if (filtered_walk && !std::binary_search(hits.begin(), hits.end(), *rowid))
            continue;
        auto id = st->text(0);
        if (!id)
            return std::unexpected(search_logged("row_failed", id.error().text()));
        rows.push_back(SearchRow { *rowid, std::move(*id) });
    }
    return rows;
}

core::Result<std::vector<core::UuidBytes>> search_message_ids(const Database& db, const SearchQuery& query)
{
    std::vector<SearchRow> rows;
    {
        DbLock lock = db.lock();
        rows = TRY(search_rows(lock, query));
    }
    std::vector<core::UuidBytes> ids;
    ids.reserve(rows.size());
    for (const auto& row : rows) {
        auto id = core::try_parse_uuid(row.id);
        if (!id)
            return std::unexpected(store_error("store.search.id_unparseable"));
        ids.push_back(*id);
    }
    return ids;
}

} // namespace store
