// How a domain name is shown to the reader: in Unicode only when every label passes a browser-style
// IDN display check (UTS #39 through ICU's spoof checker), otherwise as A-labels (punycode), so a
// look-alike such as "xn--80ak6aa92e.com" never reads as a well-known ASCII name.
#pragma once

#include <string>
#include <string_view>

namespace core {

/// The domain in Unicode when every label is single-script at the highly restrictive level, has no
/// invisible characters or mixed numbers and is not confusable with an ASCII label; otherwise the
/// A-label form. ASCII labels without "xn--" are kept as written; an address literal ("[...]")
/// is returned unchanged.
[[nodiscard]] std::string display_domain(std::string_view domain);

/// "local@domain" with its domain as display_domain shows it (the last "@" splits); also
/// "Name <local@domain>", where only the part in angle brackets changes. Text without "@" is
/// returned unchanged.
[[nodiscard]] std::string display_address(std::string_view address);

/// The one form in which addresses are compared and keyed (peer keys, the signer check, the send
/// plan, contacts): the local part in NFC and Unicode lower case, "@", and the domain through UTS #46
/// (nontransitional) in its lower-case A-label form. Fullwidth letters and dots, letter case, and
/// U-label versus A-label spellings of one domain give one key; distinct domains that only look
/// alike, and "+" tags, stay distinct. A domain UTS #46 refuses is NFC and lower-cased instead; an
/// address literal is lower-cased. The address as written is what the reader is shown.
[[nodiscard]] std::string address_key(std::string_view local_part, std::string_view domain);
/// The same for an address held as one text, split at its last "@" (no "@": the whole text as a
/// local part).
[[nodiscard]] std::string address_key(std::string_view address);
/// The domain part of address_key.
[[nodiscard]] std::string domain_key(std::string_view domain);

} // namespace core
