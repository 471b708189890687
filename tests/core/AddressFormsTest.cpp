// The one form of an address, generated over whole classes of Unicode (ICU's character data):
// every invisible character in a local part, every compatibility form of an ASCII letter or
// digit, every confusable and every combining mark, every right-to-left letter in a domain the
// Bidi rule refuses, and every Latin letter that reads as an ASCII letter in a well-known label.
#include "core/Address.h"
#include "core/Idn.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>
#include <unicode/uspoof.h>
#include <vector>

namespace {

using namespace core;

std::string utf8(UChar32 c)
{
    std::string out;
    icu::UnicodeString(c).toUTF8String(out);
    return out;
}

bool all_ascii(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool encodable(UChar32 c)
{
    return !(c >= 0xD800 && c <= 0xDFFF);
}

std::vector<UChar32> code_points_where(bool (*keep)(UChar32))
{
    std::vector<UChar32> out;
    for (UChar32 c = 0; c <= 0x10FFFF; ++c)
        if (encodable(c) && keep(c))
            out.push_back(c);
    return out;
}

bool bidi_format(UChar32 c)
{
    switch (u_charDirection(c)) {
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
        return u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL);
    }
}

// Every default-ignorable code point and every bidirectional format character, anywhere in a
// local part: the same key as without it, and never shown.
TEST(LocalPartForms, InvisibleCharactersAreNeitherKeyedNorShown)
{
    auto invisible = code_points_where([](UChar32 c) {
        return u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) || bidi_format(c);
    });
    ASSERT_GT(invisible.size(), 4000u); // the tag and variation selector blocks alone
    for (UChar32 named : { 0x200B, 0x00AD, 0x2060, 0x200D, 0x200E, 0xFEFF, 0x202E, 0x2066, 0x061C })
        EXPECT_NE(std::find(invisible.begin(), invisible.end(), named), invisible.end()) << std::hex << named;
    const std::string key = address_key("bob@example.com");
    std::size_t failures = 0;
    for (UChar32 c : invisible) {
        const std::string ch = utf8(c);
        for (const std::string& local : { ch + "bob", "b" + ch + "ob", "bob" + ch, "b" + ch + ch + "ob" }) {
            const bool keyed = address_key(local + "@example.com") == key && address_key(local, "example.com") == key;
            const bool hidden = mailbox_address_new(std::nullopt, local, "example.com").canonical_display == "bob@example.com"
                && display_address(local + "@example.com") == "bob@example.com"
                && mailbox_address_new("Bob", local, "example.com").canonical_display == "Bob <bob@example.com>";
            if ((!keyed || !hidden) && ++failures < 20)
                ADD_FAILURE() << "U+" << std::hex << c << " keyed=" << keyed << " hidden=" << hidden;
        }
        EXPECT_TRUE(is_invisible_in_address(static_cast<char32_t>(c))) << std::hex << c;
    }
    EXPECT_EQ(failures, 0u);
    // A local part of nothing but invisible characters is keyed as empty, not as its bytes.
    EXPECT_EQ(local_part_key("\xE2\x80\x8B\xE2\x80\x8D"), "");
}

// Every code point whose compatibility form (NFKC) is one ASCII letter or digit: fullwidth,
// mathematical, circled, superscript and the rest meet their ASCII letter in the key.
TEST(LocalPartForms, CompatibilityFormsFoldToTheirLetter)
{
    UErrorCode err = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(err);
    ASSERT_TRUE(U_SUCCESS(err));
    std::size_t checked = 0;
    std::size_t failures = 0;
    for (UChar32 c = 0x80; c <= 0x10FFFF; ++c) {
        if (!encodable(c))
            continue;
        icu::UnicodeString folded = nfkc->normalize(icu::UnicodeString(c), err);
        if (U_FAILURE(err) || folded.length() != 1)
            continue;
        const UChar32 base = folded.char32At(0);
        if (!((base >= 'a' && base <= 'z') || (base >= 'A' && base <= 'Z') || (base >= '0' && base <= '9')))
            continue;
        ++checked;
        const char lower = static_cast<char>(base >= 'A' && base <= 'Z' ? base - 'A' + 'a' : base);
        const std::string expected = std::string("x") + lower + "y@example.com";
        if (address_key("x" + utf8(c) + "y@example.com") != expected && ++failures < 20)
            ADD_FAILURE() << "U+" << std::hex << c << " -> " << address_key("x" + utf8(c) + "y@example.com");
    }
    EXPECT_GT(checked, 900u);
    EXPECT_EQ(failures, 0u);
    // Compatibility forms beyond single letters: ligatures and the like.
    EXPECT_EQ(address_key("\xEF\xAC\x81nance@example.com"), "finance@example.com"); // U+FB01 "ﬁ"
    EXPECT_EQ(address_key("\xE2\x84\xA1@example.com"), "tel@example.com"); // U+2121 "℡"
}

