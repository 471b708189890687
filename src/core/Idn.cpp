// Display form of domain names. UTS #46 (ICU, nontransitional, Bidi and ContextJ rules) gives the
// A-label and U-label forms; each non-ASCII U-label then goes through ICU's UTS #39 spoof checker
// at the highly restrictive level (one script, or the CJK combinations with Latin), with the
// invisible-character, mixed-number and hidden-overlay checks, and its confusable skeleton must not
// be all ASCII (a whole-script look-alike of an ASCII label, as Cyrillic "аррӏе"). A domain that is
// not valid IDNA is shown label by label: ASCII labels as written, other labels as RFC 3492
// punycode of their code points, so nothing but ASCII reaches the reader from a doubtful name.
#include "core/Idn.h"

#include "core/Utf8.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/uidna.h>
#include <unicode/uspoof.h>
#include <vector>

namespace core {
namespace {

const UIDNA* uts46()
{
    static const UIDNA* idna = [] {
        UErrorCode err = U_ZERO_ERROR;
        UIDNA* p = uidna_openUTS46(
            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
            &err);
        return U_FAILURE(err) ? nullptr : p;
    }();
    return idna;
}

// The spoof checker is only read after set-up, which ICU allows from any number of threads.
const USpoofChecker* spoof_checker()
{
    static const USpoofChecker* checker = [] {
        UErrorCode err = U_ZERO_ERROR;
        USpoofChecker* sc = uspoof_open(&err);
        if (U_FAILURE(err))
            return static_cast<USpoofChecker*>(nullptr);
        uspoof_setChecks(
            sc, USPOOF_RESTRICTION_LEVEL | USPOOF_INVISIBLE | USPOOF_MIXED_NUMBERS | USPOOF_HIDDEN_OVERLAY, &err);
        uspoof_setRestrictionLevel(sc, USPOOF_HIGHLY_RESTRICTIVE);
        if (U_FAILURE(err)) {
            uspoof_close(sc);
            return static_cast<USpoofChecker*>(nullptr);
        }
        return sc;
    }();
    return checker;
}

bool is_ascii(std::string_view text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

bool has_a_label(std::string_view domain)
{
    for (std::size_t start = 0; start <= domain.size();) {
        const auto dot = domain.find('.', start);
        const auto label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label[2] == '-'
            && label[3] == '-')
            return true;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return false;
}

enum class Direction { ToAscii, ToUnicode };

// UTS #46 processing of a whole name; nothing when ICU reports an error other than the DNS length
// and hyphen-position ones, which a display form need not enforce.
std::optional<std::string> uts46_convert(std::string_view domain, Direction direction)
{
    const UIDNA* idna = uts46();
    if (!idna || domain.size() > 0x7FFFFFF)
        return std::nullopt;
    std::string out(domain.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode err = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const auto in_size = static_cast<int32_t>(domain.size());
        const auto out_size = static_cast<int32_t>(out.size());
        const int32_t n = direction == Direction::ToAscii
            ? uidna_nameToASCII_UTF8(idna, domain.data(), in_size, out.data(), out_size, &info, &err)
            : uidna_nameToUnicodeUTF8(idna, domain.data(), in_size, out.data(), out_size, &info, &err);
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(n) + 1, '\0');
            continue;
        }
        constexpr uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG
            | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN
            | UIDNA_ERROR_HYPHEN_3_4;
        if (U_FAILURE(err) || (info.errors & ~ignored) != 0)
            return std::nullopt;
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    return std::nullopt;
}

bool skeleton_is_ascii(const USpoofChecker* sc, std::string_view label)
{
    std::string skeleton(label.size() * 3 + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode err = U_ZERO_ERROR;
        const int32_t n = uspoof_getSkeletonUTF8(sc, 0, label.data(), static_cast<int32_t>(label.size()),
            skeleton.data(), static_cast<int32_t>(skeleton.size()), &err);
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            skeleton.assign(static_cast<std::size_t>(n) + 1, '\0');
            continue;
        }
        if (U_FAILURE(err))
            return true; // counted as a look-alike: the label is not shown in Unicode
        skeleton.resize(static_cast<std::size_t>(n));
        return is_ascii(skeleton);
    }
    return true;
}

std::vector<char32_t> code_points_of(std::string_view text)
{
    std::vector<char32_t> points;
    for (std::size_t i = 0; i < text.size();) {
        if (auto c = utf8_decode(text, i))
            points.push_back(*c);
        else
            points.push_back(U'\uFFFD'), ++i;
    }
    return points;
}

std::string utf8_of(const icu::UnicodeString& text)
{
    std::string out;
    text.toUTF8String(out);
    return out;
}

icu::UnicodeString unicode_of(std::string_view text)
{
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

// Characters that read as a hyphen or a dot beside Latin letters (dashes, a minus sign, the Han
// "one", the katakana prolonged sound mark, interpuncts).
bool hyphen_or_dot_like(char32_t c)
{
    return (c >= 0x2010 && c <= 0x2015) || c == 0x2212 || c == 0x2043 || c == 0x02D7 || c == 0xFE58 || c == 0xFE63
        || c == 0xFF0D || c == 0x2027 || c == 0x00B7 || c == 0x0387 || c == 0x30FB || c == 0xFF65 || c == 0x4E00
        || c == 0x4E28 || c == 0x4E36 || c == 0x4E3F || c == 0x30FC || c == 0xFF70 || c == 0x3161 || c == 0x1173
        || c == 0x2500 || c == 0x2501 || c == 0x23AF || c == 0x06D4;
}

// Latin letters without a visible mark that read as an ASCII letter (kra as "k", dotless i,
// script g, small capitals ...), with the letter they read as.
char32_t ascii_reading(char32_t c)
{
    switch (c) {
    case 0x0138: return U'k'; // ĸ
    case 0x0131: return U'i'; // ı
    case 0x0237: return U'j'; // ȷ
    case 0x0261: return U'g'; // ɡ
    case 0x0251: return U'a'; // ɑ
    case 0x0269: return U'i'; // ɩ
    case 0x01C0: return U'l'; // ǀ
    case 0x0185: return U'b'; // ƅ
    case 0x0280: return U'r'; // ʀ
    case 0x026A: return U'i'; // ɪ
    case 0x028F: return U'y'; // ʏ
    case 0x0274: return U'n'; // ɴ
    case 0x0299: return U'b'; // ʙ
    case 0x0262: return U'g'; // ɢ
    case 0x029F: return U'l'; // ʟ
    case 0x029C: return U'h'; // ʜ
    case 0x1D00: return U'a'; // ᴀ
    case 0x1D04: return U'c'; // ᴄ
    case 0x1D05: return U'd'; // ᴅ
    case 0x1D07: return U'e'; // ᴇ
    case 0x1D0B: return U'k'; // ᴋ
    case 0x1D0D: return U'm'; // ᴍ
    case 0x1D0F: return U'o'; // ᴏ
    case 0x1D18: return U'p'; // ᴘ
    case 0x1D1B: return U't'; // ᴛ
    case 0x1D1C: return U'u'; // ᴜ
    case 0x1D20: return U'v'; // ᴠ
    case 0x1D21: return U'w'; // ᴡ
    case 0x1D22: return U'z'; // ᴢ
    default: return 0;
    }
}

// Letters whose only mark is small enough to be missed (a dot above or below, a comma, ring,
// macron or diaeresis below): "ġ", "ạ", "ḃ" read as "g", "a", "b".
bool small_mark(char32_t mark)
{
    return mark == 0x0307 || mark == 0x0323 || mark == 0x0324 || mark == 0x0325 || mark == 0x0326 || mark == 0x0331
        || mark == 0x032D || mark == 0x032E || mark == 0x0330;
}

// Top-level domains whose languages write such letters (Polish, Lithuanian, Latvian, Maltese,
// Vietnamese, Romanian, Turkish, Azerbaijani): there they are shown.
bool small_marks_native(std::string_view tld)
{
    constexpr std::string_view k_native[] = { "pl", "lt", "lv", "mt", "vn", "ro", "tr", "az" };
    for (std::string_view native : k_native)
        if (tld == native)
            return true;
    return false;
}

// Second-level labels of widely used domains: a label that reads as one of them once its marks are
// dropped and its letters mapped to their skeleton is never shown in Unicode.
constexpr std::string_view k_top_labels[] = { "adobe", "airbnb", "alibaba", "aliexpress", "amazon",
    "americanexpress", "apple", "baidu", "bankofamerica", "barclays", "bbc", "binance", "bing", "blockchain",
    "booking", "chase", "citibank", "cloudflare", "cnn", "coinbase", "costco", "craigslist", "dhl", "discord",
    "dropbox", "ebay", "espn", "etsy", "facebook", "fedex", "firefox", "github", "gitlab", "gmail", "gmx", "google",
    "hsbc", "icloud", "ikea", "imdb", "instagram", "intel", "linkedin", "live", "mastercard", "medium", "microsoft",
    "mozilla", "naver", "netflix", "nvidia", "nytimes", "office", "office365", "outlook", "paypal", "pinterest",
    "proton", "protonmail", "quora", "rakuten", "reddit", "revolut", "samsung", "santander", "shopify", "skype",
    "slack", "sony", "spotify", "steampowered", "stripe", "taobao", "telegram", "tiktok", "tumblr", "tutanota",
    "twitch", "twitter", "visa", "walmart", "wellsfargo", "whatsapp", "wikipedia", "windows", "wordpress", "yahoo",
    "yandex", "youtube", "zoom" };

std::string skeleton_of(const USpoofChecker* sc, std::string_view text)
{
    std::string skeleton(text.size() * 3 + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode err = U_ZERO_ERROR;
        const int32_t n = uspoof_getSkeletonUTF8(sc, 0, text.data(), static_cast<int32_t>(text.size()),
            skeleton.data(), static_cast<int32_t>(skeleton.size()), &err);
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            skeleton.assign(static_cast<std::size_t>(n) + 1, '\0');
            continue;
        }
        if (U_FAILURE(err))
            return {};
        skeleton.resize(static_cast<std::size_t>(n));
        return skeleton;
    }
    return {};
}

// The label with its marks dropped and look-alike letters read as ASCII, then through the UTS #39
// skeleton.
std::string reading_skeleton(const USpoofChecker* sc, std::string_view label)
{
    UErrorCode err = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(err);
    if (U_FAILURE(err) || nfd == nullptr)
        return {};
    icu::UnicodeString decomposed = nfd->normalize(unicode_of(label), err);
    if (U_FAILURE(err))
        return {};
    icu::UnicodeString plain;
    for (int32_t i = 0; i < decomposed.length();) {
        UChar32 c = decomposed.char32At(i);
        i += U16_LENGTH(c);
        if (u_getIntPropertyValue(c, UCHAR_GENERAL_CATEGORY) == U_NON_SPACING_MARK)
            continue;
        char32_t reading = ascii_reading(static_cast<char32_t>(c));
        plain.append(static_cast<UChar32>(reading != 0 ? reading : static_cast<char32_t>(c)));
    }
    return skeleton_of(sc, utf8_of(plain));
}

// The skeletons of the top labels, made once (read-only afterwards, so safe from any thread).
const std::vector<std::string>& top_label_skeletons(const USpoofChecker* sc)
{
    static const std::vector<std::string> skeletons = [sc] {
        std::vector<std::string> list;
        for (std::string_view top : k_top_labels)
            list.push_back(skeleton_of(sc, top));
        return list;
    }();
    return skeletons;
}

// The browser-style checks ICU's spoof checker does not make.
bool passes_display_policy(const USpoofChecker* sc, std::string_view label, std::string_view tld)
{
    std::vector<char32_t> points = code_points_of(label);
    bool latin_greek_cyrillic = false;
    for (char32_t c : points) {
        UErrorCode err = U_ZERO_ERROR;
        UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &err);
        if (script == USCRIPT_LATIN || script == USCRIPT_GREEK || script == USCRIPT_CYRILLIC || (c >= '0' && c <= '9'))
            latin_greek_cyrillic = true;
    }
    for (std::size_t i = 0; i < points.size(); ++i) {
        char32_t c = points[i];
        // A middle dot between two "l" is Catalan ("l·l"); elsewhere it reads as a dot.
        if (c == 0x00B7 && i > 0 && i + 1 < points.size() && points[i - 1] == U'l' && points[i + 1] == U'l')
            continue;
        if (hyphen_or_dot_like(c) && latin_greek_cyrillic)
            return false;
        if (ascii_reading(c) != 0 && !(c == 0x0131 && small_marks_native(tld)))
            return false;
    }
    if (!small_marks_native(tld)) {
        UErrorCode err = U_ZERO_ERROR;
        const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(err);
        if (U_FAILURE(err) || nfd == nullptr)
            return false;
        icu::UnicodeString decomposed = nfd->normalize(unicode_of(label), err);
        if (U_FAILURE(err))
            return false;
        UChar32 base = 0;
        for (int32_t i = 0; i < decomposed.length();) {
            UChar32 c = decomposed.char32At(i);
            i += U16_LENGTH(c);
            if (u_getIntPropertyValue(c, UCHAR_GENERAL_CATEGORY) != U_NON_SPACING_MARK) {
                base = c;
                continue;
            }
            bool ascii_letter = (base >= 'a' && base <= 'z') || (base >= 'A' && base <= 'Z');
            if (ascii_letter && small_mark(static_cast<char32_t>(c)))
                return false;
        }
    }
    std::string skeleton = reading_skeleton(sc, label);
    if (skeleton.empty())
        return false;
    const auto& tops = top_label_skeletons(sc);
    return std::find(tops.begin(), tops.end(), skeleton) == tops.end();
}

