/*
 * Stores offline changes as sealed JSON and hands them back for replay. A change enters through
 * insert_change and is read by pending_changes; the caller then either removes it with
 * resolve_change or counts the failure with record_change_failure. The attempts column links these
 * steps: once it reaches the caller's bound, the row stays in the table but is no longer returned.
 * Each operation takes the database lock itself, so a caller must not expect two calls to act as
 * one unit.
 */
#include "store/ChangeQueue.h"

#include "core/Try.h"
#include "store/JsonColumn.h"
#include "store/Sql.h"
#include "store/StoreError.h"

namespace store {
namespace {

constexpr std::string_view k_module = "change_queue";

core::MailError logged(std::string_view reason, std::string_view error)
{
    return logged_store_error(k_module, store_key(k_module, reason), error);
}

// For outcomes that are reported to the caller without a log entry, such as a missing row or a
// stored value out of range.
core::MailError unlogged(std::string_view reason)
{
    return store_error(store_key(k_module, reason));
}

// Names the record type, the field and the row for sealing. The seal and the later open of a
// column must pass the same field name and id, which is why every caller goes through this helper.
crypto::FieldContext context(const core::UuidBytes& id, std::string_view field)
{
    return crypto::FieldContext { "change", field, id };
}

// One row as read under the lock, before it is decoded.
struct RawRow {
    std::string id;
    std::string account_id;
    std::string change_sealed;
    std::int64_t attempts = 0;
    std::int64_t created_at = 0;
    std::optional<std::string> last_error_sealed;
};

// Reads by position, so the SELECT in pending_changes must keep these six columns first and in
// this order. The first column that fails ends the read with its error.
SqlResult<RawRow> read_row(const Statement& st)
{
    RawRow row;
    auto id = st.text(0);
    if (!id)
        return std::unexpected(id.error());
    auto account = st.text(1);
    if (!account)
        return std::unexpected(account.error());
    auto change = st.blob(2);
    if (!change)
        return std::unexpected(change.error());
    auto attempts = st.integer(3);
    if (!attempts)
        return std::unexpected(attempts.error());
    auto created = st.integer(4);
    if (!created)
        return std::unexpected(created.error());
    // NULL until the first failure is recorded, because insert_change binds NULL here.
    auto last_error = st.opt_blob(5);
    if (!last_error)
        return std::unexpected(last_error.error());
    return RawRow { std::move(*id), std::move(*account), std::move(*change), *attempts, *created,
        std::move(*last_error) };
}

core::Result<PendingChange> decode_row(const ChangeQueueStore& store, const RawRow& row)
{
    PendingChange out;
    // The id comes first because both sealed columns are opened with it as part of their context.
    auto id = core::try_parse_uuid(row.id);
    if (!id)
        return std::unexpected(unlogged("id_unparseable"));
    out.id = *id;
    // An unreadable last error makes the whole row undecodable, even if its change is intact.
    // pending_changes then has a fresh error sealed over it, so a later call can get past this
    // step.
    if (row.last_error_sealed) {
        auto text = crypto::open_field(store.key, context(out.id, "last_error"), *row.last_error_sealed);
        if (!text)
            return std::unexpected(change_queue_crypto_error(text.error()));
        out.last_error = TRY(from_json_mail_error(k_module, *text));
    }
    auto account = core::try_parse_uuid(row.account_id);
    if (!account)
        return std::unexpected(unlogged("account_id_unparseable"));
    out.account_id = *account;
    auto text = crypto::open_field(store.key, context(out.id, "change"), std::string_view(row.change_sealed));
    if (!text)
        return std::unexpected(change_queue_crypto_error(text.error()));
    out.change = TRY(from_json_local_change(k_module, *text));
    // The column is a signed 64-bit integer and the result is an unsigned 32-bit one. 4294967295
    // still fits; 4294967296 or -1 is refused here, where a bare cast would turn them into 0 and
    // 4294967295.
    if (row.attempts < 0 || row.attempts > 0xffffffffLL)
        return std::unexpected(unlogged("attempts_out_of_range"));
    out.attempts = static_cast<std::uint32_t>(row.attempts);
    out.created_at = row.created_at;
    return out;
}

} // namespace

// Building this error also writes the log entry, so call it once per failure.
core::MailError change_queue_crypto_error(const crypto::CryptoError& error)
{
    return logged("crypto_failed", crypto::crypto_error_display(error));
}

core::MailError change_queue_not_found_error()
{
    return core::mail_error_with_message(unlogged("not_found"), "This pending change is no longer queued.");
}

ChangeQueueStore change_queue_store_new(Database db, const crypto::Key32& root)
{
    return ChangeQueueStore { std::move(db), crypto::derive_domain_key(root, crypto::KeyDomain::Configuration) };
}

core::Result<void> insert_change(const ChangeQueueStore& store, const core::UuidBytes& account_id,
    const core::LocalChange& change, std::int64_t created_at)
{
    // Chosen before sealing, since the id is part of the context the change is sealed with.
    core::UuidBytes id = core::uuid_v4_bytes();
    std::string json = TRY(to_json_local_change(k_module, change));
    auto sealed = crypto::seal_field(store.key, context(id, "change"), std::string_view(json));
    if (!sealed)
        return std::unexpected(change_queue_crypto_error(sealed.error()));
    // Encoding and sealing are done by now, so the lock is held for the database work alone.
    DbLock lock = store.db.lock();
    auto st = Statement::prepare(lock,
        "INSERT INTO change_queue (id, account_id, change_sealed, attempts, created_at, last_error_sealed) VALUES "
        "(?1, ?2, ?3, ?4, ?5, ?6)");
    if (!st)
        return std::unexpected(logged("insert_failed", st.error().text()));
    // Each later step runs only while ok holds, so the first failing bind skips the rest and its
    // error is the one reported.
    SqlResult<void> ok = st->bind_text(1, core::uuid_format(id));
    if (ok)
        ok = st->bind_text(2, core::uuid_format(account_id));
    if (ok)
        ok = st->bind_blob(3, *sealed);
    if (ok)
        ok = st->bind_int(4, 0);
    if (ok)
        ok = st->bind_int(5, created_at);
    if (ok)
        ok = st->bind_null(6);
    if (ok)
        ok = st->run();
    if (!ok)
        return std::unexpected(logged("insert_failed", ok.error().text()));
    return {};
}

namespace {

// Counts one failed attempt on a row that could not be loaded, by its rowid (its id text may be
// what is broken). The error is sealed under the row's id when that parses.
void record_unloadable_row(const ChangeQueueStore& store, DbLock& lock, std::int64_t rowid,
    const std::optional<std::string>& id_text, const core::MailError& error)
{
    // Stays zero when the id text is missing or does not parse. The error is then sealed under the
    // zero id, and decode_row stops at such an id before it would try to open it.
    core::UuidBytes id {};
    if (id_text)
        if (auto parsed = core::try_parse_uuid(*id_text))
            id = *parsed;
    auto json = to_json_mail_error(k_module, error);
    if (!json)
        return;
    auto sealed = crypto::seal_field(store.key, context(id, "last_error"), std::string_view(*json));
    if (!sealed) {
        // Called for its log entry; the returned error is dropped because this function reports
        // nothing to its caller.
        change_queue_crypto_error(sealed.error());
        return;
    }
    // The sum is done in SQL, so the old count need not be readable by the caller. Selecting by
    // rowid reaches the row even when its id is damaged.
    auto st = Statement::prepare(
        lock, "UPDATE change_queue SET attempts = attempts + 1, last_error_sealed = ?1 WHERE rowid = ?2");
    SqlResult<void> ok = st ? st->bind_blob(1, *sealed) : SqlResult<void>(std::unexpected(st.error()));
    if (ok)
        ok = st->bind_int(2, rowid);
    if (ok)
        ok = st->run();
    if (!ok)
        logged("failure_failed", ok.error().text());
}

} // namespace

core::Result<std::vector<PendingChange>> pending_changes(
    const ChangeQueueStore& store, const core::UuidBytes& account_id, std::uint32_t attempt_bound, std::uint32_t limit)
{
    // Held until the return, so the failure counts below are written before another user of this
    // lock can change the rows.
    DbLock lock = store.db.lock();
    // Ties within one second go by insertion order (rowid): ids are random and say nothing of order.
    auto st = Statement::prepare(lock,
        "SELECT id, account_id, change_sealed, attempts, created_at, last_error_sealed, rowid FROM change_queue "
        "WHERE account_id = ?1 AND attempts < ?2 ORDER BY created_at, rowid LIMIT ?3");
    if (!st)
        return std::unexpected(logged("prepare_failed", st.error().text()));
    SqlResult<void> ok = st->bind_text(1, core::uuid_format(account_id));
    // The bound is exclusive: with 5, a row with 4 attempts is returned and one with 5 is not.
    if (ok)
        ok = st->bind_int(2, attempt_bound);
    // The limit counts rows read, not rows returned. With a limit of 10 and 2 rows that fail to
    // decode, the result holds at most 8.
    if (ok)
        ok = st->bind_int(3, limit);
    if (!ok)
        return std::unexpected(logged("query_failed", ok.error().text()));
    // A row that cannot be read or decoded is skipped, not allowed to hold back the account's
    // other changes; it is counted as a failed attempt below, so it ages out like any other.
    struct Unloadable {
        std::int64_t rowid;
        std::optional<std::string> id;
        core::MailError error;
    };
    std::vector<Unloadable> skipped;
    std::vector<PendingChange> out;
    // The flag only picks the error key: a failure on the first step counts as the query failing,
    // a later one as a row failing.
    for (bool first = true;; first = false) {
        auto row = st->step();
        if (!row)
            return std::unexpected(logged(first ? "query_failed" : "row_failed", row.error().text()));
        if (!*row)
            break;
        // Read ahead of the other columns because a skipped row is counted by it. Without a rowid
        // there is nothing to count against, so the whole call fails.
        auto rowid = st->integer(6);
        if (!rowid)
            return std::unexpected(logged("row_failed", rowid.error().text()));
        auto raw = read_row(*st);
        if (!raw) {
            // A second, lenient read of the id: if this fails too, the row is recorded without
            // one.
            auto id = st->opt_text(0);
            skipped.push_back({ *rowid, id ? *id : std::nullopt, logged("row_failed", raw.error().text()) });
            continue;
        }
        auto decoded = decode_row(store, *raw);
        if (!decoded) {
            skipped.push_back({ *rowid, raw->id, std::move(decoded.error()) });
            continue;
        }
        out.push_back(std::move(*decoded));
    }
    {
        // The query is finished (its statement released) before the failure counts are written.
        Statement done = std::move(*st);
    }
    // These updates raise attempts, the column the query filters on, so they wait until the
    // reading is over.
    for (const auto& bad : skipped)
        record_unloadable_row(store, lock, bad.rowid, bad.id, bad.error);
    return out;
}

core::Result<void> resolve_change(const ChangeQueueStore& store, const core::UuidBytes& id)
{
    DbLock lock = store.db.lock();
    auto st = Statement::prepare(lock, "DELETE FROM change_queue WHERE id = ?1");
    // A failed prepare is carried into ok, so the statement is not touched below unless it exists.
    SqlResult<void> ok = st ? st->bind_text(1, core::uuid_format(id)) : SqlResult<void>(std::unexpected(st.error()));
    if (ok)
        ok = st->run();
    if (!ok)
        return std::unexpected(logged("resolve_failed", ok.error().text()));
    // The DELETE succeeds even when no row matches; the change count is what reveals an unknown id
    // or one already resolved.
    if (st->changes() == 0)
        return std::unexpected(change_queue_not_found_error());
    return {};
}

core::Result<std::uint32_t> record_change_failure(
    const ChangeQueueStore& store, const core::UuidBytes& id, const core::MailError& error)
{
    std::string json = TRY(to_json_mail_error(k_module, error));
    auto sealed = crypto::seal_field(store.key, context(id, "last_error"), std::string_view(json));
    if (!sealed)
        return std::unexpected(change_queue_crypto_error(sealed.error()));
    const std::string id_text = core::uuid_format(id);
    DbLock lock = store.db.lock();
    {
        // The block releases the UPDATE statement before the count is read back.
        auto st = Statement::prepare(
            lock, "UPDATE change_queue SET attempts = attempts + 1, last_error_sealed = ?1 WHERE id = ?2");
        SqlResult<void> ok = st ? st->bind_blob(1, *sealed) : SqlResult<void>(std::unexpected(st.error()));
        if (ok)
            ok = st->bind_text(2, id_text);
        if (ok)
            ok = st->run();
        if (!ok)
            return std::unexpected(logged("failure_failed", ok.error().text()));
        if (st->changes() == 0)
            return std::unexpected(change_queue_not_found_error());
    }
    // Read under the same lock as the update, so the number returned includes this failure and not
    // one recorded by a later holder of the lock.
    auto st = Statement::prepare(lock, "SELECT attempts FROM change_queue WHERE id = ?1");
    SqlResult<void> ok = st ? st->bind_text(1, id_text) : SqlResult<void>(std::unexpected(st.error()));
    // A failed prepare or bind is passed along as the step's error, so one check covers all three.
    SqlResult<bool> row = ok ? st->step() : SqlResult<bool>(std::unexpected(ok.error()));
    if (!row)
        return std::unexpected(logged("attempts_read_failed", row.error().text()));
    if (!*row)
        return std::unexpected(logged("attempts_read_failed", "no row"));
    auto attempts = st->integer(0);
    if (!attempts)
        return std::unexpected(logged("attempts_read_failed", attempts.error().text()));
    if (*attempts < 0 || *attempts > 0xffffffffLL)
        return std::unexpected(unlogged("attempts_out_of_range"));
    return static_cast<std::uint32_t>(*attempts);
}

} // namespace store
