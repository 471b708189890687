// Recursive-descent IMAP response parser over a byte buffer. Running out of bytes stops the parse
// with a hint of how much more is needed. The reader frames a response first (RFC 3501 §4.3: a
// line that ends in "{n}" is followed by n literal bytes), resuming its scan as bytes arrive, and
// parses it once it is whole, so each response is parsed once however its bytes trickle in.
#include "imap/Response.h"

#include "core/Ascii.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace imap {

namespace {

// Thrown from deep inside Parser when the input ends too early, and turned into a NeedMore outcome
// by parse_response. min_size is the input length worth trying again with. line_feed_from is where
// to look for the missing line end, or 0 when the wait is for literal bytes. line_bytes is the
// input length less the literals already read whole.
struct NeedMoreSignal {
    std::size_t min_size;
    std::size_t line_feed_from;
    std::size_t line_bytes;
};

// Thrown when the bytes break the grammar or a limit; parse_response turns it into a Failed
// outcome. The offset counts from the start of the input, not from the start of a line.
struct FailSignal {
    ParseErrorKind kind;
    std::size_t offset;
};

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// RFC 3501 §9 ATOM-CHAR: any CHAR except atom-specials.
// RFC 3501 number / number64: at most 20 digits and no overflow of 64 bits. The framing scan and
// the parser both take a literal's size by this rule, so they always agree where a literal ends.
constexpr std::size_t k_max_number_digits = 20;

// Adds one decimal digit, or returns false and leaves value as it was. The test divides instead of
// multiplying, so it cannot overflow itself: with value 1844674407370955161 the digit 5 gives
// exactly UINT64_MAX and passes, while the digit 6 lowers the bound to 1844674407370955160 and is
// refused.
bool append_digit(std::uint64_t& value, char c)
{
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10)
        return false;
    value = value * 10 + digit;
    return true;
}

bool is_atom_char(char c)
{
    // Plain char may be signed, so without the cast a byte from 0x80 up could be negative and slip
    // past the upper bound. With it, control characters, DEL and 8-bit bytes are all refused.
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x1F || u >= 0x7F)
        return false;
    // "[" and "<" are not in this list, so callers that must stop before a section or an origin,
    // such as fetch_item, add that test themselves.
    switch (c) {
    case '(':
    case ')':
    case '{':
    case ' ':
    case '%':
    case '*':
    case '"':
    case '\\':
    case ']':
        return false;
    default:
        return true;
    }
}

// An unquoted mailbox name or tag may hold "]", which an atom may not; response codes need the
// stricter rule, since "]" closes them.
bool is_astring_char(char c)
{
    return is_atom_char(c) || c == ']';
}

// Parses one response from the start of the input. It keeps no state between attempts: after a
// NeedMoreSignal the caller starts a new Parser on a longer input. Input and limits are held by
// reference, so both must outlive it, and the string_views its methods return point into the
// input.
class Parser {
public:
    Parser(std::string_view input, const ResponseLimits& limits)
        : m_in(input)
        , m_limits(limits)
    {
    }

    // The line budget is checked once more at the end because the partial check runs only when
    // bytes are lacking; a response that is whole at the first attempt would otherwise never be
    // measured.
    Response parse_one()
    {
        Response r = parse_response_body();
        check_line_budget();
        return r;
    }

    std::size_t pos() const { return m_pos; }

private:
    // ----- low-level access -----

    [[noreturn]] void need_more(std::size_t min_size)
    {
        // The budget comes first, so an overlong line fails here instead of asking for still more
        // bytes.
        check_line_budget_partial();
        throw NeedMoreSignal { min_size, 0, m_in.size() - m_literal_bytes };
    }

    // Used wherever the input ends inside a line: at least one more byte is needed, and a search
    // for the line end can begin at the first byte that has not arrived yet.
    [[noreturn]] void need_line_feed()
    {
        check_line_budget_partial();
        throw NeedMoreSignal { m_in.size() + 1, m_in.size(), m_in.size() - m_literal_bytes };
    }

    [[noreturn]] void fail(ParseErrorKind kind = ParseErrorKind::Malformed) { throw FailSignal { kind, m_pos }; }

    void check_line_budget()
    {
        // Literal bytes have their own limit and are taken out here. A response of 600 bytes with
        // a 500-byte literal counts as 100 against max_line, summed over all its lines.
        if (m_pos - m_literal_bytes > m_limits.max_line)
            throw FailSignal { ParseErrorKind::LineTooLong, m_pos };
    }

    void check_line_budget_partial()
    {
        if (m_in.size() - m_literal_bytes > m_limits.max_line)
            throw FailSignal { ParseErrorKind::LineTooLong, m_pos };
    }

    // The single guarded read that most methods build on: at the end of the input it throws
    // instead of returning, so a loop over peek() can never take the end of the buffer for the end
    // of a token.
    char peek()
    {
        if (m_pos >= m_in.size())
            need_line_feed();
        return m_in[m_pos];
    }

    bool at(char c) { return peek() == c; }

    void expect(char c)
    {
        if (peek() != c)
            fail();
        ++m_pos;
    }

    // Consumes the character only on a match. It still peeks, so even an optional character needs
    // one byte of input to be ruled out.
    bool accept(char c)
    {
        if (peek() == c) {
            ++m_pos;
            return true;
        }
        return false;
    }

    void expect_sp() { expect(' '); }

