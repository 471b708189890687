// HTML sanitising: raw-input scan for remote resources and active content, gumbo fragment parse
// in a div context, allow-list cleaning with our URL check and attribute filter, HTML5 fragment
// serialisation and the blocked-image post-pass.
//
// Two points go beyond the plain one-pass clean, both so that sanitising is idempotent and its
// output re-parses to the tree it was written from: (1) an img's data-penumbrix-blocked-src from
// an earlier pass is read back like src when no src survives, and (2) the cleaned output is parsed
// and cleaned again until it no longer changes (a removed element can leave nesting that an HTML5
// parser rebuilds differently, such as a div inside a p). If that does not settle within a few
// rounds the text content alone is returned. The second pass is skipped when the written markup
// is known to parse back to the tree it was written from (ReparseCheck), as most mail's does.
#include "mime/Sanitize.h"

#include "core/Utf8.h"
#include "mime/HtmlText.h"
#include "mime/Nesting.h"
#include "mime/SanitizeReport.h"
#include "mime/Text.h"
#include "mime/Url.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <gumbo.h>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mime {
namespace {

using detail::NameSet;
using Names = std::initializer_list<std::string_view>;

constexpr NameSet<74> k_allowed_tags { std::array<std::string_view, 74> { "a", "abbr", "acronym", "address", "article",
    "aside", "b", "bdi", "bdo", "big", "blockquote", "br", "caption", "center", "cite", "code", "col", "colgroup", "dd",
    "del", "dfn", "div", "dl", "dt", "em", "figcaption", "figure", "font", "footer", "h1", "h2", "h3", "h4", "h5", "h6",
    "header", "hr", "i", "img", "ins", "kbd", "li", "main", "mark", "nav", "ol", "p", "pre", "q", "rp", "rt", "ruby",
    "s", "samp", "section", "small", "span", "strike", "strong", "sub", "sup", "table", "tbody", "td", "tfoot", "th",
    "thead", "time", "tr", "tt", "u", "ul", "var", "wbr" } };

constexpr NameSet<33> k_stripped_content_tags { std::array<std::string_view, 33> { "applet", "audio", "base", "canvas",
    "embed", "frame", "frameset", "head", "iframe", "link", "listing", "map", "math", "meta", "noembed", "noframes",
    "noscript", "object", "optgroup", "option", "plaintext", "portal", "script", "select", "source", "style", "svg",
    "template", "textarea", "title", "track", "video", "xmp" } };

struct TagAttributes {
    std::string_view tag;
    Names attributes;
};

const std::array<TagAttributes, 25>& tag_attribute_rows()
{
    static const std::array<TagAttributes, 25> rows = { {
        { "a", { "href" } },
        { "img", { "src", "alt", "width", "height" } },
        { "table", { "align", "border", "cellpadding", "cellspacing", "width", "height", "summary" } },
        { "td", { "align", "valign", "colspan", "rowspan", "width", "height", "scope" } },
        { "th", { "align", "valign", "colspan", "rowspan", "width", "height", "scope" } },
        { "tr", { "align", "valign" } },
        { "col", { "span", "width", "align", "valign" } },
        { "colgroup", { "span", "width", "align", "valign" } },
        { "ol", { "start", "type", "reversed" } },
        { "ul", { "type" } },
        { "li", { "value", "type" } },
        { "font", { "color", "face", "size" } },
        { "del", { "datetime" } },
        { "ins", { "datetime" } },
        { "time", { "datetime" } },
        { "hr", { "width", "size", "align", "noshade" } },
        { "div", { "align" } },
        { "p", { "align" } },
        { "h1", { "align" } },
        { "h2", { "align" } },
        { "h3", { "align" } },
        { "h4", { "align" } },
        { "h5", { "align" } },
        { "h6", { "align" } },
        { "blockquote", { "align" } },
    } };
    return rows;
}

bool attribute_allowed(std::string_view tag, std::string_view attribute)
{
    if (attribute == "dir" || attribute == "lang" || attribute == "title")
        return true;
    for (const auto& row : tag_attribute_rows())
        if (row.tag == tag)
            return std::find(row.attributes.begin(), row.attributes.end(), attribute) != row.attributes.end();
    return false;
}

bool is_allowed_scheme(std::string_view scheme)
{
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel" || scheme == "cid";
}

bool is_void(std::string_view tag)
{
    return tag == "br" || tag == "col" || tag == "hr" || tag == "img" || tag == "wbr";
}

// ---- cleaning and serialisation --------------------------------------------------------------

// Bump arena for gumbo: nothing is freed one by one, so releasing a deep tree never recurses. One
// arena per thread is kept between calls and reset, so its blocks are not returned to the system
// and faulted in again for every message; after a large message only the first blocks are kept.
class Arena {
public:
    void* allocate(std::size_t size)
    {
        size = (size + 15) & ~std::size_t { 15 };
        while (m_current < m_blocks.size() && m_used + size > m_blocks[m_current].size) {
            ++m_current;
            m_used = 0;
        }
        if (m_current == m_blocks.size()) {
            const std::size_t capacity = std::max(size, m_next_block);
            m_next_block = std::min<std::size_t>(m_next_block * 2, 64u << 20);
            m_blocks.push_back({ std::unique_ptr<std::max_align_t[]>(new std::max_align_t[(
                                     capacity + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t)]),
                capacity });
            m_used = 0;
        }
        void* p = reinterpret_cast<char*>(m_blocks[m_current].data.get()) + m_used;
        m_used += size;
        return p;
    }

