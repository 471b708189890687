// The WHATWG Encoding Standard's labels (§4.2), mapped to the ICU converters that decode those
// encodings. The "replacement" encoding (ISO-2022-KR, ISO-2022-CN, HZ) decodes to one U+FFFD, as the
// standard says, and x-user-defined is left out. Labels the table does not list (UTF-7, EBCDIC
// pages, ...) are decoded by the ICU converter of that name, so every charset road has one
// decoder and one replacement rule.
#include "mime/Charset.h"

#include "core/Base64.h"
#include "core/Utf8.h"
#include "mime/Text.h"

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>
#include <vector>

namespace mime::charset {
namespace {

enum class Form : std::uint8_t {
    Plain,
    /// A 7-bit label ("us-ascii"): bytes that are valid multi-byte UTF-8 are read as UTF-8 (what
    /// such mail nearly always holds), any other 8-bit bytes as windows-1252.
    SevenBit,
    /// A multi-byte legacy encoding: a lone byte its converter maps to a private-use character
    /// (Microsoft's tables map lone 0x80, 0xA0, 0xFD-0xFF so) is no character of the encoding.
    MultiByte,
};

struct Encoding {
    std::string_view name; // WHATWG name (the ICU name for labels the table does not list)
    std::string_view icu; // ICU converter name; empty for replacement
    std::vector<std::string_view> labels;
    Form form = Form::Plain;
};

const std::vector<Encoding>& encodings()
{
    static const std::vector<Encoding> table = {
        { "UTF-8", "UTF-8",
            { "unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8" } },
        { "IBM866", "ibm-866_P100-1995", { "866", "cp866", "csibm866", "ibm866" } },
        { "ISO-8859-2", "ISO-8859-2",
            { "csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987", "l2",
                "latin2", "latin-2" } },
        { "ISO-8859-3", "ISO-8859-3",
            { "csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988", "l3",
                "latin3" } },
        { "ISO-8859-4", "ISO-8859-4",
            { "csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988", "l4",
                "latin4" } },
        { "ISO-8859-5", "ISO-8859-5",
            { "csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5",
                "iso_8859-5:1988" } },
        { "ISO-8859-6", "ISO-8859-6",
            { "arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6",
                "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6",
                "iso_8859-6:1987" } },
        { "ISO-8859-7", "ISO-8859-7",
            { "csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7",
                "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek" } },
        { "ISO-8859-8", "ISO-8859-8",
            { "csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8",
                "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual", "csiso88598i", "iso-8859-8-i", "logical" } },
        { "ISO-8859-10", "iso-8859_10-1998",
            { "csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6" } },
        { "ISO-8859-13", "ISO-8859-13", { "iso-8859-13", "iso8859-13", "iso885913" } },
        { "ISO-8859-14", "iso-8859_14-1998", { "iso-8859-14", "iso8859-14", "iso885914" } },
        { "ISO-8859-15", "ISO-8859-15",
            { "csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9", "latin9", "latin-9" } },
        { "ISO-8859-16", "iso-8859_16-2001", { "iso-8859-16" } },
        { "KOI8-R", "KOI8-R", { "cskoi8r", "koi", "koi8", "koi8-r", "koi8_r" } },
        { "KOI8-U", "KOI8-U", { "koi8-ru", "koi8-u" } },
        { "macintosh", "macos-0_2-10.2", { "csmacintosh", "mac", "macintosh", "x-mac-roman" } },
        { "windows-874", "windows-874-2000",
            { "dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874" } },
        { "windows-1250", "windows-1250", { "cp1250", "windows-1250", "x-cp1250" } },
        { "windows-1251", "windows-1251", { "cp1251", "windows-1251", "x-cp1251" } },
        { "windows-1252", "windows-1252",
            { "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100", "iso8859-1", "iso88591",
                "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "latin-1", "windows-1252", "x-cp1252" } },
        { "windows-1252", "windows-1252", { "ansi_x3.4-1968", "ascii", "us-ascii", "csascii", "iso646-us", "us" },
            Form::SevenBit },
        { "windows-1253", "windows-1253", { "cp1253", "windows-1253", "x-cp1253" } },
        { "windows-1254", "windows-1254",
            { "cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
                "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254" } },
        { "windows-1255", "windows-1255", { "cp1255", "windows-1255", "x-cp1255" } },
        { "windows-1256", "windows-1256", { "cp1256", "windows-1256", "x-cp1256" } },
        { "windows-1257", "windows-1257", { "cp1257", "windows-1257", "x-cp1257" } },
        { "windows-1258", "windows-1258", { "cp1258", "windows-1258", "x-cp1258" } },
        { "x-mac-cyrillic", "macos-7_3-10.2", { "x-mac-cyrillic", "x-mac-ukrainian" } },
        { "GBK", "GBK",
            { "chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58", "x-gbk",
                "cp936", "euc-cn", "ms936" }, Form::MultiByte },
        { "gb18030", "gb18030", { "gb18030" }, Form::MultiByte },
        { "Big5", "Big5-HKSCS", { "big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5" }, Form::MultiByte },
        { "EUC-JP", "EUC-JP", { "cseucpkdfmtjapanese", "euc-jp", "x-euc-jp" }, Form::MultiByte },
        { "ISO-2022-JP", "ISO-2022-JP", { "csiso2022jp", "iso-2022-jp" }, Form::MultiByte },
        { "Shift_JIS", "windows-31j",
            { "csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis", "cp932" }, Form::MultiByte },
        { "EUC-KR", "windows-949",
            { "cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989",
                "ksc5601", "ksc_5601", "windows-949", "cp949" }, Form::MultiByte },
        { "replacement", "",
            { "csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement" } },
        { "UTF-16BE", "UTF-16BE", { "unicodefffe", "utf-16be" } },
        { "UTF-16LE", "UTF-16LE",
            { "csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le" } },
    };
    return table;
}

struct ConverterClose {
    void operator()(UConverter* c) const noexcept { ucnv_close(c); }
};

// An entry for a label the table does not list, made once per ICU converter and kept (the
// pointers stay valid: a deque never moves its elements).
const Encoding* icu_encoding(const std::string& label)
{
    if (label.empty() || label.size() > 64)
        return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterClose> converter(ucnv_open(label.c_str(), &status));
    if (U_FAILURE(status) || !converter)
        return nullptr;
    const char* canonical = ucnv_getName(converter.get(), &status);
    if (U_FAILURE(status) || canonical == nullptr)
        return nullptr;
    struct Made {
        std::string name;
        Encoding encoding;
    };
    static std::mutex mutex;
    static std::deque<Made> made;
    std::lock_guard hold(mutex);
    for (const auto& entry : made)
        if (entry.name == canonical)
            return &entry.encoding;
    Made& entry = made.emplace_back();
    entry.name = canonical;
    Encoding& encoding = entry.encoding;
    encoding.name = entry.name;
    encoding.icu = entry.name;
    encoding.form = ucnv_getMaxCharSize(converter.get()) > 1 && ucnv_getMinCharSize(converter.get()) == 1
        ? Form::MultiByte
        : Form::Plain;
    return &encoding;
}

const Encoding* find(std::string_view label)
{
    const std::string key = text::ascii_lowered(text::trim_white(label));
    for (const auto& encoding : encodings())
        if (std::ranges::find(encoding.labels, key) != encoding.labels.end())
            return &encoding;
    // x-user-defined is the one WHATWG encoding left out on purpose; ICU knows no such converter.
    return icu_encoding(key);
}

// Every unmapped, malformed or cut sequence becomes one U+FFFD (ICU's own substitution writes some
// converters' SUB control instead).
void write_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
    UConverterCallbackReason reason, UErrorCode* status)
{
    if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR)
        return;
    static constexpr UChar replacement = 0xFFFD;
    *status = U_ZERO_ERROR;
    ucnv_cbToUWriteUChars(args, &replacement, 1, 0, status);
}

bool has_8bit(std::string_view bytes)
{
    return std::ranges::any_of(bytes, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

bool is_private_use(char16_t unit)
{
    return unit >= 0xE000 && unit <= 0xF8FF;
}

// The UTF-16 text of the bytes; for a multi-byte encoding with the source offset of every unit.
std::optional<std::u16string> to_units(const Encoding& encoding, std::string_view bytes)
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterClose> converter(ucnv_open(std::string(encoding.icu).c_str(), &status));
    if (U_FAILURE(status))
        return std::nullopt;
    ucnv_setToUCallBack(converter.get(), write_replacement, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status))
        return std::nullopt;
    const bool multi_byte = encoding.form == Form::MultiByte;
    std::u16string units(bytes.size() * 2 + 16, u'\0');
    std::vector<int32_t> offsets(multi_byte ? units.size() : 0);
    UChar* target = reinterpret_cast<UChar*>(units.data());
    UChar* const target_begin = target;
    const char* source = bytes.data();
    ucnv_toUnicode(converter.get(), &target, target_begin + units.size(), &source, bytes.data() + bytes.size(),
        multi_byte ? offsets.data() : nullptr, true, &status);
    if (U_FAILURE(status))
        return std::nullopt;
    const auto length = static_cast<std::size_t>(target - target_begin);
    units.resize(length);
    if (!multi_byte)
        return units;
    // A unit's source runs from its offset to the next unit's different one (or the end).
    std::size_t k = 0;
    while (k < length) {
        std::size_t next = k + 1;
        while (next < length && offsets[next] == offsets[k])
            ++next;
        const auto end = next < length && offsets[next] >= 0 ? static_cast<std::size_t>(offsets[next]) : bytes.size();
        if (next == k + 1 && is_private_use(units[k]) && offsets[k] >= 0
            && end == static_cast<std::size_t>(offsets[k]) + 1)
            units[k] = u'\uFFFD';
        k = next;
    }
    return units;
}

std::optional<std::string> decode_with(const Encoding& encoding, std::string_view bytes)
{
    if (encoding.icu.empty())
        return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
    if (encoding.name == "UTF-8")
        return text::to_valid_utf8(bytes);
    if (encoding.form == Form::SevenBit && has_8bit(bytes) && core::utf8_valid(bytes))
        return std::string(bytes);
    auto converted = to_units(encoding, bytes);
    if (!converted)
        return std::nullopt;
    const std::u16string& units = *converted;
    const auto length = static_cast<int32_t>(units.size());
    UErrorCode status = U_ZERO_ERROR;
    std::string out(static_cast<std::size_t>(length) * 3 + 4, '\0');
    int32_t written = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written,
        reinterpret_cast<const UChar*>(units.data()), length, 0xFFFD, nullptr, &status);
    if (U_FAILURE(status))
        return std::nullopt;
    out.resize(static_cast<std::size_t>(written));
    return out;
}

} // namespace

