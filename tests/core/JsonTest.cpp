#include "core/Json.h"

#include <gtest/gtest.h>
#include <regex>

namespace {

namespace json = core::json;
using json::ReadErrorKind;

enum class Colour { Red, Green, Blue };
constexpr std::array<std::string_view, 3> k_colour_names { "Red", "Green", "Blue" };

struct Inner {
    std::string name;
    bool operator==(const Inner&) const = default;
};

struct Sample {
    std::int64_t count = 0;
    std::optional<std::string> label;
    Colour colour {};
    std::vector<Inner> inner;
    std::uint8_t small = 7;
    bool operator==(const Sample&) const = default;
};

const json::Record<Inner> k_inner { json::member("name", &Inner::name) };

const json::Record<Sample> k_sample {
    json::member("count", &Sample::count, json::integer<std::int64_t>(-5, 5)),
    json::optional_member("label", &Sample::label),
    json::member("colour", &Sample::colour, json::enumeration<Colour>(k_colour_names)),
    json::optional_member("inner", &Sample::inner, json::list(k_inner)),
    json::optional_member("small", &Sample::small),
};

struct Prefix {
    bool flag = true;
    std::uint32_t limit = 50;
    bool operator==(const Prefix&) const = default;
};

const json::Record<Prefix> k_prefix {
    { json::optional_member("flag", &Prefix::flag), json::optional_member("limit", &Prefix::limit) },
    json::Forms::ObjectOrArrayPrefix,
};

const json::Record<Prefix> k_object_only {
    { json::optional_member("flag", &Prefix::flag), json::optional_member("limit", &Prefix::limit) },
    json::Forms::ObjectOnly,
};

TEST(JsonFormsTest, PrefixArrayKeepsInitialValues)
{
    EXPECT_EQ(json::read("[]", k_prefix), (Prefix { true, 50 }));
    EXPECT_EQ(json::read("[false]", k_prefix), (Prefix { false, 50 }));
    EXPECT_EQ(json::read("[false,4294967295]", k_prefix), (Prefix { false, 4294967295u }));
    auto too_long = json::read("[false,1,2]", k_prefix);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), (json::ReadError { ReadErrorKind::WrongLength, 9, {} }));
    auto too_big = json::read("[false,4294967296]", k_prefix);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error(), (json::ReadError { ReadErrorKind::OutOfRange, 7, "limit" }));
    auto refused = json::read("[false]", k_object_only);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ReadErrorKind::WrongType);
}

TEST(JsonFormsTest, EnumerationNameOnlyRefusesObjectForm)
{
    auto reader = json::enumeration_name<Colour>(k_colour_names);
    EXPECT_EQ(json::read(R"("Blue")", reader), Colour::Blue);
    auto r = json::read(R"({"Blue":null})", reader);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ReadErrorKind::WrongType);
}

struct GoodCase {
    const char* name;
    std::string text;
    Sample expected;
};

const GoodCase k_good[] = {
    { "object_in_order", R"({"count":1,"label":"x","colour":"Green"})", { 1, "x", Colour::Green, {}, 7 } },
    { "any_member_order", R"({"colour":"Blue","count":-5})", { -5, {}, Colour::Blue, {}, 7 } },
    { "unknown_members_skipped", R"({"zz":{"a":[1,{"b":null}],"c":1.5},"count":0,"colour":"Red","zz":true})",
        { 0, {}, Colour::Red, {}, 7 } },
    { "enum_as_object_with_null", R"({"count":2,"colour":{"Blue":null}})", { 2, {}, Colour::Blue, {}, 7 } },
    { "null_optional_is_empty", R"({"count":2,"label":null,"colour":"Red"})", { 2, {}, Colour::Red, {}, 7 } },
    { "array_form", R"([3,"y","Green",[{"name":"n"}],255])", { 3, "y", Colour::Green, { { "n" } }, 255 } },
    { "nested_array_form", R"({"count":1,"colour":"Red","inner":[["a"],{"name":"b"}]})",
        { 1, {}, Colour::Red, { { "a" }, { "b" } }, 7 } },
    { "white_space_around", " \t\r\n{\"count\":5,\"colour\":\"Red\"} \n", { 5, {}, Colour::Red, {}, 7 } },
    { "range_edge_min", R"({"count":-5,"colour":"Red","small":0})", { -5, {}, Colour::Red, {}, 0 } },
    { "minus_zero_is_zero", R"({"count":-0,"colour":"Red"})", { 0, {}, Colour::Red, {}, 7 } },
    { "escapes_decoded", R"({"count":0,"label":"a\"\u00e9\n","colour":"Red"})",
        { 0, "a\"\xC3\xA9\n", Colour::Red, {}, 7 } },
};

