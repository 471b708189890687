// The part walk and the part helpers it shares with message parsing.
#include "mime/PartWalk.h"

#include "mime/Charset.h"
#include "mime/Parse.h"
#include "mime/Text.h"

#include <algorithm>
#include <vector>

namespace mime::walk {

using gm::Ref;

// ---- header access ---------------------------------------------------------------------------

GMimeHeader* last_header(GMimeHeaderList* list, std::string_view name)
{
    // A null list or a name that never occurs gives null, which unfolded_raw turns into "no
    // value", so read_part_headers can chain the two without a check between them.
    if (!list)
        return nullptr;
    GMimeHeader* found = nullptr;
    const int n = g_mime_header_list_get_count(list);
    // The loop runs on after a match, so a later field replaces an earlier one: with the name at
    // positions 1 and 4, position 4 is returned.
    for (int i = 0; i < n; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
        const char* header_name = g_mime_header_get_name(header);
        if (header_name && text::iequals(header_name, name))
            found = header;
    }
    return found;
}

// Just CR and LF are dropped; the blank that starts a continuation line stays, so "text/plain;\r\n
// charset=x" becomes "text/plain; charset=x". A missing header gives nullopt, while a header
// without a raw value gives an empty string.
std::optional<std::string> unfolded_raw(GMimeHeader* header)
{
    if (!header)
        return std::nullopt;
    const char* raw = g_mime_header_get_raw_value(header);
    std::string out;
    for (const char* p = raw ? raw : ""; *p; ++p)
        if (*p != '\r' && *p != '\n')
            out.push_back(*p);
    return out;
}

PartHeaders read_part_headers(GMimeObject* object)
{
    PartHeaders h;
    GMimeHeaderList* list = g_mime_object_get_header_list(object);
    // GMime keeps the value of the last field of each, parsed as g_mime_content_type_parse and
    // g_mime_content_disposition_parse would; its default type stands in only with a field.
    if (GMimeHeader* field = last_header(list, "content-type")) {
        h.content_type = g_mime_object_get_content_type(object);
        if (const auto raw = unfolded_raw(field))
            if (const auto rewritten = charset::with_utf8_parameters(*raw)) {
                // If the rewritten text does not parse, content_type keeps pointing at GMime's own
                // value. Otherwise it points into own_content_type, so it must not outlive the
                // struct.
                h.own_content_type.reset(g_mime_content_type_parse(nullptr, rewritten->c_str()));
                if (h.own_content_type)
                    h.content_type = h.own_content_type.get();
            }
    }
    if (GMimeHeader* field = last_header(list, "content-disposition")) {
        h.disposition = g_mime_object_get_content_disposition(object);
        if (const auto raw = unfolded_raw(field))
            if (const auto rewritten = charset::with_utf8_parameters(*raw)) {
                h.own_disposition.reset(g_mime_content_disposition_parse(nullptr, rewritten->c_str()));
                if (h.own_disposition)
                    h.disposition = h.own_disposition.get();
            }
    }
    h.content_id_raw = unfolded_raw(last_header(list, "content-id"));
    return h;
}

// The first match in the list wins, unlike header fields, where the last one does. A parameter
// with an empty value still counts as present.
std::optional<std::string> exact_parameter(GMimeParamList* params, std::string_view name)
{
    if (!params)
        return std::nullopt;
    const int n = g_mime_param_list_length(params);
    for (int i = 0; i < n; ++i) {
        GMimeParam* param = g_mime_param_list_get_parameter_at(params, i);
        if (gm::copy(g_mime_param_get_name(param)) == name)
            return text::to_valid_utf8(gm::copy(g_mime_param_get_value(param)));
    }
    return std::nullopt;
}

// A part without a disposition gives an empty string, which matches neither "attachment" nor
// "inline".
std::string disposition_type(const PartHeaders& h)
{
    return h.disposition ? gm::copy(g_mime_content_disposition_get_disposition(h.disposition)) : std::string();
}

bool has_filename(const PartHeaders& h)
{
    return (h.disposition && exact_parameter(g_mime_content_disposition_get_parameters(h.disposition), "filename"))
        || (h.content_type && exact_parameter(g_mime_content_type_get_parameters(h.content_type), "name"));
}

bool is_attachment_like_text(const PartHeaders& h)
{
    return text::iequals(disposition_type(h), "attachment") || has_filename(h);
}

// ---- part kinds and content ------------------------------------------------------------------

Kind kind_of(GMimeObject* object)
{
    // Containers are told apart by object type before any media type is read. Past the third test
    // the object is a GMimePart, which is what decoded_content and decoded_size need for their
    // cast.
    if (GMIME_IS_MULTIPART(object))
        return Kind::Multipart;
    if (GMIME_IS_MESSAGE_PART(object))
        return Kind::Message;
    if (!GMIME_IS_PART(object))
        return Kind::Other;
    GMimeContentType* type = g_mime_object_get_content_type(object);
    // Every text subtype other than html is Kind::Text, text/calendar included. The disposition
    // plays no role here; walk_parts checks it later for text.
    if (type && text::iequals(gm::copy(g_mime_content_type_get_media_type(type)), "text"))
        return text::iequals(gm::copy(g_mime_content_type_get_media_subtype(type)), "html") ? Kind::Html : Kind::Text;
    // GMime makes a text part of a Content-Type it cannot read as type/subtype ("text" alone, or
    // garbage) but reports it as application/octet-stream; RFC 2045 §5.2 reads it as text/plain.
    if (GMIME_IS_TEXT_PART(object))
        return Kind::Text;
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
    if (disposition && text::iequals(gm::copy(g_mime_content_disposition_get_disposition(disposition)), "inline"))
        return Kind::InlineBinary;
    return Kind::Binary;
}

namespace {

// The content as sent, before its transfer decoding.
std::string encoded_content(GMimeDataWrapper* wrapper)
{
    GMimeStream* stream = g_mime_data_wrapper_get_stream(wrapper);
    if (!stream)
        return {};
    Ref<GMimeStream> memory(g_mime_stream_mem_new());
    // The stream belongs to the wrapper and copying starts at its current position, so it is
    // rewound first to get the whole content, and again afterwards to leave it at the start for
    // the next reader.
    g_mime_stream_reset(stream);
    g_mime_stream_write_to_stream(stream, memory.get());
    g_mime_stream_reset(stream);
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory.get()));
    // The byte array belongs to the memory stream, so its bytes are copied out before that stream
    // is released on return.
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

// RFC 2045 §6.8: the alphabet, line breaks, and '=' only as padding at the end. Blanks at the
// ends of a line pass; a blank between two symbols of one line is prose, which no encoder writes.
bool is_base64(std::string_view encoded)
{
    std::size_t symbols = 0;
    std::size_t padding = 0;
    bool symbol_on_line = false;
    bool blank_after_symbol = false;
    for (char c : encoded) {
        if (c == '\r' || c == '\n') {
            // Both flags describe one line, so a blank before a line break is forgiven: "QUJD
            // \r\nREVG" passes, while "QUJD REVG" fails at the R.
            symbol_on_line = blank_after_symbol = false;
            continue;
        }
        if (c == ' ' || c == '\t') {
            // A blank before the first symbol of a line leaves the flag false, so indented lines
            // pass.
            blank_after_symbol = symbol_on_line;
            continue;
        }
        if (blank_after_symbol)
            return false;
        symbol_on_line = true;
        const bool alphabet
            = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        // Once padding has been seen, a further symbol fails: "QQ==QQ==" is rejected at its third
        // Q.
        if (c == '=')
            ++padding;
        else if (!alphabet || padding > 0)
            return false;
        else
            ++symbols;
    }
    // Four symbols carry three bytes, and a remainder of two or three still carries one or two. A
    // remainder of one holds just six bits, less than a byte, so "QUJDR" fails. Missing padding is
    // accepted ("QUI"), and so is empty content.
    return padding <= 2 && symbols % 4 != 1;
}

} // namespace

