// Received message parsing: limit scan, GMime parse, the shared part walk (mime/PartWalk.h),
// header view, body selection and assembly of the ParsedMessage.
//
// Body selection (which parts count as the text and the HTML body) is ours, over GMime's tree:
// leaf text parts that are not attachments count in document order; in multipart/alternative the
// first plain-text alternative gives the text and the last HTML alternative gives the HTML; in
// multipart/related, signed and report only the first part counts; encapsulated messages never
// give bodies.
// The text body joins every plain body text part in document order (text, inline image, text),
// each separated by a blank line. A message with no body part at all takes its first text part offered
// inline under a file name as the body (it stays listed as an attachment).
#include "mime/Parse.h"

#include "core/Utf8.h"
#include "mime/Address.h"
#include "mime/Charset.h"
#include "mime/Filename.h"
#include "mime/Framing.h"
#include "mime/GMimeSupport.h"
#include "mime/HtmlText.h"
#include "mime/PartWalk.h"
#include "mime/Sanitize.h"
#include "mime/Text.h"

#include <algorithm>
#include <vector>

namespace mime {
namespace {

using gm::Ref;
using walk::Kind;
using walk::PartHeaders;
using walk::decoded_content;
using walk::decoded_size;
using walk::disposition_type;
using walk::exact_parameter;
using walk::is_attachment_like_text;
using walk::kind_of;
using walk::last_header;
using walk::read_part_headers;
using walk::serialised_size;
using walk::unfolded_raw;

// ---- header access ---------------------------------------------------------------------------

std::optional<std::string> decoded_value(GMimeHeader* header)
{
    if (!header)
        return std::nullopt;
    const char* value = g_mime_header_get_value(header);
    if (!value)
        return std::nullopt;
    return text::to_valid_utf8(value);
}

// The field's addresses. With one such field and nothing to quote, GMime's own parse of it
// during the message parse is the same value and is taken instead of parsing it again.
std::optional<AddressValue> address_field(
    GMimeMessage* message, GMimeHeaderList* list, std::string_view name, GMimeAddressType type)
{
    GMimeHeader* last = nullptr;
    int count = 0;
    const int n = g_mime_header_list_get_count(list);
    for (int i = 0; i < n; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
        const char* header_name = g_mime_header_get_name(header);
        if (header_name && text::iequals(header_name, name)) {
            last = header;
            ++count;
        }
    }
    auto raw = unfolded_raw(last);
    if (!raw)
        return std::nullopt;
    std::optional<AddressValue> value;
    if (count == 1 && !reads_differently_from_gmime(*raw))
        if (InternetAddressList* parsed = g_mime_message_get_addresses(message, type))
            value = address_value_of(parsed);
    if (!value)
        value = parse_address_header(*raw);
    // A phrase or an address byte the parser refuses loses the whole mailbox there; the angle
    // brackets still say which address it is.
    if (raw->find('<') != std::string::npos) {
        AddressValue by_brackets = angle_bracket_entries(*raw);
        if (address_list(by_brackets).size() > address_list(value).size())
            return by_brackets;
    }
    return value;
}


// ---- attachments -----------------------------------------------------------------------------

ParsedAttachment attachment_record(GMimeObject* object, Kind kind, const std::string& path)
{
    const PartHeaders h = read_part_headers(object);
    ParsedAttachment a;
    a.part_path = path;
    std::string default_type = kind == Kind::Message ? "message/rfc822"
        : (kind == Kind::Text || kind == Kind::Html) ? "text/plain"
                                                     : "application/octet-stream";
    a.mime_type = default_type;
    if (h.content_type) {
        std::string type = gm::copy(g_mime_content_type_get_media_type(h.content_type));
        if (const char* sub = g_mime_content_type_get_media_subtype(h.content_type); sub && *sub) {
            type += '/';
            type += sub;
        }
        type = text::ascii_lowered(type);
        // A text part GMime could not type (see kind_of) keeps text/plain.
        const bool untyped_text = kind == Kind::Text && !type.starts_with("text/");
        if (!untyped_text && !type.empty() && type.size() <= 255 && !text::contains_white(type)
            && text::to_valid_utf8(type) == type)
            a.mime_type = type;
    }
    std::optional<std::string> name;
    if (h.disposition)
        name = exact_parameter(g_mime_content_disposition_get_parameters(h.disposition), "filename");
    if (!name && h.content_type)
        name = exact_parameter(g_mime_content_type_get_parameters(h.content_type), "name");
    a.filename = sanitize_attachment_filename(name ? std::optional<std::string_view>(*name) : std::nullopt);
    if (h.content_id_raw) {
        const IdValue ids = parse_id_header(*h.content_id_raw);
        std::string_view id;
        if (const auto* list = std::get_if<std::vector<std::string>>(&ids))
            id = list->back();
        else if (const auto* single = std::get_if<std::string>(&ids))
            id = *single;
        id = text::trim_white(id);
        while (!id.empty() && (id.front() == '<' || id.front() == '>'))
            id.remove_prefix(1);
        while (!id.empty() && (id.back() == '<' || id.back() == '>'))
            id.remove_suffix(1);
        if (!id.empty() && id.size() < 999)
            a.content_id = text::to_valid_utf8(id);
    }
    a.inline_ = attachment_is_inline(disposition_type(h), a.content_id.has_value());
    if (kind == Kind::Message) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        a.size_bytes = inner ? serialised_size(GMIME_OBJECT(inner)) : 0;
    } else {
        a.size_bytes = decoded_size(object, kind == Kind::Text || kind == Kind::Html);
    }
    return a;
}

// ---- body selection --------------------------------------------------------------------------

// Put before the HTML view when a body part declared base64 is not and is shown as sent.
constexpr std::string_view k_broken_encoding_notice
    = "Part of this message is shown as it was sent, because its encoding is broken";

struct Bodies {
    std::vector<GMimeObject*> text;
    std::vector<GMimeObject*> html;
};

bool is_html_part(GMimeObject* object)
{
    return kind_of(object) == Kind::Html;
}

// An image shown within the body: an image part not offered as a download.
bool is_inline_image(GMimeObject* object)
{
    const Kind kind = kind_of(object);
    if (kind != Kind::Binary && kind != Kind::InlineBinary)
        return false;
    GMimeContentType* type = g_mime_object_get_content_type(object);
    return type && text::iequals(gm::copy(g_mime_content_type_get_media_type(type)), "image")
        && !text::iequals(disposition_type(read_part_headers(object)), "attachment");
}

// Which text parts may be bodies: those not offered as files, or, on the second look at a message
// without any such part, also those offered as files but inline.
enum class Named { Excluded, InlineIncluded };

bool is_body_candidate(GMimeObject* object, Named named)
{
    const PartHeaders h = read_part_headers(object);
    if (!is_attachment_like_text(h))
        return true;
    return named == Named::InlineIncluded && !text::iequals(disposition_type(h), "attachment");
}

// Depth is bounded by the walk (at most 32 levels), so plain recursion is fine here.
Bodies collect_bodies(GMimeObject* object, Named named)
{
    Bodies b;
    if (!object)
        return b;
    const Kind kind = kind_of(object);
    if (kind == Kind::Text || kind == Kind::Html) {
        if (is_body_candidate(object, named)) {
            b.text.push_back(object);
            b.html.push_back(object);
        }
        return b;
    }
    if (kind != Kind::Multipart) {
        // An inline image between HTML parts is shown in its place (see joined_html_source).
        if (is_inline_image(object))
            b.html.push_back(object);
        return b;
    }
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    const int n = g_mime_multipart_get_count(multipart);
    GMimeContentType* type = g_mime_object_get_content_type(object);
    const std::string subtype = type ? text::ascii_lowered(gm::copy(g_mime_content_type_get_media_subtype(type))) : "";
    // The root of a related set, the signed content of a signed message, the human-readable part
    // of a report.
    if (subtype == "related" || subtype == "signed" || subtype == "report")
        return n > 0 ? collect_bodies(g_mime_multipart_get_part(multipart, 0), named) : b;
    if (subtype == "alternative") {
        std::vector<Bodies> alternatives;
        for (int i = 0; i < n; ++i)
            alternatives.push_back(collect_bodies(g_mime_multipart_get_part(multipart, i), named));
        for (auto& alt : alternatives)
            if (!alt.text.empty() && !is_html_part(alt.text.front())) {
                b.text = alt.text;
                break;
            }
        if (b.text.empty())
            for (auto& alt : alternatives)
                if (!alt.text.empty()) {
                    b.text = alt.text;
                    break;
                }
        for (auto it = alternatives.rbegin(); it != alternatives.rend(); ++it)
            if (!it->html.empty() && is_html_part(it->html.front())) {
                b.html = it->html;
                break;
            }
        if (b.html.empty())
            for (auto& alt : alternatives)
                if (!alt.html.empty()) {
                    b.html = alt.html;
                    break;
                }
        return b;
    }
    for (int i = 0; i < n; ++i) {
        Bodies child = collect_bodies(g_mime_multipart_get_part(multipart, i), named);
        b.text.insert(b.text.end(), child.text.begin(), child.text.end());
        b.html.insert(b.html.end(), child.html.begin(), child.html.end());
    }
    return b;
}

std::string body_text(GMimeObject* part)
{
    std::string content = decoded_content(part, true);
    return is_html_part(part) ? html_to_text(content) : content;
}

// text/plain, or a text part GMime could not type.
bool is_plain_text(GMimeObject* object)
{
    if (kind_of(object) != Kind::Text)
        return false;
    GMimeContentType* type = g_mime_object_get_content_type(object);
    return !type || !text::iequals(gm::copy(g_mime_content_type_get_media_type(type)), "text")
        || text::iequals(gm::copy(g_mime_content_type_get_media_subtype(type)), "plain");
}

// The first text body part's text, followed by every further text/plain or HTML body part in
// document order (an HTML part as its text), one blank line between two parts: the text form
// holds every part the HTML view shows. Other text types (text/rfc822-headers of a report,
// text/csv) are not prose.
std::string joined_text(const std::vector<GMimeObject*>& parts)
{
    std::string out = body_text(parts.front());
    if (!is_plain_text(parts.front()) && !is_html_part(parts.front()))
        return out;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (!is_plain_text(parts[i]) && !is_html_part(parts[i]))
            continue;
        if (out.ends_with("\r\n"))
            out += "\r\n";
        else if (out.ends_with('\n'))
            out += '\n';
        else if (!out.empty())
            out += "\n\n";
        out += body_text(parts[i]);
    }
    return out;
}

