// Folder synchronisation (module mail_ops): one pass reads the folder's new messages in ascending
// UID order, at most `limit`, parses them while the session is open and stores them after LOGOUT,
// keeping the folder row's uid_validity, last_uid and sync_state. It only adds: flags of stored
// messages, expunges and the mod-sequence are not reconciled (highest_mod_sequence is written NULL).
//
// The UIDs after the base are fetched alone first (UID FETCH n:* (UID)) and the metadata only for
// the kept ones, so catching up a large folder costs one pass over its UIDs, not its headers.
// Small bodies are fetched several in one command; after LOGOUT the messages are written in
// transactions of up to 100 rows or 50 ms, each ending with the folder's last_uid so far, and the
// last with the pass's progress: a pass cut off part-way resumes after the last row it committed.
//
// The folder's last_uid never passes a message that was not stored: a body that could not be
// fetched holds last_uid below it and is tried again on the next passes; after
// k_fetch_attempts failed passes it is stored as a row marked not downloaded (BodyState Failed)
// whose text gives the reason, and the folder moves on. A body that fails to parse is stored so
// at once (trying again cannot help).
#include "mailops/MailOps.h"

#include "core/Log.h"
#include "core/Try.h"
#include "imap/Commands.h"
#include "imap/Transport.h"
#include "pgpmime/Entity.h"
#include "store/Batch.h"
#include "store/Search.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

