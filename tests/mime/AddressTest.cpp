/*
 * Pins down how address and message-id text turns into structured values or is refused. Single
 * strings run through tables of input and expected result, where an empty optional means the input
 * is rejected. Lists are either built in code or read from a header by parse_address_header, and
 * address_list then flattens them, so the header tests exercise reading and flattening together.
 * The tests share no state and can run in any order.
 */
#include "mime/Address.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

namespace mime {
namespace {

struct AddressCase {
    const char* name;
    // GoogleTest finds this friend through argument-dependent lookup and prints the case name;
    // without it, a failing case would be shown as a dump of the struct's raw bytes.
    friend void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }
    std::string input;
    std::optional<AddressParts> expected;
};

std::vector<AddressCase> address_cases()
{
    return {
        { "plain", "a@b.c", AddressParts { "a", "b.c" } },
        { "brackets_and_blanks", "  <Ann.Lee@Example.ORG>\t", AddressParts { "Ann.Lee", "Example.ORG" } },
        { "opening_bracket_only", "<a@b.c", std::nullopt },
        { "empty", "", std::nullopt },
        { "lone_bracket", "<", std::nullopt },
        { "empty_brackets", "<>", std::nullopt },
        { "too_long", std::string(300, 'a') + "@" + std::string(20, 'b'), std::nullopt },
        { "exactly_320", std::string(300, 'a') + "@" + std::string(19, 'b'),
            AddressParts { std::string(300, 'a'), std::string(19, 'b') } },
        { "two_at_signs", "a@b@c", std::nullopt },
        { "empty_local", "@b.c", std::nullopt },
        { "empty_domain", "a@", std::nullopt },
        { "inner_blank", "a b@c.d", std::nullopt },
        { "inner_tab", "a\t@c.d", std::nullopt },
        { "double_quote", "\"a\"@c.d", std::nullopt },
        { "colon_in_local", "a:b@c.d", AddressParts { "a:b", "c.d" } },
        { "domain_leading_dot", "a@.c.d", std::nullopt },
        { "domain_two_trailing_dots", "a@c.d..", std::nullopt },
        { "domain_inner_dots", "a@c..d", AddressParts { "a", "c..d" } },
        { "domain_one_trailing_dot", "a@c.d.", AddressParts { "a", "c.d." } },
        { "non_ascii",
            "j\xC3\xB6rg@b\xC3\xBC"
            "cher.de",
            AddressParts { "j\xC3\xB6rg",
                "b\xC3\xBC"
                "cher.de" } },
        { "nbsp_inside",
            "a\xC2\xA0"
            "b@c.d",
            std::nullopt },
        { "c1_control", "a\xC2\x85@c.d", std::nullopt },
        { "ideographic_space_trimmed",
            "\xE3\x80\x80"
            "a@c.d",
            AddressParts { "a", "c.d" } },
        { "comma", "a,b@c.d", std::nullopt },
        { "square_bracket_domain", "a@[1.2.3.4]", std::nullopt },
        { "backslash", "a\\b@c.d", std::nullopt },
    };
}

class ParseAddressTable : public testing::TestWithParam<AddressCase> { };

TEST_P(ParseAddressTable, GivesPartsOrNothing)
{
    EXPECT_EQ(parse_address(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseAddressTable, testing::ValuesIn(address_cases()), testing_support::CaseName {});

TEST(AddressList, TakesAtMost512AndSkipsInvalidWithoutCountingThem)
{
    // Each round adds one valid address, one that does not parse and one with no address at all,
    // so 1800 entries hold 600 valid ones.
    std::vector<AddressEntry> entries;
    for (int i = 0; i < 600; ++i) {
        entries.push_back({ std::nullopt, "u" + std::to_string(i) + "@x.org" });
        entries.push_back({ std::string("bad"), "not an address" });
        entries.push_back({ std::string("none"), std::nullopt });
    }
    const auto list = address_list(AddressValue { entries });
    // The limit applies to addresses kept, not entries seen. If skipped entries counted, the first
    // 512 entries would yield only 171 addresses, ending at u170 instead of u511. The assertion
    // stops the test here on a wrong size, since front() and back() on an empty list are
    // undefined.
    ASSERT_EQ(list.size(), 512u);
    EXPECT_EQ(list.front().local_part, "u0");
    EXPECT_EQ(list.back().local_part, "u511");
}

TEST(AddressList, GroupsFlattenInOrderAndNamesComeFromGroupsOnly)
{
    // The second group has a blank name: its member must still appear in the flattened list, while
    // the group itself adds nothing to the group names.
    const AddressValue grouped = std::vector<AddressGroup> {
        { std::string("friends"),
            { { std::string("Ann"), std::string("ann@x.org") }, { std::string("  "), std::string("bob@x.org") } } },
        { std::string(" "), { { std::nullopt, std::string("cy@x.org") } } },
    };
    const auto list = address_list(grouped);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].display_name, std::optional<std::string>("Ann"));
    EXPECT_EQ(list[1].display_name, std::nullopt); // a blank name counts as none
    // With no usable display name, the canonical form is the bare address.
    EXPECT_EQ(list[1].canonical_display, "bob@x.org");
    EXPECT_EQ(list[2].local_part, "cy");
    EXPECT_EQ(address_group_names(grouped), std::vector<std::string> { "friends" });
    // A flat list of entries has no groups, so it gives no group names even though it holds an
    // address.
    EXPECT_TRUE(address_group_names(AddressValue { std::vector<AddressEntry> { { std::nullopt, "a@b.c" } } }).empty());
    EXPECT_TRUE(address_list(std::nullopt).empty());
}

TEST(AddressHeader, GmimeSplitsGroupsAndDecodesNames)
{
    // The ';' ends the group, so the last mailbox stands outside it yet still comes third in the
    // flattened list. Its comma sits inside quotes and must not split the name in two. The encoded
    // word has to come out as UTF-8 bytes.
    const auto value
        = parse_address_header(" friends: =?utf-8?q?J=C3=B6rg?= <j@x.org>, b@x.org;, \"Lee, Ann\" <ann@y.org>");
    ASSERT_TRUE(value);
    const auto list = address_list(value);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].display_name, std::optional<std::string>("J\xC3\xB6rg"));
    EXPECT_EQ(list[2].display_name, std::optional<std::string>("Lee, Ann"));
    EXPECT_EQ(address_group_names(value), std::vector<std::string> { "friends" });
}

