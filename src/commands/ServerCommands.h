// Bodies of the server commands built here: they run as tasks on the shared runtime after the
// dispatcher's state, arguments and gate, and start with the account preamble of ServerFrame.h.
#pragma once

#include "commands/Dispatcher.h"
#include "core/SecretString.h"
#include "store/Accounts.h"

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>

namespace commands::server {

/// The set-up form's values; the password is wiped with the record.
struct AccountSetupInput {
    std::string display_name;
    std::string email_address;
    std::string imap_host;
    std::uint16_t imap_port = 0;
    store::TlsMode imap_tls {};
    std::string smtp_host;
    std::uint16_t smtp_port = 0;
    store::TlsMode smtp_tls {};
    std::string username;
    core::SecretString password;
};

/// An object of the ten keys (a repeated key refused, others ignored) or an array of the ten values.
std::expected<std::any, std::string> decode_account_setup(const core::json::Value& value);

asio::awaitable<BodyResult> account_add(CommandContext& c);
asio::awaitable<BodyResult> outbox_send_now(CommandContext& c);
asio::awaitable<BodyResult> message_get(CommandContext& c);
asio::awaitable<BodyResult> message_set_flags(CommandContext& c);
asio::awaitable<BodyResult> message_move(CommandContext& c);
asio::awaitable<BodyResult> message_delete(CommandContext& c);
asio::awaitable<BodyResult> message_send(CommandContext& c);
asio::awaitable<BodyResult> message_save_draft(CommandContext& c);

} // namespace commands::server

#include "commands/LookAlikes.h"
#include "mailops/Outgoing.h"
#include "mime/Parse.h"
#include "openpgp/Engine.h"
#include "openpgp/Protection.h"

#include <optional>

namespace commands::server {

/// What message_get answers, before it is written as JSON.
struct MessageView {
    std::uint32_t uid = 0;
    mime::ParsedMessage message;
    openpgp::ProtectionSummary encryption;
    std::optional<std::string> learned_pgp_key;
    std::optional<openpgp::KeyChange> pgp_key_change;
    /// What "pgp_key_change" says: the key change as a sentence a reader understands, or none.
    std::optional<std::string> pgp_key_change_text;
    std::optional<std::uint32_t> uid_validity;
    bool flagged = false;
    /// The From, Sender and Reply-To addresses that look like addresses the user knows.
    std::vector<LookAlikeNote> look_alikes;
};

inline constexpr std::string_view k_unsupported_draft_reason
    = "Draft contains content that cannot be safely reconstructed in the editor.";

/// The 19 members in their fixed order, compact.
std::string message_view_json(const MessageView& view);
/// The SendReport object: data_accepted, sent_copy_saved, recipients, encryption, warnings.
std::string send_report_json(const mailops::SendReport& report);

/// One line for the log: "Unchanged", "FirstKey { offered: KeyRecord { … } }", "Changed { … }".
std::string key_change_text(const openpgp::KeyChange& change);

} // namespace commands::server
