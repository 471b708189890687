/*
 * Parses mail entities for PGP/MIME: it cuts a message into header and body, reads the header into
 * fields, recognises encrypted and signed messages, splits multipart bodies and joins a decrypted
 * inner entity to the outer header. Data runs from split_header_body to parse_header_block, and
 * the field list then feeds the Content-Type helpers, the detection and the rebuild functions.
 * Header and body slices and multipart parts are views into the caller's bytes, which must outlive
 * them, while fields own their text. The functions share no state, and failures are either a limit
 * exceeded or a malformed message.
 */
#include "pgpmime/Entity.h"

#include "core/Ascii.h"

#include <algorithm>

namespace pgpmime {

namespace {

constexpr std::string_view k_replacement = "\xEF\xBF\xBD";

// For input that is over a size or count limit; malformed input goes through entity_parse_error,
// so callers can tell the two apart by error code.
core::MailError limit_error(std::string sentence)
{
    return core::mail_error_with_diagnostic(
        core::mail_error_new(core::ErrorCode::MimeLimitExceeded), std::move(sentence));
}

bool is_blank_or_tab(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && is_blank_or_tab(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank_or_tab(text.back()))
        text.remove_suffix(1);
    return text;
}

// Length of the valid UTF-8 sequence at the start of the text, or 0 when it is invalid.
std::size_t valid_sequence(std::string_view text)
{
    // The text must hold at least one byte, since the lead byte is read without a check.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    // Bounds for the second byte only; later bytes use the full range 0x80 to 0xBF. The narrower
    // bounds below refuse overlong forms after 0xE0 and 0xF0, surrogates after 0xED and values
    // above U+10FFFF after 0xF4. For example, E0 80 80 fails because 0x80 is below 0xA0.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char b = byte(i);
        unsigned char lo = i == 1 ? low : 0x80;
        unsigned char hi = i == 1 ? high : 0xBF;
        if (b < lo || b > hi)
            return 0;
    }
    return length;
}

// Decodes one code point of valid UTF-8 text at the position; returns it and advances.
char32_t next_code_point(std::string_view text, std::size_t& pos)
{
    std::size_t length = valid_sequence(text.substr(pos));
    // An invalid byte counts as one U+FFFD and moves on by one byte, so a scan over damaged text
    // still ends.
    if (length == 0) {
        ++pos;
        return 0xFFFD;
    }
    auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[pos + i])); };
    char32_t cp = 0;
    switch (length) {
    case 1:
        cp = b(0);
        break;
    case 2:
        cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        break;
    case 3:
        cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        break;
    default:
        cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
        break;
    }
    pos += length;
    return cp;
}

bool is_unicode_space(char32_t cp)
{
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680
        || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F
        || cp == 0x3000;
}

// Offsets into the scanned bytes, not copies, so callers can work out where a part begins and ends
// in the original.
struct Line {
    std::size_t start;
    std::size_t end; // line break excluded
    std::size_t next; // start of the following line
};

// Lines cut at LF; a CR before the LF is dropped from the line; a last line without LF runs to
// the end unchanged.
std::vector<Line> cut_lines(std::string_view bytes)
{
    std::vector<Line> lines;
    std::size_t start = 0;
    // Stops once start reaches the end, so text that ends in LF gives no extra empty line.
    // "a\r\nb" gives {0, 1, 3} and {3, 4, 4}.
    while (start < bytes.size()) {
        std::size_t lf = bytes.find('\n', start);
        if (lf == std::string_view::npos) {
            lines.push_back({ start, bytes.size(), bytes.size() });
            break;
        }
        std::size_t end = lf;
        if (end > start && bytes[end - 1] == '\r')
            --end;
        lines.push_back({ start, end, lf + 1 });
        start = lf + 1;
    }
    return lines;
}

// Splits at semicolons outside double quotes; a backslash inside quotes skips the next byte.
std::vector<std::string_view> split_segments(std::string_view value)
{
    std::vector<std::string_view> segments;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (quoted && c == '\\') {
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ';' && !quoted) {
            segments.push_back(value.substr(start, i - start));
            start = i + 1;
        }
    }
    // The rest after the last semicolon is added even when empty, so the result has at least one
    // segment and front() is valid for callers.
    segments.push_back(value.substr(std::min(start, value.size())));
    return segments;
}

