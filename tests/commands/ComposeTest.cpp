// Compose input decoding (object and positional forms, defaults, the first fault named), the
// packed byte arrays of the parser, and the written form of attachment payloads.
#include "commands/Compose.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace commands {
namespace {

namespace json = core::json;

// Parses JSON text with byte-array packing switched on, passes the result to the compose reader,
// and checks either the decoded members or the exact text of the refusal. A table of bad inputs
// covers the refusals, each giving the kind of fault, the member and the place. Other tests look
// at the parsed values themselves, to show that packing changes how an array is held but not what
// it reads as. The last ones go the other way, from attachment bytes to JSON, and feed the written
// text back through the same reader.
json::Value parse_packed(std::string_view text)
{
    json::ParseLimits limits;
    limits.pack_byte_arrays = true;
    auto v = json::parse(text, limits);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : json::Value {};
}

// Gives back the reader's result unchecked, so a test can look at the decoded input or at the
// error text.
std::expected<mailops::ComposeInput, std::string> decode(std::string_view text)
{
    return compose_input_from_json(parse_packed(text));
}

// Has no braces, so that `with` can add further members behind it.
constexpr std::string_view k_base = R"("account_id":"a","to":"t@x","subject":"s","body_text":"b")";

// The extra members go last and bring their own commas between them; the one comma joining them to
// the base is left out when there are none. The refusal table searches the finished text, so its
// search strings must not match inside the base first.
std::string with(std::string_view extra)
{
    return "{" + std::string(k_base) + (extra.empty() ? "" : ",") + std::string(extra) + "}";
}

using K = json::ReadErrorKind;

/// A refusal: the reader's fault, at the first occurrence of `at` in the input.
struct Refusal {
    const char* name;
    std::string input;
    K kind;
    // Empty when the fault lies in the whole value, such as a top-level null or an array with too
    // many items.
    std::string_view member;
    // Must be long enough to hit the faulty place first. In the repeated member case,
    // `"account_id":"b` is found at byte 18, while the bare name would match the first member at
    // byte 1.
    std::string_view at;
};

class ComposeRefusals : public ::testing::TestWithParam<Refusal> { };

TEST_P(ComposeRefusals, NameTheFirstFault)
{
    const Refusal& c = GetParam();
    auto r = decode(c.input);
    ASSERT_FALSE(r);
    std::size_t offset = c.input.find(c.at);
    // Stops a search string that is not in the input from being used as an offset.
    ASSERT_NE(offset, std::string::npos);
    // The expected text comes from the same formatter the errors use, so the comparison rests on
    // kind, offset and member and not on fixed wording.
    EXPECT_EQ(r.error(), json::read_error_text({ c.kind, offset, c.member }));
}

// `bytes` is inserted as raw JSON, so a case can also pass something that is not an array, such as
// null.
std::string attachment(std::string_view bytes)
{
    return with(R"("existing_attachments":[{"filename":"f","mime_type":"m","bytes":)" + std::string(bytes) + "}]");
}

// A missing member is reported at the bracket that opens its container. Given two positional
// values, the first one missed is `subject`, the fifth, because `cc` and `bcc` before it have
// defaults. In the array of sixteen, the sixteenth value itself is the fault. A wrong type in a
// member that is present is reported before any missing member. 4294967296 is 2 to the power 32,
// one more than an unsigned 32-bit field can hold.
INSTANTIATE_TEST_SUITE_P(Table, ComposeRefusals,
    ::testing::Values(Refusal { "empty_object", "{}", K::MissingMember, "account_id", "{" },
        Refusal { "only_subject_missing", R"({"account_id":"a","to":"t","body_text":"b"})", K::MissingMember,
            "subject", "{" },
        Refusal { "null", "null", K::WrongType, "", "null" },
        Refusal { "string", R"("x")", K::WrongType, "", "\"" },
        Refusal { "cc_null", R"({"cc":null,"account_id":"a"})", K::WrongType, "cc", "null" },
        Refusal { "unsupported_null", with(R"("has_unsupported_content":null)"), K::WrongType,
            "has_unsupported_content", "null" },
        Refusal { "encryption_one", with(R"("encryption":{"clear":1})"), K::WrongType, "encryption", "1}" },
        Refusal { "encryption_empty", with(R"("encryption":{})"), K::WrongLength, "encryption", "{}" },
        Refusal { "encryption_number", with(R"("encryption":3)"), K::WrongType, "encryption", "3}" },
        Refusal { "encryption_case", with(R"("encryption":"Clear")"), K::UnknownVariant, "encryption", "\"Clear" },
        Refusal { "array_of_two", R"(["a","t"])", K::MissingMember, "subject", "[" },
        Refusal { "array_of_sixteen", R"(["a","t","","","s","b",null,"clear",[],[],null,null,false,null,false,1])",
            K::WrongLength, "", "1]" },
        Refusal { "byte_256", attachment("[1,256]"), K::OutOfRange, "bytes", "256" },
        Refusal { "byte_negative", attachment("[-1]"), K::OutOfRange, "bytes", "-1" },
        Refusal { "byte_fraction", attachment("[1,1.5]"), K::WrongType, "bytes", "1.5" },
        Refusal { "bytes_null", attachment("null"), K::WrongType, "bytes", "null" },
        Refusal { "attachment_without_bytes", with(R"("existing_attachments":[{"filename":"f","mime_type":"m"}])"),
            K::MissingMember, "bytes", "{\"filename" },
        Refusal { "draft_uid_validity_too_large",
            with(R"("previous_draft":{"mailbox":"D","uid_validity":4294967296,"uid":1})"), K::OutOfRange,
            "uid_validity", "4294967296" },
        Refusal { "draft_two_values", with(R"("previous_draft":["D",7])"), K::WrongLength, "uid", "[\"D" },
        Refusal { "member_fault_before_missing", R"({"account_id":"a","to":7})", K::WrongType, "to", "7" },
        Refusal { "repeated_member", R"({"account_id":"a","account_id":"b"})", K::DuplicateMember, "account_id",
            "\"account_id\":\"b" }),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Compose, ObjectFormKeepsEveryMemberAndDefaultsTheRest)
{
    // Mixes the accepted forms: an unknown member with nested content, which is skipped, an
    // encryption choice written as an object with a null value, and one attachment as an object
    // beside one as an array of three values.
    auto r = decode(with(R"("title":[1,{"x":2}],"encryption":{"sign_only":null},"body_html":null,)"
                         R"("existing_attachments":[{"filename":"a.bin","mime_type":"application/octet-stream",)"
                         R"("bytes":[0, 1 ,255],"inline":true,"content_id":"c@x"},["e","text/plain",[]]],)"
                         R"("previous_draft":["Drafts",7,42],"attachment_paths":["/tmp/f"])"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->account_id, "a");
    // Absence gives the empty string here, whereas an explicit null for `cc` is refused in the
    // table above. `body_html` does take null, and reads it as no value.
    EXPECT_EQ(r->cc, "");
    EXPECT_EQ(r->bcc, "");
    EXPECT_FALSE(r->body_html);
    EXPECT_EQ(r->encryption, mailops::EncryptionPreference::SignOnly);
    ASSERT_EQ(r->existing_attachments.size(), 2U);
    EXPECT_EQ(r->existing_attachments[0].bytes, (std::vector<std::uint8_t> { 0, 1, 255 }));
    EXPECT_TRUE(r->existing_attachments[0].inline_);
    EXPECT_EQ(r->existing_attachments[0].content_id, "c@x");
    EXPECT_TRUE(r->existing_attachments[1].bytes.empty());
    // The array form stopped after the bytes, so the inline flag takes its default.
    EXPECT_FALSE(r->existing_attachments[1].inline_);
    ASSERT_TRUE(r->previous_draft);
    EXPECT_EQ(r->previous_draft->mailbox, "Drafts");
    EXPECT_EQ(r->previous_draft->uid_validity, 7U);
    EXPECT_EQ(r->previous_draft->uid, 42U);
    EXPECT_EQ(r->attachment_paths, (std::vector<std::string> { "/tmp/f" }));
    EXPECT_FALSE(r->has_unsupported_content);
    EXPECT_FALSE(r->from_address);
}

TEST(Compose, PositionalFormOfSixGivesTheDefaults)
{
    // The positions run account, to, cc, bcc, subject, body, so the fifth value is the subject and
    // the sixth the body.
    auto r = decode(R"(["a","t","c","b","s","x"])");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->cc, "c");
    EXPECT_EQ(r->body_text, "x");
    EXPECT_EQ(r->encryption, mailops::EncryptionPreference::WhenPossible);
    EXPECT_TRUE(r->existing_attachments.empty());
    EXPECT_FALSE(r->previous_draft);

    // Fourteen values reach as far as the reason for unsupported content. The sixteen-value
    // refusal above shows that a fifteenth is still within the length.
    auto full = decode(R"(["a","t","","","s","b","<p>","clear",[],[],null,"me@x",true,"why"])");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->encryption, mailops::EncryptionPreference::Clear);
    EXPECT_EQ(full->from_address, "me@x");
    EXPECT_TRUE(full->has_unsupported_content);
    EXPECT_EQ(full->unsupported_content_reason, "why");
}