    // Line end: CR LF, or a bare LF (tolerated).
    bool at_eol()
    {
        char c = peek();
        if (c == '\n')
            return true;
        if (c == '\r') {
            // A CR as the last byte decides nothing: its LF may still be on the way, so the parse
            // waits instead of answering false.
            if (m_pos + 1 >= m_in.size())
                need_line_feed();
            return m_in[m_pos + 1] == '\n';
        }
        return false;
    }

    void expect_eol()
    {
        if (!at_eol())
            fail();
        m_pos += (m_in[m_pos] == '\r') ? 2 : 1;
    }

    // Consumes the longest run that satisfies pred and returns a view of it, possibly empty.
    // Callers that need at least one character check for that themselves.
    std::string_view take_while(bool (*pred)(char))
    {
        std::size_t start = m_pos;
        while (pred(peek()))
            ++m_pos;
        return m_in.substr(start, m_pos - start);
    }

    std::string_view atom()
    {
        auto a = take_while(is_atom_char);
        if (a.empty())
            fail();
        return a;
    }

    // Reads an unsigned decimal that must fit T. Leading zeros count towards the 20 digits, and an
    // empty run of digits fails.
    template<typename T> T number()
    {
        std::size_t start = m_pos;
        std::uint64_t value = 0;
        while (is_digit(peek())) {
            if (m_pos - start >= k_max_number_digits || !append_digit(value, m_in[m_pos]))
                fail();
            ++m_pos;
        }
        if (m_pos == start)
            fail();
        // For an unsigned T the cast of -1 is its largest value. 4294967296 passes append_digit
        // but is refused here for a 32-bit T instead of wrapping to 0.
        if (value > static_cast<std::uint64_t>(static_cast<T>(-1)))
            fail();
        return static_cast<T>(value);
    }

    std::uint32_t number32() { return number<std::uint32_t>(); }
    std::uint64_t number64() { return number<std::uint64_t>(); }

    // Matches without regard to case and moves past the word only on success. The word must be
    // given in upper case, because the comparison of a partial word raises only the input. With
    // "NI" in hand, NIL may still come and more input is requested; "NO" is a mismatch at once.
    bool try_keyword(std::string_view word)
    {
        if (m_in.size() - m_pos < word.size()) {
            // Could still match once more bytes come; only a mismatch so far decides.
            for (std::size_t i = 0; m_pos + i < m_in.size(); ++i) {
                if (core::ascii_upper(m_in[m_pos + i]) != word[i])
                    return false;
            }
            need_line_feed();
        }
        if (!core::ascii_iequals(m_in.substr(m_pos, word.size()), word))
            return false;
        m_pos += word.size();
        return true;
    }

    // ----- strings -----

    std::string quoted()
    {
        expect('"');
        std::string out;
        for (;;) {
            char c = peek();
            if (c == '"') {
                ++m_pos;
                return out;
            }
            if (c == '\r' || c == '\n')
                fail();
            // The character after a backslash is pushed without the test for a closing quote, so
            // "a\"b" yields a"b. A line end is refused in both places, since a quoted string
            // cannot span lines.
            if (c == '\\') {
                ++m_pos;
                c = peek();
                if (c == '\r' || c == '\n')
                    fail();
            }
            out.push_back(c);
            ++m_pos;
        }
    }

    // "{" number ["+"] "}" CRLF, then the bytes. Returns a view into the input.
    std::string_view literal()
    {
        expect('{');
        // Kept so that a size over the limit is reported at its first digit and not after the line
        // end.
        std::size_t announced_at = m_pos;
        auto size64 = number64();
        accept('+');
        expect('}');
        expect_eol();
        // Tested before the bytes are asked for, so an oversized literal is refused on its
        // announcement alone.
        if (size64 > m_limits.max_literal) {
            m_pos = announced_at;
            fail(ParseErrorKind::LiteralTooLarge);
        }
        auto size = static_cast<std::size_t>(size64);
        // Subtracting what is left avoids the overflow that m_pos + size could have. For "{5}\r\n"
        // with nothing after it, m_pos is 5 and 11 bytes are requested: the five of the literal
        // and one more, since the response goes on after a literal.
        if (m_in.size() - m_pos < size)
            need_more(m_pos + size + 1);
        auto data = m_in.substr(m_pos, size);
        m_pos += size;
        // Counted only once the literal is whole; from here on its bytes no longer weigh on the
        // line budget.
        m_literal_bytes += size;
        return data;
    }

    std::string string_value()
    {
        char c = peek();
        if (c == '"')
            return quoted();
        if (c == '{')
            return std::string(literal());
        fail();
    }

    // NIL gives nullopt and "" gives an empty string, so a value the server does not have stays
    // distinct from one that is empty.
    std::optional<std::string> nstring()
    {
        char c = peek();
        if (c == '"' || c == '{')
            return string_value();
        if (try_keyword("NIL"))
            return std::nullopt;
        fail();
    }

    std::string astring()
    {
        char c = peek();
        if (c == '"' || c == '{')
            return string_value();
        // Reached when the name is neither quoted nor a literal. NIL gets no special treatment
        // here, so a mailbox may be called NIL.
        auto a = take_while(is_astring_char);
        if (a.empty())
            fail();
        return std::string(a);
    }