    /// Makes every block free again; keeps the first blocks up to k_kept_bytes in all.
    void reset()
    {
        std::size_t kept = 0;
        std::size_t n = 0;
        while (n < m_blocks.size() && kept + m_blocks[n].size <= k_kept_bytes)
            kept += m_blocks[n++].size;
        m_blocks.resize(n);
        m_next_block = n == 0 ? k_first_block : std::min<std::size_t>(m_blocks.back().size * 2, 64u << 20);
        m_current = 0;
        m_used = 0;
    }

    static Arena& for_this_thread()
    {
        thread_local Arena arena;
        return arena;
    }
    static void* gumbo_allocate(void* self, std::size_t size) { return static_cast<Arena*>(self)->allocate(size); }
    static void gumbo_free(void*, void*) { }

private:
    static constexpr std::size_t k_first_block = 64u << 10;
    static constexpr std::size_t k_kept_bytes = 16u << 20;
    struct Block {
        std::unique_ptr<std::max_align_t[]> data;
        std::size_t size;
    };
    std::vector<Block> m_blocks;
    std::size_t m_current = 0;
    std::size_t m_used = 0;
    std::size_t m_next_block = k_first_block;
};

// The length of a code point at s[i] that an HTML parser's input decoder turns into U+FFFD (C0
// controls other than TAB, LF, FF and CR, DEL, C1 controls, noncharacters), or 0. A character
// reference may give one (gumbo writes "&#11;" as U+000B); written raw, the next parse would read
// U+FFFD, so the serialiser writes U+FFFD itself.
std::size_t refused_length(std::string_view s, std::size_t i)
{
    const auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    const unsigned c = b(0);
    if (c < 0x20)
        return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == 0 ? 0 : 1;
    if (c == 0x7F)
        return 1;
    if (c == 0xC2 && b(1) >= 0x80 && b(1) <= 0x9F)
        return 2;
    if (c == 0xEF && b(1) == 0xB7 && b(2) >= 0x90 && b(2) <= 0xAF)
        return 3; // U+FDD0..U+FDEF
    if (c == 0xEF && b(1) == 0xBF && (b(2) == 0xBE || b(2) == 0xBF))
        return 3; // U+FFFE, U+FFFF
    if (c >= 0xF0 && c <= 0xF4 && (b(1) & 0x0F) == 0x0F && b(2) == 0xBF && (b(3) == 0xBE || b(3) == 0xBF))
        return 4; // U+nFFFE, U+nFFFF
    return 0;
}

// Escapes as the fragment serialisation does. Also writes what a parse of the result reads back
// unchanged: refused code points as U+FFFD, CR (only a reference can give one) as LF, NUL dropped.
void escape_into(std::string& out, std::string_view s, bool attribute)
{
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const char* rep = nullptr;
        std::size_t skip = 1;
        if (c == '&')
            rep = "&amp;";
        else if (c == '<')
            rep = "&lt;";
        else if (c == '>')
            rep = "&gt;";
        else if (c == '"' && attribute)
            rep = "&quot;";
        else if (c == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xA0')
            rep = "&nbsp;", skip = 2;
        else if (c == '\r')
            rep = "\n";
        else if (c == '\0')
            rep = "";
        else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
            if (const std::size_t n = refused_length(s, i))
                rep = "\xEF\xBF\xBD", skip = n;
        }
        if (rep) {
            out.append(s.substr(run, i - run));
            out.append(rep);
            i += skip - 1;
            run = i + 1;
        }
    }
    out.append(s.substr(run));
}

