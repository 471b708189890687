#include "core/Utf8.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

namespace core {

namespace {

// Decodes one code point at pos; returns its length, or 0 for an ill-formed sequence.
std::size_t decode_one(std::string_view text, std::size_t pos, char32_t& out)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(pos);
    std::size_t length = 0;
    char32_t c = 0;
    char32_t min = 0;
    if (lead < 0x80) {
        out = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, c = lead & 0x1Fu, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, c = lead & 0x0Fu, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, c = lead & 0x07u, min = 0x10000;
    } else {
        return 0;
    }
    if (pos + length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80)
            return 0;
        c = (c << 6) | (byte(pos + i) & 0x3Fu);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    out = c;
    return length;
}

// The code point that ends at end (exclusive), with its start; false when there is none.
bool decode_last(std::string_view text, std::size_t end, char32_t& out, std::size_t& start)
{
    std::size_t pos = end;
    while (pos > 0 && end - pos < 4) {
        --pos;
        if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80)
            break;
    }
    if (pos == end)
        return false;
    std::size_t length = decode_one(text, pos, out);
    if (length == 0 || pos + length != end)
        return false;
    start = pos;
    return true;
}

} // namespace

bool utf8_valid(std::string_view text)
{
    // A leading run of ASCII (always valid) is stepped over eight bytes at a time.
    std::size_t start = 0;
    for (std::uint64_t word = 0; start + sizeof word <= text.size(); start += sizeof word) {
        std::memcpy(&word, text.data() + start, sizeof word);
        if ((word & 0x8080808080808080ULL) != 0)
            break;
    }
    char32_t c = 0;
    for (std::size_t pos = start; pos < text.size();) {
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        std::size_t length = decode_one(text, pos, c);
        if (length == 0)
            return false;
        pos += length;
    }
    return true;
}

std::optional<char32_t> utf8_decode(std::string_view text, std::size_t& offset)
{
    char32_t c = 0;
    std::size_t length = offset < text.size() ? decode_one(text, offset, c) : 0;
    if (length == 0)
        return std::nullopt;
    offset += length;
    return c;
}

std::size_t utf8_boundary_before(std::string_view text, std::size_t limit)
{
    if (limit >= text.size())
        return text.size();
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}

std::string_view utf8_cut(std::string_view text, std::size_t limit)
{
    return text.substr(0, utf8_boundary_before(text, limit));
}

bool is_unicode_white_space(char32_t c)
{
    return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

bool is_control_character(char32_t c)
{
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

std::string_view trim_unicode_white_space(std::string_view text)
{
    char32_t c = 0;
    while (!text.empty()) {
        std::size_t length = decode_one(text, 0, c);
        if (length == 0 || !is_unicode_white_space(c))
            break;
        text.remove_prefix(length);
    }
    std::size_t start = 0;
    while (!text.empty() && decode_last(text, text.size(), c, start) && is_unicode_white_space(c))
        text = text.substr(0, start);
    return text;
}

bool is_blank(std::string_view text)
{
    return trim_unicode_white_space(text).empty();
}

std::string full_lowercase(std::string_view text)
{
    if (text.empty())
        return {};
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
    if (U_FAILURE(status) || !utf8_valid(text) || text.size() > std::numeric_limits<std::int32_t>::max() / 4)
        return std::string(text);
    auto length = static_cast<std::int32_t>(text.size());
    std::string out(text.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        status = U_ZERO_ERROR;
        std::int32_t needed = ucasemap_utf8ToLower(
            map.get(), out.data(), static_cast<std::int32_t>(out.size()), text.data(), length, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(needed), '\0');
            continue;
        }
        if (U_FAILURE(status))
            return std::string(text);
        out.resize(static_cast<std::size_t>(needed));
        return out;
    }
    return std::string(text);
}

} // namespace core
