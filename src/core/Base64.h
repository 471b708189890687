// Standard base64 (RFC 4648 section 4, with padding). Both directions are table-free and take the
// same time whatever the bytes (they are often secret), and run over blocks for speed. Decoding
// is strict: no white
// space or other ignored characters, padding required, and the unused low bits of the last
// character must be zero, so every byte string has one encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
/// The length of the encoding of n bytes.
constexpr std::size_t base64_encoded_size(std::size_t n)
{
    return (n + 2) / 3 * 4;
}
/// Appends the encoding to out and nothing else. When out's capacity already holds the result no
/// allocation takes place, so a caller keeping secrets reserves first and wipes out afterwards.
void base64_append(std::span<const std::uint8_t> bytes, std::string& out);
void base64_append(std::string_view bytes, std::string& out);
/// The length of the bytes a text of this length decodes to (the padding counted), or nothing
/// when the length is not a multiple of four.
std::optional<std::size_t> base64_decoded_size(std::string_view text);
/// Decodes into `out`, which holds base64_decoded_size bytes and may start where the text does
/// (decoding in place: each byte is written after the characters it comes from were read).
/// False when the text is not a canonical encoding; `out` then holds nothing of use.
[[nodiscard]] bool base64_decode_into(std::string_view text, std::uint8_t* out);
/// The decoded bytes, or nothing when the text is not the canonical encoding of some bytes.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

} // namespace core
