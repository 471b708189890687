// HTML to plain text: one raw pass (references decoded, block tags become line breaks, table rows
// one line each with a blank between cells, skipped elements dropped) and one finishing pass
// (white space collapsed, at most one empty line).
#include "mime/HtmlText.h"

#include "core/Hex.h"
#include "mime/Text.h"

#include <array>
#include <optional>

namespace mime {
namespace {

constexpr std::array<std::string_view, 23> k_block_tags = { "p", "br", "li", "h1", "h2", "h3", "h4", "h5", "h6",
    "ul", "ol", "dl", "dt", "dd", "hr", "div", "pre", "table", "header", "footer", "section", "article", "blockquote" };
constexpr std::array<std::string_view, 10> k_skipped_tags
    = { "svg", "head", "math", "style", "title", "script", "select", "textarea", "template", "noscript" };

struct NamedReference {
    std::string_view name;
    std::string_view text;
};
constexpr std::array<NamedReference, 9> k_named_references = { {
    { "lt", "<" },
    { "gt", ">" },
    { "amp", "&" },
    { "quot", "\"" },
    { "apos", "'" },
    { "nbsp", " " },
    { "ndash", "\u2013" },
    { "mdash", "\u2014" },
    { "hellip", "\u2026" },
} };

template<std::size_t N> bool in_list(const std::array<std::string_view, N>& list, std::string_view name)
{
    for (auto entry : list)
        if (entry == name)
            return true;
    return false;
}

bool is_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The text of a reference body (between '&' and ';'), or nothing when it is not recognised.
std::optional<std::string> decode_reference(std::string_view body)
{
    if (body.empty() || body.size() > 10)
        return std::nullopt;
    if (body[0] == '#') {
        std::size_t i = 1;
        unsigned base = 10;
        if (i < body.size() && (body[i] == 'x' || body[i] == 'X'))
            base = 16, ++i;
        if (i < body.size() && body[i] == '+')
            ++i;
        if (i == body.size())
            return std::nullopt;
        std::uint64_t value = 0;
        for (; i < body.size(); ++i) {
            const int d
                = base == 16 ? core::hex_digit_value(body[i]) : (body[i] >= '0' && body[i] <= '9' ? body[i] - '0' : -1);
            if (d < 0)
                return std::nullopt;
            value = value * base + static_cast<unsigned>(d);
            if (value > 0xFFFFFFFFu)
                return std::nullopt;
        }
        if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return std::nullopt;
        std::string out;
        text::append_utf8(out, static_cast<char32_t>(value));
        return out;
    }
    for (const auto& ref : k_named_references)
        if (text::iequals(body, ref.name))
            return std::string(ref.text);
    return std::nullopt;
}

// True when nothing but blanks follows the last line break (or the start): a row end there would
// only add an empty line.
bool at_line_start(const std::string& raw)
{
    for (auto it = raw.rbegin(); it != raw.rend(); ++it) {
        if (*it == '\n')
            return true;
        if (*it != ' ' && *it != '\t' && *it != '\r' && *it != '\f')
            return false;
    }
    return true;
}

// Position just after the first '>' outside quoted sections, from pos; or the end.
std::size_t skip_tag(std::string_view html, std::size_t pos)
{
    char quote = 0;
    for (; pos < html.size(); ++pos) {
        const char c = html[pos];
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return pos + 1;
        }
    }
    return pos;
}

std::string raw_pass(std::string_view html)
{
    std::string raw;
    raw.reserve(std::min<std::size_t>(html.size(), 4096));
    std::string skipping; // name of the element being skipped; empty in normal mode
    std::size_t depth = 0;
    std::size_t pos = 0;
    while (pos < html.size() && raw.size() < k_max_text_bytes) {
        const char c = html[pos];
        if (c == '<') {
            if (pos + 1 == html.size())
                break;
            if (html[pos + 1] == '!') {
                const auto gt = html.find('>', pos + 2);
                pos = gt == std::string_view::npos ? html.size() : gt + 1;
                continue;
            }
            const bool closing = html[pos + 1] == '/';
            std::size_t name_end = pos + (closing ? 2 : 1);
            const std::size_t name_begin = name_end;
            while (name_end < html.size() && is_name_char(html[name_end]))
                ++name_end;
            const std::string name = text::ascii_lowered(html.substr(name_begin, name_end - name_begin));
            pos = skip_tag(html, name_end);
            if (name.empty())
                continue;
            if (skipping.empty()) {
                if (!closing && in_list(k_skipped_tags, name)) {
                    skipping = name;
                    depth = 1;
                } else if (in_list(k_block_tags, name)) {
                    raw.push_back('\n');
                } else if (name == "tr") {
                    // Each row on a line of its own, rows not parted by empty lines.
                    if (!at_line_start(raw))
                        raw.push_back('\n');
                } else if (!closing && (name == "td" || name == "th")) {
                    raw.push_back('\t'); // the finishing pass makes it one blank between cells
                }
            } else if (name == skipping) {
                if (!closing) {
                    ++depth;
                } else if (--depth < 1) {
                    skipping.clear();
                }
            }
            continue;
        }
        if (!skipping.empty()) {
            ++pos;
            continue;
        }
        if (c == '&') {
            const auto semi = html.substr(pos + 1, 11).find(';');
            if (semi != std::string_view::npos) {
                if (auto decoded = decode_reference(html.substr(pos + 1, semi))) {
                    raw += *decoded;
                    pos += semi + 2;
                    continue;
                }
            }
        }
        raw.push_back(c);
        ++pos;
    }
    return raw;
}

// One line with its ends trimmed and inner runs of white space made one blank.
std::string collapse_line(std::string_view line)
{
    std::string out;
    bool pending_space = false;
    for (std::size_t i = 0; i < line.size();) {
        const auto c = text::decode_at(line, i);
        if (c.valid && text::is_white_space(c.value)) {
            pending_space = !out.empty();
        } else {
            if (pending_space)
                out.push_back(' ');
            pending_space = false;
            out.append(line.substr(i, c.length));
        }
        i += c.length;
    }
    return out;
}

} // namespace

std::string html_to_text(std::string_view html)
{
    const std::string raw = raw_pass(html);
    std::string result;
    bool after_text = false; // the previous line was non-empty
    std::size_t start = 0;
    while (start < raw.size()) {
        auto lf = raw.find('\n', start);
        const std::size_t end = lf == std::string::npos ? raw.size() : lf;
        const std::string line = collapse_line(std::string_view(raw).substr(start, end - start));
        if (!line.empty()) {
            if (!result.empty())
                result.push_back('\n');
            result += line;
            after_text = true;
        } else if (after_text) {
            if (!result.empty())
                result.push_back('\n');
            after_text = false;
        }
        start = lf == std::string::npos ? raw.size() : lf + 1;
    }
    while (!result.empty() && result.back() == '\n')
        result.pop_back();
    return result;
}

} // namespace mime
