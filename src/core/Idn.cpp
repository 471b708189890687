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
#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/uidna.h>
#include <unicode/uspoof.h>
#include <vector>

namespace core {
namespace {

// The ASCII letter a Latin letter reads as, and whether it reads so without any visible mark.
struct LatinReading {
    char ascii = 0;
    bool unmarked = false;
};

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

// The same processing without the Bidi and ContextJ rules: the one A-label form of a name that
// the strict rules refuse, so its U-label and A-label spellings still meet.
const UIDNA* uts46_lenient()
{
    static const UIDNA* idna = [] {
        UErrorCode err = U_ZERO_ERROR;
        UIDNA* p = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE, &err);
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
std::optional<std::string> uts46_convert(std::string_view domain, Direction direction, const UIDNA* idna = uts46())
{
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

// A letter without a visible mark that reads as an ASCII letter, yet is an ordinary letter of the
// languages written under this top-level domain: the dotless "ı" of Turkish and Azerbaijani.
bool native_letter(char32_t c, std::string_view tld)
{
    return c == 0x0131 && (tld == "tr" || tld == "az");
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

std::string name_of(UChar32 c)
{
    char name[256];
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = u_charName(c, U_UNICODE_CHAR_NAME, name, sizeof name, &err);
    if (U_FAILURE(err) || n <= 0 || n >= static_cast<int32_t>(sizeof name))
        return {};
    return std::string(name, static_cast<std::size_t>(n));
}

// The base letter a Latin letter's character name gives: "LATIN SMALL LETTER D WITH HOOK" reads
// as "d" (marked), "LATIN LETTER SMALL CAPITAL G", "LATIN SMALL LETTER DOTLESS I" and "LATIN SMALL
// LETTER SCRIPT G" as "g", "i", "g" without a mark. Names of other shapes (TURNED, REVERSED, KRA,
// ALPHA, ...) give nothing.
LatinReading reading_from_name(std::string_view name)
{
    constexpr std::string_view k_prefixes[] = { "LATIN SMALL LETTER ", "LATIN CAPITAL LETTER ", "LATIN LETTER " };
    std::string_view rest;
    for (std::string_view prefix : k_prefixes) {
        if (name.starts_with(prefix)) {
            rest = name.substr(prefix.size());
            break;
        }
    }
    if (rest.empty())
        return {};
    bool variant = false;
    for (std::string_view modifier : { std::string_view("SMALL CAPITAL "), std::string_view("DOTLESS "),
             std::string_view("SCRIPT ") }) {
        if (rest.starts_with(modifier)) {
            rest.remove_prefix(modifier.size());
            variant = true;
            break;
        }
    }
    if (rest.empty() || rest[0] < 'A' || rest[0] > 'Z')
        return {};
    if (rest.size() == 1)
        return { static_cast<char>(rest[0] - 'A' + 'a'), true };
    // "D WITH SMALL LETTER Z WITH CARON" is a digraph, not a marked "d".
    if (rest.substr(1).starts_with(" WITH ") && rest.find("LETTER") == std::string_view::npos)
        return { static_cast<char>(rest[0] - 'A' + 'a'), variant };
    return {};
}

bool is_ascii_letter(char32_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char ascii_lower(char32_t c)
{
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

// The reading the UTS #39 skeleton gives: one ASCII letter (unmarked: "ɑ", "ǀ", "ɩ"), or one
// ASCII letter followed by combining marks only.
LatinReading reading_from_skeleton(const std::string& skeleton)
{
    std::vector<char32_t> points = code_points_of(skeleton);
    if (points.empty() || !is_ascii_letter(points.front()))
        return {};
    for (std::size_t i = 1; i < points.size(); ++i)
        if (u_getIntPropertyValue(static_cast<UChar32>(points[i]), UCHAR_GENERAL_CATEGORY) != U_NON_SPACING_MARK)
            return {};
    return { ascii_lower(points.front()), points.size() == 1 };
}

// Every Latin letter outside ASCII that reads as an ASCII letter, derived once from Unicode data:
// its character name's base letter, else its confusable skeleton, else the reading of another
// Latin letter with the same skeleton ("ĸ" shares the skeleton of "ᴋ", LATIN LETTER SMALL CAPITAL
// K). Letters whose decomposition starts with an ASCII letter ("é") read as that letter, marked.
const std::unordered_map<char32_t, LatinReading>& latin_readings()
{
    static const std::unordered_map<char32_t, LatinReading> table = [] {
        std::unordered_map<char32_t, LatinReading> out;
        const USpoofChecker* sc = spoof_checker();
        UErrorCode err = U_ZERO_ERROR;
        const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(err);
        if (sc == nullptr || nfd == nullptr || U_FAILURE(err))
            return out;
        std::unordered_map<std::string, LatinReading> by_skeleton;
        std::vector<std::pair<char32_t, std::string>> unread;
        for (UChar32 c = 0x80; c <= 0x10FFFF; ++c) {
            UErrorCode script_err = U_ZERO_ERROR;
            if (!u_isalpha(c) || uscript_getScript(c, &script_err) != USCRIPT_LATIN)
                continue;
            icu::UnicodeString one(c);
            std::string skeleton = skeleton_of(sc, utf8_of(one));
            LatinReading reading = reading_from_name(name_of(c));
            if (reading.ascii == 0) {
                UErrorCode nfd_err = U_ZERO_ERROR;
                icu::UnicodeString decomposed = nfd->normalize(one, nfd_err);
                const auto first = static_cast<char32_t>(decomposed.char32At(0));
                if (U_SUCCESS(nfd_err) && decomposed.length() > 1 && is_ascii_letter(first))
                    reading = { ascii_lower(first), false };
            }
            if (reading.ascii == 0)
                reading = reading_from_skeleton(skeleton);
            if (reading.ascii == 0) {
                unread.emplace_back(static_cast<char32_t>(c), std::move(skeleton));
                continue;
            }
            out.emplace(static_cast<char32_t>(c), reading);
            if (reading.unmarked && !skeleton.empty())
                by_skeleton.emplace(std::move(skeleton), reading);
        }
        for (auto& [c, skeleton] : unread) {
            auto found = by_skeleton.find(skeleton);
            if (found != by_skeleton.end())
                out.emplace(c, found->second);
        }
        return out;
    }();
    return table;
}

LatinReading reading_of(char32_t c)
{
    const auto& table = latin_readings();
    auto found = table.find(c);
    return found == table.end() ? LatinReading {} : found->second;
}

// The text with its marks dropped and, when asked, its Latin letters read as the ASCII letter
// they resemble, then through the UTS #39 skeleton. Both forms are compared: a letter's name and
// its confusable may read differently ("ʋ", V WITH HOOK, is confusable with "u").
std::string reading_skeleton(const USpoofChecker* sc, std::string_view label, bool with_readings = true)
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
        const LatinReading reading = with_readings ? reading_of(static_cast<char32_t>(c)) : LatinReading {};
        plain.append(reading.ascii != 0 ? static_cast<UChar32>(reading.ascii) : c);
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
        if (reading_of(c).unmarked && !native_letter(c, tld))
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
    const auto& tops = top_label_skeletons(sc);
    for (bool with_readings : { true, false }) {
        std::string skeleton = reading_skeleton(sc, label, with_readings);
        if (skeleton.empty() || std::find(tops.begin(), tops.end(), skeleton) != tops.end())
            return false;
    }
    return true;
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
    // A label whose only letters outside ASCII are native to its top-level domain ("kırmızı.tr")
    // is not a whole-script look-alike, though its skeleton is all ASCII.
    std::vector<char32_t> points = code_points_of(label);
    const bool only_native = std::all_of(
        points.begin(), points.end(), [&](char32_t c) { return c < 0x80 || native_letter(c, tld); });
    return (only_native || !skeleton_is_ascii(sc, label)) && passes_display_policy(sc, label, tld);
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

icu::UnicodeString normalized(const icu::Normalizer2* normalizer, const icu::UnicodeString& text)
{
    UErrorCode err = U_ZERO_ERROR;
    if (normalizer == nullptr)
        return text;
    icu::UnicodeString out = normalizer->normalize(text, err);
    return U_FAILURE(err) ? text : out;
}

const icu::Normalizer2* nfkc_instance()
{
    UErrorCode err = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(err);
    return U_FAILURE(err) ? nullptr : n;
}

// The text without its invisible characters; ill-formed bytes are kept as they stand.
std::string without_invisible(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        auto c = utf8_decode(text, i);
        if (!c) {
            out.push_back(text[i++]);
            continue;
        }
        if (!is_invisible_in_address(*c))
            out.append(text.substr(start, i - start));
    }
    return out;
}

// Each non-ASCII label folded as UTS #46 would map it (NFKC, case), then as A-labels.
std::string lenient_a_labels(std::string_view domain)
{
    std::optional<std::string> ascii = uts46_convert(domain, Direction::ToAscii, uts46_lenient());
    if (!ascii) {
        std::string folded = utf8_valid(domain) && domain.size() <= 0x7FFFFFF
            ? full_lowercase(utf8_of(normalized(nfkc_instance(), unicode_of(without_invisible(domain)))))
            : std::string(domain);
        ascii = fallback_a_labels(folded);
    }
    for (char& c : *ascii)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return *ascii;
}

// Scripts of a code point as UTS #39 augments them (Han with the Japanese, Korean and Bopomofo
// combinations, kana and Hangul with theirs); Common and Inherited give none.
std::vector<UScriptCode> augmented_scripts(UChar32 c)
{
    UScriptCode codes[64];
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = uscript_getScriptExtensions(c, codes, 64, &err);
    std::vector<UScriptCode> out;
    if (U_FAILURE(err))
        return out;
    for (int32_t i = 0; i < n; ++i) {
        const UScriptCode s = codes[i];
        if (s == USCRIPT_COMMON || s == USCRIPT_INHERITED)
            continue;
        out.push_back(s);
        if (s == USCRIPT_HAN)
            out.insert(out.end(), { USCRIPT_JAPANESE, USCRIPT_KOREAN, USCRIPT_HAN_WITH_BOPOMOFO });
        else if (s == USCRIPT_HIRAGANA || s == USCRIPT_KATAKANA)
            out.push_back(USCRIPT_JAPANESE);
        else if (s == USCRIPT_HANGUL)
            out.push_back(USCRIPT_KOREAN);
        else if (s == USCRIPT_BOPOMOFO)
            out.push_back(USCRIPT_HAN_WITH_BOPOMOFO);
    }
    return out;
}

// The scripts every code point shares (the resolved script set); nothing when none is named.
std::optional<std::vector<UScriptCode>> resolved_scripts(const std::vector<char32_t>& points)
{
    std::optional<std::vector<UScriptCode>> common;
    for (char32_t c : points) {
        std::vector<UScriptCode> scripts = augmented_scripts(static_cast<UChar32>(c));
        if (scripts.empty())
            continue;
        if (!common) {
            common = std::move(scripts);
            continue;
        }
        std::erase_if(*common, [&](UScriptCode s) { return std::find(scripts.begin(), scripts.end(), s) == scripts.end(); });
    }
    return common;
}

// The two skeletons of a local part's comparison form (with and without the Latin readings).
std::array<std::string, 2> lookalike_skeletons(std::string_view local_part)
{
    const std::string key = local_part_key(local_part);
    const USpoofChecker* sc = spoof_checker();
    if (sc == nullptr)
        return { key, key };
    std::array<std::string, 2> out { reading_skeleton(sc, key, true), reading_skeleton(sc, key, false) };
    for (std::string& skeleton : out)
        if (skeleton.empty())
            skeleton = key;
    return out;
}

} // namespace

bool is_invisible_in_address(char32_t c)
{
    const auto u = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(u, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) || u_hasBinaryProperty(u, UCHAR_BIDI_CONTROL))
        return true;
    switch (u_charDirection(u)) {
    case U_LEFT_TO_RIGHT_EMBEDDING:
    case U_LEFT_TO_RIGHT_OVERRIDE:
    case U_RIGHT_TO_LEFT_EMBEDDING:
    case U_RIGHT_TO_LEFT_OVERRIDE:
    case U_POP_DIRECTIONAL_FORMAT:
    case U_LEFT_TO_RIGHT_ISOLATE:
    case U_RIGHT_TO_LEFT_ISOLATE:
    case U_FIRST_STRONG_ISOLATE:
    case U_POP_DIRECTIONAL_ISOLATE:
        return true;
    default:
        return false;
    }
}

std::string display_local_part(std::string_view local_part)
{
    return without_invisible(local_part);
}

std::string local_part_key(std::string_view local_part)
{
    std::string visible = without_invisible(local_part);
    if (!utf8_valid(visible) || visible.size() > 0x7FFFFFF)
        return full_lowercase(visible);
    std::string folded = full_lowercase(utf8_of(normalized(nfkc_instance(), unicode_of(visible))));
    return without_invisible(utf8_of(normalized(nfkc_instance(), unicode_of(folded))));
}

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
    return lenient_a_labels(domain);
}

std::string address_key(std::string_view local_part, std::string_view domain)
{
    return local_part_key(local_part) + "@" + domain_key(domain);
}

std::string address_key(std::string_view address)
{
    const auto at = address.rfind('@');
    if (at == std::string_view::npos)
        return local_part_key(address);
    return address_key(address.substr(0, at), address.substr(at + 1));
}

bool local_part_mixes_scripts(std::string_view local_part)
{
    std::vector<char32_t> points = code_points_of(local_part_key(local_part));
    auto all = resolved_scripts(points);
    if (!all || !all->empty())
        return false;
    // Latin beside one of the Han combinations is one writing system (highly restrictive).
    std::vector<char32_t> others;
    for (char32_t c : points) {
        UErrorCode err = U_ZERO_ERROR;
        if (uscript_getScript(static_cast<UChar32>(c), &err) != USCRIPT_LATIN)
            others.push_back(c);
    }
    auto rest = resolved_scripts(others);
    if (!rest)
        return false;
    return std::none_of(rest->begin(), rest->end(), [](UScriptCode s) {
        return s == USCRIPT_JAPANESE || s == USCRIPT_KOREAN || s == USCRIPT_HAN_WITH_BOPOMOFO;
    });
}

std::string local_part_skeleton(std::string_view local_part)
{
    return lookalike_skeletons(local_part)[0];
}

std::optional<AddressLookAlike> address_look_alike(
    std::string_view local_part, std::string_view domain, std::span<const std::string> known)
{
    AddressLookAlike found;
    found.mixed_scripts = local_part_mixes_scripts(local_part);
    const std::string key = address_key(local_part, domain);
    const std::string domain_form = domain_key(domain);
    std::optional<std::array<std::string, 2>> skeletons;
    for (const std::string& other : known) {
        const auto at = other.rfind('@');
        if (found.looks_like || at == std::string::npos
            || domain_key(std::string_view(other).substr(at + 1)) != domain_form || address_key(other) == key)
            continue;
        if (!skeletons)
            skeletons = lookalike_skeletons(local_part);
        const auto theirs = lookalike_skeletons(std::string_view(other).substr(0, at));
        for (const std::string& mine : *skeletons)
            if (mine == theirs[0] || mine == theirs[1])
                found.looks_like = display_address(other);
    }
    if (!found.looks_like && !found.mixed_scripts)
        return std::nullopt;
    return found;
}

std::string look_alike_warning(std::string_view address, const AddressLookAlike& look_alike)
{
    const std::string shown = display_address(address);
    if (look_alike.looks_like)
        return "The address " + shown + " looks like " + *look_alike.looks_like
            + ", an address you know, but it is a different address.";
    return "The address " + shown
        + " mixes letters of different scripts, so it may be made to look like another address.";
}

std::string display_domain(std::string_view domain)
{
    if (domain.empty() || domain.front() == '[' || (is_ascii(domain) && !has_a_label(domain)))
        return std::string(domain);
    auto ascii = uts46_convert(domain, Direction::ToAscii);
    if (!ascii)
        return lenient_a_labels(domain);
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
        out += display_local_part(address.substr(0, at));
        out += '@';
        out += display_domain(address.substr(at + 1));
    }
    out.append(suffix);
    return out;
}

} // namespace core
