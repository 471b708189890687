// Reading the compose record and writing attachment payloads. Both records take their members in
// any order or as a positional prefix (members left off keep their defaults, a missing required
// one is named); a saved draft's identity needs all three of its values.
#include "commands/Compose.h"

#include <array>

namespace commands {

namespace json = core::json;

namespace {

using mailops::AttachmentPayload;
using mailops::ComposeInput;
using mailops::DraftIdentityWire;
using mailops::EncryptionPreference;

// Besides the enum type, this array is all that json::enumeration is given, so the order of the
// names has to follow the enumerators of EncryptionPreference. Reordering one without the other
// would silently change what a word selects.
constexpr std::array<std::string_view, 4> k_encryption_names { "when_possible", "required", "sign_only", "clear" };

/// An array of integers 0..255: copied from the packed buffer when the parser packed it, read
/// item by item (with each item's offset in a fault) otherwise.
std::optional<json::ReadError> read_bytes(const json::Value& value, AttachmentPayload& out)
{
    // The packed items belong to the parsed value, so they are copied into the payload, which can
    // then outlive it.
    if (value.is_byte_array()) {
        auto bytes = value.byte_items();
        out.bytes.assign(bytes.begin(), bytes.end());
        return std::nullopt;
    }
    // The uint8_t reader sets the range, so an item such as 256 or -1 is a fault and is not
    // wrapped. out.bytes is assigned only after the whole list has been read.
    auto items = json::list(json::integer<std::uint8_t>())(value);
    if (!items)
        return items.error();
    out.bytes = std::move(*items);
    // An empty optional means success here, the reverse of the ReadResult functions around it.
    return std::nullopt;
}

/// Paths of files to attach: texts without a NUL, which the open would cut the path at.
json::ReadResult<std::vector<std::string>> read_paths(const json::Value& value)
{
    auto paths = json::list(json::string())(value);
    if (!paths)
        return paths;
    for (std::size_t i = 0; i < paths->size(); ++i)
        if ((*paths)[i].find('\0') != std::string::npos)
            return std::unexpected(
                json::ReadError { json::ReadErrorKind::InvalidValue, value.items()[i].offset(), {} });
    return paths;
}

// Member order is also the positional order, so new members belong at the end. The first three are
// required, which makes ["a.txt", "text/plain", [72, 105]] the shortest array accepted; inline and
// content_id then keep their defaults.
const json::Record<AttachmentPayload>& attachment_reader()
{
    static const json::Record<AttachmentPayload> s_reader {
        {
            json::member("filename", &AttachmentPayload::filename),
            json::member("mime_type", &AttachmentPayload::mime_type),
            json::custom_member<AttachmentPayload>("bytes", json::Presence::Required, &read_bytes),
            json::optional_member("inline", &AttachmentPayload::inline_),
            json::optional_member("content_id", &AttachmentPayload::content_id),
        },
        json::Forms::ObjectOrArrayPrefix,
    };
    return s_reader;
}

// Uses the full array form, not the prefix form, and has no optional member, so a partly filled
// identity is refused as a whole.
const json::Record<DraftIdentityWire>& draft_reader()
{
    static const json::Record<DraftIdentityWire> s_reader {
        {
            json::member("mailbox", &DraftIdentityWire::mailbox),
            json::member("uid_validity", &DraftIdentityWire::uid_validity),
            json::member("uid", &DraftIdentityWire::uid),
        },
        json::Forms::ObjectOrArray,
    };
    return s_reader;
}

// The required members are account_id, to, subject and body_text. As body_text is sixth, a
// positional array needs at least six values, with cc and bcc filled in although they are optional
// in the object form.
const json::Record<ComposeInput>& compose_reader()
{
    // These lambdas capture nothing, so the static reader can keep them after this call has
    // returned.
    auto attachment = [](const json::Value& v) { return attachment_reader()(v); };
    auto draft = [](const json::Value& v) { return draft_reader()(v); };
    static const json::Record<ComposeInput> s_reader {
        {
            json::member("account_id", &ComposeInput::account_id),
            json::member("to", &ComposeInput::to),
            json::optional_member("cc", &ComposeInput::cc),
            json::optional_member("bcc", &ComposeInput::bcc),
            json::member("subject", &ComposeInput::subject),
            json::member("body_text", &ComposeInput::body_text),
            json::optional_member("body_html", &ComposeInput::body_html),
            json::optional_member("encryption", &ComposeInput::encryption,
                json::enumeration<EncryptionPreference>(k_encryption_names)),
            json::optional_member("attachment_paths", &ComposeInput::attachment_paths, read_paths),
            json::optional_member("existing_attachments", &ComposeInput::existing_attachments, json::list(attachment)),
            json::optional_member("previous_draft", &ComposeInput::previous_draft, json::nullable(draft)),
            json::optional_member("from_address", &ComposeInput::from_address),
            json::optional_member("has_unsupported_content", &ComposeInput::has_unsupported_content),
            json::optional_member("unsupported_content_reason", &ComposeInput::unsupported_content_reason),
            json::optional_member("look_alikes_confirmed", &ComposeInput::look_alikes_confirmed),
        },
        json::Forms::ObjectOrArrayPrefix,
    };
    return s_reader;
}

/// Decimal texts of 0..255, so a large attachment is written without formatting calls.
struct ByteTexts {
    // The texts have no terminator; only the first length[b] characters of digits[b] count.
    std::array<std::array<char, 3>, 256> digits {};
    std::array<std::uint8_t, 256> length {};

