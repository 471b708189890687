// The limit scan over raw message bytes. It runs in one pass with constant state before the MIME
// parser sees the input, so oversized or deeply structured messages are refused before any tree
// is built.
#include "mime/Framing.h"
#include "mime/Parse.h"

#include "mime/GMimeSupport.h"
#include "mime/Text.h"

#include <algorithm>
#include <vector>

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

enum class Block { Top, Part, Encapsulated, None };

constexpr std::size_t k_max_boundaries = 64; // deeper multiparts are refused by the walk anyway
constexpr std::size_t k_max_kept_value = 64u * 1024u; // of a Content-Type value, for its parse

// Header blocks are the top block, each part's block after a boundary delimiter of an enclosing
// multipart (declared in a header block passed before), and the header block of an encapsulated
// message. The line limit, the field counts and the encapsulation rule apply inside header blocks
// only; body text is bounded by the message size alone, whatever its lines look like. The media
// type and transfer encoding of a block are read when the block ends, as GMime reads them.
class PreScan {
public:
    core::Result<void> line(std::string_view line)
    {
        if (line.starts_with("--") && boundary_line(line))
            return {};
        if (m_block == Block::None)
            return {};
        if (line.empty())
            return end_block();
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
            if (m_block != Block::Top)
                return {};
        }
        if (line.size() > k_max_header_line_bytes)
            return fail("header line exceeds MAX_HEADER_LINE_BYTES");
        if (field)
            return field_line(line.substr(0, colon), line.substr(colon + 1));
        if (continuation)
            append_value(line);
        return {};
    }

    /// The end of the input ends an open header block too.
    core::Result<void> finish() { return m_block == Block::None ? core::Result<void> {} : end_block(); }

    [[nodiscard]] bool framing_suspect() const { return m_framing_suspect; }

private:
    core::Result<void> field_line(std::string_view name, std::string_view value)
    {
        m_context = FieldContext::Neutral;
        if (name.size() == 12 && text::iequals(name, "content-type")) {
            if (++m_content_type_count > k_max_mime_parts)
                return fail("content-type field count exceeds MAX_MIME_PARTS");
            m_context = FieldContext::ContentType;
            m_content_type.clear(); // the last field counts
            append_value(value);
        } else if (text::iequals(name, "content-transfer-encoding")) {
            m_context = FieldContext::TransferEncoding;
            m_transfer_encoding.clear();
            append_value(value);
        }
        return {};
    }

    void append_value(std::string_view text)
    {
        std::string* value = m_context == FieldContext::ContentType ? &m_content_type
            : m_context == FieldContext::TransferEncoding           ? &m_transfer_encoding
                                                                    : nullptr;
        if (value && value->size() + text.size() <= k_max_kept_value)
            value->append(text);
    }

    // The innermost multipart whose delimiter the line is wins; the ones inside it end.
    bool boundary_line(std::string_view line)
    {
        for (std::size_t k = m_boundaries.size(); k-- > 0;) {
            const Delimiter delimiter = delimiter_of(line, m_boundaries[k].boundary);
            if (delimiter == Delimiter::None)
                continue;
            const bool close = delimiter == Delimiter::Close;
            const bool digest = m_boundaries[k].digest;
            m_boundaries.resize(close ? k : k + 1);
            if (close)
                m_block = Block::None;
            else
                begin_block(Block::Part, digest);
            return true;
        }
        return false;
    }

    void begin_block(Block block, bool default_message)
    {
        m_block = block;
        m_block_has_field = false;
        m_default_message = default_message;
        m_context = FieldContext::Neutral;
        m_content_type.clear();
        m_transfer_encoding.clear();
    }

    // The block's media type decides what follows: a multipart's delimiters, an encapsulated
    // message's header block, or body text.
    core::Result<void> end_block()
    {
        const Block ended = m_block;
        m_block = Block::None;
        m_context = FieldContext::Neutral;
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
        const auto encoding = m_transfer_encoding.empty()
            ? GMIME_CONTENT_ENCODING_DEFAULT
            : g_mime_content_encoding_from_string(std::string(text::trim_white(m_transfer_encoding)).c_str());
        const bool encoded
            = encoding == GMIME_CONTENT_ENCODING_BASE64 || encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
        if (type.starts_with("multipart/")) {
            if (!boundary.empty() && m_boundaries.size() < k_max_boundaries)
                m_boundaries.push_back({ std::move(boundary), type == "multipart/digest" });
        } else if (type == "message/rfc822" || type == "message/global") {
            // RFC 2046 §5.2.1 allows only identity encodings for message/rfc822 (RFC 6532 §3.5
            // lifts that for message/global). An encoded one in a part is listed and never opened.
            if (encoded && type == "message/rfc822" && ended == Block::Top)
                return fail("encapsulated message with non-identity transfer encoding refused");
            if (!encoded)
                begin_block(Block::Encapsulated, false);
        }
        return {};
    }

    static core::Result<void> fail(const char* text) { return std::unexpected(mime_limit_error(text)); }

    struct Boundary {
        std::string boundary;
        bool digest; // parts without a Content-Type are message/rfc822
    };
    Block m_block = Block::Top;
    bool m_block_has_field = false;
    bool m_default_message = false;
    bool m_framing_suspect = false;
    std::size_t m_header_bytes = 0;
    std::size_t m_field_count = 0;
    std::size_t m_content_type_count = 0;
    FieldContext m_context = FieldContext::Neutral;
    std::string m_content_type;
    std::string m_transfer_encoding;
    std::vector<Boundary> m_boundaries;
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
    gm::ensure_init();
    PreScan scan;
    std::size_t start = 0;
    while (start < raw.size()) {
        // A line ends at LF, CRLF or a lone CR (old Mac mail), as Python's email package frames it.
        // Two memchr-based searches: find_first_of steps byte by byte.
        const auto lf = std::min(raw.find('\n', start), raw.size());
        const auto cr = raw.substr(start, lf - start).find('\r');
        const auto end = cr == std::string_view::npos ? lf : start + cr;
        std::size_t next = end + 1;
        if (end + 1 < raw.size() && raw[end] == '\r' && raw[end + 1] == '\n')
            ++next;
        if (auto r = scan.line(raw.substr(start, end - start)); !r)
            return std::unexpected(std::move(r).error());
        start = next;
    }
    if (auto r = scan.finish(); !r)
        return std::unexpected(std::move(r).error());
    return PreScanFindings { scan.framing_suspect() || has_mac_line_ends(raw) };
}

} // namespace mime
