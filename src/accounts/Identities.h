// Sending identities: an account's aliases, stored as one sealed preference "aliases:" + the
// account's canonical id (compact JSON list), the two commands that list and replace them, and
// the choice of an outgoing message's sender among the account and its aliases. An alias address
// is kept as `parse_address` splits it (local part, at sign, domain; letter case as typed), so
// angle brackets never reach the stored list or its comparisons.
#pragma once

#include "accounts/Accounts.h"
#include "accounts/AppLock.h"
#include "core/Error.h"
#include "core/Json.h"
#include "store/Accounts.h"
#include "store/Prefs.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace accounts {

inline constexpr std::string_view k_identities_log_target = "penumbrix_mail_desktop::identities";
inline constexpr std::string_view k_aliases_pref_prefix = "aliases:";
inline constexpr std::size_t k_max_aliases = 50;
inline constexpr std::size_t k_max_alias_name_bytes = 200;

struct SendingIdentity {
    std::string address;
    std::string display_name;

    bool operator==(const SendingIdentity&) const = default;
};

/// One alias: {"address", "displayName"} ("displayName" may be missing; others skipped) or an
/// array of the address and optionally the name.
const core::json::Record<SendingIdentity>& sending_identity_reader();
/// A JSON array of aliases.
core::json::ReadResult<std::vector<SendingIdentity>> read_sending_identities(const core::json::Value& value);

/// Compact JSON: [{"address":…,"displayName":…},…].
std::string json_identity_list(const std::vector<SendingIdentity>& list);

/// The stored list of the account (canonical id); none stored is an empty list; an unreadable
/// value is StorageFailure "store.prefs.decode_failed" (logged).
[[nodiscard]] core::Result<std::vector<SendingIdentity>> load_identities(
    const store::PrefsStore& prefs, std::string_view account_id);

/// Command identities_list: the account's aliases as JSON.
[[nodiscard]] core::Result<std::string> identities_list(
    AppLockState& applock, store::AccountStore& accounts, const store::PrefsStore& prefs, std::string_view account_id);

/// Command identities_set: checks the whole list (at most 50, valid distinct addresses other than
/// the account's own, names of at most 200 bytes without control characters), then saves it
/// whole (an empty list deletes the preference) and answers the saved list.
[[nodiscard]] core::Result<std::string> identities_set(AppLockState& applock, store::AccountStore& accounts,
    const store::PrefsStore& prefs, std::string_view account_id, const std::vector<SendingIdentity>& aliases);

struct Sender {
    std::string display_name;
    std::string address;

    bool operator==(const Sender&) const = default;
};

/// The sender for a From text: none or blank is the account; the account's address or an alias
/// (ASCII case ignored) gives it as stored; anything else is PolicyViolation "compose.from_not_an_identity".
[[nodiscard]] core::Result<Sender> resolve_sending_identity(
    const store::PrefsStore& prefs, const AccountView& account, std::optional<std::string_view> from);

} // namespace accounts
