// Addresses that pass for ones the user knows: a look-alike local part at a known domain, or a
// local part that mixes scripts. The reader and the compose window's check before a send both
// ask here, against the same known addresses.
#pragma once

#include "accounts/Accounts.h"
#include "app/AppState.h"
#include "core/Address.h"
#include "core/Idn.h"
#include "mailops/Outgoing.h"

#include <optional>

#include <string>
#include <vector>

namespace commands {

struct KnownAddresses {
    /// Addresses a look-alike may imitate: contacts, the account's peers, its own address and aliases.
    std::vector<std::string> all;
    /// Address keys the user vouched for (contacts, own addresses, peers not learned from mail
    /// alone): these are never warned about themselves.
    std::vector<std::string> vouched_keys;
};

struct LookAlikeNote {
    /// The address as it is shown.
    std::string address;
    core::AddressLookAlike look_alike;
    std::string warning;
};

/// Read from the stores as they stand; a store that cannot be read adds nothing (logged).
[[nodiscard]] KnownAddresses known_addresses(app::AppState& state, const accounts::AccountView* account);

/// One note per address that looks like another known one or mixes scripts, in order, each
/// address once.
[[nodiscard]] std::vector<LookAlikeNote> look_alike_notes(
    const std::vector<core::MailboxAddress>& addresses, const KnownAddresses& known);

/// The check before a send: the To, Cc and Bcc recipients that look like known addresses stop
/// the send with PolicyViolation "compose.recipient_look_alike" (its message the warnings) until
/// the compose says the user confirmed them. Recipients that do not parse are left to the send.
[[nodiscard]] std::optional<core::MailError> recipients_look_alike_check(
    app::AppState& state, const accounts::AccountView& account, const mailops::ComposeInput& compose);

/// `[{"address":…,"looks_like":…|null,"mixed_scripts":…,"warning":…},…]`.
[[nodiscard]] std::string look_alike_notes_json(const std::vector<LookAlikeNote>& notes);

} // namespace commands