    // Text to the end of the line, without the line end.
    std::string text_to_eol()
    {
        std::size_t start = m_pos;
        for (;;) {
            if (m_pos >= m_in.size())
                need_line_feed();
            char c = m_in[m_pos];
            // A CR without an LF after it is part of the text; only CR LF or a bare LF ends it.
            // Braces mean nothing here, so "{5}" at the end of a status text is plain text, as
            // line_ends_response assumes when it frames the line.
            if (c == '\n' || (c == '\r' && m_pos + 1 < m_in.size() && m_in[m_pos + 1] == '\n'))
                break;
            if (c == '\r' && m_pos + 1 >= m_in.size())
                need_line_feed();
            ++m_pos;
        }
        std::string out(m_in.substr(start, m_pos - start));
        expect_eol();
        return out;
    }

    // ----- generic skipping of values the client does not use -----

    void skip_value(int depth = 0)
    {
        // Nested lists recurse through skip_list_rest, so the depth bounds the stack a server can
        // make this use: a value inside more than 64 lists fails.
        if (depth > 64)
            fail();
        char c = peek();
        if (c == '(') {
            ++m_pos;
            skip_list_rest(depth + 1);
        } else if (c == '"') {
            quoted();
        } else if (c == '{') {
            literal();
        } else if (c == '~' && m_pos + 1 < m_in.size() && m_in[m_pos + 1] == '{') {
            // Steps over the "~" of a binary literal so that literal() finds its "{". If "~" is
            // the last byte in hand, the token branch below runs out of input and the whole parse
            // is tried again later.
            ++m_pos;
            literal();
        } else {
            skip_bare_token();
        }
    }

    // The rest of a parenthesised list after "(".
    void skip_list_rest(int depth)
    {
        for (;;) {
            if (accept(')'))
                return;
            if (accept(' '))
                continue;
            // A line end inside the list is an error here; the one that belongs to a literal's
            // announcement never gets this far, because literal() consumes it.
            if (at_eol())
                fail();
            skip_value(depth);
        }
    }

    // An atom-like token, a number, NIL, or a name with a bracketed section ("BODY[1.MIME]<0>").
    void skip_bare_token()
    {
        std::size_t start = m_pos;
        for (;;) {
            char c = peek();
            // "[" and "<" also count as atom characters, so they must be tested first. Otherwise
            // "BODY[HEADER.FIELDS (To)]" would be cut at the blank inside its brackets.
            if (c == '[') {
                skip_section_brackets();
                continue;
            }
            if (c == '<') {
                ++m_pos;
                number64();
                expect('>');
                continue;
            }
            // Backslash, "*" and "%" are let through so that flags such as \Seen and \* are
            // skipped as one token.
            if (!is_astring_char(c) && c != '\\' && c != '*' && c != '%')
                break;
            ++m_pos;
        }
        // Fails when nothing was consumed. Without this, skip_list_rest would loop forever on a
        // character that starts no value.
        if (m_pos == start)
            fail();
    }

    void skip_section_brackets()
    {
        expect('[');
        for (;;) {
            char c = peek();
            if (c == ']') {
                ++m_pos;
                return;
            }
            // Lists, quoted strings and literals are followed, so a "]" inside one of them does
            // not end the section.
            if (c == '(') {
                ++m_pos;
                skip_list_rest(1);
                continue;
            }
            if (c == '"') {
                quoted();
                continue;
            }
            if (c == '{') {
                literal();
                continue;
            }
            if (c == '\r' || c == '\n')
                fail();
            ++m_pos;
        }
    }

    // Free-form rest of a line of a response the client does not use: only quoted strings and
    // literals are followed, so a literal's bytes are never taken for a line end.
    void skip_to_eol()
    {
        for (;;) {
            if (at_eol()) {
                expect_eol();
                return;
            }
            char c = peek();
            if (c == '"') {
                quoted();
            } else if ((c == '{' || c == '~') && looks_like_literal()) {
                if (c == '~')
                    ++m_pos;
                literal();
            } else {
                ++m_pos;
            }
        }
    }

    // "{" digits ["+"] "}" and a line end at the current position (after an optional "~").
    bool looks_like_literal()
    {
        // Looks ahead with its own index and leaves m_pos alone, so the caller can still treat the
        // brace as text. "{12}" followed by more text on the line is not a literal; "{12}" right
        // before the line end is.
        std::size_t p = m_pos;
        auto at_p = [&](std::size_t i) -> char {
            if (i >= m_in.size())
                need_line_feed();
            return m_in[i];
        };
        if (at_p(p) == '~')
            ++p;
        if (at_p(p) != '{')
            return false;
        ++p;
        std::size_t digits = 0;
        while (is_digit(at_p(p))) {
            ++p;
            ++digits;
        }
        if (digits == 0)
            return false;
        if (at_p(p) == '+')
            ++p;
        if (at_p(p) != '}')
            return false;
        ++p;
        char e = at_p(p);
        return e == '\n' || (e == '\r' && at_p(p + 1) == '\n');
    }

    // ----- responses -----

    Response parse_response_body()
    {
        // The first character decides: "+" is a continuation request, "*" an untagged response,
        // and everything else must be a tag followed by a status.
        char c = peek();
        if (c == '+') {
            ++m_pos;
            accept(' ');
            return Continuation { text_to_eol() };
        }
        if (c == '*') {
            ++m_pos;
            expect_sp();
            return untagged();
        }
        auto tag = take_while([](char ch) { return is_astring_char(ch) && ch != '+'; });
        if (tag.empty())
            fail();
        std::string tag_text(tag);
        expect_sp();
        auto name = atom();
        auto status = status_from(name);
        // A tagged completion can only be OK, NO or BAD. PREAUTH and BYE are accepted in
        // untagged() alone.
        if (!status || *status == Status::Preauth || *status == Status::Bye)
            fail();
        auto resp = resp_text(*status);
        resp.tag = std::move(tag_text);
        return resp;
    }

