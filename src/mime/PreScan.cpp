// The limit scan over raw message bytes. It runs in one pass with constant state before the MIME
// parser sees the input, so oversized or deeply structured messages are refused before any tree
// is built.
#include "mime/Framing.h"
#include "mime/Parse.h"

#include "mime/Text.h"

namespace mime {
namespace {

enum class FieldContext { Neutral, ContentType, TransferEncoding };

bool is_field_line(std::string_view line, std::size_t& colon)
{
    if (line.empty() || line[0] == ' ' || line[0] == '\t' || line[0] == ':')
        return false;
    colon = line.find(':', 1);
    if (colon == std::string_view::npos)
        return false;
    for (std::size_t i = 0; i < colon; ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c < 33 || c > 126)
            return false;
    }
    return true;
}

bool names_encapsulated_type(std::string_view value)
{
    return text::ifind(value, "message/rfc822") != std::string_view::npos
        || text::ifind(value, "message/global") != std::string_view::npos;
}

bool names_encoded_transfer(std::string_view value)
{
    return text::ifind(value, "base64") != std::string_view::npos
        || text::ifind(value, "quoted-printable") != std::string_view::npos;
}

// Header blocks are the top block and, after it, the lines from one that begins with "--" (a
// boundary delimiter, or body text that looks like one) up to the next empty line, and the header
// block of an encapsulated message. The line limit, the field counts and the encapsulation rule
// apply inside header blocks only; body lines are bounded by the message size alone.
class PreScan {
public:
    core::Result<void> line(std::string_view line)
    {
        if (line.empty()) {
            // An encapsulated message's own header block follows its part's header block.
            m_block = m_block != Block::None && m_encapsulated && !m_encoded ? Block::Part : Block::None;
            m_block_has_field = false;
            m_context = FieldContext::Neutral;
            m_encapsulated = m_encoded = false;
            return {};
        }
        if (m_block != Block::Top && line.starts_with("--")) {
            // A new part header block; the delimiter line itself is not a field.
            m_block = Block::Part;
            m_block_has_field = false;
            m_context = FieldContext::Neutral;
            m_encapsulated = m_encoded = false;
            return {};
        }
        if (m_block == Block::None)
            return {};
        const bool continuation = line[0] == ' ' || line[0] == '\t';
        std::size_t colon = 0;
        const bool field = !continuation && is_field_line(line, colon);
        // A continuation before the first field, or a line that is neither, is framed by
        // repair_framing.
        if ((continuation && !m_block_has_field) || (!field && !continuation))
            m_framing_suspect = true;
        m_block_has_field = m_block_has_field || field;
        if (m_block == Block::Top) {
            m_header_bytes += line.size() + 2;
            if (m_header_bytes > k_max_header_bytes)
                return fail("header block exceeds MAX_HEADER_BYTES");
            if (!continuation && ++m_field_count > k_max_header_count)
                return fail("header count exceeds MAX_HEADER_COUNT");
        }
        if (!field && !continuation) {
            m_context = FieldContext::Neutral;
            if (m_block == Block::Part)
                return {};
        }
        if (line.size() > k_max_header_line_bytes)
            return fail("header line exceeds MAX_HEADER_LINE_BYTES");
        if (field)
            return field_line(line.substr(0, colon), line.substr(colon + 1));
        if (continuation)
            return continuation_line(line);
        return {};
    }

    [[nodiscard]] bool framing_suspect() const { return m_framing_suspect; }

private:
    core::Result<void> field_line(std::string_view name, std::string_view value)
    {
        m_context = FieldContext::Neutral;
        if (name.size() == 12 && text::iequals(name, "content-type")) {
            if (++m_content_type_count > k_max_mime_parts)
                return fail("content-type field count exceeds MAX_MIME_PARTS");
            if (names_encapsulated_type(value))
                return mark_encapsulated();
            m_context = FieldContext::ContentType;
        } else if (text::iequals(name, "content-transfer-encoding")) {
            if (names_encoded_transfer(value))
                return mark_encoded();
            m_context = FieldContext::TransferEncoding;
        }
        return {};
    }

    core::Result<void> continuation_line(std::string_view line)
    {
        if (m_context == FieldContext::ContentType && names_encapsulated_type(line))
            return mark_encapsulated();
        if (m_context == FieldContext::TransferEncoding && names_encoded_transfer(line))
            return mark_encoded();
        return {};
    }

    // Only the top block's pair refuses the message: an encoded encapsulated part is listed by the
    // walk and never opened, so it fails alone.
    core::Result<void> mark_encapsulated()
    {
        if (m_encoded && m_block == Block::Top)
            return fail("encapsulated message with non-identity transfer encoding refused");
        m_encapsulated = true;
        return {};
    }

    core::Result<void> mark_encoded()
    {
        if (m_encapsulated && m_block == Block::Top)
            return fail("encapsulated message with non-identity transfer encoding refused");
        m_encoded = true;
        return {};
    }

    static core::Result<void> fail(const char* text) { return std::unexpected(mime_limit_error(text)); }

    enum class Block { Top, Part, None };
    Block m_block = Block::Top;
    bool m_block_has_field = false;
    bool m_framing_suspect = false;
    std::size_t m_header_bytes = 0;
    std::size_t m_field_count = 0;
    std::size_t m_content_type_count = 0;
    FieldContext m_context = FieldContext::Neutral;
    bool m_encapsulated = false;
    bool m_encoded = false;
};

} // namespace

core::MailError mime_limit_error(std::string text)
{
    return core::mail_error_with_diagnostic(core::mail_error_new(core::ErrorCode::MimeLimitExceeded), std::move(text));
}

core::Result<void> prescan_message(std::string_view raw)
{
    if (auto findings = prescan_findings(raw); !findings)
        return std::unexpected(std::move(findings).error());
    return {};
}

core::Result<PreScanFindings> prescan_findings(std::string_view raw)
{
    if (raw.size() > k_max_message_bytes)
        return std::unexpected(mime_limit_error("raw message exceeds MAX_MESSAGE_BYTES"));
    PreScan scan;
    std::size_t start = 0;
    while (start < raw.size()) {
        const auto lf = raw.find('\n', start);
        std::size_t end = lf == std::string_view::npos ? raw.size() : lf;
        const std::size_t next = lf == std::string_view::npos ? raw.size() : lf + 1;
        if (lf != std::string_view::npos && end > start && raw[end - 1] == '\r')
            --end;
        if (auto r = scan.line(raw.substr(start, end - start)); !r)
            return std::unexpected(std::move(r).error());
        start = next;
    }
    return PreScanFindings { scan.framing_suspect() };
}

} // namespace mime