// The placeholder of an inline image: a blocked image naming its Content-ID, if any.
std::string image_placeholder(GMimeObject* image)
{
    const PartHeaders h = read_part_headers(image);
    std::string html = "<img";
    if (h.content_id_raw) {
        std::string_view id = text::trim_white(*h.content_id_raw);
        if (id.size() > 2 && id.front() == '<' && id.back() == '>')
            id = id.substr(1, id.size() - 2);
        if (!id.empty() && id.find_first_of("\"<>& \t") == std::string_view::npos)
            html += " src=\"cid:" + std::string(id) + "\"";
    }
    std::optional<std::string> name;
    if (h.disposition)
        name = exact_parameter(g_mime_content_disposition_get_parameters(h.disposition), "filename");
    if (!name && h.content_type)
        name = exact_parameter(g_mime_content_type_get_parameters(h.content_type), "name");
    if (name) {
        html += " alt=\"";
        for (char c : sanitize_attachment_filename(*name))
            html += c == '"' ? std::string("&quot;") : c == '&' ? std::string("&amp;") : c == '<' ? std::string("&lt;") : std::string(1, c);
        html += '"';
    }
    return html + ">";
}

// The HTML body parts in document order: each part's HTML, an inline image between them as its
// placeholder, and text parts after the first HTML part as escaped text. Nothing when only the
// first part is HTML (it is then used alone).
std::optional<std::string> joined_html_source(const std::vector<GMimeObject*>& parts)
{
    if (parts.size() < 2 || !is_html_part(parts.front()))
        return std::nullopt;
    std::string out = decoded_content(parts.front(), true);
    bool joined = false;
    for (std::size_t i = 1; i < parts.size() && out.size() <= k_max_html_bytes; ++i) {
        GMimeObject* part = parts[i];
        if (is_html_part(part)) {
            out += decoded_content(part, true);
        } else if (is_inline_image(part)) {
            out += image_placeholder(part);
        } else if (is_plain_text(part)) {
            std::string source = text_as_html_source(decoded_content(part, true));
            out += "<div>";
            out.append(std::string_view(source).substr(12, source.size() - 12 - 14)); // without the frame
            out += "</div>";
        } else {
            continue;
        }
        joined = true;
    }
    if (!joined || out.size() > k_max_html_bytes)
        return std::nullopt;
    return out;
}

