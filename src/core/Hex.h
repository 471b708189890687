// Hexadecimal digits and byte strings, most significant nibble first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace core {

/// The value of each byte as a hexadecimal digit of either case, -1 for any other: one look-up
/// per digit, as ids are parsed for every row a store reads.
inline constexpr std::array<std::int8_t, 256> k_hex_digit_values = [] {
    std::array<std::int8_t, 256> values {};
    values.fill(-1);
    for (int c = '0'; c <= '9'; ++c)
        values[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) {
        values[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
        values[static_cast<std::size_t>(c - 'a' + 'A')] = static_cast<std::int8_t>(c - 'a' + 10);
    }
    return values;
}();

/// The value of one hexadecimal digit of either case, or -1 for any other character.
constexpr int hex_digit_value(char c)
{
    return k_hex_digit_values[static_cast<unsigned char>(c)];
}

/// The digit for the low four bits of value, lower case unless upper is set.
constexpr char hex_digit(unsigned value, bool upper = false)
{
    constexpr char lower_digits[] = "0123456789abcdef";
    constexpr char upper_digits[] = "0123456789ABCDEF";
    return (upper ? upper_digits : lower_digits)[value & 0x0f];
}

/// Appends two lower-case digits per byte to out.
void hex_append(std::span<const std::uint8_t> bytes, std::string& out);
/// Two lower-case digits per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);
/// Reads exactly 2 * out.size() digits of either case into out. False for another length or a
/// character that is not a digit; out may then be partly written.
bool hex_decode(std::string_view text, std::span<std::uint8_t> out);

} // namespace core
