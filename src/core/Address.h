// MailboxAddress, the one e-mail address record, and its JSON form (members in declaration
// order; display_name null when absent).
#pragma once

#include "core/Json.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace core {

struct MailboxAddress {
    /// The name exactly as passed in, untrimmed.
    std::optional<std::string> display_name;
    std::string local_part;
    std::string domain;
    /// "Name <local@domain>" or "local@domain", computed once when the record is made; the domain
    /// appears in its display form (core::display_domain: A-labels unless it passes the IDN check),
    /// the local part without invisible characters (core::display_local_part).
    std::string canonical_display;

    bool operator==(const MailboxAddress&) const = default;
};

/// Note the order: display name first. Validates nothing; a name that is blank (Unicode
/// White_Space only) is kept but not shown in canonical_display.
MailboxAddress mailbox_address_new(std::optional<std::string> display_name, std::string local_part, std::string domain);

/// local_part "@" domain.
std::string mailbox_address_bare(const MailboxAddress& address);

/// Whether a local part is one RFC 5322 quoted string ("System Administrator"): a double quote,
/// then blanks, printable ASCII other than '"' and '\', UTF-8 (RFC 6532) and quoted pairs, then a
/// double quote; no control character anywhere, at least one character inside. A received
/// address whose local part needs quotes keeps them in local_part, so local_part "@" domain
/// stays one address for the envelope, contacts and replies.
bool is_quoted_local_part(std::string_view local_part);

/// The local part text written as one quoted string, with '"' and '\' escaped.
std::string quoted_local_part(std::string_view text);

nlohmann::ordered_json mailbox_address_to_value(const MailboxAddress& address);
/// Compact JSON text.
std::string mailbox_address_to_json(const MailboxAddress& address);
/// The strict reader: members in any order, display_name missing or null = absent, or an array
/// of the four values. Nothing is recomputed.
const json::Record<MailboxAddress>& mailbox_address_reader();
json::ReadResult<MailboxAddress> mailbox_address_from_json(std::string_view text);

} // namespace core