// The key is one form: keying a key changes nothing.
TEST(LocalPartForms, KeyIsStable)
{
    for (const char* local : { "B\xC3\x96" "B", "\xEF\xBD\x82\xE2\x80\x8Bob", "Stra\xC3\x9F" "e", "\xC4\xB0pek",
             "\xE1\xBA\x9E", "jose\xCC\x81", "\xF0\x9D\x90\x81ob" }) {
        const std::string once = local_part_key(local);
        EXPECT_EQ(local_part_key(once), once) << local;
    }
    // Letter case and "+" tags as before.
    EXPECT_EQ(address_key("BOB@Example.COM"), "bob@example.com");
    EXPECT_NE(address_key("bob+x@example.com"), address_key("bob@example.com"));
}

std::string skeleton(const USpoofChecker* sc, const std::string& text)
{
    char out[256];
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = uspoof_getSkeletonUTF8(sc, 0, text.data(), static_cast<int32_t>(text.size()), out, sizeof out, &err);
    return U_FAILURE(err) ? std::string() : std::string(out, static_cast<std::size_t>(n));
}

// Every letter whose comparison form UTS #39 makes confusable with an ASCII letter, put in place
// of that letter at a known contact's domain, is a look-alike that names the contact.
TEST(LocalPartLookAlikes, EveryConfusableOfALetterNamesTheContact)
{
    UErrorCode err = U_ZERO_ERROR;
    USpoofChecker* sc = uspoof_open(&err);
    ASSERT_TRUE(U_SUCCESS(err));
    std::size_t checked = 0;
    std::size_t failures = 0;
    for (UChar32 c = 0x80; c <= 0x10FFFF; ++c) {
        if (!encodable(c) || !u_isalpha(c))
            continue;
        // The letter as the comparison form has it (case and compatibility forms folded).
        const std::string skel = skeleton(sc, local_part_key(utf8(c)));
        if (skel.size() != 1 || skel[0] < 'a' || skel[0] > 'z')
            continue;
        const std::string known = std::string("x") + skel + "q@example.com";
        const std::string local = "x" + utf8(c) + "q";
        if (address_key(local, "example.com") == address_key(known))
            continue; // folded to the letter itself: the same address
        ++checked;
        const std::vector<std::string> contacts { "someone@example.com", known };
        auto found = address_look_alike(local, "example.com", contacts);
        if ((!found || found->looks_like != known) && ++failures < 20)
            ADD_FAILURE() << "U+" << std::hex << c;
        // At another domain it imitates nobody; mixing scripts is still told.
        auto elsewhere = address_look_alike(local, "example.net", contacts);
        UErrorCode script_err = U_ZERO_ERROR;
        const UScriptCode script = uscript_getScript(c, &script_err);
        if (elsewhere && elsewhere->looks_like && ++failures < 20)
            ADD_FAILURE() << "elsewhere U+" << std::hex << c;
        if (script != USCRIPT_LATIN && script != USCRIPT_COMMON && script != USCRIPT_INHERITED
            && !(elsewhere && elsewhere->mixed_scripts) && ++failures < 20)
            ADD_FAILURE() << "mixed U+" << std::hex << c;
    }
    uspoof_close(sc);
    EXPECT_GT(checked, 100u);
    EXPECT_EQ(failures, 0u);
}

// Every combining mark inside a contact's local part makes a look-alike of it (unless the mark
// is itself invisible, which gives the contact's own key).
TEST(LocalPartLookAlikes, EveryCombiningMarkNamesTheContact)
{
    auto marks = code_points_where([](UChar32 c) { return u_charType(c) == U_NON_SPACING_MARK; });
    ASSERT_GT(marks.size(), 1500u);
    const std::vector<std::string> contacts { "bob@example.com" };
    std::size_t failures = 0;
    for (UChar32 c : marks) {
        const std::string local = "bo" + utf8(c) + "b";
        if (address_key(local, "example.com") == "bob@example.com")
            continue;
        auto found = address_look_alike(local, "example.com", contacts);
        if ((!found || found->looks_like != "bob@example.com") && ++failures < 20)
            ADD_FAILURE() << "U+" << std::hex << c;
    }
    EXPECT_EQ(failures, 0u);
}