bool has_broken_base64(GMimeObject* object)
{
    if (!GMIME_IS_PART(object))
        return false;
    GMimeDataWrapper* wrapper = g_mime_part_get_content(GMIME_PART(object));
    // The declared encoding is tested first, so content under another encoding is not copied and
    // scanned.
    return wrapper && g_mime_data_wrapper_get_encoding(wrapper) == GMIME_CONTENT_ENCODING_BASE64
        && !is_base64(encoded_content(wrapper));
}

std::string decoded_content(GMimeObject* object, bool as_text)
{
    GMimeDataWrapper* wrapper = g_mime_part_get_content(GMIME_PART(object));
    if (!wrapper)
        return {};
    // Text that is not base64 although declared so is shown as sent, as Python's email package does.
    Ref<GMimeStream> as_sent;
    if (as_text && has_broken_base64(object)) {
        as_sent.reset(g_mime_stream_mem_new());
        const std::string raw = encoded_content(wrapper);
        g_mime_stream_write(as_sent.get(), raw.data(), raw.size());
        // Writing leaves the position at the end; without the rewind the later copy into the
        // target would find nothing to read.
        g_mime_stream_reset(as_sent.get());
    }
    Ref<GMimeStream> memory(g_mime_stream_mem_new());
    GMimeStream* target = memory.get();
    Ref<GMimeStream> filtered;
    // Labels the WHATWG table knows are decoded by it (see mime/Charset.h); others through iconv.
    const char* charset = as_text ? g_mime_object_get_content_type_parameter(object, "charset") : nullptr;
    // For a label in the table no filter is installed: the bytes are collected unconverted and
    // decoded in one go at the end.
    const bool whatwg = charset && charset::encoding_for_label(charset);
    if (as_text) {
        if (charset && !whatwg) {
            // When no converter exists for the charset, the target stays the plain memory stream,
            // and the final to_valid_utf8 makes the unconverted bytes valid.
            if (GMimeFilter* filter = g_mime_filter_charset_new(charset, "utf-8")) {
                filtered.reset(g_mime_stream_filter_new(memory.get()));
                g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), filter);
                // The filter stream holds its own reference after the add, so the one from
                // creation is given up here.
                g_object_unref(filter);
                target = filtered.get();
            }
        }
    }
    if (as_sent)
        g_mime_stream_write_to_stream(as_sent.get(), target);
    else
        g_mime_data_wrapper_write_to_stream(wrapper, target);
    // A filter can hold back bytes until it is told the input has ended. The flush must come
    // before the byte array is read, or the end of the text could be missing.
    if (filtered)
        g_mime_stream_flush(filtered.get());
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory.get()));
    // This view points into the memory stream, so each return below hands out a string of its own.
    const std::string_view content(reinterpret_cast<const char*>(bytes->data), bytes->len);
    if (whatwg)
        if (auto decoded = charset::decode(content, charset))
            return std::move(*decoded);
    // Text also ends here when the table decoder gives no result. Content not asked for as text is
    // returned byte for byte.
    return as_text ? text::to_valid_utf8(content) : std::string(content);
}

