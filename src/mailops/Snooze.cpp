// Module snooze: the stored list of snoozed messages per account, the rules for adding to it, the
// two command bodies and the listing filter.
#include "mailops/Snooze.h"

#include "mailops/MailOps.h"

#include "accounts/Accounts.h"
#include "core/Json.h"
#include "core/Log.h"
#include "core/Utf8.h"
#include "store/StoreError.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <nlohmann/json.hpp>

namespace mailops {

namespace {

// Keeps each account's snoozed messages as one JSON array in a preference and filters folder
// listings by it. A snooze request goes from snooze_messages through validate_snooze, which checks
// and merges the entries, to locked_update, which loads, changes and stores the list. snoozed_list
// prunes under the same per-account mutex, while hide_snoozed_messages only reads and takes no
// lock. Expired entries leave the store only when one of the two writers runs, so readers must
// test is_live themselves. load_snoozes and save_snoozes do not lock: a caller that changes a list
// must hold the mutex across both.
constexpr std::string_view k_snooze_target = "penumbrix_mail_desktop::snooze";
namespace json = core::json;

const json::Record<SnoozeEntry>& entry_record()
{
    // Built once and then shared; these member names are the stored format and must match those
    // entry_value writes, or saved lists stop loading.
    static const json::Record<SnoozeEntry> record {
        {
            json::member("mailbox", &SnoozeEntry::mailbox),
            json::member("uidValidity", &SnoozeEntry::uid_validity),
            json::member("uid", &SnoozeEntry::uid),
            json::member("until", &SnoozeEntry::until),
            json::member("snoozedAt", &SnoozeEntry::snoozed_at),
            json::optional_member("subject", &SnoozeEntry::subject),
            json::optional_member("from", &SnoozeEntry::from),
        },
        json::Forms::ObjectOnly,
    };
    return record;
}

json::ReadResult<SnoozeEntry> read_entry(const json::Value& value)
{
    // Each key is compared with the ones before it, so the error points at the repeat: for keys
    // uid, until, uid it gives the offset of the third. Values that are not objects go straight to
    // the record reader, which reports them.
    if (value.is_object()) {
        const auto& members = value.members();
        for (std::size_t i = 1; i < members.size(); ++i)
            for (std::size_t j = 0; j < i; ++j)
                if (members[i].key == members[j].key)
                    return std::unexpected(
                        json::ReadError { json::ReadErrorKind::DuplicateMember, members[i].key_offset, {} });
    }
    return entry_record()(value);
}

core::MailError snooze_refusal(std::string message, std::string key)
{
    return core::policy_violation_error(std::move(message), std::move(key));
}

std::int64_t now_secs()
{
    return static_cast<std::int64_t>(unix_now_secs());
}

bool is_live(const SnoozeEntry& entry, std::int64_t now)
{
    // The end time itself no longer counts: an entry with until 1000 is live at 999 and expired at
    // 1000.
    return entry.until > now;
}

nlohmann::ordered_json entry_value(const SnoozeEntry& entry)
{
    // ordered_json keeps the members in the order of insertion, so equal entries give equal text.
    // An absent subject or sender is written as null, not left out.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["mailbox"] = entry.mailbox;
    out["uidValidity"] = entry.uid_validity;
    out["uid"] = entry.uid;
    out["until"] = entry.until;
    out["snoozedAt"] = entry.snoozed_at;
    out["subject"] = entry.subject ? nlohmann::ordered_json(*entry.subject) : nlohmann::ordered_json(nullptr);
    out["from"] = entry.from ? nlohmann::ordered_json(*entry.from) : nlohmann::ordered_json(nullptr);
    return out;
}

// The compact array; nothing when a text is not UTF-8 (nlohmann refuses to write it).
std::optional<std::string> list_text(const std::vector<SnoozeEntry>& list)
{
    try {
        std::string out = "[";
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i > 0)
                out += ',';
            // dump() with its default error handler throws on invalid UTF-8, which the catch below
            // turns into an empty result; serialize_snooze_entry replaces the bad bytes instead.
            out += entry_value(list[i]).dump();
        }
        out += ']';
        return out;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

core::MailError too_many()
{
    return snooze_refusal("Too many messages are snoozed. Unsnooze some first.", "snooze.too_many");
}

// Loads, changes and saves one account's list under its mutex; a list whose JSON would pass
// k_snooze_max_list_bytes is refused and nothing is written.
template<typename Change>
core::Result<std::uint64_t> locked_update(
    const store::PrefsStore& prefs, std::string_view account_id, std::int64_t now, Change change)
{
    // The canonical name is built first because two spellings of one id must reach the same mutex
    // and the same preference.
    auto name = snooze_pref_name(account_id);
    if (!name)
        return std::unexpected(name.error());
    // 8 is the length of "snoozes:", so the mutex is keyed by the bare canonical id, as in
    // snoozed_list. The mutex is not recursive: `change` must not call anything that locks this
    // account's list again.
    std::lock_guard lock(snooze_list_mutex(name->substr(8)));
    auto list = load_snoozes(prefs, account_id);
    if (!list)
        return std::unexpected(list.error());
    // `change` edits only the loaded copy, so an error from it leaves the stored list as it was.
    auto changed = change(*list);
    if (!changed)
        return std::unexpected(changed.error());
    // An empty list is stored as no preference at all, which load_snoozes reads back as an empty
    // list.
    if (list->empty()) {
        if (auto deleted = store::delete_pref(prefs, *name); !deleted)
            return std::unexpected(deleted.error());
        return *changed;
    }
    // Written once: the text that is measured against the bound is the one stored.
    auto text = list_text(*list);
    if (!text)
        return std::unexpected(store::logged_store_error("prefs", "store.prefs.encode_failed", "text is not UTF-8"));
    if (text->size() > k_snooze_max_list_bytes)
        return std::unexpected(too_many());
    if (auto saved = store::set_pref(prefs, *name, *text, now); !saved)
        return std::unexpected(saved.error());
    return *changed;
}

} // namespace

core::Result<std::string> snooze_pref_name(std::string_view account_id)
{
    auto id = accounts::parse_account_id(account_id);
    if (!id)
        return std::unexpected(id.error());
    return "snoozes:" + core::uuid_format(*id);
}

std::mutex& snooze_list_mutex(std::string_view canonical_account_id)
{
    // One mutex per account for the life of the process; accounts are few.
    static std::mutex s_map_mutex;
    // Entries are never erased, so the returned reference stays valid after the map's own lock is
    // released. std::less<> allows the lookup by string_view without building a string.
    static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> s_mutexes;
    std::lock_guard lock(s_map_mutex);
    auto found = s_mutexes.find(canonical_account_id);
    if (found == s_mutexes.end())
        found = s_mutexes.emplace(std::string(canonical_account_id), std::make_unique<std::mutex>()).first;
    return *found->second;
}

core::Result<std::vector<SnoozeEntry>> load_snoozes(const store::PrefsStore& prefs, std::string_view account_id)
{
    auto name = snooze_pref_name(account_id);
    if (!name)
        return std::unexpected(name.error());
    auto stored = store::get_pref(prefs, *name);
    if (!stored)
        return std::unexpected(stored.error());
    // The outer result tells whether the read worked, the inner optional whether anything is
    // stored; a missing preference is an empty list, not an error.
    if (!*stored)
        return std::vector<SnoozeEntry> {};
    static const auto reader = json::list(read_entry);
    auto list = json::read(**stored, reader);
    if (!list)
        return std::unexpected(
            store::logged_store_error("prefs", "store.prefs.decode_failed", json::read_error_text(list.error())));
    return std::move(*list);
}

core::Result<void> save_snoozes(
    const store::PrefsStore& prefs, std::string_view account_id, const std::vector<SnoozeEntry>& list, std::int64_t now)
{
    auto name = snooze_pref_name(account_id);
    if (!name)
        return std::unexpected(name.error());
    if (list.empty())
        return store::delete_pref(prefs, *name);
    auto text = list_text(list);
    if (!text)
        return std::unexpected(store::logged_store_error("prefs", "store.prefs.encode_failed", "text is not UTF-8"));
    return store::set_pref(prefs, *name, *text, now);
}

void serialize_snooze_entry(const SnoozeEntry& entry, std::string& out)
{
    // Output for display must not fail on one bad text, so invalid UTF-8 becomes the replacement
    // character here. The stored form goes through list_text, which refuses it.
    out += entry_value(entry).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string snooze_list_to_json(const std::vector<SnoozeEntry>& list)
{
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0)
            out += ',';
        serialize_snooze_entry(list[i], out);
    }
    return out + "]";
}

