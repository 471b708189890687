// Small text helpers shared inside the MIME package: UTF-8 stepping, Unicode White_Space (ICU),
// ASCII case folding and trimming.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mime::text {

struct CodePoint {
    char32_t value = 0;
    std::size_t length = 1; // bytes taken; 1 for an invalid byte
    bool valid = false;
};

CodePoint decode_multibyte_at(std::string_view text, std::size_t pos);

/// Decodes the code point at pos (pos < text.size()); an invalid sequence takes one byte. Inline
/// for the ASCII case, which is most of the text the package steps through.
inline CodePoint decode_at(std::string_view text, std::size_t pos)
{
    const auto b0 = static_cast<unsigned char>(text[pos]);
    if (b0 < 0x80)
        return { b0, 1, true };
    return decode_multibyte_at(text, pos);
}
void append_utf8(std::string& out, char32_t cp);
/// Unicode White_Space property.
bool is_white_space(char32_t cp);
/// Trims Unicode white space at both ends.
std::string_view trim_white(std::string_view text);
bool has_non_white(std::string_view text);
bool contains_white(std::string_view text);
/// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);
/// Cuts to at most limit bytes, moved back to a character boundary.
std::string_view cut_at_boundary(std::string_view text, std::size_t limit);

constexpr char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lowered(std::string_view text);
bool iequals(std::string_view a, std::string_view b);
bool istarts_with(std::string_view text, std::string_view prefix);
/// ASCII case-insensitive search; npos when absent.
std::size_t ifind(std::string_view text, std::string_view needle, std::size_t from = 0);

} // namespace mime::text
