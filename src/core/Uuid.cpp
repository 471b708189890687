#include "core/Uuid.h"

#include "core/Ascii.h"
#include "core/Hex.h"
#include "core/Random.h"

#include <array>

namespace core {

namespace {

std::optional<UuidBytes> parse_plain_hex(std::string_view hex)
{
    UuidBytes out {};
    if (!hex_decode(hex, out))
        return std::nullopt;
    return out;
}

std::optional<UuidBytes> parse_hyphenated(std::string_view text)
{
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return std::nullopt;
    // Each byte's two digits read where they sit, around the hyphens.
    constexpr std::array<std::uint8_t, 16> k_digit_pairs { 0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34 };
    UuidBytes out {};
    int invalid = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int high = hex_digit_value(text[k_digit_pairs[i]]);
        const int low = hex_digit_value(text[k_digit_pairs[i] + 1u]);
        invalid |= high | low;
        out[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    if (invalid < 0)
        return std::nullopt;
    return out;
}

} // namespace

UuidBytes uuid_v4_bytes()
{
    UuidBytes b {};
    secure_random(b);
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    return b;
}

std::string uuid_v4()
{
    return uuid_format(uuid_v4_bytes());
}

void uuid_format_to(const UuidBytes& bytes, std::span<char, 36> out)
{
    std::size_t at = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out[at++] = '-';
        out[at++] = hex_digit(static_cast<unsigned>(bytes[i] >> 4));
        out[at++] = hex_digit(bytes[i]);
    }
}

// Written in place: ids are formatted for every row a listing or a search reads.
std::string uuid_format(const UuidBytes& bytes)
{
    std::string out(36, '\0');
    uuid_format_to(bytes, std::span<char, 36>(out.data(), 36));
    return out;
}

std::optional<UuidBytes> try_parse_uuid(std::string_view text)
{
    if (text.size() == 32)
        return parse_plain_hex(text);
    if (text.size() == 36)
        return parse_hyphenated(text);
    if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        return parse_hyphenated(text.substr(1, 36));
    constexpr std::string_view urn = "urn:uuid:";
    if (text.size() == urn.size() + 36 && ascii_istarts_with(text, urn))
        return parse_hyphenated(text.substr(urn.size()));
    return std::nullopt;
}

bool is_canonical_uuid(std::string_view text)
{
    auto parsed = text.size() == 36 ? parse_hyphenated(text) : std::nullopt;
    return parsed && uuid_format(*parsed) == text;
}

} // namespace core