std::string_view element_name(const GumboElement& element)
{
    if (element.tag != GUMBO_TAG_UNKNOWN)
        return gumbo_normalized_tagname(element.tag);
    return {};
}

// Whether markup written as a well-nested sequence of tags parses back to exactly the tree it was
// written from. An HTML5 tree builder inserts each start tag and text of such a sequence as a child
// of the current node, except where its rules for tables, lists, paragraphs, headings, ruby and
// anchors act: those positions are named here (every allowed tag is covered). Nothing else of the
// sequence can differ in the reparse (end tags each close the current node, formatting elements
// are all still open, so none is reconstructed). A position not known to be plain makes the caller
// parse the written markup again.
class ReparseCheck {
public:
    bool plain() const { return m_plain; }

    void start(GumboTag tag)
    {
        if (m_plain && !start_is_plain(tag))
            m_plain = false;
    }

    void opened(GumboTag tag)
    {
        m_open.push_back(tag);
        if (tag == GUMBO_TAG_A)
            ++m_open_anchors;
        // Far below the nesting bound: the bound (applied to the reparse's input) then removes
        // nothing, and the scope walks below stay short.
        if (m_open.size() >= k_max_plain_depth)
            m_plain = false;
    }

    std::size_t depth() const { return m_open.size(); }

    void closed()
    {
        if (m_open.back() == GUMBO_TAG_A)
            --m_open_anchors;
        m_open.pop_back();
    }

    void text(std::string_view text)
    {
        if (!m_plain || !in_table_context())
            return;
        // Only white space is inserted where it stands inside a table; other text moves before it.
        for (char c : text)
            if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') {
                m_plain = false;
                return;
            }
    }

    void not_plain() { m_plain = false; }

