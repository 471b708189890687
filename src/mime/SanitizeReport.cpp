// The sanitiser's report of what the input would load or run. Two views are combined: the raw
// scan of the input (a tokeniser of its own over the bytes as written) and a walk over the parsed
// tree, which sees attribute values and text with character references decoded and also looks into
// the elements the cleaner removes. The tree walk adds what the raw scan could not count: a
// reference both views see is counted once.
#include "mime/SanitizeReport.h"

#include "mime/Text.h"
#include "mime/Url.h"

#include <limits>
#include <string>
#include <vector>

namespace mime {
namespace {

using detail::NameSet;

// Finding one of these names sets active_content in both the raw scan and the tree walk, whatever
// the element's attributes hold. That covers form controls and head elements such as base and meta
// as well as script carriers. Both callers pass the name in lower case. The 23 written twice here
// has to match the number of names.
constexpr NameSet<23> k_active_elements { std::array<std::string_view, 23> { "svg", "form", "math", "base", "link",
    "meta", "embed", "input", "style", "frame", "audio", "video", "script", "iframe", "object", "applet", "button",
    "portal", "canvas", "select", "frameset", "textarea", "noscript" } };

// ---- raw-input scan --------------------------------------------------------------------------

bool is_scan_blank(char c)
{
    // The white space that separates tokens inside a tag. The tokeniser, the refresh parser and
    // the @import scan use this ASCII set, while URL and script-prefix checks work on decoded code
    // points through text::is_white_space.
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool is_tag_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// C0 controls and the space, then DEL and the C1 controls. starts_with_script_prefix ignores these
// wherever they stand, so a tab in the middle of a scheme does not hide it.
bool is_scan_control(char32_t c)
{
    return c <= 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool is_url_trim(char32_t c)
{
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || text::is_white_space(c);
}

// Strips controls and Unicode white space from both ends and returns a view into the same buffer.
// An invalid byte stops the trimming on its side and stays in the result. An input of nothing but
// trimmable characters comes back empty, which record_resource_url ignores.
std::string_view trim_url(std::string_view s)
{
    std::size_t begin = 0;
    while (begin < s.size()) {
        const auto c = text::decode_at(s, begin);
        if (!c.valid || !is_url_trim(c.value))
            break;
        begin += c.length;
    }
    s.remove_prefix(begin);
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last character, by
        // three bytes at most since UTF-8 sequences have up to four.
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4)
            --start;
        const auto c = text::decode_at(s, start);
        // The decoded character must end exactly at the end of the view. Otherwise stray
        // continuation bytes follow it, and removing from start would cut off more than one
        // character.
        if (!c.valid || start + c.length != s.size() || !is_url_trim(c.value))
            break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

// Declared ahead of its definition because add_decoded_css_references needs it before the
// tree-walk section.
void add_references(SanitizedHtml& report, const SanitizedHtml& found, std::uint64_t already_counted);

// Records the argument of each "url(" up to the next ')', or up to the end of the text if none
// follows. It knows nothing of CSS or HTML structure, so it runs equally over a whole HTML input,
// a style attribute or decoded CSS.
void scan_css_references(SanitizedHtml& report, std::string_view html)
{
    std::size_t close = 0; // first ')' at or after the current reference start; monotone
    for (std::size_t at = text::ifind(html, "url("); at != std::string_view::npos;
         at = text::ifind(html, "url(", at + 1)) {
        const std::size_t begin = at + 4;
        // Looks for a new ')' only once the stored one lies before the current argument, which
        // keeps the scan linear when "url(" repeats many times. In "url(url(a)" the arguments
        // begin at 4 and 8 and both end at the ')' at 9, so the second reuses the first search.
        if (close < begin || close == std::string_view::npos) {
            close = html.find(')', begin);
        }
        const std::size_t end = close == std::string_view::npos ? html.size() : close;
        auto reference = text::trim_white(html.substr(begin, end - begin));
        while (!reference.empty() && (reference.front() == '"' || reference.front() == '\''))
            reference.remove_prefix(1);
        while (!reference.empty() && (reference.back() == '"' || reference.back() == '\''))
            reference.remove_suffix(1);
        record_resource_url(report, reference);
        if (close == std::string_view::npos)
            close = html.size(); // no ')' anywhere further on
    }
}

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// CSS as its tokeniser reads it (CSS Syntax §4.3): comments removed, escapes decoded, so that
// "u\rl(", "\75 rl(" and "url(/**/...)" read as url(.
std::string decoded_css(std::string_view css)
{
    std::string out;
    out.reserve(css.size());
    for (std::size_t i = 0; i < css.size();) {
        if (css.substr(i).starts_with("/*")) {
            const auto end = css.find("*/", i + 2);
            i = end == std::string_view::npos ? css.size() : end + 2;
            continue;
        }
        if (css[i] != '\\' || i + 1 == css.size()) {
            out += css[i++];
            continue;
        }
        const char next = css[i + 1];
        if (next == '\n' || next == '\r' || next == '\f') {
            i += 2; // an escaped line break continues a string
            continue;
        }
        if (!is_hex(next)) {
            const auto c = text::decode_at(css, i + 1);
            out.append(css.substr(i + 1, c.length));
            i += 1 + c.length;
            continue;
        }
        std::size_t j = i + 1;
        char32_t cp = 0;
        // At most six hex digits belong to one escape, so "\0000750" gives 0x75 followed by a
        // literal 0. Six digits reach no higher than 0xFFFFFF, so cp cannot overflow.
        while (j < css.size() && j < i + 7 && is_hex(css[j])) {
            const char h = css[j++];
            // For a letter, OR with 0x20 folds it to lower case: 'F' becomes 'f', and 'f' - 'a' +
            // 10 is 15.
            cp = cp * 16 + static_cast<char32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
        }
        // One white space after the digits ends the escape and is part of it, with CR LF counting
        // as one. If it were left in the output, the name would be split and "url(" would not be
        // found.
        if (j < css.size() && (css[j] == ' ' || css[j] == '\t' || css[j] == '\n' || css[j] == '\f'))
            ++j;
        else if (css.substr(j).starts_with("\r\n"))
            j += 2;
        else if (j < css.size() && css[j] == '\r')
            ++j;
        // Zero, surrogates and values past U+10FFFF are not characters that may be written out, so
        // they become U+FFFD, as CSS prescribes.
        text::append_utf8(out, cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF ? 0xFFFD : cp);
        i = j;
    }
    return out;
}

// The candidate URLs of image-set() and -webkit-image-set(): each quoted string in it (the url()
// form inside is found by the url( scan).
void scan_image_sets(SanitizedHtml& report, std::string_view css)
{
    // "-webkit-image-set(" contains "image-set(", so one search finds both spellings.
    for (std::size_t at = text::ifind(css, "image-set("); at != std::string_view::npos;
         at = text::ifind(css, "image-set(", at + 1)) {
        const std::size_t end = std::min(css.find(')', at), css.size());
        for (std::size_t i = at + 10; i < end; ++i) {
            if (css[i] != '"' && css[i] != '\'')
                continue;
            const auto close = css.find(css[i], i + 1);
            const std::size_t stop = close == std::string_view::npos ? css.size() : close;
            record_resource_url(report, css.substr(i + 1, stop - i - 1));
            // Leaves i on the closing quote and the loop's ++i steps past it. Otherwise that quote
            // would be taken as the start of another string. An unclosed string runs to the end of
            // the text and ends the loop.
            i = stop;
        }
    }
}

} // namespace
} // namespace mime

namespace mime::detail {

// Adds the references that appear only once escapes and comments are resolved, or that stand as
// strings in image-set(). The caller must already have run scan_css_references on the same css,
// because that count is taken off here. With A and B as remote URLs, "url(A) u\72l(B)" counts 1 as
// written and 2 decoded, so 1 is added.
void add_decoded_css_references(SanitizedHtml& report, std::string_view css)
{
    // Without a backslash or comment the decoded text equals the written one, and without
    // image-set( there is nothing else to find. The second scan could only repeat the first, so
    // the copy is avoided.
    if (css.find('\\') == std::string_view::npos && css.find("/*") == std::string_view::npos
        && text::ifind(css, "image-set(") == std::string_view::npos)
        return;
    SanitizedHtml written;
    scan_css_references(written, css);
    SanitizedHtml decoded;
    const std::string plain = decoded_css(css);
    scan_css_references(decoded, plain);
    scan_image_sets(decoded, plain);
    add_references(report, decoded, written.remote_reference_count);
}

} // namespace mime::detail

namespace mime {
namespace {

// Tests for javascript:, vbscript: and data: after dropping white space and controls, so
// "java\tscript:" folds to "javascript:". Eleven is the length of "javascript:", the longest of
// the three. Invalid and non-ASCII characters are kept, so they break the match.
bool starts_with_script_prefix(std::string_view value)
{
    // The value's characters without white space and controls, A-Z lower-cased; 11 are enough.
    std::string folded;
    for (std::size_t i = 0; i < value.size() && folded.size() < 11;) {
        const auto c = text::decode_at(value, i);
        if (!(c.valid && (is_scan_control(c.value) || text::is_white_space(c.value)))) {
            if (c.valid && c.value < 0x80)
                folded.push_back(text::ascii_lower(static_cast<char>(c.value)));
            else
                folded.append(value.substr(i, c.length));
        }
        i += c.length;
    }
    return folded.starts_with("javascript:") || folded.starts_with("vbscript:") || folded.starts_with("data:");
}

// The attribute rules shared by the raw scan and the tree walk; tag and name must be in lower
// case. The script-prefix test applies to every attribute, not just those that hold URLs. Style
// values are not searched for url( here: scan_html does that over the whole input, and
// attribute_references does it for the tree walk.
void scan_attribute(SanitizedHtml& report, std::string_view tag, std::string_view name, std::string_view value)
{
    // The length test keeps an attribute named just "on" from counting as an event handler.
    if (name.size() > 2 && name.starts_with("on"))
        report.active_content = true;
    if (starts_with_script_prefix(value))
        report.active_content = true;
    if (name == "src" || name == "data" || name == "poster" || name == "lowsrc" || name == "dynsrc"
        || name == "background") {
        record_resource_url(report, value);
    } else if (name == "srcset") {
        // Splits at commas and records the first word of each piece, leaving out the width or
        // density: "a.png 1x, b.png 2x" yields "a.png" and "b.png".
        std::size_t start = 0;
        // start equals value.size() after a trailing comma. The piece is then empty, nothing is
        // recorded, and the missing comma ends the loop.
        while (start <= value.size()) {
            const auto comma = value.find(',', start);
            const auto piece
                = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
            const auto word_text = text::trim_white(piece);
            std::size_t word_end = 0;
            while (word_end < word_text.size()) {
                const auto c = text::decode_at(word_text, word_end);
                if (c.valid && text::is_white_space(c.value))
                    break;
                word_end += c.length;
            }
            if (word_end > 0)
                record_resource_url(report, word_text.substr(0, word_end));
            if (comma == std::string_view::npos)
                break;
            start = comma + 1;
        }
    } else if (name == "href" && tag == "link") {
        record_resource_url(report, value);
    }
}

// Walks the bytes as written, finds start tags and passes each attribute to scan_attribute without
// decoding character references. It builds no tree and keeps no state between tags. Input that
// ends inside a tag still has the attributes read so far reported.
void scan_tags(SanitizedHtml& report, std::string_view html)
{
    const std::size_t n = html.size();
    std::size_t pos = 0;
    while (pos < n) {
        if (html[pos] != '<' || pos + 1 == n) {
            ++pos;
            continue;
        }
        // Declarations, comments and end tags are passed over up to the next '>'. Without one, the
        // scan ends.
        if (html[pos + 1] == '!' || html[pos + 1] == '/') {
            const auto gt = html.find('>', pos + 2);
            pos = gt == std::string_view::npos ? n : gt + 1;
            continue;
        }
        std::size_t p = pos + 1;
        while (p < n && is_tag_name_char(html[p]))
            ++p;
        // A '<' with no name character after it is plain text, so the scan moves on by one byte
        // and looks for the next '<'.
        if (p == pos + 1) {
            ++pos;
            continue;
        }
        const std::string tag = text::ascii_lowered(html.substr(pos + 1, p - pos - 1));
        if (k_active_elements.contains(tag))
            report.active_content = true;
        if (p == n)
            return;
        // Each pass consumes at least one byte, so the loop ends on any input. What stands at
        // name_begin is neither blank, '/' nor '>', so it is either taken into the name or is an
        // '=' consumed below. In the latter case the name is empty.
        while (true) {
            while (p < n && (is_scan_blank(html[p]) || html[p] == '/'))
                ++p;
            if (p == n)
                return;
            if (html[p] == '>') {
                ++p;
                break;
            }
            const std::size_t name_begin = p;
            while (p < n && !is_scan_blank(html[p]) && html[p] != '=' && html[p] != '>')
                ++p;
            const std::string name = text::ascii_lowered(html.substr(name_begin, p - name_begin));
            while (p < n && is_scan_blank(html[p]))
                ++p;
            std::string_view value;
            if (p < n && html[p] == '=') {
                ++p;
                while (p < n && is_scan_blank(html[p]))
                    ++p;
                if (p < n && (html[p] == '"' || html[p] == '\'')) {
                    const char quote = html[p];
                    const auto close = html.find(quote, p + 1);
                    // An unclosed quote makes the rest of the input the value. It is still
                    // checked, and then p == n ends the scan.
                    const std::size_t end = close == std::string_view::npos ? n : close;
                    value = html.substr(p + 1, end - p - 1);
                    p = close == std::string_view::npos ? n : close + 1;
                } else {
                    const std::size_t vbegin = p;
                    while (p < n && !is_scan_blank(html[p]) && html[p] != '>')
                        ++p;
                    value = html.substr(vbegin, p - vbegin);
                }
            }
            scan_attribute(report, tag, name, value);
        }
        pos = p;
    }
}


// ---- parsed-tree walk ------------------------------------------------------------------------

std::string_view element_name_of(const GumboElement& element, std::string& storage)
{
    if (element.tag != GUMBO_TAG_UNKNOWN)
        return gumbo_normalized_tagname(element.tag);
    GumboStringPiece piece = element.original_tag;
    gumbo_tag_from_original_text(&piece);
    storage = text::ascii_lowered(std::string_view(piece.data, piece.length));
    return storage;
}

const GumboAttribute* find_attribute(const GumboElement& element, std::string_view name)
{
    for (unsigned i = 0; i < element.attributes.length; ++i) {
        const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
        if (text::iequals(attribute->name, name))
            return attribute;
    }
    return nullptr;
}

// Each blank-separated word of the value (ping takes a list of URLs).
void record_each_word(SanitizedHtml& report, std::string_view value)
{
    std::size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && is_scan_blank(value[i]))
            ++i;
        const std::size_t begin = i;
        while (i < value.size() && !is_scan_blank(value[i]))
            ++i;
        if (i > begin)
            record_resource_url(report, value.substr(begin, i - begin));
    }
}

// The URL of a refresh value: "5; url='https://x/'", "0;URL=x" or "0, x" (HTML's shared
// declarative refresh steps, simplified: the URL is whatever follows the delay).
void record_refresh(SanitizedHtml& report, std::string_view content)
{
    std::size_t i = 0;
    auto skip_blanks = [&] {
        while (i < content.size() && is_scan_blank(content[i]))
            ++i;
    };
    skip_blanks();
    while (i < content.size() && ((content[i] >= '0' && content[i] <= '9') || content[i] == '.'))
        ++i;
    skip_blanks();
    if (i < content.size() && (content[i] == ';' || content[i] == ','))
        ++i;
    skip_blanks();
    if (text::istarts_with(content.substr(i), "url")) {
        std::size_t j = i + 3;
        while (j < content.size() && is_scan_blank(content[j]))
            ++j;
        // Only "url" followed by '=' is a prefix to skip. Without the '=', i stays put and the
        // letters are kept as the start of the address itself.
        if (j < content.size() && content[j] == '=') {
            i = j + 1;
            skip_blanks();
        }
    }
    auto url = content.substr(i);
    if (!url.empty() && (url.front() == '"' || url.front() == '\'')) {
        const auto close = url.find(url.front(), 1);
        // The view starts after the opening quote, so its length is close - 1. For "'ab'" close is
        // 3 and the two characters "ab" remain. With no closing quote the rest is taken.
        url = url.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    }
    record_resource_url(report, url);
}

// "@import 'x'" and '@import "x"' in a style sheet; the url() form is found by the url( scan.
void scan_css_imports(SanitizedHtml& report, std::string_view css)
{
    for (std::size_t at = text::ifind(css, "@import"); at != std::string_view::npos;
         at = text::ifind(css, "@import", at + 1)) {
        std::size_t i = at + 7;
        while (i < css.size() && is_scan_blank(css[i]))
            ++i;
        if (i == css.size() || (css[i] != '"' && css[i] != '\''))
            continue;
        const auto close = css.find(css[i], i + 1);
        record_resource_url(report, css.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1));
    }
}

// The references one attribute makes: the raw scan's rules, and the loads the raw scan does not
// look at.
void attribute_references(
    SanitizedHtml& out, std::string_view tag, std::string_view name, std::string_view value, bool foreign)
{
    scan_attribute(out, tag, name, value);
    if (name == "style") {
        scan_css_references(out, value);
        detail::add_decoded_css_references(out, value);
    }
    else if (name == "ping")
        record_each_word(out, value);
    else if (name == "action" || name == "formaction" || name == "codebase")
        record_resource_url(out, value);
    else if (name == "href" && (tag == "base" || (foreign && tag != "a")))
        record_resource_url(out, value); // SVG image, use, feImage ...: loaded, not followed
}

// The attribute's value as written in the input, without its quotes.
std::string_view as_written(const GumboAttribute& attribute)
{
    std::string_view v(attribute.original_value.data, attribute.original_value.length);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    return v;
}

// Merges found into report, counting only the references beyond already_counted: 3 found with 1
// already counted adds 2. The subtraction is clamped at zero and the sum at the 64-bit maximum.
// Hosts and the active flag are merged even when no reference is added. Hosts stay unique and stop
// at k_max_remote_hosts, while the count goes on.
void add_references(SanitizedHtml& report, const SanitizedHtml& found, std::uint64_t already_counted)
{
    const std::uint64_t extra = found.remote_reference_count - std::min(found.remote_reference_count, already_counted);
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - report.remote_reference_count;
    report.remote_reference_count += std::min(extra, room);
    report.active_content = report.active_content || found.active_content;
    for (const auto& host : found.remote_hosts) {
        if (report.remote_hosts.size() >= k_max_remote_hosts)
            break;
        if (std::find(report.remote_hosts.begin(), report.remote_hosts.end(), host) == report.remote_hosts.end())
            report.remote_hosts.push_back(host);
    }
}

// Adds what the element's decoded attributes reference beyond what the raw scan counted from the
// same attributes as written (so a reference both views see is counted once).
void report_element(SanitizedHtml& report, const GumboElement& element, std::string_view tag)
{
    const bool foreign = element.tag_namespace != GUMBO_NAMESPACE_HTML;
    if (k_active_elements.contains(tag))
        report.active_content = true;
    for (unsigned i = 0; i < element.attributes.length; ++i) {
        const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
        const std::string name = text::ascii_lowered(attribute->name);
        SanitizedHtml decoded;
        // Decoded, "java&#x09;script:" reads "java\tscript:" and the raw scan's rules catch it.
        attribute_references(decoded, tag, name, attribute->value, foreign);
        std::uint64_t raw_count = 0;
        // The written form matters only when there is a count to reduce, so most attributes skip
        // the second scan. It must apply the same rules as the raw scan of the input: too few
        // would count a reference twice, too many would lose one. A src that counts 1 both ways
        // adds 0, one that counts only when decoded adds 1.
        if (decoded.remote_reference_count > 0) {
            SanitizedHtml written;
            scan_attribute(written, tag, name, as_written(*attribute));
            if (name == "style") {
                scan_css_references(written, as_written(*attribute));
                detail::add_decoded_css_references(written, as_written(*attribute));
            }
            raw_count = written.remote_reference_count;
        }
        add_references(report, decoded, raw_count);
        // The document of an iframe's srcdoc is scanned as its own input; of its references the
        // raw scan of the whole input saw only the url( ones.
        if (name == "srcdoc" && (tag == "iframe" || tag == "frame")) {
            // If the inner document has an img with a remote src and one remote url(, scan_html
            // finds 2 and seen holds 1, so 1 is added.
            SanitizedHtml seen;
            scan_css_references(seen, as_written(*attribute));
            detail::add_decoded_css_references(seen, as_written(*attribute));
            add_references(report, scan_html(attribute->value), seen.remote_reference_count);
        }
    }
    if (tag == "meta") {
        const auto* equiv = find_attribute(element, "http-equiv");
        const auto* content = find_attribute(element, "content");
        if (equiv && content && text::iequals(text::trim_white(equiv->value), "refresh")) {
            SanitizedHtml refresh;
            record_refresh(refresh, content->value);
            // The raw scan does not look at a meta element's content attribute, so nothing has
            // been counted yet.
            add_references(report, refresh, 0);
        }
    }
}

} // namespace