std::vector<SnoozeEntry> sort_snoozes_by_until(std::vector<SnoozeEntry> list)
{
    std::stable_sort(
        list.begin(), list.end(), [](const SnoozeEntry& a, const SnoozeEntry& b) { return a.until < b.until; });
    return list;
}

namespace {

using Identity = std::tuple<std::string_view, std::uint32_t, std::uint32_t>;

Identity identity_of(const SnoozeEntry& entry)
{
    return { entry.mailbox, entry.uid_validity, entry.uid };
}

std::optional<core::MailError> refuse_entry(const SnoozeEntry& entry, std::int64_t now)
{
    // This test comes first, so the checks below can rely on until being greater than now.
    if (entry.until <= now)
        return snooze_refusal("Choose a time in the future to snooze until.", "snooze.time_in_past");
    // until > now + limit, written so that nothing overflows near the ends of the range.
    const bool limit_fits = now <= INT64_MAX - k_snooze_max_ahead_secs;
    // The limit is 366 days and is itself allowed: with now 1000, until 31623400 passes and
    // 31623401 is refused. When the sum would not fit, no representable time lies further ahead
    // than the limit, so skipping the test lets nothing through.
    if (limit_fits && entry.until > now + k_snooze_max_ahead_secs)
        return snooze_refusal("A message can be snoozed for at most a year.", "snooze.too_far");
    if (entry.uid == 0 || entry.uid_validity == 0)
        return snooze_refusal("Refresh the folder and try again.", "snooze.unidentified_message");
    if (entry.mailbox.size() > k_snooze_max_mailbox_bytes)
        return snooze_refusal("That folder name is too long to snooze messages in.", "snooze.mailbox_too_long");
    return std::nullopt;
}

/// The new entries with the shown texts cut to their bound; of several for one message only the
/// last is kept, at the place where it stands.
std::vector<SnoozeEntry> last_per_message(const std::vector<SnoozeEntry>& entries)
{
    // The first pass records the last index for each message, the second keeps only entries at
    // that index. For UIDs 7, 9, 7 the map holds 7 at 2 and 9 at 1, so the result is 9 and then
    // the second 7.
    std::map<Identity, std::size_t> last;
    for (std::size_t i = 0; i < entries.size(); ++i)
        last[identity_of(entries[i])] = i;
    std::vector<SnoozeEntry> kept;
    kept.reserve(last.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (last[identity_of(entries[i])] != i)
            continue;
        SnoozeEntry entry = entries[i];
        for (auto* text : { &entry.subject, &entry.from })
            if (*text && text->value().size() > k_snooze_max_label_bytes)
                *text = std::string(core::utf8_cut(**text, k_snooze_max_label_bytes));
        kept.push_back(std::move(entry));
    }
    return kept;
}

} // namespace