    static std::optional<Status> status_from(std::string_view name)
    {
        if (core::ascii_iequals(name, "OK"))
            return Status::Ok;
        if (core::ascii_iequals(name, "NO"))
            return Status::No;
        if (core::ascii_iequals(name, "BAD"))
            return Status::Bad;
        if (core::ascii_iequals(name, "PREAUTH"))
            return Status::Preauth;
        if (core::ascii_iequals(name, "BYE"))
            return Status::Bye;
        return std::nullopt;
    }

    // resp-text after the status word: [SP] ["[" code "]"] [SP] text.
    StatusResponse resp_text(Status status)
    {
        StatusResponse r;
        r.status = status;
        // A bare status word with no text is accepted, with code and text left at their defaults.
        if (at_eol()) {
            expect_eol();
            return r;
        }
        expect_sp();
        // For "A1 OK [UIDNEXT 42] done" this yields kind UidNext, number 42 and the text "done".
        // The blank after "]" may be absent.
        if (accept('[')) {
            r.code = response_code();
            expect(']');
            accept(' ');
        }
        r.text = text_to_eol();
        return r;
    }

    // Reads from after "[" up to, but not including, "]", which resp_text consumes. Codes with no
    // branch here keep their upper-cased name and get the kind Other.
    ResponseCode response_code()
    {
        ResponseCode code;
        auto name = take_while([](char ch) { return is_atom_char(ch); });
        if (name.empty())
            fail();
        code.name = core::ascii_uppered(name);
        const std::string& n = code.name;
        if (n == "ALERT") {
            code.kind = CodeKind::Alert;
        } else if (n == "CAPABILITY") {
            code.kind = CodeKind::Capability;
            code.capabilities = capability_items();
            // Returns early because capability_items has already stopped at "]" or at the line
            // end; resp_text then refuses the latter.
            return code;
        } else if (n == "UIDVALIDITY" || n == "UIDNEXT") {
            code.kind = n == "UIDVALIDITY" ? CodeKind::UidValidity : CodeKind::UidNext;
            expect_sp();
            code.number = number32();
        } else if (n == "HIGHESTMODSEQ") {
            code.kind = CodeKind::HighestModseq;
            expect_sp();
            code.number = number64();
        } else if (n == "READ-ONLY") {
            code.kind = CodeKind::ReadOnly;
        } else if (n == "READ-WRITE") {
            code.kind = CodeKind::ReadWrite;
        } else if (n == "APPENDUID") {
            code.kind = CodeKind::AppendUid;
            expect_sp();
            code.number = number32();
            expect_sp();
            code.uids = uid_set();
        } else if (n == "COPYUID") {
            code.kind = CodeKind::CopyUid;
            expect_sp();
            code.number = number32();
            expect_sp();
            // The first set names the source messages and is parsed only to get past it. "COPYUID
            // 7 12 40" keeps number 7 and the destination UID 40.
            uid_set();
            expect_sp();
            code.uids = uid_set();
        } else {
            code.kind = CodeKind::Other;
        }
        skip_code_rest();
        return code;
    }

    // Whatever follows a code's known arguments up to "]" (PERMANENTFLAGS lists, BADCHARSET, ...).
    void skip_code_rest()
    {
        for (;;) {
            char c = peek();
            if (c == ']')
                return;
            if (c == '\r' || c == '\n')
                fail();
            // Everything up to the first "]" is dropped unread. "]" itself stays for the caller,
            // and a line end before it fails.
            ++m_pos;
        }
    }

    std::vector<UidSetMember> uid_set()
    {
        std::vector<UidSetMember> set;
        for (;;) {
            UidSetMember m;
            m.first = number32();
            // A single number becomes a range of one, so "12:14,20" gives 12 to 14 and 20 to 20.
            // Members keep the order and bounds the server sent: reversed ranges are not swapped
            // and zeros are not removed, so a user of the set must allow for both. "*" is refused.
            m.last = m.first;
            if (accept(':'))
                m.last = number32();
            set.push_back(m);
            if (!accept(','))
                return set;
        }
    }

    // Capability names separated by blanks, up to the line end or "]".
    std::vector<CapabilityItem> capability_items()
    {
        std::vector<CapabilityItem> items;
        for (;;) {
            if (at_eol() || at(']'))
                return items;
            expect_sp();
            // Checked again after the blank, so one blank at the end of the list is tolerated.
            if (at_eol() || at(']'))
                return items;
            auto name = atom();
            CapabilityItem item;
            if (core::ascii_iequals(name, "IMAP4rev1")) {
                item.kind = CapabilityKind::Imap4rev1;
            } else if (name.size() > 5 && core::ascii_iequals(name.substr(0, 5), "AUTH=")) {
                // The mechanism name is stored without its prefix: "AUTH=PLAIN" gives the text
                // "PLAIN". A bare "AUTH=" with nothing after it goes to the Atom branch.
                item.kind = CapabilityKind::Auth;
                item.text = std::string(name.substr(5));
            } else {
                item.kind = CapabilityKind::Atom;
                item.text = std::string(name);
            }
            items.push_back(std::move(item));
        }
    }