private:
    static constexpr std::size_t k_max_plain_depth = 48;

    GumboTag parent() const { return m_open.empty() ? GUMBO_TAG_DIV : m_open.back(); }

    bool in_table_context() const
    {
        switch (parent()) {
        case GUMBO_TAG_TABLE:
        case GUMBO_TAG_TBODY:
        case GUMBO_TAG_THEAD:
        case GUMBO_TAG_TFOOT:
        case GUMBO_TAG_TR:
        case GUMBO_TAG_COLGROUP:
            return true;
        default:
            return false;
        }
    }

    // An open p that a block start tag would close first (p in button scope).
    bool p_in_button_scope() const
    {
        for (auto it = m_open.rbegin(); it != m_open.rend(); ++it) {
            switch (*it) {
            case GUMBO_TAG_P:
                return true;
            case GUMBO_TAG_TABLE:
            case GUMBO_TAG_TD:
            case GUMBO_TAG_TH:
            case GUMBO_TAG_CAPTION:
                return false;
            default:
                break;
            }
        }
        return false;
    }

    static bool is_heading(GumboTag tag) { return tag >= GUMBO_TAG_H1 && tag <= GUMBO_TAG_H6; }

    bool start_is_plain(GumboTag tag) const
    {
        const GumboTag p = parent();
        if (in_table_context()) {
            switch (p) {
            case GUMBO_TAG_TABLE:
                return tag == GUMBO_TAG_CAPTION || tag == GUMBO_TAG_COLGROUP || tag == GUMBO_TAG_TBODY
                    || tag == GUMBO_TAG_THEAD || tag == GUMBO_TAG_TFOOT;
            case GUMBO_TAG_TR:
                return tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH;
            case GUMBO_TAG_COLGROUP:
                return tag == GUMBO_TAG_COL;
            default: // a table section
                return tag == GUMBO_TAG_TR;
            }
        }
        switch (tag) {
        case GUMBO_TAG_CAPTION:
        case GUMBO_TAG_COL:
        case GUMBO_TAG_COLGROUP:
        case GUMBO_TAG_TBODY:
        case GUMBO_TAG_THEAD:
        case GUMBO_TAG_TFOOT:
        case GUMBO_TAG_TR:
        case GUMBO_TAG_TD:
        case GUMBO_TAG_TH:
            return false; // ignored outside their table parts, or closing the open cell or caption
        case GUMBO_TAG_A:
            return m_open_anchors == 0;
        case GUMBO_TAG_RP:
        case GUMBO_TAG_RT:
            return p == GUMBO_TAG_RUBY;
        case GUMBO_TAG_LI:
            return (p == GUMBO_TAG_UL || p == GUMBO_TAG_OL) && !p_in_button_scope();
        case GUMBO_TAG_DD:
        case GUMBO_TAG_DT:
            return p == GUMBO_TAG_DL && !p_in_button_scope();
        case GUMBO_TAG_H1:
        case GUMBO_TAG_H2:
        case GUMBO_TAG_H3:
        case GUMBO_TAG_H4:
        case GUMBO_TAG_H5:
        case GUMBO_TAG_H6:
            return !is_heading(p) && !p_in_button_scope();
        case GUMBO_TAG_ADDRESS:
        case GUMBO_TAG_ARTICLE:
        case GUMBO_TAG_ASIDE:
        case GUMBO_TAG_BLOCKQUOTE:
        case GUMBO_TAG_CENTER:
        case GUMBO_TAG_DIV:
        case GUMBO_TAG_DL:
        case GUMBO_TAG_FIGCAPTION:
        case GUMBO_TAG_FIGURE:
        case GUMBO_TAG_FOOTER:
        case GUMBO_TAG_HEADER:
        case GUMBO_TAG_MAIN:
        case GUMBO_TAG_NAV:
        case GUMBO_TAG_OL:
        case GUMBO_TAG_P:
        case GUMBO_TAG_SECTION:
        case GUMBO_TAG_UL:
        case GUMBO_TAG_PRE:
        case GUMBO_TAG_HR:
        case GUMBO_TAG_TABLE:
            return !p_in_button_scope();
        default:
            return true;
        }
    }

    std::vector<GumboTag> m_open;
    std::size_t m_open_anchors = 0;
    bool m_plain = true;
};

class Cleaner {
public:
    explicit Cleaner(std::string& out)
        : m_out(out)
    {
    }

    /// Whether the written markup parses back to the tree it was written from (ReparseCheck).
    bool reparses_as_written() const { return m_check.plain(); }

