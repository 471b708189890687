// The preferences table: named, sealed text values in the `settings` table under row keys
// "pref:<name>", sealed under the configuration domain key and bound to a per-name id. One
// statement per call; sealing happens before the database lock, opening after it.
#pragma once

#include "core/Error.h"
#include "core/Uuid.h"
#include "crypto/DomainKey.h"
#include "store/Db.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace store {

inline constexpr std::size_t k_pref_name_max_bytes = 200;
inline constexpr std::string_view k_pref_row_prefix = "pref:";
/// The fixed 19-byte prefix hashed with the row key into a preference's id.
inline constexpr std::string_view k_pref_id_prefix = "lumenpost-prefs-v1:";

/// Shared handle of the preferences table; holds no cache.
struct PrefsStore {
    Database db;
    crypto::DomainKey key;
};

/// Builds the handle with the configuration domain key of the root key.
PrefsStore prefs_store_new(Database db, const crypto::Key32& root);

/// "pref:" + name, or "store.prefs.invalid_key" (0 or more than 200 bytes, not UTF-8, or a control character).
[[nodiscard]] core::Result<std::string> pref_row_key(std::string_view name);
/// The preference id of a row key: the first 16 bytes of BLAKE3(prefix + row key).
core::UuidBytes pref_id(std::string_view row_key);

/// The value, or none when no row exists.
[[nodiscard]] core::Result<std::optional<std::string>> get_pref(const PrefsStore& store, std::string_view name);
/// Inserts the row or replaces its value and time.
[[nodiscard]] core::Result<void> set_pref(
    const PrefsStore& store, std::string_view name, std::string_view value, std::int64_t updated_at);
/// Deletes the row; a missing row is no failure.
[[nodiscard]] core::Result<void> delete_pref(const PrefsStore& store, std::string_view name);
/// Every preference as (name, value) in row-key order; one damaged row fails the whole list.
[[nodiscard]] core::Result<std::vector<std::pair<std::string, std::string>>> list_prefs(const PrefsStore& store);
/// True when no "pref:" row exists (the rule set's row does not count).
[[nodiscard]] core::Result<bool> prefs_is_empty(const PrefsStore& store);
/// The same on a connection the caller holds (inside its transaction).
[[nodiscard]] core::Result<bool> prefs_is_empty_locked(DbLock& lock);
/// delete_pref on a connection the caller holds; no commit of its own.
[[nodiscard]] core::Result<void> delete_pref_locked(DbLock& lock, std::string_view name);
/// set_pref on a connection the caller holds; no commit of its own.
[[nodiscard]] core::Result<void> set_pref_locked(
    DbLock& lock, const PrefsStore& store, std::string_view name, std::string_view value, std::int64_t updated_at);
/// "store.prefs.<op>" for callers whose value would not encode or decode; not logged.
core::MailError prefs_error(std::string_view op);

} // namespace store