std::string unquote(std::string_view value)
{
    // A value without a quote at both ends is returned as it stands, backslashes included.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"')
        return std::string(value);
    std::string_view inside = value.substr(1, value.size() - 2);
    std::string out;
    out.reserve(inside.size());
    for (std::size_t i = 0; i < inside.size(); ++i) {
        // A backslash yields the byte after it, so \" becomes a plain quote; a backslash with
        // nothing after it is dropped.
        if (inside[i] == '\\') {
            if (i + 1 < inside.size())
                out.push_back(inside[++i]);
        } else {
            out.push_back(inside[i]);
        }
    }
    return out;
}

bool is_mime_field(const HeaderField& field)
{
    // Compares in lower case, which holds because parse_header_block lowers the field names.
    return field.name == "mime-version" || field.name.starts_with("content-");
}

} // namespace

core::MailError entity_parse_error(std::string sentence)
{
    return core::mail_error_with_diagnostic(
        core::mail_error_new(core::ErrorCode::MessageParseFailed), std::move(sentence));
}

std::string decode_utf8_lossy(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t length = valid_sequence(bytes.substr(pos));
        // Each invalid byte gets its own replacement character: the cut-off sequence E2 82 becomes
        // two of them. Since one byte turns into three, the result can be longer than the input.
        if (length == 0) {
            out.append(k_replacement);
            ++pos;
        } else {
            out.append(bytes.substr(pos, length));
            pos += length;
        }
    }
    return out;
}

std::string_view trim_unicode_space(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t pos = begin;
        if (!is_unicode_space(next_code_point(text, pos)))
            break;
        begin = pos;
    }
    // The end is found by scanning forward, as code points are decoded from their lead byte. It
    // moves past each character that is not a space, so inner spaces stay and trailing ones fall
    // outside. Text made of spaces only gives an empty view.
    std::size_t end = begin;
    std::size_t pos = begin;
    while (pos < text.size()) {
        char32_t cp = next_code_point(text, pos);
        if (!is_unicode_space(cp))
            end = pos;
    }
    return text.substr(begin, end - begin);
}

core::Result<HeaderBody> split_header_body(std::string_view bytes)
{
    if (bytes.size() > k_max_entity_bytes)
        return std::unexpected(limit_error("message exceeds the maximum size"));
    std::size_t crlf = bytes.find("\r\n\r\n");
    std::size_t lflf = bytes.find("\n\n");
    if (crlf == std::string_view::npos && lflf == std::string_view::npos)
        return std::unexpected(entity_parse_error("message has no header/body separator"));
    std::size_t header_end = 0;
    std::size_t body_start = 0;
    // Whichever separator comes first ends the header, so a blank line of the other style inside
    // the body is not taken for it. In "A: b\r\n\r\nhi" the header is bytes 0 to 3 and the body
    // starts at 4 + 4 = 8. The last header line loses its line break.
    if (lflf == std::string_view::npos || (crlf != std::string_view::npos && crlf < lflf)) {
        header_end = crlf;
        body_start = crlf + 4;
    } else {
        header_end = lflf;
        body_start = lflf + 2;
    }
    if (header_end > k_max_header_block_bytes)
        return std::unexpected(limit_error("header block exceeds the maximum size"));
    return HeaderBody { bytes.substr(0, header_end), bytes.substr(body_start) };
}

core::Result<std::vector<HeaderField>> parse_header_block(std::string_view block)
{
    std::vector<HeaderField> fields;
    for (const Line& line : cut_lines(block)) {
        std::string_view text = block.substr(line.start, line.end - line.start);
        if (text.empty())
            continue;
        if (text.size() > k_max_header_line_bytes)
            return std::unexpected(limit_error("header line exceeds the maximum length"));
        // A line that starts with a blank continues the field above. raw keeps the fold, always
        // written as CRLF, while value joins the pieces with one space: "Subject: a" followed by "
        // b" gives the value "a b".
        if (is_blank_or_tab(text.front())) {
            if (fields.empty())
                return std::unexpected(entity_parse_error("header block starts with a continuation line"));
            HeaderField& last = fields.back();
            last.raw.append("\r\n");
            last.raw.append(text);
            last.value.push_back(' ');
            last.value.append(trim_blanks(decode_utf8_lossy(text)));
            continue;
        }
        std::size_t colon = text.find(':');
        if (colon == std::string_view::npos)
            return std::unexpected(entity_parse_error("header line has no colon"));
        // Decoding comes before trimming and lowering, so name is valid UTF-8 and later
        // comparisons can use plain lower-case strings. Blanks before the colon are accepted.
        std::string name = core::ascii_lowered(trim_blanks(decode_utf8_lossy(text.substr(0, colon))));
        if (name.empty())
            return std::unexpected(entity_parse_error("header line has an empty field name"));
        // Checked before adding, so exactly k_max_header_fields fields are allowed. Continuation
        // lines do not count towards it.
        if (fields.size() >= k_max_header_fields)
            return std::unexpected(limit_error("header count exceeds the maximum"));
        std::string value(trim_blanks(decode_utf8_lossy(text.substr(colon + 1))));
        // raw holds the undecoded bytes without a final line break, so whoever writes a field out
        // adds CRLF.
        fields.push_back({ std::move(name), std::string(text), std::move(value) });
    }
    return fields;
}