    void run(const GumboNode* root)
    {
        struct Frame {
            const GumboNode* node;
            std::size_t next;
            std::string_view end_tag; // empty when the element is not written
        };
        std::vector<Frame> stack;
        stack.push_back({ root, 0, {} });
        while (!stack.empty()) {
            Frame& frame = stack.back();
            const GumboVector& children = frame.node->type == GUMBO_NODE_DOCUMENT ? frame.node->v.document.children
                                                                                  : frame.node->v.element.children;
            if (frame.next == children.length) {
                if (frame.end_tag == "pre")
                    keep_pre_newline();
                if (!frame.end_tag.empty()) {
                    m_check.closed();
                    m_out += "</";
                    m_out += frame.end_tag;
                    m_out += '>';
                }
                stack.pop_back();
                continue;
            }
            const auto* child = static_cast<const GumboNode*>(children.data[frame.next++]);
            switch (child->type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_WHITESPACE:
            case GUMBO_NODE_CDATA:
                m_check.text(child->v.text.text);
                escape_into(m_out, child->v.text.text, false);
                break;
            case GUMBO_NODE_ELEMENT:
            case GUMBO_NODE_TEMPLATE: {
                std::string unknown_name;
                std::string_view name = element_name(child->v.element);
                if (name.empty()) {
                    GumboStringPiece piece = child->v.element.original_tag;
                    gumbo_tag_from_original_text(&piece);
                    unknown_name = text::ascii_lowered(std::string_view(piece.data, piece.length));
                    name = unknown_name;
                }
                if (child->v.element.tag_namespace != GUMBO_NAMESPACE_HTML || k_stripped_content_tags.contains(name)) {
                    break; // removed with its content
                }
                // Every allowed tag is one the parser knows; an unknown element whose original text
                // only starts like one ("<a\v...>") is not it and must not be written as a tag. An
                // element deeper than the nesting bound (the parser re-opens formatting elements)
                // is not written either, so that the fragment parses back without a bound applied.
                if (child->v.element.tag == GUMBO_TAG_UNKNOWN || !k_allowed_tags.contains(name)
                    || (m_check.depth() >= detail::k_max_html_depth && !is_void(name))) {
                    stack.push_back({ child, 0, {} }); // removed, content kept
                    break;
                }
                const std::string_view tag = gumbo_normalized_tagname(child->v.element.tag);
                m_check.start(child->v.element.tag);
                write_start_tag(tag, child->v.element);
                if (!is_void(tag)) {
                    if (tag == "pre")
                        m_pre_starts.push_back(m_out.size());
                    stack.push_back({ child, 0, tag });
                    m_check.opened(child->v.element.tag);
                }
                break;
            }
            default:
                break; // comments and anything else are dropped
            }
        }
    }

private:
    void write_start_tag(std::string_view tag, const GumboElement& element)
    {
        m_out += '<';
        m_out += tag;
        const bool is_img = tag == "img";
        bool have_src = false;
        const GumboAttribute* earlier_blocked = nullptr;
        std::size_t blocked_position = 0;
        for (unsigned i = 0; i < element.attributes.length; ++i) {
            const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
            const std::string_view name = attribute->name;
            const std::string_view value = attribute->value;
            if (is_img && name == "data-penumbrix-blocked-src") {
                if (!earlier_blocked) {
                    earlier_blocked = attribute;
                    blocked_position = m_out.size();
                }
                continue;
            }
            if (!attribute_allowed(tag, name))
                continue;
            if (name == "href" || name == "src") {
                auto url = parse_absolute_url(value);
                if (!url || !is_allowed_scheme(url->scheme))
                    continue;
            }
            auto verdict = sanitizer_attribute_filter(tag, name, value);
            if (verdict.action == AttributeAction::Drop)
                continue;
            if (name == "src")
                have_src = true;
            write_attribute(name, verdict.action == AttributeAction::Replace ? std::string_view(verdict.value) : value);
        }
        if (earlier_blocked && !have_src) {
            // A source blocked by an earlier pass goes through the same checks as src, in place.
            const std::string_view value = earlier_blocked->value;
            auto url = parse_absolute_url(value);
            auto verdict = sanitizer_attribute_filter("img", "src", value);
            if (url && is_allowed_scheme(url->scheme) && verdict.action != AttributeAction::Drop) {
                std::string attr = " src=\"";
                escape_into(attr, verdict.value, true);
                attr += '"';
                m_out.insert(blocked_position, attr);
            }
        }
        if (tag == "a") {
            m_out += " rel=\"";
            m_out += k_link_rel_value;
            m_out += '"';
        } else if (is_img) {
            m_out += " data-penumbrix-blocked=\"true\"";
        }
        m_out += '>';
    }

    void write_attribute(std::string_view name, std::string_view value)
    {
        m_out += ' ';
        m_out += name;
        m_out += "=\"";
        escape_into(m_out, value, true);
        m_out += '"';
    }

    // A parser drops one newline right after <pre>, so content that begins with one gets another.
    void keep_pre_newline()
    {
        const std::size_t start = m_pre_starts.back();
        m_pre_starts.pop_back();
        if (start < m_out.size() && m_out[start] == '\n')
            m_out.insert(start, 1, '\n');
    }

    ReparseCheck m_check; // also counts the written elements open
    std::vector<std::size_t> m_pre_starts;
    std::string& m_out;
};