std::optional<std::string_view> encoding_for_label(std::string_view label)
{
    const Encoding* encoding = find(label);
    return encoding ? std::optional<std::string_view>(encoding->name) : std::nullopt;
}

std::optional<std::string> decode(std::string_view bytes, std::string_view label)
{
    const Encoding* encoding = find(label);
    return encoding ? decode_with(*encoding, bytes) : std::nullopt;
}

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Lenient, as mail readers are: characters outside the alphabet are skipped, '=' ends the data.
std::string base64_bytes(std::string_view text)
{
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        int v = -1;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else if (c == '=')
            break;
        if (v < 0)
            continue;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        if (++count == 4) {
            out += static_cast<char>((bits >> 16) & 0xFF);
            out += static_cast<char>((bits >> 8) & 0xFF);
            out += static_cast<char>(bits & 0xFF);
            bits = 0;
            count = 0;
        }
    }
    if (count == 2)
        out += static_cast<char>((bits >> 4) & 0xFF);
    else if (count == 3) {
        out += static_cast<char>((bits >> 10) & 0xFF);
        out += static_cast<char>((bits >> 2) & 0xFF);
    }
    return out;
}

// RFC 2047 "Q": '_' is a blank, "=XX" a byte; a '=' without two hex digits stays.
std::string q_bytes(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '_') {
            out += ' ';
        } else if (c == '=' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// RFC 2231 value bytes: "%XX" a byte, anything else as itself.
std::string percent_bytes(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string percent_encoded(std::string_view bytes)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')
            || std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos) {
            out += c;
        } else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    return out;
}

