// Autocrypt Level 1 headers: the strict reading of the "Autocrypt" fields of an incoming message
// (at most one valid header is taken, and only for the sender's address), and the value of the
// outgoing header that offers the account's own public certificate.
#pragma once

#include "core/Address.h"
#include "core/Error.h"
#include "openpgp/Cert.h"
#include "openpgp/Engine.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace openpgp {

inline constexpr std::size_t k_autocrypt_value_bound = 16'384;
inline constexpr std::size_t k_autocrypt_max_attributes = 16;
inline constexpr std::size_t k_autocrypt_keydata_bound = 16'384;
inline constexpr std::size_t k_autocrypt_decoded_bound = 12'288;

struct AutocryptHeader {
    Cert certificate;
    MailboxAddress addr;
    std::string fingerprint;
    PreferEncrypt prefer_encrypt = PreferEncrypt::NoPreference;
    bool gossip = false;
    /// The certificate is revoked: it only updates the same certificate already on record.
    bool revoked = false;
};

/// Checks one header value; the rejection (ImportRejected with its sentence) or the header.
[[nodiscard]] core::Result<AutocryptHeader> parse_autocrypt_header(std::string_view value, const MailboxAddress& from);

/// No header, the one valid header, or ImportRejected when more than one value is valid.
[[nodiscard]] core::Result<std::optional<AutocryptHeader>> parse_autocrypt_headers(
    const std::vector<std::string>& values, const MailboxAddress& from);

/// The outgoing header value: addr, prefer-encrypt when mutual, and the public certificate as
/// base64 with a blank before every 64th character.
[[nodiscard]] core::Result<std::string> autocrypt_header_value(const PgpEngine& engine);

/// Unicode lower-casing (full mappings) of UTF-8 text.
[[nodiscard]] std::string unicode_lower(std::string_view text);

} // namespace openpgp