core::Result<std::uint64_t> validate_snooze(const store::PrefsStore& prefs, std::string_view account_id,
    const std::vector<SnoozeEntry>& entries, std::int64_t now)
{
    // All entries are checked before anything is loaded or stored, so one refused entry refuses
    // the whole request.
    for (const auto& entry : entries)
        if (auto refusal = refuse_entry(entry, now))
            return std::unexpected(std::move(*refusal));
    std::vector<SnoozeEntry> added = last_per_message(entries);
    if (added.size() > k_snooze_limit)
        return std::unexpected(too_many());
    return locked_update(prefs, account_id, now, [&](std::vector<SnoozeEntry>& list) -> core::Result<std::uint64_t> {
        // These views point into `added`, not into `list`, so erasing from the list cannot leave
        // them dangling.
        std::set<Identity> replaced;
        for (const auto& entry : added)
            replaced.insert(identity_of(entry));
        std::erase_if(
            list, [&](const SnoozeEntry& e) { return !is_live(e, now) || replaced.contains(identity_of(e)); });
        // Copied rather than moved, which keeps the names behind `replaced` intact. The count is
        // tested after pruning and replacing: with 5000 live entries stored, snoozing one of them
        // again still fits, while a new message makes 5001 and is refused.
        list.insert(list.end(), added.begin(), added.end());
        if (list.size() > k_snooze_limit)
            return std::unexpected(too_many());
        return added.size();
    });
}

