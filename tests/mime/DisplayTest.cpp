// How parsed senders are shown: a look-alike IDN domain appears as its A-label.
#include "mime/Parse.h"

#include <gtest/gtest.h>

namespace mime {
namespace {

struct SenderCaseDisplay {
    const char* name;
    const char* from;
    const char* shown;
};

const SenderCaseDisplay k_sender_cases[] = {
    { "cyrillic_lookalike_a_label", "pay@xn--80ak6aa92e.com", "pay@xn--80ak6aa92e.com" },
    { "cyrillic_lookalike_utf8_header", "Pay <pay@\xD0\xB0\xD1\x80\xD1\x80\xD3\x8F\xD0\xB5.com>",
        "Pay <pay@xn--80ak6aa92e.com>" },
    { "genuine_idn_in_unicode", "Buch <info@xn--bcher-kva.de>", "Buch <info@b\xC3\xBC" "cher.de>" },
    { "ascii_unchanged", "Ann <ann@Example.ORG>", "Ann <ann@Example.ORG>" },
};

class ParsedSenderDisplay : public testing::TestWithParam<SenderCaseDisplay> { };

TEST_P(ParsedSenderDisplay, ShowsTheDisplayDomain)
{
    const std::string raw = std::string("From: ") + GetParam().from
        + "\r\nTo: me@example.org\r\nSubject: s\r\nContent-Type: text/plain\r\n\r\nbody\r\n";
    const auto parsed = parse_message(std::string_view(raw));
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(parsed->from.size(), 1u);
    EXPECT_EQ(parsed->from[0].canonical_display, GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParsedSenderDisplay, testing::ValuesIn(k_sender_cases),
    [](const testing::TestParamInfo<SenderCaseDisplay>& p) { return std::string(p.param.name); });

} // namespace
} // namespace mime