TEST(LocalPartLookAlikes, WarningNamesTheContactAndScriptsAreJudgedAsOneWritingSystem)
{
    const std::vector<std::string> contacts { "bob@example.com", "ann@b\xC3\xBC" "cher.de" };
    // Cyrillic "о" in "bob": a look-alike of the contact that mixes scripts.
    auto cyrillic = address_look_alike("b\xD0\xBE" "b", "example.com", contacts);
    ASSERT_TRUE(cyrillic);
    EXPECT_EQ(cyrillic->looks_like, "bob@example.com");
    EXPECT_TRUE(cyrillic->mixed_scripts);
    EXPECT_EQ(look_alike_warning("b\xD0\xBE" "b@example.com", *cyrillic),
        "The address b\xD0\xBE" "b@example.com looks like bob@example.com, an address you know, but it is a different "
        "address.");
    // The known address itself, in another spelling, and a different person: nothing.
    EXPECT_FALSE(address_look_alike("BOB", "EXAMPLE.com", contacts));
    EXPECT_FALSE(address_look_alike("\xEF\xBD\x82\xEF\xBD\x8F\xEF\xBD\x82", "example.com", contacts));
    EXPECT_FALSE(address_look_alike("bobby", "example.com", contacts));
    EXPECT_FALSE(address_look_alike("b\xD0\xBE" "b", "example.org", contacts)->looks_like);
    // The domain is compared in its one form: A-label and U-label meet.
    auto umlaut = address_look_alike("\xD0\xB0nn", "xn--bcher-kva.de", contacts);
    ASSERT_TRUE(umlaut);
    EXPECT_EQ(umlaut->looks_like, "ann@b\xC3\xBC" "cher.de");
    // "rn" reads as "m" (UTS #39).
    EXPECT_EQ(address_look_alike("rnary", "example.com", std::vector<std::string> { "mary@example.com" })->looks_like,
        "mary@example.com");
    // Mixed scripts alone, with no contact it imitates.
    auto mixed = address_look_alike("p\xD0\xB0ypal", "example.net", contacts);
    ASSERT_TRUE(mixed);
    EXPECT_FALSE(mixed->looks_like);
    EXPECT_EQ(look_alike_warning("p\xD0\xB0ypal@example.net", *mixed),
        "The address p\xD0\xB0ypal@example.net mixes letters of different scripts, so it may be made to look like "
        "another address.");
    struct ScriptCase {
        const char* local;
        bool mixed;
    };
    const ScriptCase script_cases[] = {
        { "ivan.petrov", false },
        { "\xD0\xB8\xD0\xB2\xD0\xB0\xD0\xBD", false }, // Cyrillic only
        { "\xD0\xB8\xD0\xB2\xD0\xB0\xD0\xBD.2024", false }, // digits and dots are common to all
        { "tanaka\xE5\xA4\xAA\xE9\x83\x8E", false }, // Latin with Han
        { "\xE3\x83\xA6\xE3\x83\xBC\xE3\x82\xB6\xE3\x83\xBC", false }, // katakana with the long mark
        { "kim\xED\x95\x9C", false }, // Latin with Hangul
        { "j\xCE\xBFhn", true }, // Greek omicron
        { "\xD0\xB8van", true }, // Cyrillic and Latin
        { "\xCE\xB1\xD0\xB1", true }, // Greek and Cyrillic
        { "\xE3\x83\xA6\xED\x95\x9C", true }, // katakana and Hangul
    };
    for (const ScriptCase& c : script_cases)
        EXPECT_EQ(local_part_mixes_scripts(c.local), c.mixed) << c.local;
}

// Every right-to-left letter in a left-to-right label breaks the Bidi rule of UTS #46: its
// U-label and its A-label spelling are one key, and that key is the form the reader is shown.
TEST(DomainForms, BidiRefusedDomainsAreKeyedByTheirShownALabels)
{
    auto rtl_letters = code_points_where([](UChar32 c) {
        const auto dir = u_charDirection(c);
        return (dir == U_RIGHT_TO_LEFT || dir == U_RIGHT_TO_LEFT_ARABIC) && u_isalpha(c)
            && u_charType(c) == U_OTHER_LETTER;
    });
    ASSERT_GT(rtl_letters.size(), 1000u);
    std::size_t checked = 0;
    std::size_t failures = 0;
    for (UChar32 c : rtl_letters) {
        const std::string domain = "a" + utf8(c) + ".example";
        const std::string shown = display_domain(domain);
        if (!all_ascii(shown) || shown.find("xn--") == std::string::npos) {
            if (++failures < 20)
                ADD_FAILURE() << "shown U+" << std::hex << c << " " << shown;
            continue;
        }
        ++checked;
        std::string upper = shown;
        for (char& ch : upper)
            if (ch >= 'a' && ch <= 'z')
                ch = static_cast<char>(ch - 'a' + 'A');
        const std::string key = domain_key(domain);
        const bool one_form = key == shown && domain_key(shown) == key && domain_key(upper) == key
            && display_domain(shown) == shown && address_key("Peer@" + upper) == "peer@" + key;
        if (!one_form && ++failures < 20)
            ADD_FAILURE() << "U+" << std::hex << c << " key " << key << " shown " << shown << " A-label key "
                          << domain_key(shown);
    }
    EXPECT_GT(checked, 1000u);
    EXPECT_EQ(failures, 0u);
    // Hebrew alef after a Latin letter, in both spellings and in letter case.
    EXPECT_EQ(address_key("peer@A\xD7\x90.example"), address_key("peer@xn--a-0hc.example"));
    EXPECT_EQ(address_key("peer@XN--A-0HC.EXAMPLE"), "peer@xn--a-0hc.example");
}