core::Result<std::uint64_t> snooze_messages(const SnoozeContext& context, std::string_view account_id,
    std::string mailbox, std::uint32_t uid_validity, const std::vector<SnoozeTargetWire>& targets, std::int64_t until)
{
    if (!accounts::applock_is_unlocked(*context.applock))
        return std::unexpected(accounts::applock_locked_error());
    auto id = accounts::parse_account_id(account_id);
    if (!id)
        return std::unexpected(id.error());
    // The record itself is not used; the lookup keeps a list from being stored for an account that
    // cannot be read.
    if (auto account = context.accounts->get(*id); !account)
        return std::unexpected(account.error());
    const std::int64_t now = now_secs();
    std::vector<SnoozeEntry> entries;
    entries.reserve(targets.size());
    // The whole request shares one `now`, so every entry gets the same snoozed_at and is checked
    // against the same time.
    for (const auto& target : targets)
        entries.push_back(SnoozeEntry { mailbox, uid_validity, target.uid, until, now, target.subject, target.from });
    return validate_snooze(*context.prefs, account_id, entries, now);
}

core::Result<std::vector<SnoozeEntry>> snoozed_list(const SnoozeContext& context, std::string_view account_id)
{
    if (!accounts::applock_is_unlocked(*context.applock))
        return std::unexpected(accounts::applock_locked_error());
    const std::int64_t now = now_secs();
    auto name = snooze_pref_name(account_id);
    if (!name)
        return std::unexpected(name.error());
    // Held until the function returns, because the pruned list may be written back and a snooze
    // added between load and save would be lost.
    std::lock_guard lock(snooze_list_mutex(name->substr(8)));
    auto list = load_snoozes(*context.prefs, account_id);
    if (!list)
        return std::unexpected(list.error());
    const auto before = list->size();
    std::erase_if(*list, [&](const SnoozeEntry& e) { return !is_live(e, now); });
    // Saves only when something was pruned, so a plain read writes nothing. If that save fails,
    // the caller gets the error and not the list.
    if (list->size() != before)
        if (auto saved = save_snoozes(*context.prefs, account_id, *list, now); !saved)
            return std::unexpected(saved.error());
    return sort_snoozes_by_until(std::move(*list));
}

std::vector<MessageSummary> hide_snoozed_messages(const store::PrefsStore& prefs, std::string_view account_id,
    std::string_view mailbox, std::vector<MessageSummary> summaries, std::int64_t now)
{
    // A list that cannot be loaded hides nothing: showing a snoozed message early is preferred to
    // an empty or failed listing.
    auto list = load_snoozes(prefs, account_id);
    if (!list) {
        core::log_warn(
            k_snooze_target, "snooze.load_failed_showing_everything", { { "error", core::mail_error_debug(list.error()) } });
        return summaries;
    }
    std::erase_if(summaries, [&](const MessageSummary& s) {
        return std::ranges::any_of(*list, [&](const SnoozeEntry& e) {
            // UIDVALIDITY must match as well, since after it changes the same UID may name another
            // message.
            return is_live(e, now) && e.mailbox == mailbox && e.uid_validity == s.uid_validity && e.uid == s.uid;
        });
    });
    return summaries;
}

} // namespace mailops