core::Result<void> fill_bodies(GMimeMessage* message, ParsedMessage& out)
{
    GMimeObject* root = g_mime_message_get_mime_part(message);
    // Images before the first text or HTML part are not part of the body's flow.
    const auto without_leading_images = [](Bodies b) {
        const auto first = std::ranges::find_if_not(b.html, is_inline_image);
        b.html.erase(b.html.begin(), first);
        return b;
    };
    Bodies bodies = without_leading_images(collect_bodies(root, Named::Excluded));
    if (bodies.text.empty() && bodies.html.empty())
        bodies = without_leading_images(collect_bodies(root, Named::InlineIncluded));
    std::optional<std::string> text;
    if (!bodies.text.empty())
        text = joined_text(bodies.text);
    if (!bodies.html.empty()) {
        GMimeObject* part = bodies.html.front();
        // A text source is the whole joined text, so the display shows every text part too.
        // A plain text too long to show whole is shown in part; the text itself stays whole.
        const auto joined = joined_html_source(bodies.html);
        auto sanitized = joined  ? sanitize_html(*joined)
            : is_html_part(part) ? sanitize_html(decoded_content(part, true))
            : core::Result<SanitizedHtml>(display_text_as_html(text ? *text : decoded_content(part, true)));
        if (!sanitized)
            return std::unexpected(std::move(sanitized).error());
        out.sanitized_html = std::move(sanitized->html);
        out.remote_hosts = std::move(sanitized->remote_hosts);
        out.remote_reference_count = sanitized->remote_reference_count;
        out.active_content = sanitized->active_content;
    }
    if (out.sanitized_html
        && (std::ranges::any_of(bodies.html, walk::has_broken_base64)
            || (!bodies.text.empty() && walk::has_broken_base64(bodies.text.front()))))
        out.sanitized_html->insert(0, "<p>" + std::string(k_broken_encoding_notice) + "</p>");
    if (text)
        out.text = std::move(text);
    else if (out.sanitized_html)
        out.text = html_to_text(*out.sanitized_html);
    return {};
}

