// The read-side server commands: the folder list, the message list (with the inbox rules step),
// the folder synchronisation and the message search, plus the one JSON writer of message
// summaries that the list and the search share. They start with the account preamble of
// ServerFrame.h.
#pragma once

#include "commands/Dispatcher.h"
#include "mailops/Caches.h"

#include <asio/awaitable.hpp>

#include <string>
#include <vector>

namespace commands {

/// The JSON array of the summaries, in the given order, written compactly ("[]" when empty).
std::string json_message_summary(const std::vector<mailops::MessageSummary>& summaries);

/// Decodes the optional `filters` argument: null, an object of the four camelCase members, or an
/// array of exactly four elements (sender, recipient, dateFrom, dateTo).
std::expected<std::any, std::string> decode_search_filters(const core::json::Value& value);

asio::awaitable<BodyResult> mailboxes_list(CommandContext& c);
asio::awaitable<BodyResult> messages_list(CommandContext& c);
asio::awaitable<BodyResult> mailbox_sync(CommandContext& c);
asio::awaitable<BodyResult> messages_search(CommandContext& c);

} // namespace commands