// A numeric character reference whose value is beyond U+10FFFF stands for U+FFFD, but gumbo 0.10
// reads its digits into an int that overflows and then writes a lone byte of the wrapped value
// (the sanitised text is then not UTF-8 and a second pass changes it). Such references are
// rewritten to "&#xFFFD" before the parse; nothing else changes. Nothing when there is none.
std::optional<std::string> without_overflowing_references(std::string_view html)
{
    std::optional<std::string> out;
    std::size_t run = 0;
    for (std::size_t at = html.find("&#"); at != std::string_view::npos; at = html.find("&#", at + 1)) {
        std::size_t i = at + 2;
        const bool hex = i < html.size() && (html[i] == 'x' || html[i] == 'X');
        if (hex)
            ++i;
        const std::size_t digits = i;
        std::uint32_t value = 0;
        bool over = false;
        for (; i < html.size(); ++i) {
            const char c = html[i];
            int d = -1;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f')
                d = (c | 0x20) - 'a' + 10;
            if (d < 0)
                break;
            value = value * (hex ? 16u : 10u) + static_cast<std::uint32_t>(d);
            if (value > 0x10FFFF) {
                over = true;
                value = 0x110000; // stays beyond the range whatever digits follow
            }
        }
        if (!over || i == digits)
            continue;
        if (!out)
            out.emplace().reserve(html.size());
        out->append(html.substr(run, at - run));
        out->append("&#xFFFD");
        run = i;
        at = i - 1;
    }
    if (out)
        out->append(html.substr(run));
    return out;
}

// One round: parse, clean, serialise. `reparses_as_written` (when given) says whether the result
// is known to parse back to the tree it was written from.
std::string clean_once(std::string_view html, SanitizedHtml* tree_report = nullptr, bool* reparses_as_written = nullptr)
{
    const auto rewritten = without_overflowing_references(html);
    if (rewritten)
        html = *rewritten;
    const auto bounded = detail::bounded_nesting(html);
    if (bounded)
        html = *bounded;
    Arena& arena = Arena::for_this_thread();
    arena.reset();
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &Arena::gumbo_allocate;
    options.deallocator = &Arena::gumbo_free;
    options.userdata = &arena;
    options.max_errors = 0;
    options.fragment_context = GUMBO_TAG_DIV;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
    std::string out;
    out.reserve(html.size());
    if (output && output->root) {
        Cleaner cleaner(out);
        cleaner.run(output->root);
        if (reparses_as_written)
            *reparses_as_written = cleaner.reparses_as_written();
        if (tree_report)
            detail::report_tree(*tree_report, output->root);
    }
    // Whatever the parser produced, the fragment is UTF-8, so that a second parse reads it back as is.
    if (!core::utf8_valid(out)) {
        out = text::to_valid_utf8(out);
        if (reparses_as_written)
            *reparses_as_written = false;
    }
    // The arena releases the whole tree; gumbo_destroy_output would walk it recursively.
    return out;
}

// Moves blocked sources to data-penumbrix-blocked-src. The search is for the marker's rarer tail
// ("x-penumbrix-blocked:", whose first byte seldom occurs) and then looks back at ' src="'.
void post_pass(std::string& html)
{
    static constexpr std::string_view lead = " src=\"";
    static constexpr std::string_view tail = k_blocked_prefix;
    static constexpr std::string_view to = " data-penumbrix-blocked-src=\"";
    const std::string_view view = html;
    const auto next = [&](std::size_t from) {
        for (std::size_t at = view.find(tail, from); at != std::string_view::npos; at = view.find(tail, at + 1))
            if (at >= from + lead.size() && view.substr(at - lead.size(), lead.size()) == lead)
                return at - lead.size();
        return std::string_view::npos;
    };
    std::size_t at = next(0);
    if (at == std::string_view::npos)
        return;
    std::string out;
    out.reserve(html.size() + 16);
    std::size_t run = 0;
    while (at != std::string_view::npos) {
        out.append(view.substr(run, at - run));
        out.append(to);
        run = at + lead.size() + tail.size();
        at = next(run);
    }
    out.append(view.substr(run));
    html = std::move(out);
}

std::string text_only_fallback(std::string_view html)
{
    const std::string plain = html_to_text(html);
    std::string out;
    std::size_t start = 0;
    while (start <= plain.size()) {
        const auto lf = plain.find('\n', start);
        escape_into(out,
            std::string_view(plain).substr(start, lf == std::string::npos ? std::string::npos : lf - start), false);
        if (lf == std::string::npos)
            break;
        out += "<br>";
        start = lf + 1;
    }
    return out;
}

} // namespace

