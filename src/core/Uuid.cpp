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
    // The 32 digits gathered on the stack: ids are parsed for every row a store reads.
    std::array<char, 32> hex {};
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23)
            continue;
        hex[n++] = text[i];
    }
    return parse_plain_hex(std::string_view(hex.data(), hex.size()));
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

std::string uuid_format(const UuidBytes& bytes)
{
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        out.push_back(hex_digit(static_cast<unsigned>(bytes[i] >> 4)));
        out.push_back(hex_digit(bytes[i]));
    }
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
