// Header framing repair: one pass over the lines, following the multipart boundaries declared in
// the header blocks it passes, so that only real header blocks are changed.
#include "mime/Framing.h"

#include "mime/GMimeSupport.h"
#include "mime/Text.h"

#include <vector>

namespace mime {
namespace {

constexpr std::size_t k_max_boundaries = 64;

// Python's header line: "name:" with printable ASCII other than ':' in the name.
bool is_header_line(std::string_view line)
{
    for (char ch : line) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == ':')
            return true;
        if (c < 33 || c > 126)
            return false;
    }
    return false;
}

class Repair {
public:
    explicit Repair(std::string_view raw)
        : m_raw(raw)
    {
    }

    std::optional<std::string> run()
    {
        std::size_t start = 0;
        while (start < m_raw.size()) {
            const auto lf = m_raw.find('\n', start);
            const std::size_t next = lf == std::string_view::npos ? m_raw.size() : lf + 1;
            std::size_t end = lf == std::string_view::npos ? m_raw.size() : lf;
            if (end > start && m_raw[end - 1] == '\r')
                --end;
            line(m_raw.substr(start, end - start), m_raw.substr(end, next - end), start);
            start = next;
        }
        if (!m_changed)
            return std::nullopt;
        m_out.append(m_raw.substr(m_copied));
        return std::move(m_out);
    }

private:
    void line(std::string_view text, std::string_view ending, std::size_t offset)
    {
        if (!m_in_headers) {
            body_line(text);
            return;
        }
        if (text.empty()) {
            end_block();
            return;
        }
        if (text.starts_with("--") && boundary_line(text))
            return;
        if (text[0] == ' ' || text[0] == '\t') {
            if (!m_seen_field)
                drop(offset, text.size() + ending.size());
            else if (m_in_content_type)
                m_content_type.append(text);
            return;
        }
        const bool mbox_from = m_top && !m_seen_field && offset == 0 && text.starts_with("From ");
        if (mbox_from || is_header_line(text)) {
            field(text);
            return;
        }
        insert_empty_line(offset, ending.empty() ? std::string_view("\r\n") : ending);
        end_block();
        body_line(text);
    }

    void field(std::string_view text)
    {
        m_seen_field = true;
        const auto colon = text.find(':');
        m_in_content_type
            = colon != std::string_view::npos && text::iequals(text::trim_white(text.substr(0, colon)), "content-type");
        if (m_in_content_type)
            m_content_type.assign(text.substr(colon + 1));
    }

    void body_line(std::string_view text)
    {
        if (text.starts_with("--"))
            boundary_line(text);
    }

    // A delimiter of an enclosing multipart ends the parts inside it; a close delimiter ends that
    // multipart too.
    bool boundary_line(std::string_view text)
    {
        for (std::size_t k = m_boundaries.size(); k-- > 0;) {
            const Delimiter delimiter = delimiter_of(text, m_boundaries[k]);
            if (delimiter == Delimiter::None)
                continue;
            const bool close = delimiter == Delimiter::Close;
            m_boundaries.resize(close ? k : k + 1);
            m_digest.resize(m_boundaries.size());
            if (close)
                m_in_headers = false;
            else
                begin_block(false, m_digest.back());
            return true;
        }
        return false;
    }

    void begin_block(bool top, bool default_message)
    {
        m_in_headers = true;
        m_top = top;
        m_seen_field = false;
        m_in_content_type = false;
        m_default_message = default_message;
        m_content_type.clear();
    }

    void end_block()
    {
        m_in_headers = false;
        std::string type = m_default_message ? "message/rfc822" : "text/plain";
        std::string boundary;
        if (!m_content_type.empty()) {
            gm::Ref<GMimeContentType> parsed(g_mime_content_type_parse(nullptr, m_content_type.c_str()));
            if (parsed) {
                const gm::GString_ mime_type(g_mime_content_type_get_mime_type(parsed.get()));
                type = text::ascii_lowered(gm::copy(mime_type.get()));
                boundary = gm::copy(g_mime_content_type_get_parameter(parsed.get(), "boundary"));
            }
        }
        if (type.starts_with("multipart/") && !boundary.empty() && m_boundaries.size() < k_max_boundaries) {
            m_boundaries.push_back(std::move(boundary));
            m_digest.push_back(type == "multipart/digest");
        } else if (type == "message/rfc822" || type == "message/global") {
            begin_block(true, false);
        }
    }

    void insert_empty_line(std::size_t offset, std::string_view ending)
    {
        m_out.append(m_raw.substr(m_copied, offset - m_copied));
        m_out.append(ending);
        m_copied = offset;
        m_changed = true;
    }

    void drop(std::size_t offset, std::size_t length)
    {
        m_out.append(m_raw.substr(m_copied, offset - m_copied));
        m_copied = offset + length;
        m_changed = true;
    }

    std::string_view m_raw;
    std::string m_out;
    std::size_t m_copied = 0;
    bool m_changed = false;
    bool m_in_headers = true;
    bool m_top = true;
    bool m_seen_field = false;
    bool m_in_content_type = false;
    bool m_default_message = false;
    std::string m_content_type;
    std::vector<std::string> m_boundaries;
    std::vector<bool> m_digest; // per boundary: parts default to message/rfc822
};

} // namespace

Delimiter delimiter_of(std::string_view line, std::string_view boundary)
{
    if (line.size() < 2 + boundary.size() || !line.starts_with("--") || line.substr(2, boundary.size()) != boundary)
        return Delimiter::None;
    std::string_view rest = line.substr(2 + boundary.size());
    const bool close = rest.starts_with("--");
    if (close)
        rest.remove_prefix(2);
    if (rest.find_first_not_of(" \t") != std::string_view::npos)
        return Delimiter::None;
    return close ? Delimiter::Close : Delimiter::Part;
}

bool has_mac_line_ends(std::string_view raw)
{
    const auto end = raw.find_first_of("\r\n");
    return end != std::string_view::npos && raw[end] == '\r' && (end + 1 == raw.size() || raw[end + 1] != '\n');
}

std::optional<std::string> repair_framing(std::string_view raw)
{
    gm::ensure_init();
    if (!has_mac_line_ends(raw))
        return Repair(raw).run();
    std::string lf_ended(raw);
    for (std::size_t i = 0; i < lf_ended.size(); ++i)
        if (lf_ended[i] == '\r' && (i + 1 == lf_ended.size() || lf_ended[i + 1] != '\n'))
            lf_ended[i] = '\n';
    auto repaired = Repair(lf_ended).run();
    return repaired ? std::move(repaired) : std::move(lf_ended);
}

} // namespace mime