    Response untagged()
    {
        // A leading number means a message count or a sequence number. For names other than EXISTS
        // and FETCH the number is dropped and only the name is handed on.
        if (is_digit(peek())) {
            auto n = number32();
            expect_sp();
            auto name = atom();
            if (core::ascii_iequals(name, "EXISTS")) {
                expect_eol();
                return ExistsData { n };
            }
            if (core::ascii_iequals(name, "FETCH")) {
                expect_sp();
                return fetch(n);
            }
            OtherData other { core::ascii_uppered(name) };
            // The rest must be consumed with its literals followed; a literal's bytes would
            // otherwise be read as the start of the next response.
            skip_to_eol();
            return other;
        }
        auto name = atom();
        if (auto status = status_from(name))
            return resp_text(*status);
        std::string word = core::ascii_uppered(name);
        if (word == "CAPABILITY") {
            CapabilityData data { capability_items() };
            expect_eol();
            return data;
        }
        if (word == "LIST")
            return list();
        if (word == "SEARCH")
            return search();
        if (word == "ENABLED") {
            EnabledData data;
            while (!at_eol()) {
                expect_sp();
                if (!at_eol())
                    data.capabilities.emplace_back(atom());
            }
            expect_eol();
            return data;
        }
        OtherData other { std::move(word) };
        skip_to_eol();
        return other;
    }

    std::vector<std::string> flag_list()
    {
        expect('(');
        std::vector<std::string> flags;
        for (;;) {
            if (accept(')'))
                return flags;
            // Flags are separated by exactly one blank, and "()" is an empty list.
            if (!flags.empty())
                expect_sp();
            std::size_t start = m_pos;
            // System flags start with a backslash, and "\*" is taken as a flag of its own because
            // "*" is not an atom character. The length test below refuses an empty flag and a lone
            // backslash.
            bool system = accept('\\');
            if (!(system && accept('*')))
                take_while(is_atom_char);
            if (m_pos == start + (system ? 1 : 0))
                fail();
            flags.emplace_back(m_in.substr(start, m_pos - start));
        }
    }

    ListData list()
    {
        ListData data;
        expect_sp();
        data.attributes = flag_list();
        expect_sp();
        // NIL leaves the delimiter unset, which means a flat namespace; any other unquoted word
        // fails.
        if (peek() == '"' || peek() == '{')
            data.delimiter = string_value();
        else if (!try_keyword("NIL"))
            fail();
        expect_sp();
        data.name = astring();
        // RFC 5258 extended data, if any.
        skip_to_eol();
        return data;
    }

    SearchData search()
    {
        SearchData data;
        for (;;) {
            if (at_eol()) {
                expect_eol();
                return data;
            }
            expect_sp();
            // A blank right before the line end is tolerated: the loop returns to the line-end
            // test. "* SEARCH 2 5 (MODSEQ 9)" gives 2 and 5, and "* SEARCH" alone gives an empty
            // result.
            if (at_eol())
                continue;
            if (at('(')) {
                // RFC 7162 "(MODSEQ n)" after the numbers.
                skip_value();
                continue;
            }
            data.numbers.push_back(number32());
        }
    }

    FetchData fetch(std::uint32_t sequence)
    {
        FetchData data;
        data.sequence = sequence;
        expect('(');
        // Tracked separately because an item may store nothing in data, so data cannot tell
        // whether a blank is due.
        bool first = true;
        for (;;) {
            if (accept(')'))
                break;
            if (!first)
                expect_sp();
            first = false;
            fetch_item(data);
        }
        expect_eol();
        return data;
    }

    void fetch_item(FetchData& data)
    {
        // Stops before "[" and "<" so that "BODY[TEXT]<0>" is split into the item name and its
        // section. The same item sent twice overwrites the earlier value, except for bodies, which
        // are collected.
        auto name = take_while([](char ch) { return is_atom_char(ch) && ch != '[' && ch != '<'; });
        if (name.empty())
            fail();
        std::string item = core::ascii_uppered(name);
        if (item == "BODY" && at('[')) {
            data.bodies.push_back(body_item());
            return;
        }
        if (at('[') || at('<')) {
            // BINARY[...], BINARY.SIZE[...] and unknown sectioned items.
            if (at('['))
                skip_section_brackets();
            if (accept('<')) {
                number64();
                expect('>');
            }
            expect_sp();
            // The value is parsed though it is not kept, since it may be a literal whose bytes
            // have to be stepped over.
            skip_value();
            return;
        }
        expect_sp();
        // BODY without brackets has no branch here; its structure goes to skip_value at the end.
        if (item == "BODYSTRUCTURE") {
            data.structure = body_part(0);
        } else if (item == "UID") {
            data.uid = number32();
        } else if (item == "RFC822.SIZE") {
            data.size = number32();
        } else if (item == "MODSEQ") {
            expect('(');
            data.modseq = number64();
            expect(')');
        } else if (item == "INTERNALDATE") {
            data.internal_date = nstring();
        } else if (item == "FLAGS") {
            data.flags = flag_list();
        } else if (item == "RFC822" || item == "RFC822.HEADER" || item == "RFC822.TEXT") {
            BodyItem body;
            // The older item names are stored as the matching BODY sections, with no path and no
            // origin, so later code handles one form.
            body.section.text = item == "RFC822" ? SectionText::None
                : item == "RFC822.HEADER"        ? SectionText::Header
                                                 : SectionText::Text;
            body.data = nstring();
            data.bodies.push_back(std::move(body));
        } else {
            skip_value();
        }
    }

    // ----- BODYSTRUCTURE -----

