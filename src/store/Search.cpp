#include "store/Search.h"

#include "core/Try.h"
#include "store/Sql.h"
#include "store/StoreError.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>

#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace store {
namespace {

constexpr std::string_view k_search_module = "search";
constexpr std::string_view k_search_table_prefix = "search_";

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
        if (!column.empty())
            clause += ':';
        clause += fts_quote_term(piece);
        append_clause(out, clause);
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

namespace {

// What a query asks of the index, each part's terms joined with " AND " (none when no term of it
// can match): the text's terms in any column, the sender's and the recipients' in theirs. The
// sender's terms are kept without their column too, for the sender table.
struct MatchClauses {
    std::optional<std::string> text;
    std::optional<std::string> sender_terms;
    std::optional<std::string> sender;
    std::optional<std::string> recipients;

    explicit MatchClauses(const SearchQuery& query)
    {
        std::string terms;
        for (std::string_view term : split_white_space(query.text))
            if (fts_term_can_match(term))
                append_clause(terms, fts_quote_term(term));
        if (!terms.empty())
            text = std::move(terms);
        if (auto filter = present(query.sender)) {
            sender_terms = fts_column_match("", *filter);
            sender = fts_column_match("sender", *filter);
        }
        if (auto filter = present(query.recipient))
            recipients = fts_column_match("recipients", *filter);
    }

