// Display form of domain names. UTS #46 (ICU, nontransitional, Bidi and ContextJ rules) gives the
// A-label and U-label forms; each non-ASCII U-label then goes through ICU's UTS #39 spoof checker
// at the highly restrictive level (one script, or the CJK combinations with Latin), with the
// invisible-character, mixed-number and hidden-overlay checks, and its confusable skeleton must not
// be all ASCII (a whole-script look-alike of an ASCII label, as Cyrillic "аррӏе"). A domain that is
// not valid IDNA is shown label by label: ASCII labels as written, other labels as RFC 3492
// punycode of their code points, so nothing but ASCII reaches the reader from a doubtful name.
#include "core/Idn.h"

#include "core/Utf8.h"

#include <cstdint>
#include <optional>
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

// One non-ASCII U-label: may it be shown as it is?
bool label_displayable(std::string_view label)
{
    const USpoofChecker* sc = spoof_checker();
    if (!sc)
        return false;
    UErrorCode err = U_ZERO_ERROR;
    const int32_t verdict = uspoof_check2UTF8(sc, label.data(), static_cast<int32_t>(label.size()), nullptr, &err);
    if (U_FAILURE(err) || verdict != 0)
        return false;
    return !skeleton_is_ascii(sc, label);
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

} // namespace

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
    for (std::size_t start = 0; start <= unicode->size();) {
        const auto dot = unicode->find('.', start);
        const auto label = std::string_view(*unicode).substr(
            start, dot == std::string::npos ? std::string_view::npos : dot - start);
        if (!is_ascii(label) && !label_displayable(label))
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