namespace detail {

// Visits the nodes below root in document order and adds their findings to report. root must be a
// non-null document, element or template node; its own attributes are not examined, only its
// descendants. The stack is kept on the heap, so deeply nested markup cannot exhaust the call
// stack.
void report_tree(SanitizedHtml& report, const GumboNode* root)
{
    struct Frame {
        const GumboNode* node;
        std::size_t next;
        bool style; // a style element: its text is a style sheet
    };
    std::vector<Frame> stack;
    stack.push_back({ root, 0, false });
    while (!stack.empty()) {
        // This reference is valid only until the push_back below, which may move the stack's
        // storage. The style flag is therefore copied and next advanced before the push, and frame
        // is not used after it.
        Frame& frame = stack.back();
        const GumboVector& children = frame.node->type == GUMBO_NODE_DOCUMENT ? frame.node->v.document.children
                                                                              : frame.node->v.element.children;
        if (frame.next == children.length) {
            stack.pop_back();
            continue;
        }
        const bool in_style = frame.style;
        const auto* child = static_cast<const GumboNode*>(children.data[frame.next++]);
        switch (child->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
            if (in_style) { // style sheet text is not decoded: the raw scan saw its url() already
                SanitizedHtml imports;
                scan_css_imports(imports, child->v.text.text);
                // Zero, because the raw scan takes "@import" only as a sign of active content and
                // does not count the quoted URL.
                add_references(report, imports, 0);
            }
            break;
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE: {
            std::string storage;
            const std::string_view tag = element_name_of(child->v.element, storage);
            report_element(report, child->v.element, tag);
            stack.push_back({ child, 0, tag == "style" });
            break;
        }
        default:
            break;
        }
    }
}

// Adds the tree's count in full, so tree must come from report_tree, where references the raw scan
// had already counted are taken off attribute by attribute.
void merge_reports(SanitizedHtml& raw, const SanitizedHtml& tree)
{
    add_references(raw, tree, 0);
}

} // namespace detail

