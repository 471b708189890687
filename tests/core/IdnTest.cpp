#include "core/Address.h"
#include "core/Idn.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

using namespace core;

struct DomainCase {
    const char* name;
    const char* domain;
    const char* shown;
};

const DomainCase k_domain_cases[] = {
    { "ascii_kept_as_written", "Mail.Example.COM", "Mail.Example.COM" },
    { "address_literal_kept", "[192.0.2.1]", "[192.0.2.1]" },
    // Cyrillic whole-script look-alike of "apple": in either form it is shown as its A-label.
    { "cyrillic_lookalike_a_label_stays", "xn--80ak6aa92e.com", "xn--80ak6aa92e.com" },
    { "cyrillic_lookalike_upper_case_a_label", "XN--80AK6AA92E.COM", "xn--80ak6aa92e.com" },
    { "cyrillic_lookalike_unicode_becomes_a_label", "\xD0\xB0\xD1\x80\xD1\x80\xD3\x8F\xD0\xB5.com",
        "xn--80ak6aa92e.com" },
    // Latin "p", "ypal" with a Cyrillic "а": two scripts in one label.
    { "mixed_script_label", "p\xD0\xB0ypal.com", "xn--pypal-4ve.com" },
    { "greek_omicron_alone", "g\xCE\xBF" "ogle.com", "xn--gogle-rce.com" },
    { "latin_umlaut_unicode_kept", "b\xC3\xBC" "cher.de", "b\xC3\xBC" "cher.de" },
    { "latin_umlaut_a_label_shown_in_unicode", "xn--bcher-kva.de", "b\xC3\xBC" "cher.de" },
    { "japanese_han_and_katakana_kept",
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x83\x89\xE3\x83\xA1\xE3\x82\xA4\xE3\x83\xB3.jp",
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x83\x89\xE3\x83\xA1\xE3\x82\xA4\xE3\x83\xB3.jp" },
    { "russian_single_script_kept", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84",
        "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84" },
    // Not valid IDNA (a left-to-right label with a Hebrew letter; a disallowed character): the
    // non-ASCII labels are shown as punycode of what was written.
    { "bidi_violation_punycode", "a\xD7\x90.example", "xn--a-0hc.example" },
    { "disallowed_character_punycode", "a\xE2\xBF\xB0" "b.example", "xn--ab-7z3a.example" },
};

class DisplayDomainTest : public testing::TestWithParam<DomainCase> { };

TEST_P(DisplayDomainTest, Shows)
{
    EXPECT_EQ(display_domain(GetParam().domain), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Cases, DisplayDomainTest, testing::ValuesIn(k_domain_cases),
    [](const testing::TestParamInfo<DomainCase>& p) { return std::string(p.param.name); });

TEST(DisplayAddress, ChangesOnlyTheDomain)
{
    EXPECT_EQ(display_address("pay@xn--80ak6aa92e.com"), "pay@xn--80ak6aa92e.com");
    EXPECT_EQ(display_address("pay@\xD0\xB0\xD1\x80\xD1\x80\xD3\x8F\xD0\xB5.com"), "pay@xn--80ak6aa92e.com");
    EXPECT_EQ(display_address("J\xC3\xBCrgen <j@xn--bcher-kva.de>"), "J\xC3\xBCrgen <j@b\xC3\xBC" "cher.de>");
    EXPECT_EQ(display_address("Apple Pay <pay@\xD0\xB0\xD1\x80\xD1\x80\xD3\x8F\xD0\xB5.com>"),
        "Apple Pay <pay@xn--80ak6aa92e.com>");
    EXPECT_EQ(display_address("\"a@b\"@xn--80ak6aa92e.com"), "\"a@b\"@xn--80ak6aa92e.com");
    EXPECT_EQ(display_address("no address here"), "no address here");
    EXPECT_EQ(display_address(""), "");
}

TEST(DisplayAddress, MailboxAddressShowsTheDisplayFormAndKeepsTheDomain)
{
    const std::string cyrillic = "\xD0\xB0\xD1\x80\xD1\x80\xD3\x8F\xD0\xB5.com";
    auto a = mailbox_address_new("Apple", "pay", cyrillic);
    EXPECT_EQ(a.canonical_display, "Apple <pay@xn--80ak6aa92e.com>");
    EXPECT_EQ(a.domain, cyrillic);
    EXPECT_EQ(mailbox_address_bare(a), "pay@" + cyrillic);
    EXPECT_EQ(mailbox_address_new(std::nullopt, "pay", "xn--80ak6aa92e.com").canonical_display,
        "pay@xn--80ak6aa92e.com");
    EXPECT_EQ(mailbox_address_new(std::nullopt, "b", "xn--bcher-kva.de").canonical_display, "b@b\xC3\xBC" "cher.de");
}

// The browser-style display policy: half of these stay in Unicode, half are shown as A-labels.
struct PolicyCase {
    const char* name;
    const char* domain;
    bool unicode;
};

const PolicyCase k_policy_cases[] = {
    { "german_umlaut", "m\xC3\xBCnchen.de", true },
    { "german_umlaut_b", "b\xC3\xBC" "cher.example", true },
    { "japanese", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x83\x89\xE3\x83\xA1\xE3\x82\xA4\xE3\x83\xB3.jp", true },
    { "russian", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84", true },
    { "chinese", "\xE4\xB8\xAD\xE5\x9B\xBD.cn", true },
    { "korean", "\xED\x95\x9C\xEA\xB5\xAD.kr", true },
    { "greek", "\xCE\xB5\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1.gr", true },
    { "spanish_tilde", "espa\xC3\xB1ol.es", true },
    { "french_cedilla", "fran\xC3\xA7" "ais.fr", true },
    { "swiss_umlaut", "z\xC3\xBCrich.ch", true },
    { "polish_dot_under_pl", "\xC5\xBC" "abka.pl", true },
    { "vietnamese_under_vn", "ti\xE1\xBA\xBFng-vi\xE1\xBB\x87t.vn", true },
    { "catalan_middle_dot", "col\xC2\xB7legi.cat", true },
    { "arabic", "\xD9\x85\xD8\xAB\xD8\xA7\xD9\x84.\xD8\xA5\xD8\xAE\xD8\xAA\xD8\xA8\xD8\xA7\xD8\xB1", true },
    { "hindi", "\xE0\xA4\xAD\xE0\xA4\xBE\xE0\xA4\xB0\xE0\xA4\xA4.in", true },
    { "thai", "\xE0\xB9\x84\xE0\xB8\x97\xE0\xB8\xA2.th", true },
    { "japanese_katakana_long_mark", "\xE3\x82\xB3\xE3\x83\xBC\xE3\x83\x92\xE3\x83\xBC.jp", true },
    { "han_one_among_han", "\xE4\xB8\x80\xE5\x8F\xB7\xE5\xBA\x97.cn", true },
    { "sharp_s_kept", "stra\xC3\x9F" "e.de", true },
    { "kra_booking", "xn--booing-5bb.com", false },
    { "dot_above_g", "xn--goole-y1a.com", false },
    { "dot_below_a", "xn--pple-4q5a.com", false },
    { "han_one_as_hyphen", "xn--applesecurity-f00u.com", false },
    { "cyrillic_whole_script", "\xD0\xB0\xD1\x80\xD1\x80\xD3\x8F\xD0\xB5.com", false },
    { "mixed_latin_cyrillic", "p\xD0\xB0ypal.com", false },
    { "greek_omicron", "g\xCE\xBFogle.com", false },
    { "tilde_reads_as_google", "g\xC3\xB5ogle.com", false },
    { "dotless_i_intel", "\xC4\xB1ntel.com", false },
    { "script_g_gmail", "\xC9\xA1mail.com", false },
    { "dental_click_paypal", "paypa\xC7\x80.com", false },
    { "small_capital_o", "facebo\xE1\xB4\x8Fk.com", false },
    { "katakana_long_mark_as_hyphen", "apple\xE3\x83\xBCid.com", false },
    { "middle_dot_as_dot", "apple\xC2\xB7" "com.example", false },
    { "umlaut_reads_as_amazon", "\xC3\xA4mazon.de", false },
    { "dot_above_b_bank", "\xE1\xB8\x83" "ankofamerica.com", false },
    { "polish_dot_outside_pl", "\xC5\xBCoom.com", false },
    { "cyrillic_in_wikipedia", "w\xD1\x96kipedia.org", false },
};

class DisplayPolicyTest : public testing::TestWithParam<PolicyCase> { };

bool idn_all_ascii(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

TEST_P(DisplayPolicyTest, ShowsUnicodeOnlyWhenEveryCheckPasses)
{
    const PolicyCase& c = GetParam();
    std::string shown = display_domain(c.domain);
    if (c.unicode) {
        EXPECT_EQ(shown, c.domain);
    } else {
        EXPECT_TRUE(idn_all_ascii(shown)) << shown;
        EXPECT_NE(shown.find("xn--"), std::string::npos) << shown;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DisplayPolicyTest, testing::ValuesIn(k_policy_cases),
    [](const testing::TestParamInfo<PolicyCase>& p) { return std::string(p.param.name); });

TEST(DisplayPolicy, TableIsBalanced)
{
    std::size_t unicode = 0;
    for (const PolicyCase& c : k_policy_cases)
        unicode += c.unicode ? 1 : 0;
    EXPECT_GE(std::size(k_policy_cases), 30u);
    EXPECT_GE(unicode, 15u);
    EXPECT_GE(std::size(k_policy_cases) - unicode, 15u);
}

// The one comparison form: forms that must meet, and look-alikes and tags that must stay apart.
struct KeyCase {
    const char* name;
    const char* a;
    const char* b;
    bool same;
};

const KeyCase k_key_cases[] = {
    { "letter_case_domain", "peer@example.net", "peer@Example.NET", true },
    { "letter_case_local", "Peer@example.net", "peer@example.net", true },
    { "fullwidth_domain", "peer@example.net", "peer@\xEF\xBD\x85\xEF\xBD\x98\xEF\xBD\x81\xEF\xBD\x8D\xEF\xBD\x90\xEF\xBD\x8C\xEF\xBD\x85.\xEF\xBD\x8E\xEF\xBD\x85\xEF\xBD\x94", true },
    { "fullwidth_dot", "peer@example.net", "peer@example\xEF\xBC\x8Enet", true },
    { "ideographic_full_stop", "peer@example.net", "peer@example\xE3\x80\x82net", true },
    { "u_label_and_a_label", "peer@b\xC3\xBC" "cher.example", "peer@xn--bcher-kva.example", true },
    { "a_label_upper_case", "peer@b\xC3\xBC" "cher.example", "peer@XN--BCHER-KVA.example", true },
    { "u_label_upper_case", "peer@b\xC3\xBC" "cher.example", "peer@B\xC3\x9C" "CHER.example", true },
    { "nfd_local_part", "jos\xC3\xA9@example.net", "jose\xCC\x81@example.net", true },
    { "nfd_domain", "peer@b\xC3\xBC" "cher.example", "peer@bu\xCC\x88" "cher.example", true },
    { "unicode_case_local", "\xC3\x89LODIE@example.net", "\xC3\xA9lodie@example.net", true },
    { "cyrillic_lookalike_domain", "peer@apple.com", "peer@\xD0\xB0\xD1\x80\xD1\x80\xD3\x8F\xD0\xB5.com", false },
    { "mixed_script_domain", "peer@paypal.com", "peer@p\xD0\xB0ypal.com", false },
    { "plus_tag", "peer@example.net", "peer+news@example.net", false },
    { "different_local_part", "peer@example.net", "peers@example.net", false },
    { "sharp_s_nontransitional", "peer@fa\xC3\x9F.de", "peer@fass.de", false },
    { "dotless_i", "peer@intel.com", "peer@\xC4\xB1ntel.com", false },
    { "digit_one_for_l", "peer@paypal.com", "peer@paypa1.com", false },
    { "subdomain", "peer@example.net", "peer@mail.example.net", false },
};

class AddressKeyTest : public testing::TestWithParam<KeyCase> { };

TEST_P(AddressKeyTest, CollidesExactlyWhenOneAddress)
{
    const KeyCase& c = GetParam();
    EXPECT_EQ(address_key(c.a) == address_key(c.b), c.same) << address_key(c.a) << " / " << address_key(c.b);
}

INSTANTIATE_TEST_SUITE_P(Cases, AddressKeyTest, testing::ValuesIn(k_key_cases),
    [](const testing::TestParamInfo<KeyCase>& p) { return std::string(p.param.name); });

TEST(AddressKey, IsLowerCaseAsciiDomainAndKeepsNonAddresses)
{
    EXPECT_EQ(address_key("Peer@B\xC3\x9C" "CHER.example"), "peer@xn--bcher-kva.example");
    EXPECT_EQ(address_key("peer", "Example.NET"), "peer@example.net");
    EXPECT_EQ(address_key("peer@[192.0.2.1]"), "peer@[192.0.2.1]");
    EXPECT_EQ(address_key("\"a@b\"@example.net"), "\"a@b\"@example.net");
    EXPECT_EQ(domain_key("XN--80AK6AA92E.com"), "xn--80ak6aa92e.com");
    EXPECT_EQ(address_key("no-at-sign"), "no-at-sign");
}

} // namespace