// The part's own bytes (transfer encoding undone, no charset conversion), counted without
// keeping them; text shown as sent because its base64 is broken counts as sent.
std::uint64_t decoded_size(GMimeObject* object, bool as_text)
{
    GMimeDataWrapper* wrapper = g_mime_part_get_content(GMIME_PART(object));
    if (!wrapper)
        return 0;
    if (as_text && has_broken_base64(object))
        return encoded_content(wrapper).size();
    Ref<GMimeStream> counter(g_mime_stream_null_new());
    g_mime_data_wrapper_write_to_stream(wrapper, counter.get());
    return GMIME_STREAM_NULL(counter.get())->written;
}

std::uint64_t serialised_size(GMimeObject* object)
{
    // Unlike decoded_size, this counts the part as written out, with its headers and with the
    // transfer encoding still applied.
    Ref<GMimeStream> counter(g_mime_stream_null_new());
    g_mime_object_write_to_stream(object, nullptr, counter.get());
    return GMIME_STREAM_NULL(counter.get())->written;
}

// ---- the walk --------------------------------------------------------------------------------

namespace {

// Paths are owned by the entry, but the part and message pointers are borrowed from the tree,
// which must outlive the walk.
struct Entry {
    std::string path;
    GMimeObject* part; // null when the message has no part at that index
    std::size_t depth;
    GMimeMessage* message; // set when part is the root part of this message
};

// Positions count from 1: position 2 under the empty root path gives "2", and position 1 under
// that gives "2.1".
std::string child_path(const std::string& path, std::size_t position)
{
    return path.empty() ? std::to_string(position) : path + "." + std::to_string(position);
}

// The part must not be null; walk_parts skips such entries before calling this.
int header_count(const Entry& entry)
{
    GMimeObject* holder = entry.message ? GMIME_OBJECT(entry.message) : entry.part;
    GMimeHeaderList* list = g_mime_object_get_header_list(holder);
    int n = list ? g_mime_header_list_get_count(list) : 0;
    if (entry.message) {
        // The root part keeps its own Content-* fields; count whichever list is larger.
        GMimeHeaderList* own = g_mime_object_get_header_list(entry.part);
        n = std::max(n, own ? g_mime_header_list_get_count(own) : 0);
    }
    return n;
}

core::Result<void> push_children(std::vector<Entry>& stack, const Entry& entry)
{
    GMimeMultipart* multipart = GMIME_MULTIPART(entry.part);
    // The count is clamped before the cast, since a negative value would turn into a huge size_t.
    const auto children = static_cast<std::size_t>(std::max(0, g_mime_multipart_get_count(multipart)));
    if (children > k_max_mime_parts)
        return std::unexpected(mime_limit_error("multipart child count exceeds MAX_MIME_PARTS"));
    // The stack no longer holds the multipart itself, just the parts still waiting. With 12
    // waiting, 500 children fit exactly; with 13 they fail. Both checks run before the first push,
    // so the stack stays within the limit.
    if (children + stack.size() > k_max_mime_parts)
        return std::unexpected(mime_limit_error("pending part count exceeds MAX_MIME_PARTS"));
    // Pushed last child first, so the first child is taken next: document order.
    for (std::size_t i = children; i-- > 0;)
        stack.push_back({ child_path(entry.path, i + 1), g_mime_multipart_get_part(multipart, static_cast<int>(i)),
            entry.depth + 1, nullptr });
    return {};
}

} // namespace

