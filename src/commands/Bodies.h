// Bodies of the commands that run on the serial executor, and the decoders of their input records.
#pragma once

#include "accounts/Accounts.h"
#include "commands/Dispatcher.h"
#include "imap/Session.h"
#include "mailops/AccountView.h"
#include "policy/Transport.h"

namespace mailops {
struct ComposeInput;
}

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

// ---- Local commands: account preamble, send later, recipients as contacts, attachments, bulk
// changes, archive name, password change, rules editing and running, snoozes, backups ----

struct ResolvedAccount {
    accounts::AccountView view;
    core::SecretString password;
    /// The application state's TLS client context factory.
    policy::TlsContextFactory tls;

    /// The account's IMAP target with a copy of the password.
    mailops::ImapTarget imap_target() const { return mailops::imap_target_from_account(view, password, tls); }
};
/// parse_account_id, the account record and its view.
[[nodiscard]] core::Result<accounts::AccountView> account_view_for(CommandContext& c, std::string_view account_id);
/// The same, with the password read under the view's canonical id.
[[nodiscard]] core::Result<ResolvedAccount> account_with_password(CommandContext& c, std::string_view account_id);
/// Adds each To/Cc/Bcc recipient that no contact owns as a new contact while the setting asks
/// for it; failures are logged and passed over.
void remember_recipients(app::AppState& state, const mailops::ComposeInput& input);

BodyResult message_send_later(CommandContext& c);
asio::awaitable<BodyResult> attachment_get(CommandContext& c);
asio::awaitable<BodyResult> attachment_save(CommandContext& c);
std::expected<std::any, std::string> decode_bulk_flags(const core::json::Value& value);
asio::awaitable<BodyResult> messages_set_flags_bulk(CommandContext& c);
asio::awaitable<BodyResult> messages_move_bulk(CommandContext& c);
asio::awaitable<BodyResult> messages_delete_bulk(CommandContext& c);
/// The first folder with the special use Archive, else the first named "archive" in any ASCII case.
std::optional<std::string> choose_archive_mailbox(const std::vector<imap::ListedMailbox>& listing);
asio::awaitable<BodyResult> mailbox_archive_name(CommandContext& c);
asio::awaitable<BodyResult> account_set_password(CommandContext& c);
std::expected<std::any, std::string> decode_rule_set(const core::json::Value& value);
BodyResult rules_set(CommandContext& c);
BodyResult rules_folders(CommandContext& c);
asio::awaitable<BodyResult> rules_run(CommandContext& c);
std::expected<std::any, std::string> decode_snooze_targets(const core::json::Value& value);
BodyResult messages_snooze(CommandContext& c);
BodyResult message_unsnooze(CommandContext& c);
BodyResult snoozed_list(CommandContext& c);
/// Tasks: an export or a restore reads and writes files for a long while, off the handlers' strand.
asio::awaitable<BodyResult> backup_export(CommandContext& c);
BodyResult backup_can_restore(CommandContext& c);
asio::awaitable<BodyResult> backup_restore(CommandContext& c);

} // namespace commands::bodies
