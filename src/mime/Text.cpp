#include "mime/Text.h"

#include "core/Utf8.h"

#include <cstdint>
#include <cstring>

namespace mime::text {

CodePoint decode_multibyte_at(std::string_view text, std::size_t pos)
{
    const auto b0 = static_cast<unsigned char>(text[pos]);
    std::size_t need = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        need = 1, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        need = 2, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        need = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
        return { 0xFFFD, 1, false };
    }
    if (pos + need >= text.size())
        return { 0xFFFD, 1, false };
    for (std::size_t i = 1; i <= need; ++i) {
        const auto b = static_cast<unsigned char>(text[pos + i]);
        if ((b & 0xC0) != 0x80)
            return { 0xFFFD, 1, false };
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return { 0xFFFD, 1, false };
    return { cp, need + 1, true };
}

void append_utf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_white_space(char32_t cp)
{
    return core::is_unicode_white_space(cp);
}

std::string_view trim_white(std::string_view text)
{
    return core::trim_unicode_white_space(text);
}

bool has_non_white(std::string_view text)
{
    return !core::is_blank(text);
}

bool contains_white(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto c = decode_at(text, i);
        if (c.valid && is_white_space(c.value))
            return true;
        i += c.length;
    }
    return false;
}

namespace {

// The end of the ASCII run starting at pos, eight bytes at a time.
std::size_t ascii_run_end(std::string_view bytes, std::size_t pos)
{
    constexpr std::uint64_t k_high_bits = 0x8080808080808080u;
    while (pos + 8 <= bytes.size()) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + pos, 8);
        if (word & k_high_bits)
            break;
        pos += 8;
    }
    while (pos < bytes.size() && static_cast<unsigned char>(bytes[pos]) < 0x80)
        ++pos;
    return pos;
}

} // namespace

std::string to_valid_utf8(std::string_view bytes)
{
    // Valid runs are copied whole; only an invalid sequence is written anew, as U+FFFD.
    std::string out;
    out.reserve(bytes.size());
    std::size_t run = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        i = ascii_run_end(bytes, i);
        if (i == bytes.size())
            break;
        const auto c = decode_multibyte_at(bytes, i);
        if (!c.valid) {
            out.append(bytes.substr(run, i - run));
            append_utf8(out, 0xFFFD);
            run = i + c.length;
        }
        i += c.length;
    }
    out.append(bytes.substr(run));
    return out;
}

std::string_view cut_at_boundary(std::string_view text, std::size_t limit)
{
    return core::utf8_cut(text, limit);
}

std::string ascii_lowered(std::string_view text)
{
    std::string out(text);
    for (auto& c : out)
        c = ascii_lower(c);
    return out;
}

bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

bool istarts_with(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

std::size_t ifind(std::string_view text, std::string_view needle, std::size_t from)
{
    if (needle.empty())
        return from <= text.size() ? from : std::string_view::npos;
    if (from >= text.size() || needle.size() > text.size() - from)
        return std::string_view::npos;
    const std::size_t last = text.size() - needle.size(); // the last possible start
    const char* base = text.data();
    auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    // A byte of the needle that has no case ("(" of "url(", "@" of "@import") is rare in text:
    // memchr finds its candidates and the needle is checked around each.
    std::size_t anchor = 0;
    while (anchor < needle.size() && is_letter(needle[anchor]))
        ++anchor;
    if (anchor < needle.size()) {
        for (std::size_t at = from + anchor; at <= last + anchor;) {
            const void* hit = std::memchr(base + at, needle[anchor], last + anchor - at + 1);
            if (!hit)
                break;
            const auto pos = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
            if (iequals(text.substr(pos - anchor, needle.size()), needle))
                return pos - anchor;
            at = pos + 1;
        }
        return std::string_view::npos;
    }
    // Letters only: the first byte in either case.
    const char lower = ascii_lower(needle[0]);
    const char upper = static_cast<char>(lower - 'a' + 'A');
    for (std::size_t i = from; i <= last; ++i)
        if ((base[i] == lower || base[i] == upper) && iequals(text.substr(i + 1, needle.size() - 1), needle.substr(1)))
            return i;
    return std::string_view::npos;
}

} // namespace mime::text