std::string utf8_word(std::string_view utf8)
{
    return "=?UTF-8?B?" + core::base64_encode(utf8) + "?=";
}

struct Word {
    std::size_t begin = 0;
    std::size_t end = 0; // one past "?="
    const Encoding* encoding = nullptr;
    std::string bytes;
};

bool is_token_char(char c)
{
    const auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b < 0x7F && c != '?';
}

// The encoded word starting at `at` ("=?charset?B|Q?text?="), if it is one.
std::optional<Word> word_at(std::string_view value, std::size_t at)
{
    std::size_t i = at + 2;
    const std::size_t charset_begin = i;
    while (i < value.size() && is_token_char(value[i]))
        ++i;
    if (i == charset_begin || i + 2 >= value.size() || value[i] != '?' || value[i + 2] != '?')
        return std::nullopt;
    std::string_view label = value.substr(charset_begin, i - charset_begin);
    label = label.substr(0, label.find('*')); // RFC 2231 §5 language
    const char method = static_cast<char>(value[i + 1] | 0x20);
    if (method != 'b' && method != 'q')
        return std::nullopt;
    const std::size_t text_begin = i + 3;
    const auto close = value.find("?=", text_begin);
    if (close == std::string_view::npos)
        return std::nullopt;
    const std::string_view payload = value.substr(text_begin, close - text_begin);
    if (payload.find_first_of(" \t") != std::string_view::npos)
        return std::nullopt;
    Word word;
    word.begin = at;
    word.end = close + 2;
    word.encoding = find(label);
    if (word.encoding)
        word.bytes = method == 'b' ? base64_bytes(payload) : q_bytes(payload);
    return word;
}

} // namespace

