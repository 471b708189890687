// Bodies of the commands that run on the serial executor, and the decoders of their input records.
#pragma once

#include "commands/Dispatcher.h"

namespace commands::bodies {

// Records
std::expected<std::any, std::string> decode_settings(const core::json::Value& value);
std::expected<std::any, std::string> decode_unlock_factor(const core::json::Value& value);
std::expected<std::any, std::string> decode_pgp_import(const core::json::Value& value);
std::expected<std::any, std::string> decode_pgp_verify(const core::json::Value& value);
std::expected<std::any, std::string> decode_aliases(const core::json::Value& value);
/// Records whose commands are not built yet: any object or array is taken as it is.
std::expected<std::any, std::string> decode_opaque_record(const core::json::Value& value);

BodyResult accounts_list(CommandContext& c);
BodyResult account_remove(CommandContext& c);
BodyResult provider_preset(CommandContext& c);
BodyResult applock_status(CommandContext& c);
BodyResult applock_arm(CommandContext& c);
BodyResult applock_unlock(CommandContext& c);
BodyResult applock_lock(CommandContext& c);
BodyResult applock_disarm(CommandContext& c);
BodyResult applock_reset(CommandContext& c);
BodyResult applock_recovery_code(CommandContext& c);
BodyResult settings_get(CommandContext& c);
BodyResult settings_set(CommandContext& c);
BodyResult identities_list(CommandContext& c);
BodyResult identities_set(CommandContext& c);
BodyResult pgp_peer_keys(CommandContext& c);
BodyResult pgp_import_peer_key(CommandContext& c);
BodyResult pgp_verify_peer_key(CommandContext& c);
BodyResult pgp_distrust_peer_key(CommandContext& c);
BodyResult pgp_own_fingerprint(CommandContext& c);
BodyResult rules_get(CommandContext& c);
BodyResult attachment_suggested_name(CommandContext& c);

/// Scheduling horizon of send times: 366 days.
inline constexpr std::int64_t k_schedule_horizon_secs = 31622400;
/// send_at > now + horizon, computed without overflow.
bool send_time_too_far(std::int64_t send_at, std::int64_t now);
BodyResult outbox_list(CommandContext& c);
std::expected<std::any, std::string> decode_contact_input(const core::json::Value& value);
BodyResult contacts_list(CommandContext& c);
BodyResult contacts_autocomplete(CommandContext& c);
BodyResult contacts_save(CommandContext& c);
BodyResult contacts_remove(CommandContext& c);
BodyResult outbox_withdraw(CommandContext& c);
BodyResult outbox_reschedule(CommandContext& c);

} // namespace commands::bodies