// The first charset a part of the message declares other than UTF-8 (depth bounded by the walk).
std::optional<std::string> declared_charset(GMimeObject* object)
{
    if (!object)
        return std::nullopt;
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
            if (auto found = declared_charset(g_mime_multipart_get_part(multipart, i)))
                return found;
        return std::nullopt;
    }
    const char* label = g_mime_object_get_content_type_parameter(object, "charset");
    const auto encoding = label ? charset::encoding_for_label(label) : std::nullopt;
    if (!encoding || *encoding == "UTF-8")
        return std::nullopt;
    return std::string(label);
}

// The Subject as GMime decodes it, with every charset read by the label table: raw 8-bit bytes
// that are not UTF-8 in the charset the message's parts declare (a sender writing gb2312 text
// writes its subject so too), else as windows-1252; encoded words through charset::with_utf8_words.
std::optional<std::string> subject_value(GMimeMessage* message, GMimeHeader* header)
{
    auto raw = unfolded_raw(header);
    if (!raw || (core::utf8_valid(*raw) && raw->find("=?") == std::string::npos))
        return decoded_value(header);
    std::string value = std::move(*raw);
    if (!core::utf8_valid(value)) {
        const auto label = declared_charset(g_mime_message_get_mime_part(message));
        auto utf8 = charset::decode(value, label ? std::string_view(*label) : std::string_view("windows-1252"));
        value = utf8 ? std::move(*utf8) : text::to_valid_utf8(value);
    }
    if (auto words = charset::with_utf8_words(value))
        value = std::move(*words);
    const gm::GString_ decoded(g_mime_utils_header_decode_text(nullptr, value.c_str()));
    const std::string_view text = decoded ? std::string_view(decoded.get()) : std::string_view(value);
    return text::to_valid_utf8(text.substr(std::min(text.find_first_not_of(" \t"), text.size())));
}