    // The expression for the account's table.
    std::string expression() const
    {
        std::string out;
        for (const auto* part : { &text, &sender, &recipients })
            if (*part)
                append_clause(out, **part);
        return out;
    }
    // The expression for the sender table, when the sender is the query's only clause.
    std::optional<std::string> sender_only() const
    {
        return text || recipients ? std::nullopt : sender_terms;
    }
};

} // namespace

std::string search_match_expression(const SearchQuery& query)
{
    return MatchClauses(query).expression();
}

std::string search_table_name(const core::UuidBytes& account_id)
{
    std::string name(k_search_table_prefix);
    for (char c : core::uuid_format(account_id))
        if (c != '-')
            name += c;
    return name;
}

namespace {

bool is_account_search_table_name(std::string_view name)
{
    if (name.size() != k_search_table_prefix.size() + 32 || !name.starts_with(k_search_table_prefix))
        return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(k_search_table_prefix.size()), name.end(),
        [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

} // namespace

std::string search_sender_table_name(std::string_view table)
{
    return std::string(table) + "_sender";
}

bool is_search_table_name(std::string_view name)
{
    constexpr std::string_view suffix = "_sender";
    if (name.ends_with(suffix))
        name.remove_suffix(suffix.size());
    return is_account_search_table_name(name);
}

std::string search_trigger_name(std::string_view table)
{
    return std::string(table) + "_delete";
}

bool is_search_trigger_name(std::string_view name)
{
    constexpr std::string_view suffix = "_delete";
    return name.ends_with(suffix) && is_account_search_table_name(name.substr(0, name.size() - suffix.size()));
}

namespace {

SqlResult<bool> table_exists(DbLock& lock, std::string_view table)
{
    auto st = TRY(Statement::cached(lock, "SELECT count(*) FROM sqlite_master WHERE name = ?1"));
    TRY(st.bind_text(1, table));
    if (!TRY(st.step()))
        return false;
    return TRY(st.integer(0)) > 0;
}

constexpr std::string_view k_search_tokenizer = "tokenize = 'unicode61 remove_diacritics 2'";

// The account's sender table (the sender's words alone, at the same rowids, so a search by sender
// reads a list of its own instead of the sender's words in every column) and the trigger that
// clears a deleted message's rows from both tables (by rowid, one look-up each). Messages of other
// accounts pass the trigger's condition by and cost it nothing more.
std::string sender_table_and_trigger_sql(const core::UuidBytes& account_id)
{
    const std::string table = search_table_name(account_id);
    const std::string sender = search_sender_table_name(table);
    return "CREATE VIRTUAL TABLE " + sender + " USING fts5(sender, " + std::string(k_search_tokenizer) + ");"
        + "CREATE TRIGGER " + search_trigger_name(table) + " AFTER DELETE ON messages FOR EACH ROW WHEN old.account_id = '"
        + core::uuid_format(account_id) + "' BEGIN DELETE FROM " + table + " WHERE rowid = old.rowid; DELETE FROM "
        + sender + " WHERE rowid = old.rowid; END;";
}

SqlResult<std::string> ensure_search_table(DbLock& lock, const core::UuidBytes& account_id)
{
    std::string table = search_table_name(account_id);
    if (TRY(table_exists(lock, table)))
        return table;
    std::string sql = "CREATE VIRTUAL TABLE " + table
        + " USING fts5(message_id UNINDEXED, account_id UNINDEXED, mailbox_id UNINDEXED, subject, sender, recipients, "
          "body, attachment_names, "
        + std::string(k_search_tokenizer) + ");";
    sql += sender_table_and_trigger_sql(account_id);
    TRY(exec_batch(lock, sql));
    return table;
}

} // namespace

// The row is kept at the rowid of the message's own row: clearing it, and the delete trigger, are a
// rowid look-up instead of a scan of the whole index over the unindexed message_id column.
core::Result<void> write_search_document(DbLock& lock, const core::UuidBytes& message_id,
    const core::UuidBytes& account_id, const core::UuidBytes& mailbox_id, const SearchDocument& document)
{
    const std::string id = core::uuid_format(message_id);
    auto table = ensure_search_table(lock, account_id);
    if (!table)
        return std::unexpected(search_logged("index_failed", table.error().text()));
    const std::string tables[] = { *table, search_sender_table_name(*table) };
    for (const std::string& name : tables) {
        auto st = Statement::cached(
            lock, "DELETE FROM " + name + " WHERE rowid = (SELECT rowid FROM messages WHERE id = ?1)");
        SqlResult<void> ok = st ? st->bind_text(1, id) : SqlResult<void>(std::unexpected(st.error()));
        if (ok)
            ok = st->run();
        if (!ok)
            return std::unexpected(search_logged("clear_failed", ok.error().text()));
    }
    auto st = Statement::cached(lock,
        "INSERT INTO " + *table
            + " (rowid, message_id, account_id, mailbox_id, subject, sender, recipients, body, "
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
    if (ok) {
        auto sender = Statement::cached(lock,
            "INSERT INTO " + tables[1] + " (rowid, sender) VALUES ((SELECT rowid FROM messages WHERE id = ?1), ?2)");
        ok = sender ? sender->bind_text(1, id) : SqlResult<void>(std::unexpected(sender.error()));
        if (ok)
            ok = sender->bind_text(2, document.sender);
        if (ok)
            ok = sender->run();
    }
    if (!ok)
        return std::unexpected(search_logged("index_failed", ok.error().text()));
    return {};
}

SqlResult<void> drop_search_table(DbLock& lock, std::string_view table)
{
    return exec_batch(lock,
        "DROP TRIGGER IF EXISTS " + search_trigger_name(table) + "; DROP TABLE IF EXISTS " + std::string(table)
            + "; DROP TABLE IF EXISTS " + search_sender_table_name(table) + ";");
}

namespace {

// FTS5 merges a level once `usermerge` pieces lie on it (4 unless set); 2 leaves at most about one
// piece a level after a tidy.
SqlResult<bool> fan_in_set(DbLock& lock, const std::string& table)
{
    auto st = TRY(Statement::prepare(lock, "SELECT count(*) FROM " + table + "_config WHERE k = 'usermerge' AND v = 2"));
    return TRY(st.step()) && TRY(st.integer(0)) > 0;
}

// One step of merging the table's pieces: its own transaction, so other work on the connection
// runs between steps. The 'merge' command counts as one change; more means it merged pages. A
// table that is not there (no mail yet, or the account removed since the last step) has none.
SqlResult<bool> tidy_step(const Database& db, const std::string& table, int pages)
{
    auto lock = db.lock();
    auto tx = ImmediateTransaction::begin(lock);
    if (!tx)
        return std::unexpected(SqlError { SQLITE_ERROR, tx.error() });
    if (!TRY(table_exists(lock, table)))
        return false;
    if (!TRY(fan_in_set(lock, table)))
        TRY(exec_batch(lock, "INSERT INTO " + table + "(" + table + ", rank) VALUES('usermerge', 2)"));
    const auto before = sqlite3_total_changes64(lock.handle());
    TRY(exec_batch(lock, "INSERT INTO " + table + "(" + table + ", rank) VALUES('merge', " + std::to_string(pages) + ")"));
    const bool merged = sqlite3_total_changes64(lock.handle()) - before > 1;
    if (auto committed = tx->commit(); !committed)
        return std::unexpected(SqlError { SQLITE_ERROR, committed.error() });
    return merged;
}

} // namespace

core::Result<bool> tidy_search_index(const Database& db, const core::UuidBytes& account_id, SearchTidyLimits limits)
{
    const std::string table = search_table_name(account_id);
    bool work_left = false;
    for (const std::string& name : { table, search_sender_table_name(table) }) {
        bool merged = true;
        for (int step = 0; merged && step < limits.steps; ++step) {
            auto done = tidy_step(db, name, limits.pages);
            if (!done)
                return std::unexpected(search_logged("tidy_failed", done.error().text()));
            merged = *done;
        }
        work_left = work_left || merged;
    }
    return work_left;
}

// The trigger first: the cascade that follows deletes the account's messages, which would fire it
// on a table that is gone.
core::Result<void> search_forget_account(DbLock& lock, const core::UuidBytes& account_id)
{
    if (auto ok = drop_search_table(lock, search_table_name(account_id)); !ok)
        return std::unexpected(search_logged("forget_failed", ok.error().text()));
    return {};
}

// From one table for every account to a table per account: each account's rows copied in rowid
// order (the index written in one pass), rows of no message left behind, then the shared table and
// its trigger dropped. (A full-text table is not written while a statement reads it, so the
// accounts are read first.)
SqlResult<void> search_split_by_account(DbLock& lock)
{
    if (!TRY(table_exists(lock, "message_search")))
        return {};
    std::vector<std::string> accounts;
    {
        auto st = TRY(Statement::prepare(lock,
            "SELECT DISTINCT m.account_id FROM message_search s CROSS JOIN messages m ON m.rowid = s.rowid "
            "AND m.id = s.message_id"));
        while (TRY(st.step()))
            accounts.push_back(TRY(st.text(0)));
    }
    for (const auto& account : accounts) {
        auto id = core::try_parse_uuid(account);
        if (!id)
            continue;
        const std::string table = TRY(ensure_search_table(lock, *id));
        auto st = TRY(Statement::prepare(lock,
            "INSERT INTO " + table
                + " (rowid, message_id, account_id, mailbox_id, subject, sender, recipients, body, attachment_names) "
                  "SELECT s.rowid, s.message_id, s.account_id, s.mailbox_id, s.subject, s.sender, s.recipients, "
                  "s.body, s.attachment_names FROM messages m CROSS JOIN message_search s ON s.rowid = m.rowid "
                  "WHERE m.account_id = ?1 AND s.message_id = m.id ORDER BY m.rowid"));
        TRY(st.bind_text(1, account));
        TRY(st.run());
    }
    return exec_batch(lock, "DROP TRIGGER IF EXISTS messages_search_delete; DROP TABLE message_search;");
}

// Each account's sender table made and filled from the sender column of its full-text table (which
// keeps its texts), and the trigger made again to clear both.
SqlResult<void> search_add_sender_tables(DbLock& lock)
{
    std::vector<std::string> tables;
    {
        auto st = TRY(Statement::prepare(lock, "SELECT name FROM sqlite_master WHERE type = 'table'"));
        while (TRY(st.step())) {
            std::string name = TRY(st.text(0));
            if (is_account_search_table_name(name))
                tables.push_back(std::move(name));
        }
    }
    for (const auto& table : tables) {
        auto id = core::try_parse_uuid(std::string_view(table).substr(k_search_table_prefix.size()));
        if (!id)
            continue;
        const std::string sender = search_sender_table_name(table);
        TRY(exec_batch(lock, "DROP TRIGGER IF EXISTS " + search_trigger_name(table) + "; DROP TABLE IF EXISTS " + sender
                + ";" + sender_table_and_trigger_sql(*id) + "INSERT INTO " + sender + " (rowid, sender) SELECT rowid, "
                + "sender FROM " + table + " ORDER BY rowid;"));
    }
    return {};
}

namespace {

// At most this many index hits (and at least k_min_hits_first) are looked up one by one by
// rowid; above it the folder's live messages are walked newest first through
// idx_messages_live_date, each checked against the hits, until the limit is reached. A look-up by
// rowid costs about as much as walking six to twelve index entries, so with hits spread over the
// folder the walk is the cheaper once they are a few times the limit (from about twice at 1,000
// messages to five times at 20,000); the walk's worst case (hits all outside the folder) reads
// the folder's index once, entries only. Above the bound the hits are not counted but told from
// the newest few (more_hits_than), and the walk reads older hits only as it reaches them.
constexpr std::uint32_t k_min_hits_first = 20;
constexpr std::uint32_t k_hits_first_per_limit = 5;

std::uint32_t hits_first_bound(std::uint32_t limit)
{
    const std::uint64_t bound = static_cast<std::uint64_t>(limit) * k_hits_first_per_limit;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(bound, k_min_hits_first, 100'000));
}

// Parameters of the statements, by number: ?1 account, ?2 the hit list (when there is one), the
// floor of the hits read so far (a walk over part of the hits only), mailbox, earliest and latest
// (each only when present), then limit and offset (not for a walk over part of the hits).
struct Numbers {
    std::string hits;
    std::string floor;
    std::string mailbox;
    std::string earliest;
    std::string latest;
    std::string limit;
    std::string offset;
};

Numbers parameter_numbers(const SearchQuery& query, bool with_hits, bool with_floor)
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
    if (with_floor)
        n.floor = parameter();
    n.mailbox = parameter();
    if (query.earliest)
        n.earliest = parameter();
    if (query.latest)
        n.latest = parameter();
    if (!with_floor) {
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
// message's rowid), checked live on the row itself, and the few rows sorted. A live row's
// deleted_at is NULL, which the record header alone gives: no page of the body is read for it.
std::string hits_first_sql(const SearchQuery& query, const Numbers& n)
{
    return "SELECT m.id, m.rowid FROM json_each(" + n.hits
        + ") j CROSS JOIN messages m ON m.rowid = j.value WHERE m.account_id = ?1 AND m.mailbox_id = " + n.mailbox
        + date_clauses(query, n, "m") + " AND m.deleted_at IS NULL ORDER BY m.date_received DESC, m.id LIMIT "
        + n.limit + " OFFSET " + n.offset;
}

// The folder's live messages newest first from the partial index (it holds every column the
// query reads, the rowid too): all of them when there is no text, else those among the index
// hits, tested inside SQLite, so a message that is no hit never comes back as a row. Over part of
// the hits (those at or above the floor), a message below the floor comes back for the caller to
// test, and the caller stops at the limit.
std::string folder_walk_sql(const SearchQuery& query, const Numbers& n)
{
    std::string sql = "SELECT m.id, m.rowid FROM messages m INDEXED BY idx_messages_live_date WHERE m.mailbox_id = "
        + n.mailbox + " AND m.account_id = ?1 AND m.deleted_at IS NULL" + date_clauses(query, n, "m");
    if (!n.floor.empty())
        sql += " AND (m.rowid < " + n.floor + " OR in_sorted_set(" + n.hits + ", m.rowid))";
    else if (!n.hits.empty())
        sql += " AND in_sorted_set(" + n.hits + ", m.rowid)";
    sql += " ORDER BY m.date_received DESC, m.id";
    if (!n.limit.empty())
        sql += " LIMIT " + n.limit + " OFFSET " + n.offset;
    return sql;
}

// The rowids of the index rows that match, newest (highest) first, read only as far as asked: a
// walk of the folder newest first mostly needs the newest hits, so the older part of a long hit
// list is never read. An account with nothing indexed yet (or removed) has no table, which is
// found out only when its statement fails: the common case reads no schema.
class HitReader {
public:
    HitReader(DbLock& lock, std::string table, std::string match)
        : m_lock(lock)
        , m_table(std::move(table))
        , m_match(std::move(match))
    {
    }

    // Reads until `count` hits are held or there are no more.
    SqlResult<void> read_count(std::size_t count)
    {
        while (!m_done && m_hits.size() < count)
            TRY(read_one());
        return {};
    }
    // Reads until every hit at or above `rowid` is held.
    SqlResult<void> read_down_to(std::int64_t rowid)
    {
        while (!m_done && (m_hits.empty() || m_hits.back() > rowid))
            TRY(read_one());
        return {};
    }
    SqlResult<void> read_all() { return read_count(std::numeric_limits<std::size_t>::max()); }
    // Reads every hit in one pass in ascending order, which costs less per hit than reading newest
    // first: for a reader that has read nothing yet.
    SqlResult<void> read_all_ascending()
    {
        m_ascending = true;
        TRY(read_all());
        std::reverse(m_hits.begin(), m_hits.end());
        return {};
    }
    SqlResult<bool> contains(std::int64_t rowid)
    {
        TRY(read_down_to(rowid));
        return std::binary_search(m_hits.begin(), m_hits.end(), rowid, std::greater<>());
    }
    bool done() const { return m_done; }
    const std::vector<std::int64_t>& newest_first() const { return m_hits; }
    std::vector<std::int64_t> ascending() const { return { m_hits.rbegin(), m_hits.rend() }; }

private:
    SqlResult<void> read_one()
    {
        if (!m_st) {
            auto st = Statement::cached(m_lock,
                "SELECT rowid FROM " + m_table + " WHERE " + m_table + " MATCH ?1 ORDER BY rowid"
                    + (m_ascending ? "" : " DESC"));
            if (!st)
                return missing_or(std::move(st.error()));
            if (auto ok = st->bind_text(1, m_match); !ok)
                return std::unexpected(ok.error());
            m_st.emplace(std::move(*st));
        }
        auto row = m_st->step();
        if (!row)
            return m_hits.empty() ? missing_or(std::move(row.error())) : std::unexpected(row.error());
        if (!*row) {
            finish();
            return {};
        }
        m_hits.push_back(m_st->rowid(0));
        return {};
    }
    SqlResult<void> missing_or(SqlError error)
    {
        m_st.reset();
        if (TRY(table_exists(m_lock, m_table)))
            return std::unexpected(std::move(error));
        finish();
        return {};
    }
    void finish()
    {
        m_done = true;
        m_st.reset();
    }

    DbLock& m_lock;
    std::string m_table;
    std::string m_match;
    std::optional<Statement> m_st;
    std::vector<std::int64_t> m_hits;
    bool m_ascending = false;
    bool m_done = false;
};

// The newest hits read first to tell few hits from many.
constexpr std::size_t k_probe_hits = 16;

// The lowest and the highest rowid of the account's messages; none when it has none.
SqlResult<std::optional<std::pair<std::int64_t, std::int64_t>>> account_rowids(
    DbLock& lock, const core::UuidBytes& account_id)
{
    const std::string account = core::uuid_format(account_id);
    std::int64_t ends[2] {};
    const char* sql[2] = { "SELECT rowid FROM messages WHERE account_id = ?1 ORDER BY rowid LIMIT 1",
        "SELECT rowid FROM messages WHERE account_id = ?1 ORDER BY rowid DESC LIMIT 1" };
    for (int i = 0; i < 2; ++i) {
        auto st = TRY(Statement::cached(lock, sql[i]));
        TRY(st.bind_text(1, account));
        if (!TRY(st.step()))
            return std::nullopt;
        ends[i] = st.rowid(0);
    }
    return std::pair { ends[0], ends[1] };
}

// Reading hits newest first costs more per hit than one pass in ascending order, and it pays only
// where there can be many more hits than a walk needs: in an account whose rowids span more than
// this many times the bound.
constexpr std::int64_t k_newest_first_span_per_bound = 8;

// Whether the index holds more than `bound` hits, told from the newest hits read so far (more
// than `bound` is a walk either way, so they need not be counted): their density over their span
// of rowids, times the span from the newest hit down to the account's lowest rowid. Reading the
// rest to count them is what a walk over part of the hits saves.
bool more_hits_than(const HitReader& reader, std::int64_t lowest, std::uint32_t bound)
{
    const auto& newest = reader.newest_first();
    const double span = static_cast<double>(newest.front() - newest.back()) + 1;
    const double all = static_cast<double>(newest.front() - std::min(lowest, newest.back())) + 1;
    return static_cast<double>(newest.size()) * all / span > static_cast<double>(bound);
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

namespace {

enum class Road {
    HitsFirst, // every hit known and few: each looked up
    Walk, // no text, or every hit known and many: the folder walked, tested in SQLite
    PartialWalk, // many hits, the newest read: the folder walked, older hits read as reached
};

// One road's rows; none (nullopt) when a partial walk came to know every hit: they are then
// looked up if few, else tested inside SQLite by a walk from the top, instead of each entry below
// the floor coming back here.
core::Result<std::optional<std::vector<SearchRow>>> run_road(DbLock& lock, const SearchQuery& query, Road road,
    const std::vector<std::int64_t>& hits, HitReader* reader, bool with_ids)
{
    const bool partial = road == Road::PartialWalk;
    const Numbers numbers = parameter_numbers(query, !hits.empty(), partial);
    const std::string sql = road == Road::HitsFirst ? hits_first_sql(query, numbers) : folder_walk_sql(query, numbers);
    auto st = Statement::cached(lock, sql);
    if (!st)
        return std::unexpected(search_logged("prepare_failed", st.error().text()));
    int index = 1;
    SqlResult<void> ok = st->bind_text(index++, core::uuid_format(query.account_id));
    if (ok && road == Road::HitsFirst)
        ok = st->bind_text(index++, json_integer_array(hits));
    else if (ok && !hits.empty())
        ok = st->bind_sorted_set(index++, hits);
    const std::int64_t floor = partial ? hits.front() : 0;
    if (ok && partial)
        ok = st->bind_int(index++, floor);
    if (ok)
        ok = st->bind_text(index++, core::uuid_format(query.mailbox_id));
    if (ok && query.earliest)
        ok = st->bind_int(index++, *query.earliest);
    if (ok && query.latest)
        ok = st->bind_int(index++, *query.latest);
    if (ok && !partial)
        ok = st->bind_int(index++, static_cast<std::int64_t>(query.limit));
    if (ok && !partial)
        ok = st->bind_int(index++, 0);
    if (!ok)
        return std::unexpected(search_logged("query_failed", ok.error().text()));
    std::vector<SearchRow> rows;
    rows.reserve(std::min<std::size_t>({ query.limit, hits.empty() ? query.limit : hits.size(), 1024 }));
    for (bool first = true; !partial || rows.size() < query.limit; first = false) {
        auto row = st->step();
        if (!row)
            return std::unexpected(search_logged(first ? "query_failed" : "row_failed", row.error().text()));
        if (!*row)
            break;
        const std::int64_t rowid = st->rowid(1);
        if (partial && rowid < floor) {
            auto hit = reader->contains(rowid);
            if (!hit)
                return std::unexpected(search_logged("query_failed", hit.error().text()));
            if (reader->done())
                return std::nullopt;
            if (!*hit)
                continue;
        }
        if (!with_ids) {
            rows.push_back(SearchRow { rowid, std::nullopt });
            continue;
        }
        auto text = st->text_view(0);
        if (!text)
            return std::unexpected(search_logged("row_failed", text.error().text()));
        rows.push_back(SearchRow { rowid, core::try_parse_uuid(*text) });
    }
    return rows;
}

} // namespace

core::Result<std::vector<SearchRow>> search_rows(DbLock& lock, const SearchQuery& query, bool with_ids)
{
    // A term of only punctuation or symbols cannot match any token: it is dropped, and a query
    // left with nothing to look for (no term, no filter, no date) finds nothing.
    const MatchClauses clauses(query);
    const std::string match = clauses.expression();
    if (match.empty() && !query.earliest && !query.latest)
        return std::vector<SearchRow>();
    if (match.empty())
        return std::move(*TRY(run_road(lock, query, Road::Walk, {}, nullptr, with_ids)));

    // The index's newest hits first. Few hits are all read and looked up one by one; many filter
    // the walk of the folder, which reads older hits only as far down as it gets (and starts again
    // on the road for all hits should it come to know them all).
    const std::uint32_t bound = hits_first_bound(query.limit);
    const std::string table = search_table_name(query.account_id);
    const std::optional<std::string> sender_only = clauses.sender_only();
    HitReader reader(lock, sender_only ? search_sender_table_name(table) : table, sender_only.value_or(match));
    auto rowids = account_rowids(lock, query.account_id);
    if (!rowids)
        return std::unexpected(search_logged("query_failed", rowids.error().text()));
    if (!*rowids)
        return std::vector<SearchRow>();
    const auto [lowest, highest] = **rowids;
    SqlResult<void> read;
    if (highest - lowest < k_newest_first_span_per_bound * bound) {
        read = reader.read_all_ascending();
    } else {
        read = reader.read_count(k_probe_hits);
        if (read && !reader.done() && !more_hits_than(reader, lowest, bound))
            read = reader.read_all();
        // Many: as many of the newest as the limit asks for are read before the walk, so in a
        // folder that holds the account's newest hits the walk tests every entry inside SQLite.
        else if (read && !reader.done())
            read = reader.read_count(k_probe_hits + query.limit);
    }
    if (!read)
        return std::unexpected(search_logged("query_failed", read.error().text()));
    if (reader.newest_first().empty())
        return std::vector<SearchRow>();
    if (!reader.done()) {
        if (auto rows = TRY(run_road(lock, query, Road::PartialWalk, reader.ascending(), &reader, with_ids)))
            return std::move(*rows);
    }
    const std::vector<std::int64_t> hits = reader.ascending();
    const Road road = hits.size() <= bound ? Road::HitsFirst : Road::Walk;
    return std::move(*TRY(run_road(lock, query, road, hits, nullptr, with_ids)));
}

core::Result<std::vector<core::UuidBytes>> search_message_ids(const Database& db, const SearchQuery& query)
{
    std::vector<SearchRow> rows;
    {
        DbLock lock = db.lock();
        ReadTransaction reading(lock);
        rows = TRY(search_rows(lock, query));
    }
    std::vector<core::UuidBytes> ids;
    ids.reserve(rows.size());
    for (const auto& row : rows) {
        if (!row.id)
            return std::unexpected(store_error("store.search.id_unparseable"));
        ids.push_back(*row.id);
    }
    return ids;
}

} // namespace store