class JsonGoodTest : public testing::TestWithParam<GoodCase> { };

TEST_P(JsonGoodTest, Reads)
{
    auto r = json::read(GetParam().text, k_sample);
    ASSERT_TRUE(r) << json::read_error_text(r.error());
    EXPECT_EQ(*r, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, JsonGoodTest, testing::ValuesIn(k_good),
    [](const testing::TestParamInfo<GoodCase>& param) { return std::string(param.param.name); });

struct BadCase {
    const char* name;
    std::string text;
    json::ReadError expected;
};

const BadCase k_bad[] = {
    { "duplicate_known_member", R"({"count":1,"colour":"Red","count":2})",
        { ReadErrorKind::DuplicateMember, 26, "count" } },
    { "duplicate_even_if_equal", R"({"colour":"Red","colour":"Red","count":1})",
        { ReadErrorKind::DuplicateMember, 16, "colour" } },
    { "first_missing_named", R"({"label":"x"})", { ReadErrorKind::MissingMember, 0, "count" } },
    { "later_missing_named", R"({"count":1})", { ReadErrorKind::MissingMember, 0, "colour" } },
    { "byte_order_mark", "\xEF\xBB\xBF{\"count\":1,\"colour\":\"Red\"}", { ReadErrorKind::ByteOrderMark, 0, {} } },
    { "trailing_data", R"({"count":1,"colour":"Red"} x)", { ReadErrorKind::TrailingData, 27, {} } },
    { "second_document", R"({"count":1,"colour":"Red"}{})", { ReadErrorKind::TrailingData, 26, {} } },
    { "trailing_nul", std::string("{\"count\":1,\"colour\":\"Red\"}\0", 27), { ReadErrorKind::TrailingData, 26, {} } },
    { "empty_text", "", { ReadErrorKind::Syntax, 0, {} } },
    { "comment_refused", R"({"count":1,/*c*/"colour":"Red"})", { ReadErrorKind::Syntax, 11, {} } },
    { "invalid_utf8", "{\"count\":1,\"colour\":\"Red\",\"label\":\"\xFF\"}", { ReadErrorKind::Syntax, 35, {} } },
    { "float_for_integer", R"({"count":1.0,"colour":"Red"})", { ReadErrorKind::WrongType, 9, "count" } },
    { "exponent_for_integer", R"({"count":1e0,"colour":"Red"})", { ReadErrorKind::WrongType, 9, "count" } },
    { "string_for_integer", R"({"count":"1","colour":"Red"})", { ReadErrorKind::WrongType, 9, "count" } },
    { "above_range", R"({"count":6,"colour":"Red"})", { ReadErrorKind::OutOfRange, 9, "count" } },
    { "below_range", R"({"count":-6,"colour":"Red"})", { ReadErrorKind::OutOfRange, 9, "count" } },
    { "u8_above_range", R"({"count":0,"colour":"Red","small":256})", { ReadErrorKind::OutOfRange, 34, "small" } },
    { "u8_negative", R"({"count":0,"colour":"Red","small":-1})", { ReadErrorKind::OutOfRange, 34, "small" } },
    { "huge_integer", R"({"count":123456789012345678901234567890,"colour":"Red"})",
        { ReadErrorKind::OutOfRange, 9, "count" } },
    { "number_beyond_double", R"({"count":1e400,"colour":"Red"})", { ReadErrorKind::OutOfRange, 9, {} } },
    { "negative_number_beyond_double", R"({"colour":"Red", "count": -2E+999})", { ReadErrorKind::OutOfRange, 26, {} } },
    { "enum_wrong_case", R"({"count":1,"colour":"red"})", { ReadErrorKind::UnknownVariant, 20, "colour" } },
    { "enum_object_with_value", R"({"count":1,"colour":{"Red":1}})", { ReadErrorKind::WrongType, 27, "colour" } },
    { "enum_object_two_members", R"({"count":1,"colour":{"Red":null,"Blue":null}})",
        { ReadErrorKind::WrongLength, 20, "colour" } },
    { "enum_number", R"({"count":1,"colour":0})", { ReadErrorKind::WrongType, 20, "colour" } },
    { "array_form_too_long", R"([1,null,"Red",[],1,2])", { ReadErrorKind::WrongLength, 19, {} } },
    { "array_form_too_short", R"([1,null,"Red",[]])", { ReadErrorKind::WrongLength, 0, "small" } },
    { "not_a_record", R"("count")", { ReadErrorKind::WrongType, 0, {} } },
    { "nested_error_keeps_inner_name", R"({"count":1,"colour":"Red","inner":[{}]})",
        { ReadErrorKind::MissingMember, 35, "name" } },
    { "nul_then_garbage", std::string("{\"count\":1,\"colour\":\"Red\"}\0{", 28),
        { ReadErrorKind::TrailingData, 26, {} } },
    { "unfinished", R"({"count":1,)", { ReadErrorKind::Syntax, 11, {} } },
};

class JsonBadTest : public testing::TestWithParam<BadCase> { };

TEST_P(JsonBadTest, Refuses)
{
    auto r = json::read(GetParam().text, k_sample);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), GetParam().expected) << json::read_error_text(r.error());
}