// Parts are reported as they are reached, so on_listed may already have run when a later part
// breaks a limit; the caller must then discard what it gathered.
core::Result<WalkCounts> walk_parts(GMimeMessage* top, const std::function<void(const ListedPart&)>& on_listed)
{
    WalkCounts counts;
    std::vector<Entry> stack;
    stack.push_back({ "", g_mime_message_get_mime_part(top), 1, top });
    while (!stack.empty()) {
        // The entry is moved off the stack because the cases below push onto it, which may
        // reallocate the vector and would leave a reference dangling. ListedPart refers to this
        // local path, so a callback that wants to keep it must copy it.
        Entry entry = std::move(stack.back());
        stack.pop_back();
        // Tested before counting, so part 512 is taken and part 513 fails. Entries without a part
        // count too.
        if (counts.part_count == k_max_mime_parts)
            return std::unexpected(mime_limit_error("part count exceeds MAX_MIME_PARTS"));
        ++counts.part_count;
        // The top message's root has depth 1, so depth 32 passes and 33 fails.
        if (entry.depth > k_max_mime_depth)
            return std::unexpected(mime_limit_error("mime nesting exceeds MAX_MIME_DEPTH"));
        counts.max_depth = std::max<std::uint64_t>(counts.max_depth, entry.depth);
        if (!entry.part)
            continue;
        if (static_cast<std::size_t>(header_count(entry)) > k_max_header_count)
            return std::unexpected(mime_limit_error("part header count exceeds MAX_HEADER_COUNT"));
        const Kind kind = kind_of(entry.part);
        switch (kind) {
        case Kind::Binary:
        case Kind::InlineBinary:
            // An encapsulated message with an encoded transfer is a binary part to GMime: it is
            // listed and never opened.
            on_listed({ entry.path, entry.part, kind });
            break;
        case Kind::Message: {
            on_listed({ entry.path, entry.part, kind });
            GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(entry.part));
            if (inner) {
                GMimeObject* root = g_mime_message_get_mime_part(inner);
                // For a message at "2", a multipart root takes over the path "2", so its children
                // become "2.1" and "2.2"; a single-part root becomes "2.1" itself. Multiparts are
                // not listed, so the shared path is not reported twice. The depth grows by one
                // either way.
                std::string path = root && GMIME_IS_MULTIPART(root) ? entry.path : child_path(entry.path, 1);
                // Pushed on top of the message's waiting siblings, so its content is walked before
                // them. A null root is pushed as well and still counts as a part.
                stack.push_back({ std::move(path), root, entry.depth + 1, inner });
            }
            break;
        }
        case Kind::Multipart:
            if (auto pushed = push_children(stack, entry); !pushed)
                return std::unexpected(std::move(pushed).error());
            break;
        case Kind::Text:
        case Kind::Html:
            // Body text is counted but not reported; text sent as a file is reported with its kind
            // still Text or Html.
            if (is_attachment_like_text(read_part_headers(entry.part)))
                on_listed({ entry.path, entry.part, kind });
            break;
        case Kind::Other:
            break;
        }
    }
    return counts;
}

} // namespace mime::walk