AttributeVerdict sanitizer_attribute_filter(
    std::string_view element, std::string_view attribute, std::string_view value)
{
    for (char c : value)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return { AttributeAction::Drop, {} };
    if (element == "img" && attribute == "src")
        return { AttributeAction::Replace, std::string(k_blocked_prefix) + std::string(value) };
    if (element == "a" && attribute == "href") {
        auto url = parse_absolute_url(value);
        if (!url)
            return { AttributeAction::Drop, {} };
        if (url->scheme == "http" || url->scheme == "https" || url->scheme == "mailto" || url->scheme == "tel")
            return { AttributeAction::Keep, {} };
        return { AttributeAction::Drop, {} };
    }
    return { AttributeAction::Keep, {} };
}

namespace {

core::MailError html_too_large()
{
    return core::mail_error_with_diagnostic(
        core::mail_error_new(core::ErrorCode::MimeLimitExceeded), "html body exceeds MAX_HTML_BYTES");
}

// `shortcut`: stop after the first round when its markup parses back to the tree it was written
// from; cleaning that tree again writes the same markup, as every element and attribute in it has
// passed the same checks already.
core::Result<SanitizedHtml> sanitize(std::string_view html, bool shortcut)
{
    if (html.size() > k_max_html_bytes)
        return std::unexpected(html_too_large());
    SanitizedHtml report = scan_html(html);
    SanitizedHtml tree_report;
    bool reparses_as_written = false;
    std::string current = clean_once(html, &tree_report, &reparses_as_written);
    detail::merge_reports(report, tree_report);
    post_pass(current);
    if (shortcut && reparses_as_written) {
        report.html = std::move(current);
        return report;
    }
    // A removed element, a dropped tag or a tree the parser built by its error rules (a list item
    // inside a block inside a list item) can serialise to markup that parses back to another tree,
    // so the cleaned form is parsed again until it is its own result.
    constexpr int k_rounds = 4;
    bool settled = false;
    for (int round = 0; round < k_rounds && !settled; ++round) {
        std::string next = clean_once(current);
        post_pass(next);
        if (next == current) {
            settled = true;
            break;
        }
        current = std::move(next);
    }
    report.html = settled ? std::move(current) : text_only_fallback(current);
    return report;
}

} // namespace

core::Result<SanitizedHtml> sanitize_html(std::string_view html)
{
    return sanitize(html, true);
}

core::Result<SanitizedHtml> detail::sanitize_html_every_round(std::string_view html)
{
    return sanitize(html, false);
}

} // namespace mime

namespace mime {

namespace {

// Bytes of plain text that the HTML forms below write other than as themselves: C0 controls
// other than TAB and FF, '&', '<', '>', DEL and every non-ASCII byte (checked as UTF-8).
constexpr std::array<bool, 256> k_text_special = [] {
    std::array<bool, 256> table {};
    for (unsigned c = 0; c < 256; ++c)
        table[c] = (c < 0x20 && c != '\t' && c != '\f') || c == '&' || c == '<' || c == '>' || c >= 0x7F;
    return table;
}();

// The end of the run of ordinary bytes from pos, 16 at a time. Read as signed, every byte below
// 0x20 or from 0x80 on is below 0x20; TAB and FF are flagged there too and passed over here.
std::size_t ordinary_run_end(std::string_view s, std::size_t pos)
{
    using Bytes = signed char __attribute__((vector_size(16)));
    while (pos + sizeof(Bytes) <= s.size()) {
        Bytes v;
        std::memcpy(&v, s.data() + pos, sizeof v);
        const Bytes special = (v < 0x20) | (v == 0x7F) | (v == '&') | (v == '<') | (v == '>');
#if defined(__SSE2__)
        auto bits = static_cast<unsigned>(_mm_movemask_epi8(reinterpret_cast<__m128i>(special)));
        while (bits) {
            const auto at = pos + static_cast<std::size_t>(std::countr_zero(bits));
            if (k_text_special[static_cast<unsigned char>(s[at])])
                return at;
            bits &= bits - 1;
        }
#else
        std::array<std::uint64_t, 2> words;
        std::memcpy(words.data(), &special, sizeof special);
        if (words[0] | words[1])
            for (std::size_t at = pos; at < pos + sizeof(Bytes); ++at)
                if (k_text_special[static_cast<unsigned char>(s[at])])
                    return at;
#endif
        pos += sizeof(Bytes);
    }
    while (pos < s.size() && !k_text_special[static_cast<unsigned char>(s[pos])])
        ++pos;
    return pos;
}

} // namespace

std::string text_as_html_source(std::string_view plain)
{
    std::string out = "<html><body>";
    out.reserve(plain.size() + plain.size() / 16 + 32);
    std::size_t run = 0;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        const char* rep = nullptr;
        switch (plain[i]) {
        case '\n':
            rep = "<br/>";
            break;
        case '\r':
            rep = "";
            break;
        case '<':
            rep = "&lt;";
            break;
        case '&':
            rep = "&amp;";
            break;
        default:
            continue;
        }
        out.append(plain.substr(run, i - run));
        out.append(rep);
        run = i + 1;
    }
    out.append(plain.substr(run));
    out += "</body></html>";
    return out;
}

