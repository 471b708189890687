// Outgoing message building: validation of every header value, then our own RFC 5322 / MIME
// writer. Header fields are written in a fixed order with CRLF line ends and folded at white space
// near 78 columns; non-ASCII display names and texts become RFC 2047 "B" encoded words; text
// parts are 7bit when they can be, else quoted-printable; other parts are base64; file names that
// are not plain ASCII use RFC 2231.
#include "mime/Build.h"
#include "mime/Texts.h"

#include "core/Ascii.h"
#include "core/Base64.h"
#include "core/Random.h"
#include "core/Utf8.h"
#include "core/Uuid.h"
#include "mime/Address.h"
#include "mime/Filename.h"
#include "mime/Text.h"

#include <array>
#include <chrono>

namespace mime {
namespace {

using core::MailError;

// CR and LF would end a header field early and let the rest of the value pass as new fields, so a
// value holding one is refused rather than repaired. Tabs and bytes of 0x80 and above get through
// here; the writers deal with those by encoding.
bool has_refused_byte(std::string_view value)
{
    for (char c : value)
        if (c == '\0' || c == '\n' || c == '\v' || c == '\f' || c == '\r')
            return true;
    return false;
}

// Message identifiers: no refused byte, no angle bracket, no blank and no tab.
bool is_clean_id(std::string_view id)
{
    // Identifiers are written between angle brackets and joined by blanks in References, so a
    // bracket or blank inside one would change where it ends. An empty string passes, and callers
    // that need a non-empty identifier test for that themselves.
    return !has_refused_byte(id) && id.find_first_of("<> \t") == std::string_view::npos;
}

// The key names the field that failed, not its content, so the offending value does not travel
// with the error.
MailError key_error(std::string_view key)
{
    return refusal(core::ErrorCode::PolicyViolation, key);
}

std::optional<MailError> check_address_list(const std::vector<MailboxAddress>& list, std::string_view key)
{
    // The limit applies to each field separately: To, Cc, Bcc and Reply-To are counted in separate
    // calls.
    if (list.size() > k_max_recipients_per_field)
        return key_error(key);
    for (const auto& address : list)
        if (auto error = check_address_field(address, key))
            return error;
    return std::nullopt;
}

// These names are matched against the lowered custom name, so an entry added here must be in lower
// case, and the array size must grow with it. Most are fields build_message writes itself, where a
// custom header would give a second copy.
constexpr std::array<std::string_view, 14> k_reserved_header_names = { "to", "cc", "bcc", "from", "date", "sender",
    "subject", "reply-to", "received", "message-id", "references", "in-reply-to", "return-path", "mime-version" };

std::optional<MailError> check_custom_header(std::string_view name, std::string_view value)
{
    // An empty name would leave a line starting with a colon, which no reader can take as a field.
    if (name.empty() || name.size() > k_max_custom_header_name_bytes)
        return key_error("custom-header-name");
    for (char c : name) {
        // The cast matters where char is signed: a byte such as 0xC3 would be negative and would
        // slip past the upper bound. The range 33 to 126 leaves out the blank, and the colon is
        // excluded because it ends the name.
        const auto b = static_cast<unsigned char>(c);
        if (b < 33 || b > 126 || c == ':')
            return key_error("custom-header-name");
    }
    const std::string lower = text::ascii_lowered(name);
    for (auto reserved : k_reserved_header_names)
        if (lower == reserved)
            return key_error("custom-header-name");
    // The Content- fields describe the top-level part and come from write_part, so the whole
    // prefix is refused instead of single names.
    if (lower.starts_with("content-"))
        return key_error("custom-header-name");
    if (has_refused_byte(value))
        return key_error("custom-header-value");
    return std::nullopt;
}

// Runs before anything is written, so the writers below can rely on its rules and have no error
// path of their own. The first failure in this order is the one reported. Bcc is checked even when
// write_bcc is false and the field will be left out.
std::optional<MailError> validate(const OutgoingMessage& m)
{
    if (auto e = check_address_field(m.from, "from"))
        return e;
    if (m.sender)
        if (auto e = check_address_field(*m.sender, "sender"))
            return e;
    if (auto e = check_address_list(m.to, "to"))
        return e;
    if (auto e = check_address_list(m.cc, "cc"))
        return e;
    if (auto e = check_address_list(m.bcc, "bcc"))
        return e;
    if (auto e = check_address_list(m.reply_to, "reply-to"))
        return e;
    if (has_refused_byte(m.subject) || m.subject.size() > k_max_subject_bytes)
        return key_error("subject");
    // An absent identifier is fine, since build_message makes one, but one that is present must
    // not be empty. In-Reply-To and References differ: there empty strings pass and build_message
    // drops them.
    if (m.message_id
        && (m.message_id->empty() || m.message_id->size() > k_max_message_id_bytes || !is_clean_id(*m.message_id)))
        return key_error("message-id");
    if (m.in_reply_to && !is_clean_id(*m.in_reply_to))
        return key_error("in-reply-to");
    if (m.references.size() > k_max_outgoing_references)
        return key_error("references");
    for (const auto& id : m.references)
        if (!is_clean_id(id))
            return key_error("references");
    for (const auto& [name, value] : m.custom_headers)
        if (auto e = check_custom_header(name, value))
            return e;
    // Attachments and inline parts share one limit, so neither list has a limit of its own.
    if (m.attachments.size() + m.inline_parts.size() > k_max_outgoing_parts)
        return key_error("part-count");
    for (const auto& part : m.attachments)
        if (has_refused_byte(part.content_type))
            return key_error("attachment-content-type");
    for (const auto& part : m.inline_parts) {
        if (has_refused_byte(part.content_type))
            return key_error("inline-content-type");
        // The name is written as the Content-ID between angle brackets, which is why it follows
        // the identifier rules and cannot be empty.
        if (part.name.empty() || !is_clean_id(part.name))
            return key_error("inline-content-id");
    }
    return std::nullopt;
}

// ---- header writing --------------------------------------------------------------------------

bool is_printable_ascii(std::string_view s)
{
    for (char c : s) {
        const auto b = static_cast<unsigned char>(c);
        // Tab counts as not printable here, while text_pieces allows it. A custom header value
        // with a tab is therefore encoded, but a subject with one can stay raw.
        if (b < 0x20 || b > 0x7E)
            return false;
    }
    return true;
}

bool build_is_atext(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

bool is_dot_atom(std::string_view s)
{
    // Dots may only stand between atoms: "a.b" passes, while ".a", "a." and "a..b" fail and make
    // address_spec quote the local part.
    if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos)
        return false;
    // Bytes of 0x80 and above count as atom characters, so a UTF-8 local part is written as it
    // stands and not quoted for that reason alone.
    for (char c : s)
        if (!(build_is_atext(c) || c == '.' || static_cast<unsigned char>(c) >= 0x80))
            return false;
    return true;
}

// RFC 2047 "B" encoded words of at most 75 characters, split at character boundaries.
std::vector<std::string> encoded_words(std::string_view value)
{
    constexpr std::size_t k_max_chunk = 45; // 45 bytes give 60 base64 characters, 72 with the wrapper
    std::vector<std::string> words;
    std::size_t pos = 0;
    while (pos < value.size()) {
        std::size_t end = pos;
        // Takes whole characters while they fit, because each encoded word must decode on its own.
        // With 23 two-byte characters (46 bytes), the first word takes 22 of them (44 bytes) and
        // the second takes the last one.
        while (end < value.size()) {
            const auto c = text::decode_at(value, end);
            if (end + c.length - pos > k_max_chunk)
                break;
            end += c.length;
        }
        // If no character fitted, one byte is taken anyway, so each round moves forward and the
        // outer loop ends.
        if (end == pos)
            end = pos + 1;
        std::string word = "=?utf-8?b?";
        word += core::base64_encode(value.substr(pos, end - pos));
        word += "?=";
        words.push_back(std::move(word));
        pos = end;
    }
    return words;
}

// Writes "Name:" and pieces, each of which begins with a blank or tab; a line is folded before a
// piece that would carry it past 78 columns, so unfolding gives back exactly the joined pieces.
void write_folded(std::string& out, std::string_view name, const std::vector<std::string>& pieces)
{
    out += name;
    out += ':';
    // The count starts after the name and its colon, so the first line has less room for pieces
    // than the ones that follow.
    std::size_t column = name.size() + 1;
    bool line_has_piece = false;
    for (const auto& piece : pieces) {
        // The first piece stays on the line of the field name however long it is. A later piece
        // longer than 78 columns gets a line to itself and is not cut. The blank that starts each
        // piece becomes the white space that marks a continuation line, so a piece without one
        // would be read as a new field.
        if (line_has_piece && column + piece.size() > 78) {
            out += "\r\n";
            column = 0;
        }
        out += piece;
        column += piece.size();
        line_has_piece = true;
    }
    out += "\r\n";
}

// Pieces of a raw value: split before every blank or tab, so nothing is added or removed.
std::vector<std::string> raw_pieces(std::string_view value)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // The added blank is the one after the colon, not part of the value. For "a b" the pieces are
    // " a" and " b"; an empty value gives the single piece " ".
    std::string first = " ";
    std::size_t next = value.find_first_of(" \t");
    first += value.substr(0, next);
    pieces.push_back(std::move(first));
    while (next != std::string_view::npos) {
        start = next;
        // The search starts one past the current blank, so each blank opens its own piece and a
        // run of them is kept in full.
        next = value.find_first_of(" \t", start + 1);
        pieces.emplace_back(
            value.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start));
    }
    return pieces;
}