namespace mailops {

namespace {

constexpr std::string_view k_sync_target = "penumbrix_mail_desktop::mail_ops";
constexpr std::string_view k_cache_target = "penumbrix_mail_desktop::mailbox_cache";
/// Passes that may fail to fetch a message's body before it is kept as not downloaded.
constexpr std::uint32_t k_fetch_attempts = 3;
/// Bodies fetched in one command: at most this many, announcing at most this many bytes together.
constexpr std::size_t k_batch_messages = 50;
constexpr std::size_t k_batch_bytes = 2u << 20;

struct Collected {
    std::optional<std::int64_t> internal_date;
    mime::ParsedMessage parsed;
    core::Flags flags;
    std::uint32_t uid = 0;
    /// Set for a message kept as not downloaded: why its body is missing.
    std::optional<core::MailError> failure;
    /// For such a message, the attachment mark its BODYSTRUCTURE gives.
    bool structure_attachments = false;
};

struct PassState {
    std::optional<std::uint32_t> highest_handled;
    /// The lowest UID whose body failed and will be tried again: last_uid stays below it.
    std::optional<std::uint32_t> held;
    std::uint32_t skipped_encrypted = 0;
    std::vector<Collected> collected;
    std::uint32_t uid_validity = 0;
    /// The pass read every UID the folder has after its base (none left for a later pass).
    bool caught_up = false;
    /// UIDs asked for in a batch this pass: one the batch answer left out is fetched alone.
    std::set<std::uint32_t> asked_in_batch;
};

std::string error_text(const core::MailError& error)
{
    return core::mail_error_debug(error);
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b)
{
    return a > UINT32_MAX - b ? UINT32_MAX : a + b;
}

// The UIDs from `first` upward, as the server reports them.
asio::awaitable<core::Result<std::vector<std::uint32_t>>> fetch_uids(imap::ImapSession& session, std::uint32_t first)
{
    std::string command = "UID FETCH " + std::to_string(first) + ":* (UID)";
    auto fetched = co_await imap::imap_run_command(
        session, std::move(command), session.command_timeout, "fetch_uids", core::ErrorCode::MailboxStateInvalid);
    if (!fetched)
        co_return std::unexpected(std::move(fetched.error()));
    std::vector<std::uint32_t> uids;
    uids.reserve(fetched->fetches.size());
    for (const auto& record : fetched->fetches)
        if (record.uid)
            uids.push_back(*record.uid);
    co_return uids;
}

// The kept UIDs: above the base, ascending, the lowest `limit`; `more` tells whether some were
// left for a later pass.
std::vector<std::uint32_t> keep_uids(
    std::vector<std::uint32_t> uids, std::optional<std::uint32_t> base, std::uint32_t limit, bool& more)
{
    if (base)
        std::erase_if(uids, [&](std::uint32_t uid) { return uid <= *base; });
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    more = uids.size() > limit;
    if (more)
        uids.resize(limit);
    return uids;
}

// The header block for the PGP/MIME test: a message without a blank line is all header.
core::Result<std::vector<pgpmime::HeaderField>> header_fields(std::string_view raw)
{
    auto split = pgpmime::split_header_body(raw);
    std::string_view block;
    if (split)
        block = split->first;
    else if (split.error().diagnostic == "message has no header/body separator" && raw.size() <= mime::k_max_header_bytes)
        block = raw;
    else
        return std::unexpected(std::move(split.error()));
    return pgpmime::parse_header_block(block);
}

bool stops_collecting(const imap::ImapSession& session, const core::MailError& error)
{
    return session.closed || core::is_retryable(error);
}

// Failed body fetches per folder, UIDVALIDITY and UID, counted in this process across passes, and
// the messages of a failed batch, which are fetched alone from then on.
class FetchFailures {
public:
    using Key = std::tuple<core::UuidBytes, std::uint32_t, std::uint32_t>;
    /// Counts one more failed pass; the count so far.
    std::uint32_t note(const core::UuidBytes& folder, std::uint32_t uid_validity, std::uint32_t uid)
    {
        std::lock_guard lock(m_mutex);
        return ++m_counts[{ folder, uid_validity, uid }];
    }
    bool any(const core::UuidBytes& folder, std::uint32_t uid_validity, std::uint32_t uid)
    {
        std::lock_guard lock(m_mutex);
        return m_counts.contains({ folder, uid_validity, uid });
    }
    void forget(const core::UuidBytes& folder, std::uint32_t uid_validity, std::uint32_t uid)
    {
        std::lock_guard lock(m_mutex);
        m_counts.erase({ folder, uid_validity, uid });
        m_alone.erase({ folder, uid_validity, uid });
    }
    void fetch_alone(const core::UuidBytes& folder, std::uint32_t uid_validity, const std::vector<std::uint32_t>& uids)
    {
        std::lock_guard lock(m_mutex);
        for (std::uint32_t uid : uids)
            m_alone.insert({ folder, uid_validity, uid });
    }
    bool alone(const core::UuidBytes& folder, std::uint32_t uid_validity, std::uint32_t uid)
    {
        std::lock_guard lock(m_mutex);
        return m_alone.contains({ folder, uid_validity, uid });
    }

private:
    std::mutex m_mutex;
    std::map<Key, std::uint32_t> m_counts;
    std::set<Key> m_alone;
};

FetchFailures& fetch_failures()
{
    static FetchFailures failures;
    return failures;
}

// The parts of a message known without its body: the header block from the metadata, parsed as a
// message of its own (empty when that fails too).
mime::ParsedMessage header_only(const imap::FetchedMetadata& entry)
{
    auto parsed = mime::parse_message(std::string_view(entry.header));
    mime::ParsedMessage out = parsed ? std::move(*parsed) : mime::ParsedMessage {};
    out.text.reset();
    out.sanitized_html.reset();
    out.attachments.clear();
    out.size_bytes = entry.size;
    return out;
}

Collected not_downloaded(imap::FetchedMetadata& entry, core::MailError cause)
{
    const bool attachments = entry.structure && structure_has_attachments(*entry.structure);
    return Collected {
        entry.internal_date, header_only(entry), std::move(entry.flags), entry.uid, std::move(cause), attachments
    };
}

// A body fetched with others: small, not asked for in a batch of this pass already, never failed
// and never in a batch that failed (those are fetched alone, so one bad message cannot fail the
// same batch on every pass).
bool batchable(const imap::FetchedMetadata& entry, const store::Mailbox& folder, const PassState& state)
{
    return entry.size > 0 && entry.size <= imap::k_batch_body_max_bytes && !state.asked_in_batch.contains(entry.uid)
        && !fetch_failures().any(folder.id, state.uid_validity, entry.uid)
        && !fetch_failures().alone(folder.id, state.uid_validity, entry.uid);
}

// Fetches the bodies of the batchable entries from `from` on (up to the first one that is not)
// into `bodies`. False when the pass must stop: the batch's first UID is then held.
asio::awaitable<bool> prefetch_bodies(imap::ImapSession& session, const store::Mailbox& folder,
    std::vector<imap::FetchedMetadata>& entries, std::size_t from, PassState& state,
    std::map<std::uint32_t, std::string>& bodies)
{
    std::vector<std::uint32_t> uids;
    std::size_t announced = 0;
    for (std::size_t i = from; i < entries.size() && uids.size() < k_batch_messages; ++i) {
        const auto& e = entries[i];
        if (!batchable(e, folder, state) || (!uids.empty() && announced + e.size > k_batch_bytes))
            break;
        uids.push_back(e.uid);
        announced += e.size;
    }
    if (uids.size() < 2)
        co_return true;
    const std::uint32_t first = uids.front();
    state.asked_in_batch.insert(uids.begin(), uids.end());
    auto fetched = co_await imap::imap_fetch_bodies(session, uids, announced);
    if (fetched) {
        bodies.merge(*fetched);
        co_return true;
    }
    core::log_warn(k_sync_target, "sync.fetch_bodies_failed",
        { { "error", error_text(fetched.error()) }, { "uid", std::to_string(first) } });
    // Which of them made the batch fail is not known: each is fetched alone from now on.
    fetch_failures().fetch_alone(folder.id, state.uid_validity, uids);
    if (!stops_collecting(session, fetched.error()))
        co_return true; // each body is then fetched alone
    state.held = std::min(state.held.value_or(first), first);
    co_return false;
}

// Steps 5.1 to 5.7 of a pass, inside the open session.
asio::awaitable<core::Result<void>> read_new_messages(
    imap::ImapSession& session, const store::Mailbox& folder, std::uint32_t limit, PassState& state)
{
    std::string name = folder.remote_identifier;
    auto selected = co_await imap::imap_select(session, std::move(name));
    if (!selected)
        co_return std::unexpected(std::move(selected.error()));
    state.uid_validity = selected->uid_validity;
    std::optional<std::uint32_t> base = folder.last_uid;
    if (folder.uid_validity && *folder.uid_validity != selected->uid_validity) {
        core::log_info(k_sync_target, "sync.uid_validity_changed_full_pass", { { "mailbox", folder.remote_identifier } });
        base.reset();
    }
    if (selected->exists == 0) {
        state.caught_up = true;
        co_return core::Result<void> {};
    }
    std::uint32_t start = 1;
    if (base) {
        start = saturating_add(*base, 1);
    } else {
        std::uint32_t doubled = limit > UINT32_MAX / 2 ? UINT32_MAX : 2 * limit;
        std::uint32_t window = std::min<std::uint32_t>(std::max<std::uint32_t>(doubled, 50), 500);
        start = std::max<std::uint32_t>(1, selected->uid_next > window ? selected->uid_next - window : 0);
    }
    auto listed = co_await fetch_uids(session, start);
    if (!listed)
        co_return std::unexpected(std::move(listed.error()));
    // Only UIDs asked for and below UIDNEXT: an unsolicited FETCH ("UID 9999") is no message of
    // this range and must not move last_uid past the real ones.
    std::erase_if(*listed, [&](std::uint32_t uid) {
        return uid < start || (selected->uid_next != 0 && uid >= selected->uid_next);
    });
    bool more = false;
    auto kept = keep_uids(std::move(*listed), base, limit, more);
    if (kept.empty()) {
        state.caught_up = true;
        co_return core::Result<void> {};
    }
    std::optional<std::uint32_t> last = kept.back();
    auto metadata = co_await imap::imap_fetch_metadata(session, kept.front(), last);
    if (!metadata)
        co_return std::unexpected(std::move(metadata.error()));
    auto entries = std::move(*metadata);
    std::erase_if(entries, [&](const imap::FetchedMetadata& m) {
        return !std::binary_search(kept.begin(), kept.end(), m.uid);
    });
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.uid < b.uid; });
    // A UID answered twice is one message.
    entries.erase(std::unique(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.uid == b.uid; }),
        entries.end());
    std::map<std::uint32_t, std::string> prefetched;
    bool stopped = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto& entry = entries[i];
        state.highest_handled = std::max(state.highest_handled.value_or(0), entry.uid);
        auto ready = prefetched.find(entry.uid);
        if (ready == prefetched.end() && batchable(entry, folder, state)) {
            if (!co_await prefetch_bodies(session, folder, entries, i, state, prefetched)) {
                stopped = true;
                break;
            }
            ready = prefetched.find(entry.uid);
        }
        core::Result<std::string> body;
        if (ready != prefetched.end()) {
            body = std::move(ready->second);
            prefetched.erase(ready);
        } else {
            body = co_await imap::imap_fetch_body(session, entry.uid);
        }
        if (!body) {
            core::log_warn(k_sync_target, "sync.fetch_body_failed",
                { { "error", error_text(body.error()) }, { "uid", std::to_string(entry.uid) } });
            // A lost connection or a passing failure would fail every later fetch too: stop here
            // and leave this UID for the next pass instead of marking the rest handled unread.
            if (stops_collecting(session, body.error())) {
                state.held = std::min(state.held.value_or(entry.uid), entry.uid);
                stopped = true;
                break;
            }
            if (fetch_failures().note(folder.id, state.uid_validity, entry.uid) < k_fetch_attempts) {
                state.held = std::min(state.held.value_or(entry.uid), entry.uid);
                continue;
            }
            fetch_failures().forget(folder.id, state.uid_validity, entry.uid);
            state.collected.push_back(not_downloaded(entry, std::move(body.error())));
            continue;
        }
        fetch_failures().forget(folder.id, state.uid_validity, entry.uid);
        auto fields = header_fields(*body);
        if (!fields) {
            core::log_warn(k_sync_target, "sync.parse_failed",
                { { "error", error_text(fields.error()) }, { "uid", std::to_string(entry.uid) } });
            state.collected.push_back(not_downloaded(entry, std::move(fields.error())));
            continue;
        }
        auto kind = pgpmime::detect_pgp_mime(*fields);
        if (kind == pgpmime::PgpMimeKind::Encrypted || kind == pgpmime::PgpMimeKind::Signed) {
            ++state.skipped_encrypted;
            continue;
        }
        auto parsed = mime::parse_message(std::string_view(*body));
        if (!parsed) {
            core::log_warn(k_sync_target, "sync.parse_failed",
                { { "error", error_text(parsed.error()) }, { "uid", std::to_string(entry.uid) } });
            state.collected.push_back(not_downloaded(entry, std::move(parsed.error())));
            continue;
        }
        state.collected.push_back(
            Collected { entry.internal_date, std::move(*parsed), std::move(entry.flags), entry.uid, std::nullopt, false });
    }
    // A held UID is checked when the rows are written (held_among): it keeps the pass from
    // counting as caught up.
    state.caught_up = !stopped && !more;
    co_return core::Result<void> {};
}

