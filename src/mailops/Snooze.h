// Module snooze: snoozed messages. Each account keeps one list of entries in the sealed
// preference "snoozes:" + its canonical id; the folder listing hides messages with a live entry
// and a message shows again once its time has passed. Nothing changes on the server. Every writer
// of a list holds that account's mutex from the load to the save, so the snooze command and a rule
// run never lose each other's entries.
#pragma once

#include "accounts/AppLock.h"
#include "core/Error.h"
#include "mailops/Caches.h"
#include "store/Accounts.h"
#include "store/Prefs.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mailops {

struct SnoozeEntry {
    std::string mailbox;
    std::uint32_t uid_validity = 0;
    std::uint32_t uid = 0;
    std::int64_t until = 0;
    std::int64_t snoozed_at = 0;
    std::optional<std::string> subject;
    std::optional<std::string> from;

    bool operator==(const SnoozeEntry&) const = default;
};

/// One message named in a snooze request.
struct SnoozeTargetWire {
    std::uint32_t uid = 0;
    std::optional<std::string> subject;
    std::optional<std::string> from;
};

inline constexpr std::size_t k_snooze_limit = 5000;
inline constexpr std::int64_t k_snooze_max_ahead_secs = 31622400;
/// Folder names longer than servers use in practice are refused ("snooze.mailbox_too_long").
inline constexpr std::size_t k_snooze_max_mailbox_bytes = 1024;
/// The subject and sender shown in the snoozed view are cut to this many bytes.
inline constexpr std::size_t k_snooze_max_label_bytes = 1024;
/// The stored list as JSON; a list that would grow beyond it is refused like too many entries.
inline constexpr std::size_t k_snooze_max_list_bytes = std::size_t { 4 } * 1024 * 1024;

/// "snoozes:" + the canonical account id; a text that is no UUID gives "accounts.bad_id".
core::Result<std::string> snooze_pref_name(std::string_view account_id);
/// The mutex that serialises the writers of one account's list (keyed by the canonical id).
std::mutex& snooze_list_mutex(std::string_view canonical_account_id);

/// The account's list (empty when none is stored); an unreadable list is "store.prefs.decode_failed".
core::Result<std::vector<SnoozeEntry>> load_snoozes(const store::PrefsStore& prefs, std::string_view account_id);
/// Writes the list as a compact JSON array, or deletes the preference for an empty list.
core::Result<void> save_snoozes(const store::PrefsStore& prefs, std::string_view account_id,
    const std::vector<SnoozeEntry>& list, std::int64_t now);
void serialize_snooze_entry(const SnoozeEntry& entry, std::string& out);
/// Sorted by `until`, ascending; equal times keep their order.
std::vector<SnoozeEntry> sort_snoozes_by_until(std::vector<SnoozeEntry> list);
/// Checks the new entries, prunes expired ones, replaces entries of the same message, stores the
/// list (at most 5000 entries and k_snooze_max_list_bytes); returns the number of messages added
/// (several entries for one message count once).
core::Result<std::uint64_t> validate_snooze(const store::PrefsStore& prefs, std::string_view account_id,
    const std::vector<SnoozeEntry>& entries, std::int64_t now);

/// The stores the snooze commands read.
struct SnoozeContext {
    accounts::AppLockState* applock = nullptr;
    store::AccountStore* accounts = nullptr;
    const store::PrefsStore* prefs = nullptr;
};

/// Body of "messages_snooze": the number of messages snoozed.
core::Result<std::uint64_t> snooze_messages(const SnoozeContext& context, std::string_view account_id,
    std::string mailbox, std::uint32_t uid_validity, const std::vector<SnoozeTargetWire>& targets, std::int64_t until);
/// Body of "snoozed_list": the live entries, soonest first (the pruned list is stored back).
core::Result<std::vector<SnoozeEntry>> snoozed_list(const SnoozeContext& context, std::string_view account_id);
/// The answer of "snoozed_list" as compact JSON.
std::string snooze_list_to_json(const std::vector<SnoozeEntry>& list);
/// The listing without messages that have a live entry for this folder and UIDVALIDITY.
std::vector<MessageSummary> hide_snoozed_messages(const store::PrefsStore& prefs, std::string_view account_id,
    std::string_view mailbox, std::vector<MessageSummary> summaries, std::int64_t now);

} // namespace mailops
