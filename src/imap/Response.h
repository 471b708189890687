// IMAP response parser: one complete server response at a time (RFC 3501 §7 and §9), with the
// response codes of RFC 4315 (APPENDUID, COPYUID) and RFC 7162 (HIGHESTMODSEQ, MODSEQ), the ENABLED
// response of RFC 5161 and the LIST attributes of RFC 6154, and the part tree of a BODYSTRUCTURE.
// Data the client does not use (ENVELOPE, STATUS, NAMESPACE, unknown responses and FETCH items) is
// skipped structurally, so
// literals inside it never desynchronise the stream. Memory is bounded by ResponseLimits: the bytes
// of one response outside its literals and the size of each announced literal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace imap {

enum class ParseErrorKind : std::uint8_t {
    Malformed,
    LineTooLong,
    LiteralTooLarge,
};

struct ParseError {
    ParseErrorKind kind {};
    /// Byte offset of the fault from the start of the response.
    std::size_t offset = 0;

    bool operator==(const ParseError&) const = default;
};

std::string_view parse_error_kind_name(ParseErrorKind kind);

struct ResponseLimits {
    /// Bytes of one response outside its literals (the command lines it is made of).
    std::size_t max_line = 8u << 20;
    /// Size of any one literal.
    std::size_t max_literal = 64u << 20;
};

enum class CapabilityKind : std::uint8_t { Imap4rev1, Auth, Atom };

struct CapabilityItem {
    CapabilityKind kind {};
    /// The mechanism for Auth, the atom as received otherwise (empty for Imap4rev1).
    std::string text;

    bool operator==(const CapabilityItem&) const = default;
};

/// One member of a uid-set: a single UID (first == last) or a range as the server wrote it.
struct UidSetMember {
    std::uint32_t first = 0;
    std::uint32_t last = 0;

    bool operator==(const UidSetMember&) const = default;
};

enum class CodeKind : std::uint8_t {
    Alert,
    Capability,
    UidValidity,
    UidNext,
    HighestModseq,
    ReadOnly,
    ReadWrite,
    AppendUid,
    CopyUid,
    Other,
};

struct ResponseCode {
    CodeKind kind = CodeKind::Other;
    /// The code's atom, upper-cased.
    std::string name;
    std::vector<CapabilityItem> capabilities;
    /// UIDVALIDITY, UIDNEXT or HIGHESTMODSEQ; the validity of APPENDUID and COPYUID.
    std::uint64_t number = 0;
    /// APPENDUID's UID set; COPYUID's destination set.
    std::vector<UidSetMember> uids;

    bool operator==(const ResponseCode&) const = default;
};

enum class Status : std::uint8_t { Ok, No, Bad, Preauth, Bye };

/// A tagged completion (tag present) or an untagged OK, NO, BAD, PREAUTH or BYE.
struct StatusResponse {
    std::optional<std::string> tag;
    Status status {};
    std::optional<ResponseCode> code;
    std::string text;

    bool operator==(const StatusResponse&) const = default;
};

struct Continuation {
    std::string text;

    bool operator==(const Continuation&) const = default;
};

struct CapabilityData {
    std::vector<CapabilityItem> items;

    bool operator==(const CapabilityData&) const = default;
};

struct ExistsData {
    std::uint32_t count = 0;

    bool operator==(const ExistsData&) const = default;
};

struct ListData {
    std::vector<std::string> attributes;
    /// NIL gives nothing; otherwise the text as sent (its length is checked by the user).
    std::optional<std::string> delimiter;
    std::string name;

    bool operator==(const ListData&) const = default;
};

struct SearchData {
    std::vector<std::uint32_t> numbers;

    bool operator==(const SearchData&) const = default;
};

enum class SectionText : std::uint8_t { None, Header, Mime, Text, Other };

/// A body section: the part path (empty for the whole message) and the text part named after it.
struct SectionSpec {
    std::vector<std::uint32_t> path;
    SectionText text = SectionText::None;

    bool operator==(const SectionSpec&) const = default;
};

struct BodyItem {
    SectionSpec section;
    std::optional<std::uint32_t> origin;
    /// Nothing for NIL.
    std::optional<std::string> data;

    bool operator==(const BodyItem&) const = default;
};