    // A string, NIL (empty) or, from a lenient server, an atom.
    std::string loose_string()
    {
        char c = peek();
        if (c == '"' || c == '{')
            return string_value();
        if (try_keyword("NIL"))
            return {};
        auto a = take_while(is_astring_char);
        if (a.empty())
            fail();
        return std::string(a);
    }

    // NIL or "(" name SP value *(SP name SP value) ")".
    std::vector<std::pair<std::string, std::string>> parameter_list()
    {
        std::vector<std::pair<std::string, std::string>> out;
        // Anything that is not a list, normally NIL, is skipped and gives no parameters.
        if (!accept('(')) {
            skip_value();
            return out;
        }
        for (;;) {
            if (accept(')'))
                return out;
            if (accept(' '))
                continue;
            std::string name = core::ascii_lowered(loose_string());
            expect_sp();
            std::string value = loose_string();
            // Pairs beyond the 64th are still parsed, to stay in step with the input, but not
            // stored. Names are lowered for lookup; values keep their case.
            if (out.size() < 64)
                out.emplace_back(std::move(name), std::move(value));
        }
    }

    // NIL or "(" type SP parameters ")".
    void disposition(BodyPart& part)
    {
        if (!accept('(')) {
            skip_value();
            return;
        }
        part.disposition = core::ascii_lowered(loose_string());
        if (accept(' '))
            part.disposition_params = parameter_list();
        // Takes whatever follows the parameters together with the closing parenthesis.
        skip_list_rest(1);
    }

    // Parses one part and its children. ("text" "plain" ("charset" "utf-8") NIL NIL "7bit" 42 3)
    // gives type text, subtype plain and one parameter, with id unset; the encoding, the size 42
    // and the 3 lines are skipped. Nesting deeper than 32 fails, which bounds the recursion.
    BodyPart body_part(int depth)
    {
        if (depth > 32)
            fail();
        expect('(');
        BodyPart part;
        // A parenthesis where the type should be marks a multipart, whose parts come first and
        // whose subtype follows them.
        if (at('(')) {
            part.type = "multipart";
            while (at('(')) {
                part.parts.push_back(body_part(depth + 1));
                // Takes an optional blank between parts and also the one before the subtype, which
                // is why no expect_sp follows the loop.
                accept(' ');
            }
            part.subtype = core::ascii_lowered(loose_string());
            // The extension fields are optional, and servers stop at different points, so each is
            // tried only when a blank and something other than ")" follows.
            if (accept(' ') && !at(')')) {
                part.params = parameter_list();
                if (accept(' ') && !at(')'))
                    disposition(part);
            }
            skip_list_rest(depth + 1);
            return part;
        }
        part.type = core::ascii_lowered(loose_string());
        expect_sp();
        part.subtype = core::ascii_lowered(loose_string());
        expect_sp();
        part.params = parameter_list();
        expect_sp();
        part.id = nstring();
        expect_sp();
        skip_value(); // description
        expect_sp();
        skip_value(); // encoding
        expect_sp();
        skip_value(); // size
        // An attached message carries its envelope and its own structure here, and that structure
        // becomes the single entry in parts. Taking these fields for the optional ones below would
        // put the whole rest out of step.
        if (part.type == "message" && (part.subtype == "rfc822" || part.subtype == "global") && accept(' ')) {
            skip_value(); // envelope
            expect_sp();
            part.parts.push_back(body_part(depth + 1));
            if (accept(' ') && !at(')'))
                skip_value(); // lines
        } else if (part.type == "text" && accept(' ') && !at(')')) {
            skip_value(); // lines
        }
        if (accept(' ') && !at(')')) {
            skip_value(); // MD5
            if (accept(' ') && !at(')'))
                disposition(part);
        }
        // Language, location and later extensions are skipped together with the closing
        // parenthesis.
        skip_list_rest(depth + 1);
        return part;
    }

    BodyItem body_item()
    {
        BodyItem body;
        expect('[');
        body.section = section_spec();
        expect(']');
        if (accept('<')) {
            // Set only when the server sent "<n>". Its absence matters: the chunk reader in
            // Fetch.cpp treats a body without an origin as the whole message.
            body.origin = number32();
            expect('>');
        }
        expect_sp();
        body.data = nstring();
        return body;
    }

    SectionSpec section_spec()
    {
        SectionSpec spec;
        // Empty brackets mean the whole message: no path and SectionText::None.
        if (at(']'))
            return spec;
        while (is_digit(peek())) {
            spec.path.push_back(number32());
            // "1.2" ends here with the path {1, 2} and no text part, while "1.MIME" leaves the
            // loop after the dot with the path {1}. MIME without a part number is refused.
            if (!accept('.'))
                return spec;
        }
        auto word = take_while([](char ch) { return is_atom_char(ch) && ch != '['; });
        if (core::ascii_iequals(word, "HEADER"))
            spec.text = SectionText::Header;
        else if (core::ascii_iequals(word, "TEXT"))
            spec.text = SectionText::Text;
        else if (core::ascii_iequals(word, "MIME") && !spec.path.empty())
            spec.text = SectionText::Mime;
        else if (core::ascii_iequals(word, "HEADER.FIELDS") || core::ascii_iequals(word, "HEADER.FIELDS.NOT")) {
            // Marked Other so that a selection of header fields is not mistaken for the complete
            // header. The field names are not kept.
            spec.text = SectionText::Other;
            expect_sp();
            skip_value();
        } else {
            fail();
        }
        return spec;
    }

    std::string_view m_in;
    const ResponseLimits& m_limits;
    std::size_t m_pos = 0;
    // The sum of the literals read whole so far; m_pos less this is what the line budget measures.
    std::size_t m_literal_bytes = 0;
};

} // namespace

