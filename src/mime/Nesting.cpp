// The nesting bound before the HTML parser. gumbo searches its stack of open elements for most
// tags (scopes, implied end tags), so input nested n deep costs n squared; a hostile message of
// 200,000 nested elements would hold the reader for minutes. A tokeniser of our own follows the
// HTML5 tokenisation states closely enough to find every tag (comments, raw-text elements, quoted
// attribute values), and a model of the tree builder's stack of open elements and list of active
// formatting elements (WHATWG HTML §13.2.4.2, §13.2.4.3) tells how deep each start tag would
// nest. The model follows the in-body rules only; where it cannot tell, it counts an element as
// still open, so the parser never nests deeper than the model allows (table foster parenting
// and the adoption agency's reparenting are left out, and both keep the depth).
#include "mime/Nesting.h"

#include "mime/SanitizeReport.h"
#include "mime/Text.h"

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace mime::detail {
namespace {

template<std::size_t N> constexpr auto names(const std::string_view (&list)[N])
{
    return NameSet<N>(std::to_array(list));
}

constexpr auto k_void = names({ "area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image",
    "img", "input", "keygen", "link", "meta", "param", "source", "track", "wbr" });
constexpr auto k_ignored_in_body = names({ "body", "frameset", "head", "html" });
// RAWTEXT and RCDATA elements whatever the scripting flag; their content holds no tags.
constexpr auto k_raw_text = names({ "iframe", "noembed", "noframes", "script", "style", "textarea", "title", "xmp" });
constexpr auto k_formatting
    = names({ "a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u" });
constexpr auto k_closes_p = names({ "address", "article", "aside", "blockquote", "center", "dd", "details", "dialog",
    "dir", "div", "dl", "dt", "fieldset", "figcaption", "figure", "footer", "form", "h1", "h2", "h3", "h4", "h5", "h6",
    "header", "hgroup", "li", "listing", "main", "menu", "nav", "ol", "p", "plaintext", "pre", "search", "section",
    "summary", "table", "ul", "xmp" });
constexpr auto k_headings = names({ "h1", "h2", "h3", "h4", "h5", "h6" });
constexpr auto k_scope_boundary
    = names({ "applet", "caption", "html", "marquee", "object", "table", "td", "template", "th" });
constexpr auto k_markers = names({ "applet", "caption", "marquee", "object", "td", "template", "th" });
constexpr auto k_table_parts = names({ "caption", "colgroup", "table", "tbody", "td", "tfoot", "th", "thead", "tr" });
constexpr auto k_special = names({ "address", "applet", "area", "article", "aside", "base", "basefont", "bgsound",
    "blockquote", "body", "br", "button", "caption", "center", "col", "colgroup", "dd", "details", "dir", "div", "dl",
    "dt", "embed", "fieldset", "figcaption", "figure", "footer", "form", "frame", "frameset", "h1", "h2", "h3", "h4",
    "h5", "h6", "head", "header", "hgroup", "hr", "html", "iframe", "img", "input", "keygen", "li", "link", "listing",
    "main", "marquee", "menu", "meta", "nav", "noembed", "noframes", "noscript", "object", "ol", "p", "param",
    "plaintext", "pre", "script", "search", "section", "select", "source", "style", "summary", "table", "tbody", "td",
    "template", "textarea", "tfoot", "th", "thead", "title", "tr", "track", "ul", "wbr", "xmp" });
// Start tags that end foreign (SVG, MathML) content and are handled as HTML ("font" only with
// some attributes, so it is left out: counted as foreign, it stays open in the model).
constexpr auto k_foreign_breakout
    = names({ "b", "big", "blockquote", "body", "br", "center", "code", "dd", "div", "dl", "dt", "em", "embed", "h1",
        "h2", "h3", "h4", "h5", "h6", "head", "hr", "i", "img", "li", "listing", "menu", "meta", "nobr", "ol", "p",
        "pre", "ruby", "s", "small", "span", "strike", "strong", "sub", "sup", "table", "tt", "u", "ul", "var" });
// Foreign elements whose content is read as HTML.
constexpr auto k_integration_points
    = names({ "annotation-xml", "desc", "foreignobject", "mi", "mn", "mo", "ms", "mtext", "title" });

bool is_blank(char c)
{
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool is_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr std::size_t npos = std::string_view::npos;

class Model {
public:
    explicit Model(std::string_view html)
        : m_html(html)
    {
    }

    std::optional<std::string> run()
    {
        const std::string_view h = m_html;
        std::size_t pos = 0;
        while ((pos = h.find('<', pos)) != npos && pos + 1 < h.size()) {
            const std::size_t lt = pos;
            const char c = h[lt + 1];
            if (c == '!') {
                pos = markup_declaration_end(lt);
                continue;
            }
            if (c == '?' || (c == '/' && (lt + 2 == h.size() || !is_alpha(h[lt + 2])))) {
                const auto gt = h.find('>', lt + 2); // a bogus comment, or "</>" (ignored)
                pos = gt == npos ? h.size() : gt + 1;
                continue;
            }
            const bool end_tag = c == '/';
            if (!end_tag && !is_alpha(c)) {
                pos = lt + 1;
                continue;
            }
            const std::size_t name_begin = lt + (end_tag ? 2 : 1);
            std::size_t name_end = name_begin;
            while (name_end < h.size() && !is_blank(h[name_end]) && h[name_end] != '/' && h[name_end] != '>')
                ++name_end;
            m_name = text::ascii_lowered(h.substr(name_begin, name_end - name_begin));
            bool self_closing = false;
            const std::size_t end = tag_end(name_end, self_closing);
            if (end == npos)
                break; // a tag cut by the end of the input is dropped by the parser
            pos = end;
            if (end_tag) {
                on_end_tag(m_name);
                continue;
            }
            if (!on_start_tag(m_name, self_closing)) {
                drop(lt, end);
                continue;
            }
            if (!in_foreign() && k_raw_text.contains(m_name))
                pos = raw_text_end(m_name, end);
            else if (!in_foreign() && m_name == "plaintext")
                break; // the rest is text
        }
        if (m_out)
            m_out->append(h.substr(m_copied));
        return std::move(m_out);
    }

private:
    struct Open {
        std::string name;
        bool foreign;
    };

    // ---- tokeniser ---------------------------------------------------------------------------

    // After "<!": a comment ("-->", "--!>", "<!-->" and "<!--->" end it), CDATA in foreign content,
    // or a bogus comment up to ">".
    std::size_t markup_declaration_end(std::size_t lt) const
    {
        const std::string_view h = m_html;
        if (h.substr(lt + 2).starts_with("--")) {
            std::size_t p = lt + 4;
            if (h.substr(p).starts_with(">"))
                return p + 1;
            if (h.substr(p).starts_with("->"))
                return p + 2;
            for (;;) {
                const auto dashes = h.find("--", p);
                if (dashes == npos)
                    return h.size();
                std::size_t q = dashes + 2;
                while (q < h.size() && h[q] == '-')
                    ++q;
                if (q < h.size() && h[q] == '>')
                    return q + 1;
                if (h.substr(q).starts_with("!>"))
                    return q + 2;
                p = q;
            }
        }
        if (in_foreign() && h.substr(lt + 2).starts_with("[CDATA[")) {
            const auto close = h.find("]]>", lt + 9);
            return close == npos ? h.size() : close + 3;
        }
        const auto gt = h.find('>', lt + 2);
        return gt == npos ? h.size() : gt + 1;
    }

    // The position after the tag's ">", reading attributes with their quoted values; npos when
    // the input ends first.
    std::size_t tag_end(std::size_t p, bool& self_closing) const
    {
        const std::string_view h = m_html;
        const std::size_t n = h.size();
        for (;;) {
            while (p < n && (is_blank(h[p]) || h[p] == '/')) {
                self_closing = h[p] == '/' && p + 1 < n && h[p + 1] == '>';
                ++p;
            }
            if (p == n)
                return npos;
            if (h[p] == '>')
                return p + 1;
            self_closing = false;
            ++p; // an attribute name's first character may be '='
            while (p < n && !is_blank(h[p]) && h[p] != '/' && h[p] != '>' && h[p] != '=')
                ++p;
            while (p < n && is_blank(h[p]))
                ++p;
            if (p == n || h[p] != '=')
                continue;
            ++p;
            while (p < n && is_blank(h[p]))
                ++p;
            if (p < n && (h[p] == '"' || h[p] == '\'')) {
                const auto close = h.find(h[p], p + 1);
                if (close == npos)
                    return npos;
                p = close + 1;
            } else {
                while (p < n && !is_blank(h[p]) && h[p] != '>')
                    ++p;
            }
        }
    }

    // The start of the end tag that closes a raw-text element ("</name" and a blank, '/' or '>').
    std::size_t raw_text_end(std::string_view name, std::size_t p) const
    {
        const std::string_view h = m_html;
        for (auto at = h.find("</", p); at != npos; at = h.find("</", at + 2)) {
            const std::size_t after = at + 2 + name.size();
            if (after < h.size() && text::iequals(h.substr(at + 2, name.size()), name)
                && (is_blank(h[after]) || h[after] == '/' || h[after] == '>'))
                return at;
        }
        return h.size();
    }

    void drop(std::size_t begin, std::size_t end)
    {
        if (!m_out)
            m_out.emplace().reserve(m_html.size());
        m_out->append(m_html.substr(m_copied, begin - m_copied));
        m_copied = end;
    }

    // ---- tree builder model ------------------------------------------------------------------

    // The current node is an SVG or MathML element other than an integration point.
    [[nodiscard]] bool in_foreign() const
    {
        return !m_stack.empty() && m_stack.back().foreign && !k_integration_points.contains(m_stack.back().name);
    }

    // The nearest open element named so, searching from the current node down to (not past) an
    // element for which stop() holds; npos when there is none.
    template<typename Stop> std::size_t find_open(const std::string& name, Stop stop) const
    {
        if (const auto it = m_open_count.find(name); it == m_open_count.end() || it->second == 0)
            return npos;
        for (std::size_t k = m_stack.size(); k-- > 0;) {
            if (m_stack[k].name == name && !m_stack[k].foreign)
                return k;
            if (stop(m_stack[k]))
                return npos;
        }
        return npos;
    }

    static bool scope_boundary(const Open& e) { return e.foreign || k_scope_boundary.contains(e.name); }
    static bool button_scope_boundary(const Open& e) { return scope_boundary(e) || e.name == "button"; }
    static bool table_scope_boundary(const Open& e)
    {
        return e.name == "table" || e.name == "html" || e.name == "template";
    }

    void pop_to(std::size_t k)
    {
        while (m_stack.size() > k) {
            if (!m_stack.back().foreign && k_markers.contains(m_stack.back().name))
                clear_formatting_to_marker();
            --m_open_count[m_stack.back().name];
            m_stack.pop_back();
            ++m_version;
        }
    }

    template<typename Stop> void close_if_open(const std::string& name, Stop stop)
    {
        if (const auto k = find_open(name, stop); k != npos)
            pop_to(k);
    }

    void clear_formatting_to_marker()
    {
        while (!m_formatting.empty()) {
            const bool marker = m_formatting.back().empty();
            m_formatting.pop_back();
            if (marker)
                break;
        }
        count_formatting_since_marker();
    }

    void count_formatting_since_marker()
    {
        ++m_version;
        m_since_marker = 0;
        for (std::size_t k = m_formatting.size(); k-- > 0 && !m_formatting[k].empty();)
            ++m_since_marker;
    }

    // The last entry of that name after the last marker; npos when there is none.
    std::size_t find_formatting(std::string_view name) const
    {
        for (std::size_t k = m_formatting.size(); k-- > 0 && !m_formatting[k].empty();)
            if (m_formatting[k] == name)
                return k;
        return npos;
    }

    void implied_closes(const std::string& name)
    {
        if (k_closes_p.contains(name))
            close_if_open("p", button_scope_boundary);
        if (k_headings.contains(name) && !m_stack.empty() && k_headings.contains(m_stack.back().name))
            pop_to(m_stack.size() - 1);
        if (name == "li")
            close_list_item({ "li" });
        else if (name == "dd" || name == "dt")
            close_list_item({ "dd", "dt" });
        else if (name == "a" || name == "nobr") {
            if (const auto f = find_formatting(name); f != npos) {
                m_formatting.erase(m_formatting.begin() + static_cast<std::ptrdiff_t>(f));
                count_formatting_since_marker();
                close_if_open(name, scope_boundary);
            }
        } else if (name == "button")
            close_if_open("button", scope_boundary);
        else if (name == "td" || name == "th") {
            close_if_open("td", table_scope_boundary);
            close_if_open("th", table_scope_boundary);
        } else if (name == "tr" || name == "tbody" || name == "thead" || name == "tfoot") {
            close_if_open("tr", table_scope_boundary);
            if (name != "tr")
                for (const char* part : { "tbody", "thead", "tfoot" })
                    close_if_open(part, table_scope_boundary);
        } else if (name == "option" || name == "optgroup") {
            if (!m_stack.empty() && m_stack.back().name == "option")
                pop_to(m_stack.size() - 1);
            if (name == "optgroup" && !m_stack.empty() && m_stack.back().name == "optgroup")
                pop_to(m_stack.size() - 1);
        } else if (name == "rb" || name == "rp" || name == "rt" || name == "rtc") {
            if (!m_stack.empty()
                && (m_stack.back().name == "rb" || m_stack.back().name == "rp" || m_stack.back().name == "rt"))
                pop_to(m_stack.size() - 1);
        }
    }

    // li, dd and dt close an open item of their kind unless a special element other than
    // address, div and p lies above it.
    void close_list_item(std::initializer_list<std::string_view> kinds)
    {
        for (std::size_t k = m_stack.size(); k-- > 0;) {
            const Open& e = m_stack[k];
            for (auto kind : kinds)
                if (!e.foreign && e.name == kind) {
                    pop_to(k);
                    return;
                }
            if (e.foreign || (k_special.contains(e.name) && e.name != "address" && e.name != "div" && e.name != "p"))
                return;
        }
    }

    // Whether the start tag stays. A tag dropped once is dropped again while nothing has changed
    // since, so a run of tags beyond the bound costs no search of the stack.
    bool on_start_tag(const std::string& name, bool self_closing)
    {
        if (const auto it = m_dropped_at.find(name); it != m_dropped_at.end() && it->second == m_version)
            return false;
        const std::uint64_t before = m_version;
        const bool kept = start_tag(name, self_closing);
        if (!kept && before == m_version)
            m_dropped_at[name] = m_version;
        return kept;
    }

    bool start_tag(const std::string& name, bool self_closing)
    {
        if (in_foreign()) {
            if (!k_foreign_breakout.contains(name))
                return self_closing || push(name, true);
            while (in_foreign())
                pop_to(m_stack.size() - 1);
        }
        if (k_ignored_in_body.contains(name) || k_void.contains(name) || k_raw_text.contains(name))
            return true; // raw-text elements hold no element, so they never nest deeper
        if (name == "svg" || name == "math")
            return self_closing || push(name, true);
        if (name == "form" && find_open("form", [](const Open&) { return false; }) != npos)
            return true; // ignored while a form is open
        if (name == "select" && find_open("select", [](const Open&) { return false; }) != npos) {
            close_if_open("select", [](const Open&) { return false; });
            return true; // read as </select>
        }
        implied_closes(name);
        if (k_formatting.contains(name) && m_since_marker >= k_max_open_formatting)
            return false;
        if (!push(name, false))
            return false;
        if (k_formatting.contains(name)) {
            m_formatting.push_back(name);
            ++m_since_marker;
        } else if (k_markers.contains(name)) {
            m_formatting.emplace_back();
            m_since_marker = 0;
        }
        return true;
    }

    bool push(const std::string& name, bool foreign)
    {
        if (m_stack.size() >= k_max_html_depth)
            return false;
        m_stack.push_back({ name, foreign });
        ++m_open_count[name];
        ++m_version;
        return true;
    }

    void on_end_tag(const std::string& name)
    {
        if (in_foreign()) {
            for (std::size_t k = m_stack.size(); k-- > 0 && m_stack[k].foreign;)
                if (m_stack[k].name == name) {
                    pop_to(k);
                    return;
                }
        }
        if (name == "br" || k_ignored_in_body.contains(name))
            return;
        if (name == "p")
            return close_if_open("p", button_scope_boundary);
        if (k_formatting.contains(name) && find_formatting(name) != npos)
            return formatting_end_tag(name);
        if (k_headings.contains(name)) {
            for (std::size_t k = m_stack.size(); k-- > 0 && !scope_boundary(m_stack[k]);)
                if (k_headings.contains(m_stack[k].name))
                    return pop_to(k);
            return;
        }
        if (k_table_parts.contains(name))
            return close_if_open(name, table_scope_boundary);
        if (k_special.contains(name))
            return close_if_open(name, [&name](const Open& e) { return scope_boundary(e) && e.name != name; });
        // Any other end tag closes the nearest element of its name unless a special one is nearer.
        close_if_open(name, [](const Open& e) { return e.foreign || k_special.contains(e.name); });
    }

    // The adoption agency: without a special element above the formatting element, the stack is
    // popped to it; with one, the element is replaced by a copy and the depth stays.
    void formatting_end_tag(const std::string& name)
    {
        const auto f = find_formatting(name);
        const auto k = find_open(name, [](const Open&) { return false; });
        if (k == npos) {
            m_formatting.erase(m_formatting.begin() + static_cast<std::ptrdiff_t>(f));
            count_formatting_since_marker();
            return;
        }
        for (std::size_t i = k + 1; i < m_stack.size(); ++i)
            if (scope_boundary(m_stack[i]))
                return; // not in scope: ignored
        for (std::size_t i = k + 1; i < m_stack.size(); ++i)
            if (k_special.contains(m_stack[i].name))
                return;
        m_formatting.erase(m_formatting.begin() + static_cast<std::ptrdiff_t>(f));
        count_formatting_since_marker();
        pop_to(k);
    }

    std::string_view m_html;
    std::optional<std::string> m_out;
    std::size_t m_copied = 0;
    std::string m_name;
    std::vector<Open> m_stack;
    std::unordered_map<std::string, std::size_t> m_open_count; // HTML and foreign elements by name
    std::uint64_t m_version = 0; // changes with every change of the stack or the formatting list
    std::unordered_map<std::string, std::uint64_t> m_dropped_at;
    std::vector<std::string> m_formatting; // the list of active formatting elements; "" is a marker
    std::size_t m_since_marker = 0;
};

} // namespace

std::optional<std::string> bounded_nesting(std::string_view html)
{
    // Fewer tags than the smaller limit cannot reach either.
    std::size_t tags = 0;
    for (auto at = html.find('<'); at != npos && tags <= k_max_open_formatting; at = html.find('<', at + 1))
        ++tags;
    if (tags <= k_max_open_formatting)
        return std::nullopt;
    return Model(html).run();
}

} // namespace mime::detail