std::optional<std::string> content_type_value(const std::vector<HeaderField>& fields)
{
    for (const HeaderField& field : fields) {
        // With duplicate Content-Type fields the first one decides.
        if (field.name == "content-type")
            return field.value;
    }
    return std::nullopt;
}

std::string media_type_of(std::string_view content_type)
{
    std::vector<std::string_view> segments = split_segments(content_type);
    return core::ascii_lowered(trim_unicode_space(segments.front()));
}

std::optional<std::string> content_type_param(std::string_view content_type, std::string_view key)
{
    std::vector<std::string_view> segments = split_segments(content_type);
    std::string wanted = core::ascii_lowered(key);
    // Starts at 1 because segment 0 is the media type. Names match without regard to case and the
    // first match wins; segments without an equals sign are skipped.
    for (std::size_t i = 1; i < segments.size(); ++i) {
        std::string_view segment = segments[i];
        // Only the first equals sign separates name and value, so a boundary such as "=_x" keeps
        // its own.
        std::size_t equals = segment.find('=');
        if (equals == std::string_view::npos)
            continue;
        if (core::ascii_lowered(trim_unicode_space(segment.substr(0, equals))) != wanted)
            continue;
        return unquote(trim_unicode_space(segment.substr(equals + 1)));
    }
    return std::nullopt;
}

core::Result<std::string> multipart_boundary(const std::vector<HeaderField>& fields)
{
    auto content_type = content_type_value(fields);
    if (!content_type)
        return std::unexpected(entity_parse_error("multipart message has no Content-Type"));
    auto boundary = content_type_param(*content_type, "boundary");
    if (!boundary)
        return std::unexpected(entity_parse_error("multipart Content-Type has no boundary parameter"));
    // An empty boundary is passed on here; split_multipart_body refuses it by length.
    return *boundary;
}

core::Result<std::vector<std::string_view>> split_multipart_body(std::string_view body, std::string_view boundary)
{
    if (boundary.empty() || boundary.size() > k_max_boundary_bytes)
        return std::unexpected(entity_parse_error("multipart boundary has an illegal length"));
    std::string delimiter = "--";
    delimiter.append(boundary);
    std::vector<std::string_view> parts;
    // Start of the part being read, unset until the first delimiter line. Text before that line is
    // thereby ignored.
    std::optional<std::size_t> open;
    auto only_blanks = [](std::string_view rest) {
        return std::all_of(rest.begin(), rest.end(), [](char c) { return is_blank_or_tab(c); });
    };
    for (const Line& line : cut_lines(body)) {
        std::string_view text = body.substr(line.start, line.end - line.start);
        if (!text.starts_with(delimiter))
            continue;
        std::string_view rest = text.substr(delimiter.size());
        bool closing = rest.starts_with("--") && only_blanks(rest.substr(2));
        // Anything but blanks after the delimiter makes the line ordinary content: with boundary
        // "b", the line "--bc" does not split.
        if (!closing && !only_blanks(rest))
            continue;
        if (open) {
            if (parts.size() >= k_max_multipart_parts)
                return std::unexpected(limit_error("multipart envelope has too many parts"));
            // The line break before a delimiter belongs to the delimiter, not to the part. In
            // "--b\r\nX\r\n--b--" the part opens at 5, the closing line starts at 8 and end
            // becomes 6, which leaves "X".
            std::size_t end = line.start;
            if (end >= 2 && body[end - 2] == '\r' && body[end - 1] == '\n')
                end -= 2;
            else if (end >= 1 && body[end - 1] == '\n')
                end -= 1;
            // Two delimiter lines in a row share one line break. In "--b\r\n--b" the part opens at
            // 5 but end falls back to 3, and the unsigned length below would wrap.
            if (end < *open)
                return std::unexpected(entity_parse_error("multipart part boundary is invalid"));
            parts.push_back(body.substr(*open, end - *open));
        }
        // Returning here ignores all text after the closing delimiter.
        if (closing)
            return parts;
        open = line.next;
    }
    // Without a closing delimiter the last part runs to the end of the body, final line break
    // included.
    if (open) {
        if (parts.size() >= k_max_multipart_parts)
            return std::unexpected(limit_error("multipart envelope has too many parts"));
        parts.push_back(body.substr(*open));
    }
    // parts is still empty here only when no delimiter line was found.
    if (parts.empty())
        return std::unexpected(entity_parse_error("multipart body contains no parts"));
    return parts;
}

