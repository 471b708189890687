// What every server command does after the dispatcher's state, arguments and gate: the account
// preamble (id, stored account, view, password), the argument defaults, and the stale-settings
// hint on the failures that carry it.
#pragma once

#include "accounts/Accounts.h"
#include "commands/Dispatcher.h"
#include "core/Error.h"
#include "core/SecretString.h"
#include "mailops/AccountView.h"
#include "policy/Transport.h"
#include "store/Accounts.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace commands {

/// The account a server command works for; lives as long as the task.
struct AccountContext {
    std::string id_text; ///< as received
    store::Uuid id {};
    store::Account account;
    accounts::AccountView view;
    core::SecretString password;
    /// The application state's TLS client context factory.
    policy::TlsContextFactory tls;

    /// A copy of the password for an operation that takes one over (and wipes it).
    std::string password_copy() const { return std::string(password.view()); }
    /// The account's IMAP target with a copy of the password.
    mailops::ImapTarget imap_target() const { return mailops::imap_target_from_account(view, password, tls); }
};

enum class StaleHint : std::uint8_t { No, OnPassword };

/// Parses the id, loads the account and its view, then reads the password under the account's
/// canonical id (lower-case, hyphenated), so a braced or upper-case id finds it too. With
/// OnPassword a password failure goes through the stale-settings hint.
core::Result<AccountContext> account_preamble(CommandContext& c, std::string_view id_text, StaleHint hint);

inline constexpr std::string_view k_default_mailbox = "INBOX";
inline constexpr std::uint32_t k_default_list_limit = 50;
inline constexpr std::uint32_t k_default_sync_limit = 100;
inline constexpr std::uint32_t k_max_limit = 500;

/// Not given: "INBOX"; a given value (the empty text included) unchanged.
std::string mailbox_or_inbox(const std::optional<std::string>& mailbox);
/// Not given: the default; then 0 becomes 1 and anything above 500 becomes 500.
std::uint32_t clamped_limit(std::optional<std::uint32_t> limit, std::uint32_t fallback);

} // namespace commands
