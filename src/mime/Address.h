// Bare e-mail address checks and the conversion of parsed address and message-identifier header
// values into the system's own forms, under fixed bounds. Everything here is pure and cannot fail:
// an unusable input gives nothing or an empty list.
#pragma once

#include "core/Address.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

typedef struct _InternetAddressList InternetAddressList; // GMime's, for address_value_of

namespace mime {

using core::MailboxAddress;

inline constexpr std::size_t k_max_address_bytes = 320;
inline constexpr std::size_t k_max_addresses_per_value = 512;
inline constexpr std::size_t k_max_groups_per_value = 512;
inline constexpr std::size_t k_max_ids_per_value = 512;
inline constexpr std::size_t k_max_message_id_bytes = 998;

/// One entry of an address header as the MIME parser splits it: an optional (decoded) display name
/// and an optional address text.
struct AddressEntry {
    std::optional<std::string> name;
    std::optional<std::string> address;
    bool operator==(const AddressEntry&) const = default;
};

/// A named (or unnamed) group of entries.
struct AddressGroup {
    std::optional<std::string> name;
    std::vector<AddressEntry> entries;
    bool operator==(const AddressGroup&) const = default;
};

/// A parsed address header value: either a plain list of entries or a list of groups.
using AddressValue = std::variant<std::vector<AddressEntry>, std::vector<AddressGroup>>;

/// A parsed identifier header value: nothing usable, a single text or a list of texts.
using IdValue = std::variant<std::monostate, std::string, std::vector<std::string>>;

/// Local part and domain of one bare address.
using AddressParts = std::pair<std::string, std::string>;

/// Checks one bare address (optionally in one pair of angle brackets, surrounding white space
/// allowed) and returns its local part and domain exactly as written.
[[nodiscard]] std::optional<AddressParts> parse_address(std::string_view text);

/// parse_address, or else an address whose local part is one quoted string
/// (core::is_quoted_local_part: "System Administrator"@example.com) and whose domain parse_address
/// would accept; both parts as written, the quotes kept. The form received and replied-to
/// addresses take.
[[nodiscard]] std::optional<AddressParts> parse_mailbox_address(std::string_view text);

/// The entries parse_mailbox_address accepts of an address value (at most 512), groups flattened
/// in order.
[[nodiscard]] std::vector<MailboxAddress> address_list(const std::optional<AddressValue>& value);

/// The non-blank group names of an address value (first 512 groups looked at).
[[nodiscard]] std::vector<std::string> address_group_names(const std::optional<AddressValue>& value);

/// A message identifier without white space and angle brackets, 1 to 998 bytes, or nothing.
[[nodiscard]] std::optional<std::string> normalize_message_id(std::string_view text);

/// The accepted, normalised identifiers of an identifier value (first 512 elements looked at).
[[nodiscard]] std::vector<std::string> message_id_list(const IdValue& value);

/// A copy of an address list.
[[nodiscard]] std::vector<MailboxAddress> clone_address_list(const std::vector<MailboxAddress>& list);

/// Splits a raw address header value with the MIME parser into entries or groups (RFC 5322
/// address-list, RFC 2047 display names decoded); nothing when the value holds no address at all.
[[nodiscard]] std::optional<AddressValue> parse_address_header(std::string_view raw_value);

/// The value's mailboxes read by their angle brackets alone: the value split at commas outside
/// quoted strings, comments and brackets, each piece's address the text inside its brackets (or
/// the whole piece without them) and its name the phrase before them, unquoted. The reading for
/// a field whose phrase or address bytes the MIME parser refuses ("From: . <a@example.com>", a
/// raw 8-bit byte in a local part), so that its addresses are kept; bytes that are not UTF-8 give
/// U+FFFD, as Python's email package reads them.
[[nodiscard]] AddressValue angle_bracket_entries(std::string_view raw_value);

/// The entries or groups of an address list GMime has already parsed (the same conversion as
/// parse_address_header's).
[[nodiscard]] AddressValue address_value_of(InternetAddressList* list);

/// Whether parse_address_header may read the value differently from GMime's own parse (an
/// obsolete local part that it quotes first, encoded words whose charset it reads itself).
[[nodiscard]] bool reads_differently_from_gmime(std::string_view raw_value);

/// Splits a raw identifier header value (Message-ID, In-Reply-To, References) into identifiers.
[[nodiscard]] IdValue parse_id_header(std::string_view raw_value);

} // namespace mime
