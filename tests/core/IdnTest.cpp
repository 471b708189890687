#include "core/Address.h"
#include "core/Idn.h"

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

} // namespace