TEST(PackedArrays, ByteArraysArePackedAndOthersKeepTheirItems)
{
    // Only `a` is packed. `b` holds 300, which is no byte, `c` is empty, `d` holds a string and
    // `e` a nested array.
    auto v = parse_packed(R"({"a":[1,2,255],"b":[1,300],"c":[],"d":[7,"x"],"e":[[1],2]})");
    const auto* a = v.find("a");
    ASSERT_TRUE(a->is_byte_array());
    EXPECT_EQ(std::vector<std::uint8_t>(a->byte_items().begin(), a->byte_items().end()),
        (std::vector<std::uint8_t> { 1, 2, 255 }));
    // Items are still readable, as plain values.
    auto uids = json::list(json::integer<std::uint32_t>())(*a);
    ASSERT_TRUE(uids);
    EXPECT_EQ(*uids, (std::vector<std::uint32_t> { 1, 2, 255 }));
    for (const char* name : { "b", "c", "d", "e" })
        EXPECT_FALSE(v.find(name)->is_byte_array()) << name;
    // An array unpacked by a later item keeps each item's own offset.
    const auto& d = v.find("d")->items();
    ASSERT_EQ(d.size(), 2U);
    // The bracket of `d` is byte 38, so the 7 is at 39, the comma at 40 and the string at 41.
    EXPECT_EQ(d[0].offset(), 39U);
    EXPECT_EQ(d[0].as_uint(), 7U);
    EXPECT_EQ(d[1].offset(), 41U);
    EXPECT_EQ(v.find("e")->items()[0].items()[0].as_uint(), 1U);
    // Written out again, the packed array looks like any other, and the text equals the input.
    EXPECT_EQ(json::to_ordered_json(v).dump(), R"({"a":[1,2,255],"b":[1,300],"c":[],"d":[7,"x"],"e":[[1],2]})");
}