void fill_header_view(GMimeMessage* message, ParsedMessage& out)
{
    GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(message));
    const auto to = address_field(message, list, "to", GMIME_ADDRESS_TYPE_TO);
    const auto cc = address_field(message, list, "cc", GMIME_ADDRESS_TYPE_CC);
    out.from = address_list(address_field(message, list, "from", GMIME_ADDRESS_TYPE_FROM));
    out.to = address_list(to);
    out.cc = address_list(cc);
    out.bcc = address_list(address_field(message, list, "bcc", GMIME_ADDRESS_TYPE_BCC));
    out.reply_to = address_list(address_field(message, list, "reply-to", GMIME_ADDRESS_TYPE_REPLY_TO));
    if (auto sender = address_list(address_field(message, list, "sender", GMIME_ADDRESS_TYPE_SENDER));
        !sender.empty())
        out.sender = std::move(sender.front());
    out.group_names = address_group_names(to);
    for (auto& name : address_group_names(cc))
        out.group_names.push_back(std::move(name));

    if (auto raw = unfolded_raw(last_header(list, "message-id"))) {
        const IdValue ids = parse_id_header(*raw);
        if (const auto* many = std::get_if<std::vector<std::string>>(&ids))
            out.message_id = normalize_message_id(many->back());
        else if (const auto* one = std::get_if<std::string>(&ids))
            out.message_id = normalize_message_id(*one);
    }
    if (auto raw = unfolded_raw(last_header(list, "in-reply-to"))) {
        auto ids = message_id_list(parse_id_header(*raw));
        if (!ids.empty())
            out.in_reply_to = std::move(ids.front());
    }
    if (auto raw = unfolded_raw(last_header(list, "references"))) {
        auto ids = message_id_list(parse_id_header(*raw));
        if (ids.size() > k_max_references) {
            // Keep the thread root and the most recent 127.
            std::vector<std::string> kept;
            kept.push_back(std::move(ids.front()));
            for (std::size_t i = ids.size() - (k_max_references - 1); i < ids.size(); ++i)
                kept.push_back(std::move(ids[i]));
            ids = std::move(kept);
        }
        out.references = std::move(ids);
    }
    out.subject = subject_value(message, last_header(list, "subject"));
    if (auto raw = unfolded_raw(last_header(list, "date")))
        out.date = parse_message_date(*raw);
}

struct MessageHandle {
    GMimeMessage* message = nullptr;
    ~MessageHandle()
    {
        if (message)
            gm::release_message(message);
    }
};

} // namespace

bool attachment_is_inline(std::string_view disposition, bool has_content_id)
{
    if (text::iequals(disposition, "attachment"))
        return false;
    return text::iequals(disposition, "inline") || has_content_id;
}

bool part_is_listed(std::string_view media_type, std::string_view disposition, bool has_filename)
{
    if (text::iequals(media_type, "multipart"))
        return false;
    if (!text::iequals(media_type, "text"))
        return true;
    return text::iequals(disposition, "attachment") || has_filename;
}

core::Result<ParsedMessage> parse_message(std::string_view raw)
{
    const auto scanned = prescan_findings(raw);
    if (!scanned)
        return std::unexpected(scanned.error());
    gm::ensure_init();
    const std::size_t raw_size = raw.size();
    std::optional<std::string> framed;
    if (scanned->framing_suspect && (framed = repair_framing(raw)))
        raw = *framed;
    Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
    Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    MessageHandle handle { g_mime_parser_construct_message(parser.get(), nullptr) };
    if (!handle.message)
        return std::unexpected(core::mail_error_with_diagnostic(
            core::mail_error_new(core::ErrorCode::MessageParseFailed), "no header block"));

    ParsedMessage out;
    auto walked = walk::walk_parts(handle.message, [&out](const walk::ListedPart& listed) {
        out.attachments.push_back(attachment_record(listed.part, listed.kind, listed.path));
    });
    if (!walked)
        return std::unexpected(std::move(walked).error());
    out.part_count = walked->part_count;
    out.max_depth = walked->max_depth;
    fill_header_view(handle.message, out);
    if (auto filled = fill_bodies(handle.message, out); !filled)
        return std::unexpected(std::move(filled).error());
    out.size_bytes = raw_size;
    return out;
}

core::Result<ParsedMessage> parse_message(std::span<const std::uint8_t> raw)
{
    return parse_message(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

} // namespace mime