// One non-ASCII U-label under its top-level domain: may it be shown as it is?
bool label_displayable(std::string_view label, std::string_view tld)
{
    const USpoofChecker* sc = spoof_checker();
    if (!sc)
        return false;
    UErrorCode err = U_ZERO_ERROR;
    const int32_t verdict = uspoof_check2UTF8(sc, label.data(), static_cast<int32_t>(label.size()), nullptr, &err);
    if (U_FAILURE(err) || verdict != 0)
        return false;
    return !skeleton_is_ascii(sc, label) && passes_display_policy(sc, label, tld);
}

// RFC 3492 §6.3 with the §5 parameters, for a label of code points that includes a non-basic one.
char punycode_digit(std::uint64_t d)
{
    return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
}

std::uint64_t punycode_adapt(std::uint64_t delta, std::uint64_t points, bool first)
{
    delta = first ? delta / 700 : delta / 2;
    delta += delta / points;
    std::uint64_t k = 0;
    while (delta > ((36 - 1) * 26) / 2) {
        delta /= 36 - 1;
        k += 36;
    }
    return k + (36 * delta) / (delta + 38);
}

std::string punycode(const std::vector<char32_t>& input)
{
    std::string out;
    for (char32_t c : input)
        if (c < 0x80)
            out.push_back(static_cast<char>(c));
    const std::size_t basic = out.size();
    if (basic > 0)
        out.push_back('-');
    std::uint64_t n = 0x80, delta = 0, bias = 72;
    for (std::size_t handled = basic; handled < input.size(); ++delta, ++n) {
        std::uint64_t m = UINT64_MAX;
        for (char32_t c : input)
            if (c >= n && c < m)
                m = c;
        delta += (m - n) * (handled + 1);
        n = m;
        for (char32_t c : input) {
            if (c < n)
                ++delta;
            if (c != n)
                continue;
            std::uint64_t q = delta;
            for (std::uint64_t k = 36;; k += 36) {
                const std::uint64_t t = k <= bias ? 1 : (k >= bias + 26 ? 26 : k - bias);
                if (q < t)
                    break;
                out.push_back(punycode_digit(t + (q - t) % (36 - t)));
                q = (q - t) / (36 - t);
            }
            out.push_back(punycode_digit(q));
            bias = punycode_adapt(delta, handled + 1, handled == basic);
            delta = 0;
            ++handled;
        }
    }
    return out;
}