// Step 7.1: the UIDVALIDITY check on the row read afresh; true when the outcome counts as changed.
// A folder row that is gone (its account removed meanwhile) ends the pass with that error; any
// other failure is logged and is not a change.
core::Result<bool> reconcile(
    store::MailboxStore& mailboxes, const store::Mailbox& folder, std::uint32_t server, std::int64_t now)
{
    auto outcome = mailboxes.reconcile_uid_validity(folder.id, server, now);
    if (!outcome) {
        if (outcome.error().diagnostic == store::mailbox_not_found_error().diagnostic)
            return std::unexpected(std::move(outcome).error());
        core::log_warn(k_cache_target, "mailbox_cache.reconcile_failed", { { "error", error_text(outcome.error()) } });
        return false;
    }
    if (*outcome != store::UidValidityOutcome::Changed)
        return false;
    core::log_warn(k_cache_target, "store.mailboxes.uid_validity_changed — cached UIDs invalidated, rows kept",
        { { "mailbox", core::uuid_format(folder.id) } });
    return true;
}

// last_uid with a held UID: just below it, never above what the pass reached.
std::optional<std::uint32_t> held_last_uid(std::optional<std::uint32_t> reached, std::uint32_t held)
{
    if (held <= 1)
        return std::nullopt;
    if (reached && *reached < held - 1)
        return reached;
    return held - 1;
}