std::optional<std::string> with_utf8_words(std::string_view value)
{
    if (value.find("=?") == std::string_view::npos)
        return std::nullopt;
    std::string out;
    std::size_t copied = 0;
    bool changed = false;
    std::size_t at = value.find("=?");
    while (at != std::string_view::npos) {
        auto word = word_at(value, at);
        if (!word || !word->encoding) {
            at = value.find("=?", word ? word->end : at + 2);
            continue;
        }
        // Join the following words of the same encoding that only blanks separate from it.
        std::string bytes = std::move(word->bytes);
        std::size_t end = word->end;
        for (;;) {
            const auto next = value.find_first_not_of(" \t", end);
            if (next == std::string_view::npos || value.compare(next, 2, "=?") != 0)
                break;
            auto more = word_at(value, next);
            if (!more || more->encoding != word->encoding)
                break;
            bytes += more->bytes;
            end = more->end;
        }
        auto text = decode_with(*word->encoding, bytes);
        out.append(value.substr(copied, at - copied));
        out += utf8_word(text ? *text : text::to_valid_utf8(bytes));
        copied = end;
        changed = true;
        at = value.find("=?", end);
    }
    if (!changed)
        return std::nullopt;
    out.append(value.substr(copied));
    return out;
}

namespace {

// One "name=value" piece of a parameter list, as offsets into the value.
struct Piece {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string name; // lower-cased, blanks trimmed
    std::string_view value; // unquoted only when it was not a quoted string
    bool quoted = false;
};

std::vector<Piece> parameter_pieces(std::string_view value)
{
    std::vector<Piece> pieces;
    std::size_t start = value.find(';');
    while (start != std::string_view::npos) {
        std::size_t i = start + 1;
        bool quoted = false;
        for (; i < value.size(); ++i) {
            if (quoted && value[i] == '\\') {
                ++i;
                continue;
            }
            if (value[i] == '"')
                quoted = !quoted;
            else if (!quoted && value[i] == ';')
                break;
        }
        const std::size_t end = std::min(i, value.size());
        const std::string_view text = value.substr(start + 1, end - start - 1);
        if (const auto eq = text.find('='); eq != std::string_view::npos) {
            Piece piece;
            piece.begin = start + 1;
            piece.end = end;
            piece.name = text::ascii_lowered(text::trim_white(text.substr(0, eq)));
            piece.value = text::trim_white(text.substr(eq + 1));
            piece.quoted = piece.value.size() >= 2 && piece.value.front() == '"' && piece.value.back() == '"';
            pieces.push_back(std::move(piece));
        }
        start = end < value.size() ? end : std::string_view::npos;
    }
    return pieces;
}

struct Segment {
    std::size_t piece = 0;
    int number = 0; // -1: the single "name*=" form
    bool extended = false;
};

} // namespace