TEST(AddressHeader, ObsoleteLocalPartsOfReceivedMailAreRead)
{
    // RFC 5322 §4.4: consecutive, leading and trailing dots; quoted display names and comments
    // with dots and '@' are left alone.
    const auto value = parse_address_header("taro..yamada@docomo.ne.jp, \"J. Doe\" <j.doe.@example.org>, "
                                            "(at .x..@y) .lead@x.org, \"q@r..s\" <plain@x.org>, \"a..b\"@x.org");
    // The value is not checked first: address_list gives an empty list for an absent value, so a
    // header that failed to parse shows up in the size assertion below.
    const auto list = address_list(value);
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0].local_part, "taro..yamada");
    EXPECT_EQ(list[0].domain, "docomo.ne.jp");
    EXPECT_EQ(list[1].local_part, "j.doe.");
    EXPECT_EQ(list[1].display_name, std::optional<std::string>("J. Doe"));
    EXPECT_EQ(list[2].local_part, ".lead");
    EXPECT_EQ(list[3].local_part, "plain");
    EXPECT_EQ(list[3].display_name, std::optional<std::string>("q@r..s"));
    // The quotes are dropped here because the local part needs none once it is read as atext and
    // dots.
    EXPECT_EQ(list[4].local_part, "a..b");
}

TEST(AddressHeader, QuotedLocalPartsAreReadAsPythonReadsThem)
{
    // Python's username, quoted again only where it is not atext and dots.
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "<\"System Administrator\"@example.com>", "\"System Administrator\"" },
        { "\"john.doe\"@example.org", "john.doe" },
        { "\"john\".doe@example.org", "john.doe" },
        { "john.\"doe\"@example.org", "john.doe" },
        { "j\xC3\xB6rg..x@example.de", "j\xC3\xB6rg..x" },
        { "\"a\\\"b\"@x.org", "\"a\\\"b\"" },
    };
    for (const auto& [raw, local] : cases) {
        const auto list = address_list(parse_address_header(raw));
        ASSERT_EQ(list.size(), 1u) << raw;
        EXPECT_EQ(list[0].local_part, local) << raw;
    }
    // A space inside the quotes is kept, as in the first case, but a tab there makes the address
    // invalid and it is left out of the list.
    EXPECT_TRUE(address_list(parse_address_header("\"a\tb\"@x.org")).empty());
}

struct IdCase {
    const char* name;
    friend void PrintTo(const IdCase& c, std::ostream* os) { *os << c.name; }
    std::string input;
    // The bare identifier without brackets, or nothing when no valid one remains.
    std::optional<std::string> expected;
};

class NormalizeIdTable : public testing::TestWithParam<IdCase> { };

TEST_P(NormalizeIdTable, GivesBareIdentifierOrNothing)
{
    EXPECT_EQ(normalize_message_id(GetParam().input), GetParam().expected);
}

// Several layers of brackets are removed, and blanks are trimmed inside them as well as outside:
// "< a@x >" becomes "a@x". A blank left in the middle refuses the whole id. The limit is 998
// bytes, and the case at that length shows that no '@' is required.
INSTANTIATE_TEST_SUITE_P(Cases, NormalizeIdTable,
    testing::ValuesIn(std::vector<IdCase> {
        { "brackets_and_blanks", "  <<abc@x.org>> ", std::string("abc@x.org") },
        { "only_brackets", "<<>>", std::nullopt },
        { "inner_blank", "<a b@x>", std::nullopt },
        { "exactly_998", std::string(998, 'i'), std::string(998, 'i') },
        { "exactly_999", std::string(999, 'i'), std::nullopt },
        { "blank_inside_brackets", "< a@x >", std::string("a@x") },
    }),
    testing_support::CaseName {});

TEST(MessageIdList, LooksAtFirst512Elements)
{
    std::vector<std::string> ids;
    for (int i = 0; i < 600; ++i)
        ids.push_back("<id" + std::to_string(i) + "@x>");
    const auto list = message_id_list(IdValue { ids });
    ASSERT_EQ(list.size(), 512u);
    // Every generated id is valid, so the 512th and last one taken is the one numbered 511.
    EXPECT_EQ(list.back(), "id511@x");
    EXPECT_EQ(message_id_list(IdValue { std::string("<one@x>") }), std::vector<std::string> { "one@x" });
    // An id that normalizes to nothing is left out; it does not become an empty string in the
    // list.
    EXPECT_TRUE(message_id_list(IdValue { std::string("<>") }).empty());
    EXPECT_TRUE(message_id_list(IdValue {}).empty());
}

} // namespace
} // namespace mime