// Writes the collected messages in batches; `stored` counts the messages that were not in the
// store under their UID before (a row written again, as after a held UID, is not counted; rows
// kept as not downloaded are not either). A message the store refuses is held like a failed
// fetch, so it is written on a later pass; after k_fetch_attempts refusals the folder moves past
// it. Each transaction but the last ends with the last_uid its rows reach; the last one with the
// progress of the pass (last_uid and "Synced"), so last_uid never names a message not yet
// committed. When the pass caught up with nothing held, the same last transaction removes the
// folder's rows still without a UID: rows a UIDVALIDITY reset left that no message of the folder
// matched again, so the folder ends as a first synchronisation would leave it; a pass cut off
// before that commit leaves them to the next pass that catches up.
void store_collected(MailStores& stores, const core::UuidBytes& account_id, const store::Mailbox& folder,
    PassState& state, std::int64_t now, SyncReport& report)
{
    const auto& collected = state.collected;
    std::vector<bool> given_up(collected.size(), false);
    std::vector<bool> known(collected.size(), false);
    // The lowest UID not in the store that later passes must still read, among rows [0, end).
    auto held_among = [&](std::size_t end, const std::vector<bool>& written) {
        std::optional<std::uint32_t> held = state.held;
        for (std::size_t j = 0; j < end; ++j)
            if (!written[j] && !given_up[j])
                held = std::min(held.value_or(collected[j].uid), collected[j].uid);
        return held;
    };
    auto final_last_uid = [&](const std::vector<bool>& written) {
        std::optional<std::uint32_t> last
            = (state.highest_handled || report.uid_validity_changed) ? state.highest_handled : folder.last_uid;
        if (auto held = held_among(collected.size(), written))
            last = held_last_uid(last, *held);
        return last;
    };
    auto write_row = [&](store::DbLock& lock, std::size_t i) {
        const Collected& c = collected[i];
        auto row = message_cache_row(account_id, folder.id, c.uid, c.parsed, c.flags, c.internal_date.value_or(now),
            c.failure ? &*c.failure : nullptr);
        if (c.failure)
            row.has_attachments = c.structure_attachments;
        if (auto match = message_cache_write(*stores.messages, lock, row)) {
            known[i] = *match == store::MessageMatch::ByRemoteUid;
            return true;
        }
        if (fetch_failures().note(folder.id, state.uid_validity, c.uid) >= k_fetch_attempts) {
            fetch_failures().forget(folder.id, state.uid_validity, c.uid);
            given_up[i] = true;
        }
        return false;
    };
    auto close = [&](store::DbLock& lock, std::size_t end, bool last, const std::vector<bool>& written) {
        if (last && state.caught_up && !held_among(collected.size(), written)) {
            if (auto removed = stores.messages->remove_without_uid(lock, folder.id); !removed)
                core::log_warn(k_sync_target, "sync.unmatched_rows_not_removed", { { "error", error_text(removed.error()) } });
            else if (*removed > 0)
                core::log_info(k_sync_target, "sync.unmatched_rows_removed",
                    { { "mailbox", folder.remote_identifier }, { "count", std::to_string(*removed) } });
        }
        if (last) {
            if (auto noted = stores.mailboxes->note_progress(lock, folder.id, final_last_uid(written), now); !noted)
                core::log_warn(
                    k_cache_target, "mailbox_cache.note_progress_failed", { { "error", error_text(noted.error()) } });
            return;
        }
        std::optional<std::uint32_t> reached = collected[end - 1].uid;
        if (auto held = held_among(end, written))
            reached = held_last_uid(reached, *held);
        if (!reached || (folder.last_uid && !report.uid_validity_changed && *reached <= *folder.last_uid))
            return;
        if (auto noted = stores.mailboxes->note_partial_progress(lock, folder.id, reached, now); !noted)
            core::log_warn(k_cache_target, "mailbox_cache.note_progress_failed", { { "error", error_text(noted.error()) } });
    };
    auto written = store::write_in_batches(stores.messages->database(), collected.size(), write_row, close);
    // The batches leave the index in a piece per row; merged, searches read a few. Once the folder
    // is caught up: the passes of a long first sync would each merge again what the last merged.
    if (state.caught_up && std::find(written.begin(), written.end(), true) != written.end())
        (void)store::tidy_search_index(stores.messages->database(), account_id);
    for (std::size_t j = 0; j < collected.size(); ++j)
        report.stored += written[j] && !collected[j].failure && !known[j] ? 1 : 0;
    report.last_uid = final_last_uid(written);
}