// Longest label the fallback encodes; 64-bit deltas cannot overflow below it.
constexpr std::size_t k_max_fallback_label = 65536;

// A name that is not valid IDNA: ASCII labels as written, each other label as "xn--" and the
// punycode of its code points (ill-formed bytes as U+FFFD).
std::string fallback_a_labels(std::string_view domain)
{
    std::string out;
    for (std::size_t start = 0; start <= domain.size();) {
        const auto dot = domain.find('.', start);
        const auto label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (is_ascii(label)) {
            out.append(label);
        } else {
            std::vector<char32_t> points;
            for (std::size_t i = 0; i < label.size() && points.size() < k_max_fallback_label;) {
                if (auto c = utf8_decode(label, i))
                    points.push_back(*c);
                else
                    points.push_back(U'\uFFFD'), ++i;
            }
            out += "xn--";
            out += punycode(points);
        }
        if (dot == std::string_view::npos)
            break;
        out.push_back('.');
        start = dot + 1;
    }
    return out;
}

std::string nfc(std::string_view text)
{
    UErrorCode err = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(err);
    if (U_FAILURE(err) || normalizer == nullptr || !utf8_valid(text) || text.size() > 0x7FFFFFF)
        return std::string(text);
    icu::UnicodeString unicode
        = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    icu::UnicodeString normal = normalizer->normalize(unicode, err);
    if (U_FAILURE(err))
        return std::string(text);
    std::string out;
    normal.toUTF8String(out);
    return out;
}

} // namespace