// ---- Latin letters that read as ASCII letters ------------------------------------------------

// Well-known labels, one holding each letter; "j" stands in none of them.
const char* const k_labels_by_letter[26] = { "paypal", "ebay", "facebook", "dhl", "google", "facebook", "google",
    "dhl", "linkedin", nullptr, "facebook", "paypal", "amazon", "amazon", "google", "paypal", "quora", "twitter",
    "skype", "twitter", "youtube", "visa", "twitter", "gmx", "paypal", "amazon" };

// The ASCII letter of a Latin letter's name: "LATIN SMALL LETTER P WITH HOOK", "LATIN LETTER
// SMALL CAPITAL G", "LATIN SMALL LETTER DOTLESS I" read as p, g, i.
char named_letter(UChar32 c)
{
    char name[256];
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = u_charName(c, U_UNICODE_CHAR_NAME, name, sizeof name, &err);
    if (U_FAILURE(err) || n <= 0)
        return 0;
    std::string text(name, static_cast<std::size_t>(n));
    for (const std::string prefix : { "LATIN SMALL LETTER ", "LATIN CAPITAL LETTER ", "LATIN LETTER " }) {
        if (text.rfind(prefix, 0) != 0)
            continue;
        std::string rest = text.substr(prefix.size());
        for (const std::string modifier : { "SMALL CAPITAL ", "DOTLESS ", "SCRIPT " })
            if (rest.rfind(modifier, 0) == 0)
                rest = rest.substr(modifier.size());
        // Titlecase digraphs ("D WITH SMALL LETTER Z") are two letters.
        if (!rest.empty() && rest[0] >= 'A' && rest[0] <= 'Z'
            && (rest.size() == 1 || (rest.substr(1, 6) == " WITH " && rest.find("LETTER") == std::string::npos)))
            return static_cast<char>(rest[0] - 'A' + 'a');
    }
    return 0;
}

// The ASCII letter a Latin letter decomposes to ("é" to "e").
char decomposed_letter(UChar32 c)
{
    UErrorCode err = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(err);
    icu::UnicodeString d = nfd->normalize(icu::UnicodeString(c), err);
    if (U_FAILURE(err) || d.length() < 2)
        return 0;
    UChar32 base = d.char32At(0);
    if (base >= 'A' && base <= 'Z')
        return static_cast<char>(base - 'A' + 'a');
    return base >= 'a' && base <= 'z' ? static_cast<char>(base) : 0;
}

struct LatinLetter {
    UChar32 c;
    char reads_as;
};

std::vector<LatinLetter> latin_letters_reading_as_ascii()
{
    std::vector<LatinLetter> out;
    for (UChar32 c = 0x80; c <= 0x10FFFF; ++c) {
        UErrorCode err = U_ZERO_ERROR;
        if (!u_isalpha(c) || uscript_getScript(c, &err) != USCRIPT_LATIN)
            continue;
        char letter = named_letter(c);
        if (letter == 0)
            letter = decomposed_letter(c);
        if (letter != 0)
            out.push_back({ c, letter });
    }
    return out;
}