INSTANTIATE_TEST_SUITE_P(Cases, JsonBadTest, testing::ValuesIn(k_bad),
    [](const testing::TestParamInfo<BadCase>& param) { return std::string(param.param.name); });

TEST(JsonTest, DepthLimit)
{
    std::string deep(json::k_max_depth, '[');
    deep += std::string(json::k_max_depth, ']');
    EXPECT_TRUE(json::parse(deep));
    std::string deeper(json::k_max_depth + 1, '[');
    deeper += std::string(json::k_max_depth + 1, ']');
    auto r = json::parse(deeper);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ReadErrorKind::TooDeep);
    EXPECT_EQ(r.error().offset, json::k_max_depth);
}

TEST(JsonTest, ErrorTextNeverQuotesInput)
{
    const std::string secret = "S3cr3tMailBody";
    for (const std::string& text :
        { R"({"count":")" + secret + R"(","colour":"Red"})", R"({"count":1,"colour":")" + secret + R"("})",
            R"({"count":1,"colour":"Red"} )" + secret, R"({"count":)" + secret }) {
        auto r = json::read(text, k_sample);
        ASSERT_FALSE(r);
        EXPECT_EQ(json::read_error_text(r.error()).find(secret), std::string::npos);
        EXPECT_EQ(std::string(r.error().member).find(secret), std::string::npos);
    }
}

TEST(JsonTest, AnyRefusesRepeatedKeysInside)
{
    auto r = json::read(R"({"a":{"b":1,"b":2}})", json::any());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ReadErrorKind::DuplicateMember);
    auto ok = json::read(R"({"a":{"b":1,"c":[true,null,1.5,-3]}})", json::any());
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->dump(), R"({"a":{"b":1,"c":[true,null,1.5,-3]}})");
}


TEST(JsonTest, DictionaryRefusesOrKeepsTheLaterRepeatedKey)
{
    const char* text = R"({"b":1,"a":2,"b":3})";
    auto refused = json::read(text, json::dictionary(json::integer<int>()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ReadErrorKind::DuplicateMember);
    EXPECT_EQ(refused.error().offset, 13u);
    auto kept = json::read(text, json::dictionary(json::integer<int>(), json::RepeatedKey::KeepLater));
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, (std::map<std::string, int> { { "a", 2 }, { "b", 3 } }));
    // A bad value is refused even when a later one would replace it.
    EXPECT_FALSE(json::read(R"({"b":"x","b":3})", json::dictionary(json::integer<int>(), json::RepeatedKey::KeepLater)));
}

// Long plain strings take a bulk path past the lexer; each text is read with a short stand-in
// (lexed as usual) and with a long run in the same places, and the two readings must agree: the
// same strings, or the same error at the same place in the text.
struct LongStringCase {
    const char* name;
    std::string text; // '@' marks where the run goes
};

const LongStringCase k_long_strings[] = {
    { "root_string", "\"@\"" },
    { "key_and_values", "{\"@\":1,\"k\":\"@\",\"n\":[1,\"@\",{\"@\":\"@\"}]}" },
    { "repeated_keys_kept", "{\"@\":1,\"@\":2}" },
    { "run_then_escape", "[\"@\\u00e9@\\\"@\"]" },
    { "escaped_quotes_between_runs", "[\"@\\\"@\\\"\\\"@\",\"@\"]" },
    { "escaped_backslash_before_the_quote", "[\"@\\\\\",\"@\\\\\\\"\"]" },
    { "many_escapes_in_one_run", "[\"@\\r\\n@\\r\\n@\\t@\\\\@\"]" },
    { "run_then_utf8", "[\"@\xC3\xA9\"]" },
    { "run_then_delete", "[\"@\x7F\"]" },
    { "run_then_invalid_utf8", "[\"@\xFF\"]" },
    { "run_then_control", "[\"@\n\"]" },
    { "run_then_nul", std::string("[\"@\0\"]", 6) },
    { "run_then_bad_escape", "[\"@\\x\"]" },
    { "unterminated", "[\"@" },
    { "unterminated_after_escape", "[\"@\\" },
    { "unfinished_array", "[\"@\"," },
    { "garbage_after", "[\"@\"x]" },
    { "string_after_number", "[1\"@\"]" },
    { "trailing_data", "[\"@\",\"@\"] x" },
    { "second_document", "\"@\"\"@\"" },
    { "missing_colon", "{\"@\" \"@\"}" },
    { "error_after_many_runs", "[\"@\",\"@\",\"@\",tru]" },
};