core::MailError not_cached_error()
{
    return core::mail_error_with_message(core::mail_error(core::ErrorCode::MailboxStateInvalid, "sync.mailbox_not_cached"),
        "This folder has not been listed yet, so there is nowhere to store its mail. Open the folder list first.");
}

} // namespace

asio::awaitable<core::Result<SyncReport>> sync_mailbox(std::string password, MailStores stores, MailAccount account,
    std::string mailbox, std::uint32_t limit, std::optional<std::string> preset_imap_host)
{
    ImapTarget target = imap_target_from_account(account, core::SecretString(std::move(password)));
    auto account_id = core::try_parse_uuid(account.id);
    if (!account_id)
        co_return std::unexpected(core::account_config_error("This account no longer exists.", "accounts.bad_id"));
    auto folder = mailbox_cache_resolve(*stores.mailboxes, *account_id, mailbox);
    if (!folder)
        co_return std::unexpected(not_cached_error());
    const auto now = static_cast<std::int64_t>(unix_now_secs());

    PassState state;
    core::Result<void> outcome;
    auto opened = co_await open_imap_session(target);
    if (!opened) {
        outcome = std::unexpected(std::move(opened.error()));
    } else {
        imap::ImapSession session = std::move(*opened);
        outcome = co_await read_new_messages(session, *folder, limit, state);
        auto dropped = co_await imap::imap_logout(session);
        (void)dropped;
    }
    if (!outcome) {
        if (auto noted = stores.mailboxes->note_error(folder->id, now); !noted)
            core::log_warn(k_cache_target, "mailbox_cache.note_error_failed", { { "error", error_text(noted.error()) } });
        std::optional<std::string_view> preset;
        if (preset_imap_host)
            preset = *preset_imap_host;
        co_return std::unexpected(explain_stale_server_settings(account, std::move(outcome.error()), preset));
    }

    SyncReport report;
    report.skipped_encrypted = state.skipped_encrypted;
    auto changed = reconcile(*stores.mailboxes, *folder, state.uid_validity, now);
    if (!changed)
        co_return std::unexpected(std::move(changed).error());
    report.uid_validity_changed = *changed;
    store_collected(stores, *account_id, *folder, state, now, report);
    co_return report;
}

} // namespace mailops
