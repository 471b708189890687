#include "core/Base64.h"

#include "core/Wipe.h"

namespace core {

namespace {

// 0xFF when lo <= c <= hi, else 0, with no branch and no table.
inline std::uint8_t in_range(std::uint8_t c, std::uint8_t lo, std::uint8_t hi)
{
    auto inside = static_cast<std::uint8_t>(static_cast<std::uint8_t>(c - lo) <= static_cast<std::uint8_t>(hi - lo));
    return static_cast<std::uint8_t>(0U - inside);
}

// The six bits a character stands for; a character outside the alphabet gives 0 and sets bits in
// `invalid`. The same operations run for every character, so the time does not depend on the text.
inline std::uint8_t sextet(std::uint8_t c, std::uint8_t& invalid)
{
    std::uint8_t upper = in_range(c, 'A', 'Z');
    std::uint8_t lower = in_range(c, 'a', 'z');
    std::uint8_t digit = in_range(c, '0', '9');
    std::uint8_t plus = in_range(c, '+', '+');
    std::uint8_t slash = in_range(c, '/', '/');
    auto value = static_cast<std::uint8_t>((upper & static_cast<std::uint8_t>(c - 'A'))
        | (lower & static_cast<std::uint8_t>(c - 'a' + 26)) | (digit & static_cast<std::uint8_t>(c - '0' + 52))
        | (plus & 62) | (slash & 63));
    invalid |= static_cast<std::uint8_t>(~(upper | lower | digit | plus | slash));
    return value;
}

// Blocks of quads: the character step runs over the whole block first, in a form the compiler
// turns into vector code, then the sextets are packed into bytes.
constexpr std::size_t k_block_quads = 16;

// The character for six bits, by the same steps for every value.
inline char base64_char(std::uint8_t v)
{
    auto at_least = [v](std::uint8_t n) { return static_cast<std::uint8_t>(0U - static_cast<unsigned>(v >= n)); };
    auto c = static_cast<std::uint8_t>(v + 'A');
    c = static_cast<std::uint8_t>(c + (at_least(26) & 6));
    c = static_cast<std::uint8_t>(c - (at_least(52) & 75));
    c = static_cast<std::uint8_t>(c - (at_least(62) & 15));
    c = static_cast<std::uint8_t>(c + (at_least(63) & 3));
    return static_cast<char>(c);
}

template <std::size_t Quads>
inline void encode_block(const std::uint8_t* in, char* out)
{
    std::uint8_t bits[Quads * 4];
    for (std::size_t q = 0; q < Quads; ++q) {
        const std::uint8_t* b = in + q * 3;
        bits[q * 4] = static_cast<std::uint8_t>(b[0] >> 2);
        bits[q * 4 + 1] = static_cast<std::uint8_t>(((b[0] << 4) | (b[1] >> 4)) & 0x3F);
        bits[q * 4 + 2] = static_cast<std::uint8_t>(((b[1] << 2) | (b[2] >> 6)) & 0x3F);
        bits[q * 4 + 3] = static_cast<std::uint8_t>(b[2] & 0x3F);
    }
    for (std::size_t i = 0; i < Quads * 4; ++i)
        out[i] = base64_char(bits[i]);
}

template <std::size_t Quads>
inline void decode_block(const std::uint8_t* in, std::uint8_t* out, std::uint8_t& invalid)
{
    std::uint8_t bits[Quads * 4];
    std::uint8_t bad = 0;
    for (std::size_t i = 0; i < Quads * 4; ++i)
        bits[i] = sextet(in[i], bad);
    invalid |= bad;
    for (std::size_t q = 0; q < Quads; ++q) {
        const std::uint8_t* s = bits + q * 4;
        out[q * 3] = static_cast<std::uint8_t>((s[0] << 2) | (s[1] >> 4));
        out[q * 3 + 1] = static_cast<std::uint8_t>((s[1] << 4) | (s[2] >> 2));
        out[q * 3 + 2] = static_cast<std::uint8_t>((s[2] << 6) | s[3]);
    }
}

} // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes)
{
    std::string out;
    base64_append(bytes, out);
    return out;
}

std::string base64_encode(std::string_view bytes)
{
    return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void base64_append(std::span<const std::uint8_t> bytes, std::string& out)
{
    const std::size_t start = out.size();
    out.resize(start + base64_encoded_size(bytes.size()));
    const std::uint8_t* in = bytes.data();
    char* to = out.data() + start;
    const std::size_t triples = bytes.size() / 3;
    std::size_t t = 0;
    for (; t + k_block_quads <= triples; t += k_block_quads) {
        encode_block<k_block_quads>(in, to);
        in += k_block_quads * 3;
        to += k_block_quads * 4;
    }
    for (; t < triples; ++t) {
        encode_block<1>(in, to);
        in += 3;
        to += 4;
    }
    const std::size_t rest = bytes.size() % 3;
    if (rest != 0) {
        std::uint8_t a = in[0];
        std::uint8_t b = rest == 2 ? in[1] : 0;
        to[0] = base64_char(static_cast<std::uint8_t>(a >> 2));
        to[1] = base64_char(static_cast<std::uint8_t>(((a << 4) | (b >> 4)) & 0x3F));
        to[2] = rest == 2 ? base64_char(static_cast<std::uint8_t>((b << 2) & 0x3F)) : '=';
        to[3] = '=';
    }
}

void base64_append(std::string_view bytes, std::string& out)
{
    base64_append(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), out);
}

std::optional<std::size_t> base64_decoded_size(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    if (text.empty())
        return 0;
    // The padding is part of the length, which is public; the characters before it are not.
    std::size_t padding = 0;
    if (text.back() == '=')
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    return text.size() / 4 * 3 - padding;
}

bool base64_decode_into(std::string_view text, std::uint8_t* out)
{
    auto size = base64_decoded_size(text);
    if (!size)
        return false;
    if (text.empty())
        return true;
    const std::size_t quads = text.size() / 4;
    const std::size_t padding = quads * 3 - *size;
    const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
    std::uint8_t* to = out;
    const std::size_t full = quads - (padding != 0 ? 1 : 0);

    // A block is read whole before its bytes are written, and the output never runs ahead of
    // the input, so `out` may be the text itself.
    std::uint8_t invalid = 0;
    std::size_t q = 0;
    for (; q + k_block_quads <= full; q += k_block_quads) {
        decode_block<k_block_quads>(in, to, invalid);
        in += k_block_quads * 4;
        to += k_block_quads * 3;
    }
    for (; q < full; ++q) {
        decode_block<1>(in, to, invalid);
        in += 4;
        to += 3;
    }
    std::uint8_t stray_bits = 0;
    if (padding != 0) {
        std::uint8_t a = sextet(in[0], invalid);
        std::uint8_t b = sextet(in[1], invalid);
        std::uint8_t c = padding == 1 ? sextet(in[2], invalid) : 0;
        to[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
        if (padding == 1) {
            to[1] = static_cast<std::uint8_t>((b << 4) | (c >> 2));
            stray_bits = static_cast<std::uint8_t>(c & 0x03);
        } else {
            stray_bits = static_cast<std::uint8_t>(b & 0x0F);
        }
    }
    // One decision for the whole text, after every character has been read.
    return (invalid | stray_bits) == 0;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text)
{
    auto size = base64_decoded_size(text);
    if (!size)
        return std::nullopt;
    std::vector<std::uint8_t> out(*size);
    if (!base64_decode_into(text, out.data())) {
        secure_wipe(out);
        return std::nullopt;
    }
    return out;
}

} // namespace core