std::vector<std::string> encoded_pieces(std::string_view value)
{
    // Readers drop the white space between neighbouring encoded words, so the blank put before
    // each word does not show up in the decoded text.
    std::vector<std::string> pieces;
    for (auto& word : encoded_words(value))
        pieces.push_back(" " + word);
    return pieces;
}

// An unstructured text: raw when it is printable ASCII (tabs allowed) and cannot be mistaken for
// an encoded word, otherwise RFC 2047 encoded.
std::vector<std::string> text_pieces(std::string_view value)
{
    // Plain text containing "=?" is encoded too, as a reader could otherwise decode part of it and
    // show something else.
    bool plain = value.find("=?") == std::string_view::npos;
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && c != '\t') || b > 0x7E)
            plain = false;
    }
    return plain ? raw_pieces(value) : encoded_pieces(value);
}

// A local part in quotes is one quoted string already (check_address_field); any other that is not
// a dot-atom (obsolete dots, a colon) is written as one.
std::string address_spec(const MailboxAddress& address)
{
    // A dot-atom or a ready quoted string goes out unchanged; quoting the latter again would make
    // its quotes part of the address. A local part such as "a..b" takes the last return and is
    // quoted there.
    if (is_dot_atom(address.local_part) || core::is_quoted_local_part(address.local_part))
        return address.local_part + "@" + address.domain;
    return core::quoted_local_part(address.local_part) + "@" + address.domain;
}