/// One part of a BODYSTRUCTURE (RFC 3501 §7.4.2), with the members the client reads.
struct BodyPart {
    /// Media type and subtype, lower-cased.
    std::string type;
    std::string subtype;
    /// Content-Type parameters: names lower-cased, values as sent.
    std::vector<std::pair<std::string, std::string>> params;
    std::optional<std::string> id;
    /// The disposition type lower-cased (empty when none) and its parameters.
    std::string disposition;
    std::vector<std::pair<std::string, std::string>> disposition_params;
    /// A multipart's parts, or the one body of an encapsulated message.
    std::vector<BodyPart> parts;

    bool operator==(const BodyPart&) const = default;
};

struct FetchData {
    std::uint32_t sequence = 0;
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> size;
    /// The INTERNALDATE text as received (NIL gives nothing).
    std::optional<std::string> internal_date;
    std::optional<std::uint64_t> modseq;
    std::optional<std::vector<std::string>> flags;
    std::vector<BodyItem> bodies;
    std::optional<BodyPart> structure;

    bool operator==(const FetchData&) const = default;
};

struct EnabledData {
    std::vector<std::string> capabilities;

    bool operator==(const EnabledData&) const = default;
};

/// Any other untagged response, by its upper-cased name (EXPUNGE, RECENT, FLAGS, STATUS, ...).
struct OtherData {
    std::string name;

    bool operator==(const OtherData&) const = default;
};

using Response = std::variant<StatusResponse, Continuation, CapabilityData, ExistsData, ListData, SearchData, FetchData,
    EnabledData, OtherData>;

/// The outcome of parsing at the front of a buffer.
struct ParseOutcome {
    enum class Kind : std::uint8_t { Complete, NeedMore, Failed };
    Kind kind = Kind::NeedMore;
    Response response;
    /// Complete: bytes the response took.
    std::size_t consumed = 0;
    /// NeedMore: nothing can complete before the buffer holds this many bytes.
    std::size_t min_size = 0;
    /// NeedMore: nothing can complete before a line feed appears at or after this offset.
    std::size_t line_feed_from = 0;
    /// NeedMore: bytes outside literals so far.
    std::size_t line_bytes = 0;
    ParseError error;
};

/// Parses one response from the front of input (pure).
ParseOutcome parse_response(std::string_view input, const ResponseLimits& limits = {});

/// Buffers bytes read from the stream and hands out complete responses one at a time.
class ResponseReader {
public:
    explicit ResponseReader(ResponseLimits limits = {});
    ResponseReader(ResponseReader&& other) noexcept;
    ResponseReader& operator=(ResponseReader&& other) noexcept;

    /// Room for at least min_room more bytes; fill it, then call commit with the count written.
    char* prepare(std::size_t min_room);
    std::size_t room() const { return m_capacity - m_end; }
    void commit(std::size_t count);
    void append(std::string_view bytes);

    /// The next complete response, a parse error, or nothing when more bytes are needed.
    /// After an error the reader stays failed.
    std::optional<ParseOutcome> next();

    void set_limits(ResponseLimits limits) { m_limits = limits; }
    const ResponseLimits& limits() const { return m_limits; }
    /// Bytes buffered but not yet handed out.
    std::size_t buffered() const { return m_end - m_start; }
    /// Drops every buffered byte unread.
    void discard();

    /// Bytes held for the buffer (grows with the bytes received, not with announced literals).
    std::size_t capacity() const { return m_capacity; }
    /// Full parses run so far (each complete response is parsed once).
    std::size_t parse_count() const { return m_parses; }

private:
    enum class Frame : std::uint8_t { NeedMore, Complete, Failed };
    Frame scan_frame();
    std::optional<ParseOutcome> fail_with(ParseErrorKind kind, std::size_t offset);
    void reset_frame();

    ResponseLimits m_limits;
    // Grown with realloc, which moves large blocks by remapping their pages: no copy and no
    // zero-filling, however often the buffer doubles under a large literal.
    struct FreeDeleter {
        void operator()(char* p) const noexcept { std::free(p); }
    };
    std::unique_ptr<char, FreeDeleter> m_data;
    std::size_t m_capacity = 0;
    std::size_t m_start = 0;
    std::size_t m_end = 0;
    // Framing of the response at m_start, resumed where the last call stopped (offsets relative
    // to m_start): lines are scanned once and literal bytes are skipped by count.
    std::size_t m_scan = 0;
    std::size_t m_line_start = 0;
    std::size_t m_literal_left = 0;
    std::size_t m_line_bytes = 0;
    std::size_t m_parses = 0;
    bool m_failed = false;
};

} // namespace imap