    ByteTexts()
    {
        // The counter is wider than a byte on purpose: a uint8_t would wrap from 255 to 0 and the
        // loop would never end.
        for (unsigned b = 0; b < 256; ++b) {
            std::uint8_t n = 0;
            if (b >= 100)
                digits[b][n++] = static_cast<char>('0' + b / 100);
            // Tests the whole value and not the tens digit, so an inner zero is kept: 205 gives
            // '2', then 20 % 10 = '0', then '5', with length 3. 42 gives two characters and 7
            // gives one.
            if (b >= 10)
                digits[b][n++] = static_cast<char>('0' + b / 10 % 10);
            digits[b][n++] = static_cast<char>('0' + b % 10);
            length[b] = n;
        }
    }
};

} // namespace

json::ReadResult<ComposeInput> read_compose_input(const json::Value& compose)
{
    return compose_reader()(compose);
}

std::expected<ComposeInput, std::string> compose_input_from_json(const json::Value& compose)
{
    auto input = read_compose_input(compose);
    if (!input)
        return std::unexpected(json::read_error_text(input.error()));
    // Moved, so attachment contents already read are not copied again.
    return std::move(*input);
}

std::expected<std::any, std::string> decode_compose(const json::Value& value)
{
    auto input = compose_input_from_json(value);
    if (!input)
        return std::unexpected(std::move(input.error()));
    return std::any(std::move(*input));
}

// Keys and their order are those of attachment_reader, so the text can be read back as an entry of
// existing_attachments; a renamed key has to change in both places.
std::string attachment_payload_json(std::string_view filename, std::string_view mime_type,
    std::span<const std::uint8_t> bytes, bool inline_part, const std::optional<std::string>& content_id)
{
    static const ByteTexts s_texts;
    std::string out;
    // A byte takes at most four characters, as in "255,". The rest is an estimate for the names
    // and fixed text; escapes or a long content id may exceed it, and the string then simply
    // grows.
    out.reserve(bytes.size() * 4 + filename.size() + mime_type.size() + 96);
    out += "{\"filename\":";
    out += json::json_string(filename);
    out += ",\"mime_type\":";
    out += json::json_string(mime_type);
    out += ",\"bytes\":[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0)
            out.push_back(',');
        out.append(s_texts.digits[bytes[i]].data(), s_texts.length[bytes[i]]);
    }
    out += "],\"inline\":";
    out += inline_part ? "true" : "false";
    out += ",\"content_id\":";
    // An absent id is written as null, but an empty one as "", so the two stay distinct.
    out += content_id ? json::json_string(*content_id) : std::string("null");
    out.push_back('}');
    return out;
}

} // namespace commands