void collect_strings(const json::Value& v, std::vector<std::string>& out)
{
    if (v.is_string())
        out.push_back(v.as_string());
    for (const auto& m : v.members()) {
        out.push_back(m.key);
        collect_strings(m.value, out);
    }
    if (v.is_array())
        for (const auto& item : v.items())
            collect_strings(item, out);
}

std::string fill(std::string text, const std::string& run)
{
    for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + run.size()))
        text.replace(at, 1, run);
    return text;
}

class JsonLongStringTest : public testing::TestWithParam<LongStringCase> { };

TEST_P(JsonLongStringTest, ReadsAsTheLexerDoes)
{
    const std::string short_run = "ab";
    std::string long_run;
    for (std::size_t i = 0; i < 70000; ++i)
        long_run.push_back("Zm9v+/09 ~!"[i % 11]);
    const std::string& text = GetParam().text;
    auto a = json::parse(fill(text, short_run));
    auto b = json::parse(fill(text, long_run));
    ASSERT_EQ(a.has_value(), b.has_value());
    if (!a) {
        EXPECT_EQ(a.error().kind, b.error().kind);
        // Map the short reading's offset into the long text.
        std::size_t expected = a.error().offset;
        std::size_t seen = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '@')
                continue;
            std::size_t short_at = i + seen * (short_run.size() - 1);
            if (short_at < a.error().offset)
                expected += long_run.size() - short_run.size();
            ++seen;
        }
        EXPECT_EQ(b.error().offset, expected) << json::read_error_text(b.error());
        return;
    }
    std::vector<std::string> want, got;
    collect_strings(*a, want);
    collect_strings(*b, got);
    for (auto& s : want)
        s = fill(std::regex_replace(s, std::regex(short_run), "@"), long_run);
    EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Cases, JsonLongStringTest, testing::ValuesIn(k_long_strings),
    [](const testing::TestParamInfo<LongStringCase>& param) { return std::string(param.param.name); });

TEST(JsonTest, LongStringsCountTowardTheValueBudget)
{
    std::string text = "[\"" + std::string(1000, 'a') + "\",\"" + std::string(1000, 'b') + "\"]";
    auto r = json::parse(text, json::ParseLimits { .max_values = 2 });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ReadErrorKind::TooManyValues);
    EXPECT_EQ(r.error().offset, 1004u);
}

// The tree budget counts every value, member and string byte (kept long strings and packed bytes
// included), so a text that would build more is cut where it gets there, whatever its shape.
TEST(JsonTest, TreeBudgetCutsEveryShapeWhereItIsReached)
{
    struct Case {
        const char* name;
        std::string text;
        json::ParseLimits limits = {};
    };
    auto repeat = [](std::string_view item, std::size_t n) {
        std::string out = "[";
        for (std::size_t i = 0; i < n; ++i)
            out += (i ? "," : "") + std::string(item);
        return out + "]";
    };
    json::ParseLimits packed;
    packed.pack_byte_arrays = true;
    const Case cases[] = {
        { "zeros", repeat("0", 20000) },
        { "empty objects", repeat("{}", 20000) },
        { "members", "{" + repeat("\"k\":1", 20000).substr(1, std::string::npos) },
        { "short strings", repeat("\"abc\"", 20000) },
        { "a long kept string", "[\"" + std::string(200000, 'x') + "\"]" },
        { "packed bytes", repeat("7", 200000), packed },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.text;
        if (text.front() == '{')
            text.back() = '}';
        auto whole = json::parse(text, c.limits);
        ASSERT_TRUE(whole) << whole.error();
        json::ParseLimits small = c.limits;
        small.max_tree_bytes = 100000;
        auto cut = json::parse(text, small);
        ASSERT_FALSE(cut);
        EXPECT_EQ(cut.error().kind, ReadErrorKind::TooLarge);
        EXPECT_GT(cut.error().offset, 0u);
        EXPECT_EQ(read_error_kind_name(ReadErrorKind::TooLarge), "tree too large");
    }
}

} // namespace