core::Result<SanitizedHtml> sanitize_text_as_html(std::string_view plain)
{
    // What the HTML5 parser makes of text_as_html_source(plain): the text with a br element per line
    // break, CR and NUL dropped and the code points gumbo's decoder refuses (C0 controls other than
    // white space, DEL, C1 controls, noncharacters, and invalid UTF-8) as U+FFFD, serialised as the
    // cleaner would. The report stays empty: text and br elements load and run nothing, whatever the
    // words say ("url(" or "@import" in a sentence is not a style sheet).
    SanitizedHtml report;
    std::string& out = report.html;
    out.reserve(plain.size() + plain.size() / 16 + 16);
    // The source's size: its fixed frame, every byte once, "<br/>" for LF, "&lt;", "&amp;", no CR.
    std::size_t source_size = std::string_view("<html><body></body></html>").size() + plain.size();
    std::size_t run = 0;
    for (std::size_t i = 0; i < plain.size();) {
        i = ordinary_run_end(plain, i);
        if (i == plain.size())
            break;
        const auto b = static_cast<unsigned char>(plain[i]);
        std::string_view rep;
        std::size_t length = 1;
        if (b >= 0x80) {
            const auto cp = text::decode_multibyte_at(plain, i);
            const char32_t c = cp.value;
            length = cp.length;
            if (!cp.valid || c <= 0x9F || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE)
                rep = "\xEF\xBF\xBD";
            else if (c == 0xA0)
                rep = "&nbsp;";
            else {
                i += length;
                continue; // written with the run
            }
        } else {
            switch (b) {
            case '\n':
                rep = "<br>";
                source_size += 4;
                break;
            case '\r':
                --source_size;
                break; // dropped
            case '\0':
                break; // dropped
            case '&':
                rep = "&amp;";
                source_size += 4;
                break;
            case '<':
                rep = "&lt;";
                source_size += 3;
                break;
            case '>':
                rep = "&gt;";
                break;
            default:
                rep = "\xEF\xBF\xBD"; // the other C0 controls and DEL
                break;
            }
        }
        out.append(plain.substr(run, i - run));
        out.append(rep);
        i += length;
        run = i;
    }
    out.append(plain.substr(run));
    if (source_size > k_max_html_bytes)
        return std::unexpected(html_too_large());
    post_pass(out);
    return report;
}

SanitizedHtml display_text_as_html(std::string_view plain)
{
    if (auto whole = sanitize_text_as_html(plain))
        return std::move(*whole);
    // The longest start whose source and the notice fit: each byte once, "<br/>" for LF, "&lt;",
    // "&amp;", no CR. The cleaned form is never longer than the source.
    std::size_t size = std::string_view("<html><body></body></html><p></p>").size() + k_too_long_notice.size();
    std::size_t cut = 0;
    for (; cut < plain.size(); ++cut) {
        const char c = plain[cut];
        const std::size_t grows = c == '\n' ? 5 : c == '<' ? 4 : c == '&' ? 5 : c == '\r' ? 0 : 1;
        if (size + grows > k_max_html_bytes)
            break;
        size += grows;
    }
    std::string_view shown = text::cut_at_boundary(plain, cut);
    constexpr std::size_t k_line_search = 64u * 1024u;
    if (const auto lf = shown.rfind('\n'); lf != std::string_view::npos && shown.size() - lf <= k_line_search)
        shown = shown.substr(0, lf + 1);
    auto part = sanitize_text_as_html(shown);
    SanitizedHtml out = part ? std::move(*part) : SanitizedHtml {};
    out.html += "<p>";
    out.html += k_too_long_notice;
    out.html += "</p>";
    return out;
}

} // namespace mime