// Chooses among three forms for the display name: bare atoms (Ann Lee), one quoted string ("Lee,
// Ann"), or encoded words when a byte is not printable ASCII or the name contains "=?". At least
// one piece is pushed on every path, and write_addresses relies on that when it adds a comma to
// the last one.
void append_address(std::vector<std::string>& pieces, const MailboxAddress& address)
{
    const std::string spec = address_spec(address);
    if (!address.display_name) {
        pieces.push_back(" " + spec);
        return;
    }
    const std::string& name = *address.display_name;
    // An empty name cannot be atoms, so it falls to the quoted form and is written as "".
    bool atoms = !name.empty() && name.find("=?") == std::string::npos;
    bool printable = true;
    for (char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b > 0x7E)
            printable = false, atoms = false;
        else if (!(build_is_atext(c) || c == ' '))
            atoms = false;
    }
    // White space between atoms is not significant to readers, so leading, trailing or doubled
    // blanks would be lost. Quoting keeps them.
    if (atoms && (name.front() == ' ' || name.back() == ' ' || name.find("  ") != std::string::npos))
        atoms = false;
    if (atoms) {
        auto words = raw_pieces(name);
        pieces.insert(pieces.end(), words.begin(), words.end());
    } else if (printable && name.find("=?") == std::string::npos) {
        std::string quoted = " \"";
        for (char c : name) {
            // Inside a quoted string these two characters would end it or escape the next one, so
            // each gets a backslash: a"b becomes a\"b.
            if (c == '"' || c == '\\')
                quoted += '\\';
            quoted += c;
        }
        quoted += '"';
        // The quoted name is one piece, so a fold can come before it but not inside it.
        pieces.push_back(std::move(quoted));
    } else {
        auto words = encoded_pieces(name);
        pieces.insert(pieces.end(), words.begin(), words.end());
    }
    pieces.push_back(" <" + spec + ">");
}