PgpMimeKind detect_pgp_mime(const std::vector<HeaderField>& fields)
{
    auto content_type = content_type_value(fields);
    if (!content_type)
        return PgpMimeKind::None;
    std::string media = media_type_of(*content_type);
    // The view returned by the trim points into a temporary string that lives to the end of this
    // statement, so it has to be lowered into an owned string here. A missing protocol becomes
    // empty and matches neither kind.
    std::string protocol
        = core::ascii_lowered(trim_unicode_space(content_type_param(*content_type, "protocol").value_or("")));
    if (media == "multipart/encrypted" && protocol == "application/pgp-encrypted")
        return PgpMimeKind::Encrypted;
    if (media == "multipart/signed" && protocol == "application/pgp-signature")
        return PgpMimeKind::Signed;
    return PgpMimeKind::None;
}

// Judges by the header alone: the body is not checked for the parts that such a message should
// have. A message that can't be split or parsed gives an error, not PgpMimeKind::None.
core::Result<PgpMimeKind> classify_pgp_mime(std::string_view message)
{
    auto split = split_header_body(message);
    if (!split)
        return std::unexpected(split.error());
    auto fields = parse_header_block(split->first);
    if (!fields)
        return std::unexpected(fields.error());
    return detect_pgp_mime(*fields);
}

std::string canonicalize_line_endings(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 16);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char c = bytes[i];
        if (c == '\n') {
            out.append("\r\n");
        } else if (c == '\r') {
            // A CR becomes CRLF, and an LF right after it is skipped so that the pair isn't turned
            // into two line breaks. Text already in CRLF form therefore comes out unchanged.
            out.append("\r\n");
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n')
                ++i;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string inner_mime_header_bytes(const std::vector<HeaderField>& fields)
{
    std::string out;
    for (const HeaderField& field : fields) {
        if (is_mime_field(field)) {
            // Uses the raw bytes instead of the decoded value, so folds and undecodable bytes pass
            // through.
            out.append(field.raw);
            out.append("\r\n");
        }
    }
    return out;
}

core::Result<std::pair<std::string, std::size_t>> rebuilt_header(
    const std::vector<HeaderField>& outer_fields, std::string_view inner)
{
    auto split = split_header_body(inner);
    if (!split)
        return std::unexpected(split.error());
    auto inner_fields = parse_header_block(split->first);
    if (!inner_fields)
        return std::unexpected(inner_fields.error());
    std::string out;
    // Fields such as Subject come from the outer header and the MIME fields from the inner one.
    // MIME fields of the outer message describe the wrapper and would misdescribe the inner body;
    // other fields of the inner entity are left out.
    for (const HeaderField& field : outer_fields) {
        if (!is_mime_field(field)) {
            out.append(field.raw);
            out.append("\r\n");
        }
    }
    out.append(inner_mime_header_bytes(*inner_fields));
    out.append("\r\n");
    // The body view points into inner, so subtracting the two pointers gives the body's offset.
    // Returning the offset lets a caller use the body without copying it.
    return std::pair { std::move(out), static_cast<std::size_t>(split->second.data() - inner.data()) };
}

core::Result<std::string> rebuild_inner_message(const std::vector<HeaderField>& outer_fields, std::string_view inner)
{
    auto header = rebuilt_header(outer_fields, inner);
    if (!header)
        return std::unexpected(header.error());
    std::string out;
    // The exact final size: a 120-byte header and an inner entity of 1000 bytes whose body starts
    // at 80 reserve 120 + 1000 - 80 = 1040.
    out.reserve(header->first.size() + inner.size() - header->second);
    out.append(header->first);
    out.append(inner.substr(header->second));
    return out;
}

bool declares_version_one(std::string_view bytes)
{
    // Kept in a local because the line views below point into it.
    std::string text = decode_utf8_lossy(bytes);
    std::string_view view = text;
    for (const Line& line : cut_lines(view)) {
        std::string_view content = view.substr(line.start, line.end - line.start);
        if (!content.empty() && content.back() == '\r')
            content.remove_suffix(1);
        // The whole line has to match apart from case and outer spaces, so "VERSION: 1" is
        // accepted and "Version: 1.0" is not. The line may stand anywhere in the text.
        if (core::ascii_lowered(trim_unicode_space(content)) == "version: 1")
            return true;
    }
    return false;
}

} // namespace pgpmime
