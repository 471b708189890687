// The read-side server commands: the folder list, the message list (with the inbox rules step),
// the folder synchronisation and the message search, plus the one JSON writer of message
// summaries that the list and the search share.
#pragma once

#include "accounts/Accounts.h"
#include "commands/Dispatcher.h"
#include "core/SecretString.h"
#include "mailops/Caches.h"

#include <string>
#include <vector>

namespace commands {

/// The JSON array of the summaries, in the given order, written compactly ("[]" when empty).
std::string json_message_summary(const std::vector<mailops::MessageSummary>& summaries);

/// Decodes the optional `filters` argument: null, an object of the four camelCase members, or an
/// array of exactly four elements (sender, recipient, dateFrom, dateTo).
std::expected<std::any, std::string> decode_search_filters(const core::json::Value& value);

/// What the account preamble of a server command gives its work.
struct ServerAccount {
    store::Uuid id {};
    accounts::AccountView view;
    core::SecretString password;
};

/// Whether a password failure gets the stale-server-settings hint.
enum class StaleHint : std::uint8_t { Yes, No };

/// Account id, stored account, its view and its password (read under the canonical lower-case id,
/// so a braced or upper-case id finds the password stored for the account).
core::Result<ServerAccount> server_account(app::AppState& state, std::string_view id_text, StaleHint hint);

/// `limit` not given: the default; then 0 becomes 1 and above 500 becomes 500.
std::uint32_t bounded_limit(std::optional<std::uint32_t> limit, std::uint32_t fallback);

asio::awaitable<BodyResult> mailboxes_list(CommandContext& c);
asio::awaitable<BodyResult> messages_list(CommandContext& c);
asio::awaitable<BodyResult> mailbox_sync(CommandContext& c);
asio::awaitable<BodyResult> messages_search(CommandContext& c);

} // namespace commands