void write_addresses(std::string& out, std::string_view name, const std::vector<MailboxAddress>& list)
{
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < list.size(); ++i) {
        append_address(pieces, list[i]);
        // The comma joins the last piece before folding, so it counts towards the line width and
        // cannot end up at the start of a line.
        if (i + 1 < list.size())
            pieces.back() += ',';
    }
    write_folded(out, name, pieces);
}

void write_ids(std::string& out, std::string_view name, const std::vector<std::string>& ids)
{
    std::vector<std::string> pieces;
    // Each identifier is one piece, so a long References field folds between identifiers and not
    // within one.
    for (const auto& id : ids)
        pieces.push_back(" <" + id + ">");
    write_folded(out, name, pieces);
}

std::string format_date(std::int64_t unix_seconds)
{
    // The list starts at Thursday because day 0, 1 January 1970, was a Thursday; the index is the
    // day count modulo 7.
    static constexpr std::array<const char*, 7> days = { "Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed" };
    static constexpr std::array<const char*, 12> months
        = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    std::int64_t day_count = unix_seconds / 86400;
    std::int64_t secs = unix_seconds % 86400;
    // C++ division rounds towards zero, so a time before 1970 leaves a negative remainder. For -1
    // this gives day -1 and second 86399, which is Wed, 31 Dec 1969 23:59:59.
    if (secs < 0)
        secs += 86400, --day_count;
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    const std::int64_t z = day_count + 719468;
    // An era is 400 years, or 146097 days. The adjustment for negative z makes the division round
    // down, so the day within the era is never negative.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // The year within the era is counted from 1 March, which puts the leap day at the end of the
    // year. The three corrections take out the leap days so that dividing by 365 gives 0 to 399.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    // Month 0 is March, so 10 and 11 are January and February and belong to the next calendar
    // year, which the line below adds. Day 0 gives z 719468, year 369 of era 4, day of year 306
    // and mp 10, hence 1 January 1970.
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    // The second modulo keeps the index within 0 to 6 for negative days: -1 gives 6, "Wed".
    const auto weekday = static_cast<std::size_t>(((day_count % 7) + 7) % 7);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s, %d %s %04lld %02d:%02d:%02d +0000", days[weekday], static_cast<int>(d),
        months[static_cast<std::size_t>(m - 1)], static_cast<long long>(y), static_cast<int>(secs / 3600),
        static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
    return buffer;
}

// ---- body writing ----------------------------------------------------------------------------

std::string base64_lines(const std::vector<std::uint8_t>& bytes)
{
    const std::string flat = core::base64_encode(std::span<const std::uint8_t>(bytes));
    std::string out;
    // Reserves room for a CRLF after each full line of 76 characters, plus one for a shorter last
    // line.
    out.reserve(flat.size() + flat.size() / 76 * 2 + 2);
    for (std::size_t i = 0; i < flat.size(); i += 76) {
        out.append(flat, i, 76);
        out += "\r\n";
    }
    return out;
}