std::string domain_key(std::string_view domain)
{
    if (domain.empty())
        return {};
    if (domain.front() == '[')
        return full_lowercase(domain);
    if (auto ascii = uts46_convert(domain, Direction::ToAscii)) {
        for (char& c : *ascii)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return *ascii;
    }
    return full_lowercase(nfc(domain));
}

std::string address_key(std::string_view local_part, std::string_view domain)
{
    return full_lowercase(nfc(local_part)) + "@" + domain_key(domain);
}

std::string address_key(std::string_view address)
{
    const auto at = address.rfind('@');
    if (at == std::string_view::npos)
        return full_lowercase(nfc(address));
    return address_key(address.substr(0, at), address.substr(at + 1));
}

std::string display_domain(std::string_view domain)
{
    if (domain.empty() || domain.front() == '[' || (is_ascii(domain) && !has_a_label(domain)))
        return std::string(domain);
    auto ascii = uts46_convert(domain, Direction::ToAscii);
    if (!ascii)
        return is_ascii(domain) ? std::string(domain) : fallback_a_labels(domain);
    auto unicode = uts46_convert(*ascii, Direction::ToUnicode);
    if (!unicode)
        return *ascii;
    const auto last_dot = ascii->rfind('.');
    const std::string_view tld = last_dot == std::string::npos ? std::string_view() : std::string_view(*ascii).substr(last_dot + 1);
    for (std::size_t start = 0; start <= unicode->size();) {
        const auto dot = unicode->find('.', start);
        const auto label = std::string_view(*unicode).substr(
            start, dot == std::string::npos ? std::string_view::npos : dot - start);
        if (!is_ascii(label) && !label_displayable(label, tld))
            return *ascii;
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return *unicode;
}

std::string display_address(std::string_view address)
{
    std::string_view prefix;
    std::string_view suffix;
    if (address.size() > 1 && address.back() == '>') {
        const auto open = address.rfind('<');
        if (open != std::string_view::npos) {
            prefix = address.substr(0, open + 1);
            suffix = address.substr(address.size() - 1);
            address = address.substr(open + 1, address.size() - open - 2);
        }
    }
    const auto at = address.rfind('@');
    std::string out(prefix);
    if (at == std::string_view::npos) {
        out.append(address);
    } else {
        out.append(address.substr(0, at + 1));
        out += display_domain(address.substr(at + 1));
    }
    out.append(suffix);
    return out;
}

} // namespace core