std::string_view parse_error_kind_name(ParseErrorKind kind)
{
    switch (kind) {
    case ParseErrorKind::Malformed:
        return "Malformed";
    case ParseErrorKind::LineTooLong:
        return "LineTooLong";
    case ParseErrorKind::LiteralTooLarge:
        return "LiteralTooLarge";
    }
    // Reached only for a value outside the enumeration.
    return "Malformed";
}

// Makes one attempt at the front of the input and reports the parser's signals as outcomes; other
// exceptions, such as a failed allocation, pass through. On Complete, consumed may be less than
// the input, and the remaining bytes belong to the next response.
ParseOutcome parse_response(std::string_view input, const ResponseLimits& limits)
{
    ParseOutcome out;
    Parser parser(input, limits);
    try {
        out.response = parser.parse_one();
        out.kind = ParseOutcome::Kind::Complete;
        out.consumed = parser.pos();
    } catch (const NeedMoreSignal& need) {
        out.kind = ParseOutcome::Kind::NeedMore;
        out.min_size = need.min_size;
        out.line_feed_from = need.line_feed_from;
        out.line_bytes = need.line_bytes;
    } catch (const FailSignal& failure) {
        out.kind = ParseOutcome::Kind::Failed;
        out.error = ParseError { failure.kind, failure.offset };
    }
    return out;
}

ResponseReader::ResponseReader(ResponseLimits limits)
    : m_limits(limits)
{
}

ResponseReader::ResponseReader(ResponseReader&& other) noexcept
{
    *this = std::move(other);
}

ResponseReader& ResponseReader::operator=(ResponseReader&& other) noexcept
{
    if (this == &other)
        return *this;
    m_limits = other.m_limits;
    // The buffer and the offsets that describe it move together, leaving the source with no
    // buffer, zero capacity and no failure, so it can take new bytes.
    m_data = std::move(other.m_data);
    m_capacity = std::exchange(other.m_capacity, 0);
    m_start = std::exchange(other.m_start, 0);
    m_end = std::exchange(other.m_end, 0);
    m_scan = std::exchange(other.m_scan, 0);
    m_line_start = std::exchange(other.m_line_start, 0);
    m_literal_left = std::exchange(other.m_literal_left, 0);
    m_line_bytes = std::exchange(other.m_line_bytes, 0);
    m_parses = std::exchange(other.m_parses, 0);
    m_failed = std::exchange(other.m_failed, false);
    return *this;
}

// Returns a place with room for at least min_room bytes. The caller writes there and then reports
// the number with commit. The pointer is good only until the next call, which may shift or
// reallocate the buffer.
char* ResponseReader::prepare(std::size_t min_room)
{
    // Consumed bytes are reclaimed once nothing is left over or they fill half the buffer, so a
    // shift never moves more than half the capacity. The framing offsets count from m_start and
    // stay valid across it.
    if (m_start > 0 && (m_start == m_end || m_start >= m_capacity / 2)) {
        std::memmove(m_data.get(), m_data.get() + m_start, m_end - m_start);
        m_end -= m_start;
        m_start = 0;
    }
    // The buffer grows by doubling with what has arrived, never past the end of a literal being
    // read; an announced literal size is never allocated ahead of its bytes.
    if (m_capacity - m_end < min_room) {
        // With 65536 bytes full, 10000 literal bytes to come and min_room 4096, doubling would
        // give 131072, but the cap gives 79632. The next line restores the minimum when doubling
        // or the cap falls short, as with the first, empty buffer.
        std::size_t grown = 2 * m_capacity;
        if (m_literal_left > 0)
            grown = std::min(grown, m_start + m_scan + m_literal_left + min_room);
        grown = std::max(m_end + min_room, grown);
        // On failure realloc leaves the old block alone and m_data still owns it, so throwing
        // leaks nothing. On success the old block is already gone, so m_data must release its
        // pointer before taking the new one, or it would be freed twice.
        auto* moved = static_cast<char*>(std::realloc(m_data.get(), grown));
        if (!moved)
            throw std::bad_alloc();
        (void)m_data.release();
        m_data.reset(moved);
        m_capacity = grown;
    }
    return m_data.get() + m_end;
}

// count must not exceed the room the last prepare gave; it is not checked here. The scan sees the
// bytes only after this call.
void ResponseReader::commit(std::size_t count)
{
    m_end += count;
}

void ResponseReader::append(std::string_view bytes)
{
    // bytes must not point into this reader's own buffer, since prepare may move it before the
    // copy.
    char* at = prepare(bytes.size());
    std::memcpy(at, bytes.data(), bytes.size());
    commit(bytes.size());
}

void ResponseReader::reset_frame()
{
    // Starts a new frame at m_start. Bytes that arrived after the finished response stay buffered
    // and are scanned anew.
    m_scan = m_line_start = m_literal_left = m_line_bytes = 0;
}

void ResponseReader::discard()
{
    // Drops everything buffered but keeps the allocation for reuse; m_failed is not changed.
    m_start = m_end = 0;
    reset_frame();
}

std::optional<ParseOutcome> ResponseReader::fail_with(ParseErrorKind kind, std::size_t offset)
{
    ParseOutcome out;
    out.kind = ParseOutcome::Kind::Failed;
    out.error = ParseError { kind, offset };
    // The failure sticks: the reader does not search for the start of another response after it.
    m_failed = true;
    return out;
}

