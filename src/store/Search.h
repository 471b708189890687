// The local full-text index: one row per stored message in its account's table (written inside the
// message store's transaction), and the search that turns the user's text and filters into an FTS5 MATCH
// expression of quoted terms, so nothing the user types acts as FTS5 syntax.
#pragma once

#include "core/Error.h"
#include "core/Uuid.h"
#include "store/Db.h"
#include "store/Sql.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace store {

/// The five searchable texts of one message, in column order.
struct SearchDocument {
    std::string subject;
    std::string sender;
    std::string recipients;
    std::string body;
    std::string attachment_names;

    bool operator==(const SearchDocument&) const = default;
};
using MessageSearchDocument = SearchDocument;

/// Replaces the message's index row ("store.search.clear_failed" / "store.search.index_failed").
/// Runs on the caller's locked connection inside its transaction; neither commits nor rolls back.
[[nodiscard]] core::Result<void> write_search_document(DbLock& lock, const core::UuidBytes& message_id,
    const core::UuidBytes& account_id, const core::UuidBytes& mailbox_id, const SearchDocument& document);

/// The full-text table of one account's mail: "search_" and the id's 32 hex digits, made with
/// the account's first indexed message, dropped with the account. Search reads only the table of
/// the account asked about; removing an account drops its table, so the work does not grow with
/// what other accounts hold.
std::string search_table_name(const core::UuidBytes& account_id);
/// True for a name search_table_name makes, and for the name of its sender table.
bool is_search_table_name(std::string_view name);
/// The account's table of the sender's words alone (the table's name and "_sender"), made, filled
/// and dropped with the account's table, read by a search whose only clause is the sender.
std::string search_sender_table_name(std::string_view table);
/// The trigger that clears a deleted message's row from the table, and the test for such a name.
std::string search_trigger_name(std::string_view table);
bool is_search_trigger_name(std::string_view name);

/// Drops the account's table and its delete trigger ("store.search.forget_failed"), none being
/// fine. Runs on the caller's locked connection inside its transaction, before the account's rows
/// are deleted (the trigger would fire on a table that is gone).
[[nodiscard]] core::Result<void> search_forget_account(DbLock& lock, const core::UuidBytes& account_id);
/// The same by table name (the erase of every record).
[[nodiscard]] SqlResult<void> drop_search_table(DbLock& lock, std::string_view table);

/// How much one tidy may merge: at most `steps` transactions per table of about `pages` pages each.
struct SearchTidyLimits {
    int pages = 256;
    int steps = 32;
};

/// Merges the pieces the account's full-text tables were written in ("store.search.tidy_failed").
/// Every write leaves its rows in a piece of their own, which each term's reading then visits;
/// run after a run of writes, when nothing waits. Results are the same before and after. True
/// when merging is left for a later tidy (which goes on with it). No table yet is nothing to do.
[[nodiscard]] core::Result<bool> tidy_search_index(
    const Database& db, const core::UuidBytes& account_id, SearchTidyLimits limits = {});

/// The migration from the one table of every account ("message_search") to a table per account.
[[nodiscard]] SqlResult<void> search_split_by_account(DbLock& lock);
/// The migration that gives every account's table its sender table.
[[nodiscard]] SqlResult<void> search_add_sender_tables(DbLock& lock);

/// The term as an FTS5 string: inner double quotes doubled, the whole wrapped in double quotes.
std::string fts_quote_term(std::string_view term);
/// `column:"piece"` for each white-space separated piece that can match a token (`"piece"` when the
/// column is empty), joined with " AND "; none when no such piece is left.
std::optional<std::string> fts_column_match(std::string_view column, std::string_view text);
/// True when the term holds a character the index tokenizer keeps (a letter, number or
/// private-use character); a term of only punctuation or symbols can never match.
bool fts_term_can_match(std::string_view term);

struct SearchQuery {
    core::UuidBytes account_id {};
    core::UuidBytes mailbox_id {};
    std::string text;
    std::optional<std::string> sender;
    std::optional<std::string> recipient;
    std::optional<std::int64_t> earliest;
    std::optional<std::int64_t> latest;
    std::uint32_t limit = 0;
};

/// The MATCH expression of a query (empty when no clause is left).
std::string search_match_expression(const SearchQuery& query);

/// A found message: its row's rowid and its id (none when the stored text is not one, or when
/// the ids were not asked for).
struct SearchRow {
    std::int64_t rowid = 0;
    std::optional<core::UuidBytes> id;
};

/// The search on the caller's locked connection: the found messages' rows in the order below,
/// with their ids when `with_ids`.
[[nodiscard]] core::Result<std::vector<SearchRow>> search_rows(
    DbLock& lock, const SearchQuery& query, bool with_ids = true);

/// Matching, not deleted messages of the mailbox, newest first (ties by id text), at most `limit`.
[[nodiscard]] core::Result<std::vector<core::UuidBytes>> search_message_ids(
    const Database& db, const SearchQuery& query);

} // namespace store