// Every Latin letter of Unicode that reads as an ASCII letter, in place of that letter in a
// well-known label under .com: never shown in Unicode.
TEST(LatinReadings, EveryLetterInAWellKnownLabelIsShownAsALabel)
{
    const auto letters = latin_letters_reading_as_ascii();
    ASSERT_GT(letters.size(), 700u);
    std::size_t checked = 0;
    std::size_t failures = 0;
    for (const LatinLetter& letter : letters) {
        const char* label = k_labels_by_letter[letter.reads_as - 'a'];
        if (label == nullptr)
            continue;
        std::string text = label;
        const std::size_t at = text.find(letter.reads_as);
        const std::string domain = text.substr(0, at) + utf8(letter.c) + text.substr(at + 1) + ".com";
        ++checked;
        const std::string shown = display_domain(domain);
        if ((!all_ascii(shown) || shown.find("xn--") == std::string::npos) && ++failures < 30)
            ADD_FAILURE() << "U+" << std::hex << letter.c << " " << domain << " shown " << shown;
    }
    EXPECT_GT(checked, 650u);
    EXPECT_EQ(failures, 0u);
}

// The letters with a hook, tail, stroke or bar named as the faults they made.
TEST(LatinReadings, HookTailAndStrokeLettersMakeLookAlikes)
{
    struct Case {
        const char* domain;
        const char* shown;
    };
    const Case cases[] = {
        { "\xC6\xA5" "aypal.com", nullptr }, // ƥ
        { "\xC9\x97hl.com", nullptr }, // ɗ
        { "fa\xC6\x88" "ebook.com", nullptr }, // ƈ
        { "e\xC9\x93" "ay.com", nullptr }, // ɓ
        { "\xC9\xA0oogle.com", nullptr }, // ɠ
        { "ama\xC6\xB6on.com", nullptr }, // ƶ
        { "paypa\xC6\x9A.com", nullptr }, // ƚ
        { "\xCA\x82kype.com", nullptr }, // ʂ
        { "d\xC9\xA6l.com", nullptr }, // ɦ
        { "\xC9\x96hl.com", nullptr }, // ɖ
        { "pa\xC6\xB4pal.com", nullptr }, // ƴ
        { "a\xC9\xB1" "azon.com", nullptr }, // ɱ
        { "amazo\xC9\xB2.com", nullptr }, // ɲ
        { "\xEA\x9D\x91" "aypal.com", nullptr }, // ꝑ
        { "\xE1\xB5\xBD" "aypal.com", nullptr }, // ᵽ
        { "twitte\xC9\x8D.com", nullptr }, // ɍ
        { "\xC8\xBF" "kype.com", nullptr }, // ȿ
        { "paypa\xC9\xAB.com", nullptr }, // ɫ
        { "paypa\xC5\x82.com", nullptr }, // ł
        { "g\xC3\xB8\xC3\xB8gle.com", nullptr }, // ø
        { "\xC4\x91hl.com", nullptr }, // đ
        { "d\xC4\xA7l.com", nullptr }, // ħ
        { "\xC5\xA7witter.com", nullptr }, // ŧ
        { "l\xC9\xA8nkedin.com", nullptr }, // ɨ
        { "e\xC6\x80" "ay.com", nullptr }, // ƀ
        { "\xC4\xB8" "facebook.com", nullptr }, // ĸ beside the label: not itself a letter of it
        // Names of the languages that write these letters stay Unicode.
        { "\xC5\x82\xC3\xB3" "d\xC5\xBA.pl", "\xC5\x82\xC3\xB3" "d\xC5\xBA.pl" }, // łódź.pl
        { "k\xC4\xB1rm\xC4\xB1z\xC4\xB1.tr", "k\xC4\xB1rm\xC4\xB1z\xC4\xB1.tr" }, // kırmızı.tr
        { "\xC4\xB1l\xC4\xB1k.tr", "\xC4\xB1l\xC4\xB1k.tr" }, // ılık.tr
        { "\xC4\xB1l\xC4\xB1k.az", "\xC4\xB1l\xC4\xB1k.az" },
        { "s\xC3\xB8rensen.dk", "s\xC3\xB8rensen.dk" }, // ø in a name that reads as no well-known label
        { "\xC4\x91\xC3\xA0n\xE1\xBA\xB5ng.vn", "\xC4\x91\xC3\xA0n\xE1\xBA\xB5ng.vn" }, // đ in Vietnamese
        // The exemption is for those letters only: a well-known label, or another script, is not.
        { "\xC4\xB1ntel.tr", nullptr },
        { "k\xC4\xB1rm\xC4\xB1z\xC4\xB1.com", nullptr },
        { "\xD0\xB0\xD1\x80\xD1\x80\xD3\x8F\xD0\xB5.tr", nullptr },
    };
    for (const Case& c : cases) {
        const std::string shown = display_domain(c.domain);
        if (c.shown) {
            EXPECT_EQ(shown, c.shown) << c.domain;
        } else {
            EXPECT_TRUE(all_ascii(shown) && shown.find("xn--") != std::string::npos) << c.domain << " " << shown;
        }
    }
}

} // namespace