TEST(PackedArrays, ValueBudgetCountsPackedItems)
{
    json::ParseLimits limits;
    limits.pack_byte_arrays = true;
    // The array and its three items make four values. If packed items went uncounted, a long byte
    // array would pass as a single value.
    limits.max_values = 3;
    auto r = json::parse("[1,2,3]", limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, K::TooManyValues);
}

TEST(AttachmentPayloadJson, GoldenBytes)
{
    // The values sit where the number of digits changes, 9 to 10 and 99 to 100, and at both ends
    // of the byte range. The file name needs all three kinds of escape: quote, backslash and
    // control character.
    std::vector<std::uint8_t> bytes { 0, 9, 10, 99, 100, 255 };
    EXPECT_EQ(attachment_payload_json("a \"b\"\\\x01.txt", "text/plain", bytes, false, std::nullopt),
        R"({"filename":"a \"b\"\\\u0001.txt","mime_type":"text/plain","bytes":[0,9,10,99,100,255],)"
        R"("inline":false,"content_id":null})");
    // Letters outside ASCII are written as they are, not as escapes, and an empty attachment still
    // gets an empty array.
    EXPECT_EQ(attachment_payload_json("Ünï.png", "image/png", {}, true, std::string("id@x")),
        R"({"filename":"Ünï.png","mime_type":"image/png","bytes":[],"inline":true,"content_id":"id@x"})");
}

TEST(AttachmentPayloadJson, ReadsBackThroughTheComposeReader)
{
    std::vector<std::uint8_t> bytes(1000);
    // The cast keeps the low eight bits: item 36 is 252 and item 37 is 259, stored as 3. As 7 is
    // odd, any 256 items in a row cover every byte value.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7);
    std::string written = attachment_payload_json("f", "m", bytes, true, std::nullopt);
    auto r = decode(with(R"("existing_attachments":[)" + written + "]"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->existing_attachments.at(0).bytes, bytes);
    // Read by a second parser as well, so a mistake shared by the writer and the compose reader
    // would still show.
    EXPECT_EQ(nlohmann::json::parse(written)["bytes"].get<std::vector<std::uint8_t>>(), bytes);
}

} // namespace
} // namespace commands