std::optional<std::string> with_utf8_parameters(std::string_view value)
{
    if (value.find('*') == std::string_view::npos)
        return with_utf8_words(value);
    const auto pieces = parameter_pieces(value);
    // Group the RFC 2231 pieces by base name.
    std::vector<std::pair<std::string, std::vector<Segment>>> families;
    for (std::size_t p = 0; p < pieces.size(); ++p) {
        const std::string& name = pieces[p].name;
        const auto star = name.find('*');
        if (star == std::string::npos || star == 0)
            continue;
        Segment segment { p, -1, false };
        std::string_view rest = std::string_view(name).substr(star + 1);
        if (rest.empty()) {
            segment.extended = true;
        } else {
            segment.extended = rest.back() == '*';
            if (segment.extended)
                rest.remove_suffix(1);
            if (rest.empty() || rest.size() > 3 || !std::ranges::all_of(rest, [](char c) { return c >= '0' && c <= '9'; }))
                continue;
            segment.number = std::stoi(std::string(rest));
        }
        const std::string base = name.substr(0, star);
        auto family = std::ranges::find_if(families, [&](const auto& f) { return f.first == base; });
        if (family == families.end())
            family = families.insert(families.end(), { base, {} });
        family->second.push_back(segment);
    }
    struct Replacement {
        std::size_t piece;
        std::string text;
    };
    std::vector<Replacement> replacements;
    std::vector<bool> removed(pieces.size(), false);
    for (auto& [base, segments] : families) {
        std::ranges::sort(segments, {}, &Segment::number);
        const Segment& first = segments.front();
        if (!first.extended || first.number > 0 || (first.number < 0 && segments.size() > 1))
            continue;
        const std::string_view head = pieces[first.piece].value;
        const auto quote1 = head.find('\'');
        const auto quote2 = quote1 == std::string_view::npos ? quote1 : head.find('\'', quote1 + 1);
        if (quote2 == std::string_view::npos)
            continue;
        const Encoding* encoding = find(head.substr(0, quote1));
        if (!encoding)
            continue;
        std::string bytes = percent_bytes(head.substr(quote2 + 1));
        int expected = first.number + 1;
        bool whole = true;
        for (std::size_t s = 1; s < segments.size(); ++s) {
            if (segments[s].number != expected++) {
                whole = false;
                break;
            }
            const Piece& piece = pieces[segments[s].piece];
            std::string_view text = piece.value;
            if (piece.quoted)
                text = text.substr(1, text.size() - 2);
            bytes += segments[s].extended ? percent_bytes(text) : std::string(text);
        }
        if (!whole)
            continue;
        auto decoded = decode_with(*encoding, bytes);
        replacements.push_back({ first.piece,
            " " + base + "*=UTF-8''" + percent_encoded(decoded ? *decoded : text::to_valid_utf8(bytes)) });
        for (const auto& segment : segments)
            removed[segment.piece] = true;
    }
    if (replacements.empty())
        return with_utf8_words(value);
    std::string out;
    std::size_t copied = 0;
    for (std::size_t p = 0; p < pieces.size(); ++p) {
        if (!removed[p])
            continue;
        // The piece and the ';' before it go; a replacement takes the first piece's place.
        out.append(value.substr(copied, pieces[p].begin - 1 - copied));
        for (const auto& r : replacements)
            if (r.piece == p)
                out += ";" + r.text;
        copied = pieces[p].end;
    }
    out.append(value.substr(copied));
    auto words = with_utf8_words(out);
    return words ? std::move(words) : std::move(out);
}

} // namespace mime::charset