// Text with every line end made LF (CRLF and lone CR become LF).
std::string lf_lines(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            out += '\n';
            // Skips the LF of a CRLF pair so that it gives one line end, not two; "a\r\nb\rc"
            // becomes "a\nb\nc".
            if (i + 1 < s.size() && s[i + 1] == '\n')
                ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

// A line that begins "From " is rewritten by mbox-style hops (">From "), which breaks a
// signature over the text (RFC 3156 §3): such text goes quoted-printable, its "F" encoded.
bool from_line_at(std::string_view lf_text, std::size_t i)
{
    return (i == 0 || lf_text[i - 1] == '\n') && lf_text.substr(i, 5) == "From ";
}

// Trailing blanks and tabs are stripped by some relays, which breaks a signature over the text
// just as a rewritten "From " does: such text goes quoted-printable, which encodes them.
bool fits_7bit(std::string_view lf_text)
{
    // Counts the bytes of the current line without its line end. A line of 998 bytes still fits,
    // one more sends the whole text to quoted-printable.
    std::size_t line = 0;
    for (std::size_t i = 0; i < lf_text.size(); ++i) {
        const char c = lf_text[i];
        const auto b = static_cast<unsigned char>(c);
        if (c == '\n') {
            line = 0;
            continue;
        }
        // A blank or tab counts as trailing at the end of the text as well as before a line end.
        if ((c == ' ' || c == '\t') && (i + 1 == lf_text.size() || lf_text[i + 1] == '\n'))
            return false;
        if (line == 0 && from_line_at(lf_text, i))
            return false;
        // DEL fails here along with the 8-bit bytes, and tab is the one control character let
        // through apart from LF. Empty text reaches the end and counts as 7bit.
        if (b == 0 || b > 0x7E || (b < 0x20 && c != '\t'))
            return false;
        if (++line > 998)
            return false;
    }
    return true;
}

// RFC 2045 section 6.7 quoted-printable over LF-separated lines, written with CRLF.
std::string quoted_printable(std::string_view lf_text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(lf_text.size() * 3 / 2);
    std::size_t column = 0;
    auto emit = [&](std::string_view chunk) {
        // Stopping at 75 leaves room for the "=" of a soft break within the 76 characters a line
        // may have. Chunks arrive whole, so an escape like =C3 is never split over two lines.
        if (column + chunk.size() > 75) {
            out += "=\r\n";
            column = 0;
        }
        out += chunk;
        column += chunk.size();
    };
    for (std::size_t i = 0; i < lf_text.size(); ++i) {
        const char c = lf_text[i];
        const auto b = static_cast<unsigned char>(c);
        // A real line end is written directly and not through emit, so it neither counts towards
        // the width nor causes a soft break before it.
        if (c == '\n') {
            out += "\r\n";
            column = 0;
            continue;
        }
        const bool line_end = i + 1 == lf_text.size() || lf_text[i + 1] == '\n';
        // An "=" must be encoded since it starts an escape, and a blank or tab is literal unless
        // it ends a line, where it becomes =20 or =09. The column test finds an F that would start
        // an output line: at column 0, or at column 75, where emit would break first. That F is
        // written as =46.
        const bool literal = ((b >= 33 && b <= 126 && c != '=') || ((c == ' ' || c == '\t') && !line_end))
            && !(lf_text.substr(i, 5) == "From " && (column == 0 || column + 1 > 75));
        // A leading '.' is harmless over SMTP with dot-stuffing, so no special case.
        // "From " never starts an encoded line, whether at a line end or after a soft break.
        if (literal) {
            emit(std::string_view(&c, 1));
        } else {
            const char encoded[3] = { '=', hex[b >> 4], hex[b & 15] };
            emit(std::string_view(encoded, 3));
        }
    }
    return out;
}

// The result is not compared with the body, so uniqueness rests on the 16 random bytes. The "=_"
// at the start cannot occur in quoted-printable output, where "=" is followed by a hex digit or a
// line end.
std::string random_boundary()
{
    std::array<std::uint8_t, 16> bytes {};
    core::secure_random(bytes);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "=_lp_";
    for (auto b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

void write_content_type(std::string& out, const BodyPart& part)
{
    std::vector<std::string> pieces;
    pieces.push_back(" " + part.content_type + (part.params.empty() ? "" : ";"));
    for (std::size_t i = 0; i < part.params.size(); ++i) {
        // Values go between the quotes unescaped, so a parameter must not hold a quote or
        // backslash. Those set in build_body_parts are fixed words, random boundaries and the type
        // of the root part.
        const auto& [name, value] = part.params[i];
        pieces.push_back(" " + name + "=\"" + value + "\"" + (i + 1 < part.params.size() ? ";" : ""));
    }
    write_folded(out, "Content-Type", pieces);
}

void write_part(std::string& out, const BodyPart& part);

void write_part_body(std::string& out, const BodyPart& part)
{
    // Having children is what marks a part as multipart. Such a part must carry a boundary
    // parameter, which multipart() adds, because the search result is used without a test.
    if (!part.children.empty()) {
        const auto boundary_it
            = std::find_if(part.params.begin(), part.params.end(), [](const auto& p) { return p.first == "boundary"; });
        const std::string& boundary = boundary_it->second;
        for (const auto& child : part.children) {
            out += "--" + boundary + "\r\n";
            write_part(out, child);
            // The line end before a delimiter belongs to the delimiter, so this CRLF is not part
            // of the child's content.
            out += "\r\n";
        }
        out += "--" + boundary + "--\r\n";
        return;
    }
    if (part.is_text) {
        const std::string lf
            = lf_lines(std::string_view(reinterpret_cast<const char*>(part.content.data()), part.content.size()));
        // The encoding depends on the content, so the remaining part headers can only be written
        // after this choice; the blank line that ends the header block follows them.
        if (fits_7bit(lf)) {
            out += "Content-Transfer-Encoding: 7bit\r\n";
            for (const auto& [name, value] : part.headers)
                write_folded(out, name, raw_pieces(value));
            out += "\r\n";
            for (char c : lf) {
                if (c == '\n')
                    out += "\r\n";
                else
                    out += c;
            }
        } else {
            out += "Content-Transfer-Encoding: quoted-printable\r\n";
            for (const auto& [name, value] : part.headers)
                write_folded(out, name, raw_pieces(value));
            out += "\r\n";
            out += quoted_printable(lf);
        }
        return;
    }
    out += "Content-Transfer-Encoding: base64\r\n";
    for (const auto& [name, value] : part.headers)
        write_folded(out, name, raw_pieces(value));
    out += "\r\n";
    out += base64_lines(part.content);
}

void write_part(std::string& out, const BodyPart& part)
{
    write_content_type(out, part);
    // A multipart writes its own headers and blank line here. For a leaf, write_part_body does
    // both, after adding the transfer encoding.
    if (!part.children.empty()) {
        for (const auto& [name, value] : part.headers)
            write_folded(out, name, raw_pieces(value));
        out += "\r\n";
    }
    write_part_body(out, part);
}

// A text attachment whose bytes are UTF-8 says so: without a charset parameter a reader takes
// it as US-ASCII. A type that carries its own parameters is left as it is.
bool names_utf8(const OutgoingPart& attachment)
{
    const std::string& type = attachment.content_type;
    // The size test comes first because the prefix is five characters long. A type with a
    // semicolon already has parameters, and another charset could contradict them.
    if (type.size() < 5 || core::ascii_lowered(std::string_view(type).substr(0, 5)) != "text/"
        || type.find(';') != std::string::npos)
        return false;
    const auto& bytes = attachment.bytes;
    return core::utf8_valid(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

BodyPart text_leaf(std::string_view subtype, const std::string& body)
{
    BodyPart part;
    part.content_type = std::string("text/").append(subtype);
    part.params = { { "charset", "utf-8" } };
    part.content.assign(body.begin(), body.end());
    part.is_text = true;
    return part;
}

BodyPart multipart(std::string subtype, std::vector<BodyPart> children)
{
    BodyPart part;
    part.content_type = "multipart/" + subtype;
    part.params = { { "boundary", random_boundary() } };
    part.children = std::move(children);
    return part;
}

// Content-Disposition for an attachment: filename quoted when plain ASCII, RFC 2231 otherwise.
std::string attachment_disposition(const std::string& filename)
{
    bool plain = true;
    for (char c : filename) {
        const auto b = static_cast<unsigned char>(c);
        // Quotes and backslashes send the name to the encoded form, so the quoted form needs no
        // escaping.
        if (b < 0x20 || b > 0x7E || c == '"' || c == '\\')
            plain = false;
    }
    if (plain)
        return "attachment; filename=\"" + filename + "\"";
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "attachment; filename*=utf-8''";
    for (char c : filename) {
        const auto b = static_cast<unsigned char>(c);
        // Everything outside this set is percent-encoded byte by byte, including "%", "'" and "*",
        // which have a meaning in this syntax. A UTF-8 name "é.txt" becomes %C3%A9.txt.
        const bool attr_char = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')
            || std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos;
        if (attr_char) {
            out += c;
        } else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    return out;
}

} // namespace

std::optional<MailError> check_address_field(const MailboxAddress& address, std::string_view key)
{
    if (address.display_name
        && (has_refused_byte(*address.display_name) || address.display_name->size() > k_max_display_name_bytes))
        return key_error(key);
    if (has_refused_byte(address.local_part) || has_refused_byte(address.domain))
        return key_error(key);
    // The two parts are joined, parsed again and must come back unchanged. The parser accepts
    // outer brackets and white space, so "<a" with "b.org>" would parse, but as "a" and "b.org";
    // the comparison refuses it.
    const auto parts = parse_mailbox_address(address.local_part + "@" + address.domain);
    if (!parts || parts->first != address.local_part || parts->second != address.domain)
        return key_error(key);
    return std::nullopt;
}

// Builds from the inside out: the text, then "related" around it when there are inline parts, then
// "mixed" when there are attachments. A message with all of them nests as
// mixed(related(alternative(plain, html), inline parts), attachments). Plain comes before HTML
// since readers prefer the last alternative they can show. With no body at all, the result is an
// empty plain text.
BodyPart build_body_parts(const OutgoingMessage& message)
{
    BodyPart core_part;
    if (message.body_text && message.body_html)
        core_part = multipart(
            "alternative", { text_leaf("plain", *message.body_text), text_leaf("html", *message.body_html) });
    else if (message.body_html)
        core_part = text_leaf("html", *message.body_html);
    else
        core_part = text_leaf("plain", message.body_text ? *message.body_text : std::string());

    BodyPart tree = std::move(core_part);
    if (!message.inline_parts.empty()) {
        // Copied before the tree is moved into the children, as its content type cannot be relied
        // on afterwards.
        const std::string root_type = tree.content_type;
        std::vector<BodyPart> children;
        children.push_back(std::move(tree));
        for (const auto& inline_part : message.inline_parts) {
            BodyPart leaf;
            leaf.content_type = inline_part.content_type;
            leaf.content = inline_part.bytes;
            leaf.headers = { { "Content-Disposition", "inline" }, { "Content-ID", "<" + inline_part.name + ">" } };
            children.push_back(std::move(leaf));
        }
        tree = multipart("related", std::move(children));
        tree.params.emplace_back("type", root_type);
    }
    if (!message.attachments.empty()) {
        std::vector<BodyPart> children;
        children.push_back(std::move(tree));
        for (const auto& attachment : message.attachments) {
            BodyPart leaf;
            leaf.content_type = attachment.content_type;
            if (names_utf8(attachment))
                leaf.params = { { "charset", "utf-8" } };
            leaf.content = attachment.bytes;
            // The name is sanitised before it is quoted or encoded, so the test for plain ASCII
            // sees the name that is really written.
            leaf.headers = { { "Content-Disposition",
                attachment_disposition(sanitize_attachment_filename(std::string_view(attachment.name))) } };
            children.push_back(std::move(leaf));
        }
        tree = multipart("mixed", std::move(children));
    }
    return tree;
}

MailError mime_serialisation_error()
{
    return core::mail_error_with_diagnostic(
        core::mail_error_new(core::ErrorCode::Internal), "mime serialisation failed");
}

core::Result<std::string> build_message(const OutgoingMessage& m)
{
    if (auto error = validate(m))
        return std::unexpected(std::move(*error));

    std::string out;
    // Without a given identifier, a random UUID is joined to the sender's domain, which validate
    // has already checked.
    const std::string message_id = m.message_id ? *m.message_id : core::uuid_v4() + "@" + m.from.domain;
    write_ids(out, "Message-ID", { message_id });
    const std::int64_t date = m.date
        ? *m.date
        : std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    write_folded(out, "Date", { std::string(" ").append(format_date(date)) });
    write_addresses(out, "From", { m.from });
    if (m.sender)
        write_addresses(out, "Sender", { *m.sender });
    if (!m.to.empty())
        write_addresses(out, "To", m.to);
    if (!m.cc.empty())
        write_addresses(out, "Cc", m.cc);
    if (!m.reply_to.empty())
        write_addresses(out, "Reply-To", m.reply_to);
    // Bcc recipients are left out unless write_bcc is set, so that the other recipients do not see
    // them.
    if (m.write_bcc && !m.bcc.empty())
        write_addresses(out, "Bcc", m.bcc);
    if (!m.subject.empty())
        write_folded(out, "Subject", text_pieces(m.subject));
    // An empty In-Reply-To would be written as "<>", so it counts as absent; so do empty references.
    if (m.in_reply_to && !m.in_reply_to->empty())
        write_ids(out, "In-Reply-To", { *m.in_reply_to });
    std::vector<std::string> references;
    for (const auto& id : m.references)
        if (!id.empty())
            references.push_back(id);
    if (!references.empty())
        write_ids(out, "References", references);
    // Repeated custom names are all written, in the order given, before the MIME fields.
    for (const auto& [name, value] : m.custom_headers)
        write_folded(out, name, is_printable_ascii(value) ? raw_pieces(value) : encoded_pieces(value));
    out += "MIME-Version: 1.0\r\n";
    // No blank line comes before this call: the Content-Type of the top part still belongs to the
    // message header, and the part writers end the header block themselves.
    write_part(out, build_body_parts(m));
    return out;
}

core::Result<std::string> build_draft_message(const OutgoingMessage& message)
{
    // Works on a copy because the caller's message is const. A draft keeps its Bcc field so that
    // those recipients are still there when it is opened again.
    OutgoingMessage copy = message;
    copy.write_bcc = true;
    return build_message(copy);
}

} // namespace mime