namespace {

// The status responses and continuations: their text runs to the first line end, whatever it
// ends with (RFC 3501 §7.1 resp-text; §7.5).
bool line_ends_response(std::string_view line)
{
    if (line.starts_with('+'))
        return true;
    if (!line.starts_with("* "))
        return true; // tagged: a status response or garbage, both judged by the parser
    std::size_t end = 2;
    while (end < line.size() && is_atom_char(line[end]))
        ++end;
    auto word = line.substr(2, end - 2);
    // The whole word is compared, so "* OK see {12}" ends at its line, while a LIST line that ends
    // in "{12}" goes on to announced_literal.
    for (std::string_view status : { "OK", "NO", "BAD", "BYE", "PREAUTH" })
        if (core::ascii_iequals(word, status))
            return true;
    return false;
}

// The literal announced at the end of a line ("{n}", "{n+}", "~{n}") before its CR LF, if any.
// A size the parser would not read as a number (more than 20 digits, above 64 bits) comes back as
// SIZE_MAX, so the parser refuses it; leading zeros count as digits for both.
std::optional<std::size_t> announced_literal(std::string_view line)
{
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    if (!line.ends_with('}'))
        return std::nullopt;
    line.remove_suffix(1);
    if (line.ends_with('+'))
        line.remove_suffix(1);
    // Works back from the end: "{12+}\r" loses its CR, brace and plus, then two digits are counted
    // and "{" must stand before them. A "~" before the brace is not looked at, so binary literals
    // are covered as well.
    std::size_t digits = 0;
    while (digits < line.size() && is_digit(line[line.size() - 1 - digits]))
        ++digits;
    // The size test comes before the index, which would wrap below zero if the line were all
    // digits.
    if (digits == 0 || digits == line.size() || line[line.size() - 1 - digits] != '{')
        return std::nullopt;
    if (digits > k_max_number_digits)
        return SIZE_MAX;
    std::uint64_t n = 0;
    for (char c : line.substr(line.size() - digits))
        if (!append_digit(n, c))
            return SIZE_MAX;
    return n > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(n);
}

} // namespace

// Advances the framing scan over the bytes that arrived since the last call.
ResponseReader::Frame ResponseReader::scan_frame()
{
    const char* base = m_data.get() + m_start;
    const std::size_t have = buffered();
    // For "* 1 FETCH (BODY[] {5}\r\nhe" the line takes 23 bytes and two of the five literal bytes
    // are passed, leaving m_scan at 25. When "llo)\r\n" arrives the scan resumes there, ends the
    // literal at 28 and completes the frame at 31, with 26 line bytes counted.
    while (m_scan < have) {
        if (m_literal_left > 0) {
            // Literal bytes are passed by count without being looked at, so a line feed inside one
            // does not end a line.
            std::size_t take = std::min(m_literal_left, have - m_scan);
            m_scan += take;
            m_literal_left -= take;
            if (m_literal_left > 0)
                return Frame::NeedMore;
            m_line_start = m_scan;
            continue;
        }
        const void* lf = std::memchr(base + m_scan, '\n', have - m_scan);
        std::size_t stop = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - base) + 1 : have;
        m_line_bytes += stop - m_scan;
        m_scan = stop;
        // Checked even before the line feed has come, so a line without an end cannot grow the
        // buffer without limit.
        if (m_line_bytes > m_limits.max_line)
            return Frame::Failed;
        if (!lf)
            return Frame::NeedMore;
        std::string_view line(base + m_line_start, m_scan - 1 - m_line_start);
        // Only the first line tells what kind of response this is; what follows a literal is a
        // continuation of the same response.
        if (m_line_start == 0 && line_ends_response(line))
            return Frame::Complete;
        auto literal = announced_literal(line);
        if (!literal || *literal > m_limits.max_literal)
            return Frame::Complete; // the line ends the response, or the parser refuses the literal
        m_literal_left = *literal;
        // Needed for "{0}" too: no literal bytes follow, so the next pass goes straight to the
        // following line and must not start from the old one.
        m_line_start = m_scan;
    }
    return Frame::NeedMore;
}

std::optional<ParseOutcome> ResponseReader::next()
{
    // After a failure this gives the same nullopt as a wait for bytes, so the caller has to act on
    // the Failed outcome when it is returned.
    if (m_failed)
        return std::nullopt;
    for (;;) {
        Frame frame = scan_frame();
        if (frame == Frame::Failed)
            return fail_with(ParseErrorKind::LineTooLong, buffered());
        if (frame == Frame::NeedMore)
            return std::nullopt;
        ++m_parses;
        // The parser sees exactly the framed bytes, so responses already buffered behind this one
        // do not affect it.
        ParseOutcome out = parse_response(std::string_view(m_data.get() + m_start, m_scan), m_limits);
        switch (out.kind) {
        case ParseOutcome::Kind::Complete:
            // Advances by what the parser consumed, since it has the final say on where the
            // response ended. Call next() again until it returns nullopt: several responses may
            // have come in one read.
            m_start += out.consumed;
            reset_frame();
            return out;
        case ParseOutcome::Kind::NeedMore:
            // The parser wants more than the frame holds: go on framing from here.
            m_line_start = m_scan;
            // m_scan and m_line_bytes are kept, so the next frame extends this one and the line
            // limit still covers the whole response.
            continue;
        case ParseOutcome::Kind::Failed:
            m_failed = true;
            return out;
        }
        return std::nullopt;
    }
}

} // namespace imap
