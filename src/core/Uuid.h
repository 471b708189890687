// Random (version 4) UUIDs in lower-case hyphenated text, and reading the usual text forms.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace core {

using UuidBytes = std::array<std::uint8_t, 16>;

/// A fresh version 4 UUID with the RFC 4122 variant.
UuidBytes uuid_v4_bytes();
/// A fresh version 4 UUID as 36 lower-case characters.
std::string uuid_v4();
/// Formats 16 bytes as 8-4-4-4-12 lower-case hexadecimal groups.
std::string uuid_format(const UuidBytes& bytes);
/// The same 36 characters written into `out`, for a caller that keeps them on its stack.
void uuid_format_to(const UuidBytes& bytes, std::span<char, 36> out);
/// Reads 32 hex digits, the hyphenated form, the hyphenated form in braces or the urn:uuid: form.
std::optional<UuidBytes> try_parse_uuid(std::string_view text);
/// True when the text is exactly the 36-character lower-case hyphenated form.
bool is_canonical_uuid(std::string_view text);

} // namespace core