// The single place where a candidate becomes a count, a host or the active flag. An http or https
// URL counts at each occurrence but its host is listed once: the same image used twice gives count
// 2 and one host. Empty candidates and those that do not parse as absolute URLs, such as relative
// paths, change nothing.
void record_resource_url(SanitizedHtml& report, std::string_view candidate)
{
    auto trimmed = trim_url(candidate);
    if (trimmed.empty())
        return;
    std::string owned;
    // A URL starting with "//" takes its scheme from the page, and https is assumed here so that
    // it parses as absolute. owned holds the new text and must live as long as trimmed refers to
    // it.
    if (trimmed.starts_with("//")) {
        owned = "https://";
        owned.append(trimmed.substr(2));
        trimmed = owned;
    }
    auto url = parse_absolute_url(trimmed);
    if (!url)
        return;
    if (url->scheme == "http" || url->scheme == "https") {
        if (report.remote_reference_count != std::numeric_limits<std::uint64_t>::max())
            ++report.remote_reference_count;
        if (url->host) {
            std::string host = text::ascii_lowered(*url->host);
            if (report.remote_hosts.size() < k_max_remote_hosts
                && std::find(report.remote_hosts.begin(), report.remote_hosts.end(), host) == report.remote_hosts.end())
                report.remote_hosts.push_back(std::move(host));
        }
    } else if (url->scheme == "data" || url->scheme == "vbscript" || url->scheme == "javascript") {
        report.active_content = true;
    }
}

SanitizedHtml scan_html(std::string_view html)
{
    SanitizedHtml report;
    // Runs over the whole input, so it covers style elements and style attributes alike. It has to
    // come before add_decoded_css_references, which adds only what this scan did not count.
    scan_css_references(report, html);
    detail::add_decoded_css_references(report, html);
    // Style sheet constructs that load or run something, searched for without regard to case
    // anywhere in the input, text included. They raise only the flag, so the first hit is enough.
    for (auto marker : { "@import", "expression(", "-moz-binding", "behavior:" })
        if (text::ifind(html, marker) != std::string_view::npos) {
            report.active_content = true;
            break;
        }
    scan_tags(report, html);
    return report;
}


} // namespace mime
