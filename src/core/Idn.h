// How a domain name is shown to the reader: in Unicode only when every label passes a browser-style
// IDN display check (UTS #39 through ICU's spoof checker), otherwise as A-labels (punycode), so a
// look-alike such as "xn--80ak6aa92e.com" never reads as a well-known ASCII name.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace core {

/// The domain in Unicode when every label is single-script at the highly restrictive level, has no
/// invisible characters or mixed numbers and is not confusable with an ASCII label; otherwise the
/// A-label form. ASCII labels without "xn--" are kept as written; an address literal ("[...]")
/// is returned unchanged.
[[nodiscard]] std::string display_domain(std::string_view domain);

/// "local@domain" with its local part as display_local_part and its domain as display_domain shows
/// them (the last "@" splits); also "Name <local@domain>", where only the part in angle brackets
/// changes. Text without "@" is returned unchanged.
[[nodiscard]] std::string display_address(std::string_view address);

/// Characters that are never part of an address as a reader sees it: default-ignorable code points
/// (zero width space, soft hyphen, word joiner, ZWJ, BOM, variation selectors, ...) and the
/// bidirectional format characters (marks, embeddings, overrides, isolates).
[[nodiscard]] bool is_invisible_in_address(char32_t c);

/// The local part as it is shown: as written, without its invisible characters.
[[nodiscard]] std::string display_local_part(std::string_view local_part);

/// The comparison form of a local part: invisible characters removed, NFKC (fullwidth and other
/// compatibility forms folded), Unicode lower case.
[[nodiscard]] std::string local_part_key(std::string_view local_part);

/// The one form in which addresses are compared and keyed (peer keys, the signer check, the send
/// plan, contacts): local_part_key, "@", and the domain through UTS #46 (nontransitional) in its
/// lower-case A-label form. Fullwidth letters and dots, letter case, invisible characters in the
/// local part, and U-label versus A-label spellings of one domain give one key; distinct names
/// that only look alike, and "+" tags, stay distinct. A domain the UTS #46 Bidi or ContextJ rules
/// refuse is keyed by the A-labels of the same processing without those rules (which is also how
/// it is shown), one with disallowed characters by the punycode of its folded labels; an address
/// literal is lower-cased. The address as written is what the reader is shown.
[[nodiscard]] std::string address_key(std::string_view local_part, std::string_view domain);
/// The same for an address held as one text, split at its last "@" (no "@": the whole text as a
/// local part).
[[nodiscard]] std::string address_key(std::string_view address);
/// The domain part of address_key.
[[nodiscard]] std::string domain_key(std::string_view domain);

/// True when the local part's letters belong to more than one script (Latin beside Han, kana or
/// Hangul excepted, as UTS #39's highly restrictive level allows).
[[nodiscard]] bool local_part_mixes_scripts(std::string_view local_part);

/// The form in which two local parts that read alike meet: the comparison form with its marks
/// dropped, Latin letters read as the ASCII letter they resemble, then the UTS #39 skeleton.
[[nodiscard]] std::string local_part_skeleton(std::string_view local_part);

/// Why an address may pass for another one.
struct AddressLookAlike {
    /// The known address (as display_address shows it) at the same domain whose local part reads
    /// alike.
    std::optional<std::string> looks_like;
    bool mixed_scripts = false;

    bool operator==(const AddressLookAlike&) const = default;
};

/// Held against the known addresses ("local@domain" texts: contacts, peers, the account's own):
/// the first other known address (a different address_key) at the same domain (by domain_key)
/// whose skeleton meets this one's (local_part_skeleton, or the plain UTS #39 skeleton with marks
/// dropped), and whether the local part mixes scripts; nothing when neither holds. Whether the
/// address is itself one the user vouched for is the caller's to say.
[[nodiscard]] std::optional<AddressLookAlike> address_look_alike(
    std::string_view local_part, std::string_view domain, std::span<const std::string> known);

/// The warning for the reader and the compose window, naming the address it looks like.
[[nodiscard]] std::string look_alike_warning(std::string_view address, const AddressLookAlike& look_alike);

} // namespace core
