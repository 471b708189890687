// The WHATWG Encoding Standard's labels (§4.2), mapped to the ICU converters that decode those
// encodings. The "replacement" encoding (ISO-2022-KR, ISO-2022-CN, HZ) decodes to one U+FFFD, as the
// standard says, and x-user-defined is left out.
#include "mime/Charset.h"

#include "mime/Text.h"

#include <algorithm>
#include <array>
#include <memory>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>
#include <vector>

namespace mime::charset {
namespace {

struct Encoding {
    std::string_view name; // WHATWG name
    std::string_view icu; // ICU converter name; empty for replacement
    std::vector<std::string_view> labels;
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
            { "ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100",
                "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "latin-1", "us-ascii",
                "windows-1252", "x-cp1252" } },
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
                "cp936", "euc-cn", "ms936" } },
        { "gb18030", "gb18030", { "gb18030" } },
        { "Big5", "Big5-HKSCS", { "big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5" } },
        { "EUC-JP", "EUC-JP", { "cseucpkdfmtjapanese", "euc-jp", "x-euc-jp" } },
        { "ISO-2022-JP", "ISO-2022-JP", { "csiso2022jp", "iso-2022-jp" } },
        { "Shift_JIS", "windows-31j",
            { "csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis", "cp932" } },
        { "EUC-KR", "windows-949",
            { "cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989",
                "ksc5601", "ksc_5601", "windows-949", "cp949" } },
        { "replacement", "",
            { "csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement" } },
        { "UTF-16BE", "UTF-16BE", { "unicodefffe", "utf-16be" } },
        { "UTF-16LE", "UTF-16LE",
            { "csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le" } },
    };
    return table;
}

const Encoding* find(std::string_view label)
{
    const std::string key = text::ascii_lowered(text::trim_white(label));
    for (const auto& encoding : encodings())
        if (std::ranges::find(encoding.labels, key) != encoding.labels.end())
            return &encoding;
    return nullptr;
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

struct ConverterClose {
    void operator()(UConverter* c) const noexcept { ucnv_close(c); }
};

} // namespace

std::optional<std::string_view> encoding_for_label(std::string_view label)
{
    const Encoding* encoding = find(label);
    return encoding ? std::optional<std::string_view>(encoding->name) : std::nullopt;
}

std::optional<std::string> decode(std::string_view bytes, std::string_view label)
{
    const Encoding* encoding = find(label);
    if (!encoding)
        return std::nullopt;
    if (encoding->icu.empty())
        return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
    if (encoding->name == "UTF-8")
        return text::to_valid_utf8(bytes);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterClose> converter(ucnv_open(std::string(encoding->icu).c_str(), &status));
    if (U_FAILURE(status))
        return std::nullopt;
    ucnv_setToUCallBack(converter.get(), write_replacement, nullptr, nullptr, nullptr, &status);
    std::u16string units(bytes.size() * 2 + 16, u'\0');
    const auto length = ucnv_toUChars(converter.get(), reinterpret_cast<UChar*>(units.data()),
        static_cast<int32_t>(units.size()), bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    if (U_FAILURE(status))
        return std::nullopt;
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

} // namespace mime::charset
