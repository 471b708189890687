// Strict document parsing over nlohmann-json's SAX interface, and the table walk for records.
//
// nlohmann's lexer does the tokenising and UTF-8 checking; this builder keeps every object member
// (duplicates included) and the byte offset of every value. The SAX events carry no positions, so
// a cursor re-scans each token the lexer has already accepted to find where it starts.
//
// Long strings of plain printable ASCII (no escape, control or non-ASCII byte) need none of the
// lexer's per-character work, and the lexer copies every character one at a time. Such strings are
// found first, shown to the lexer as empty strings, and copied by the builder in one piece. The
// lexer's verdict is the same either way, since it takes those characters in any string.
#include "core/Json.h"
#include "core/Wipe.h"

#include <cstring>
#include <fmt/format.h>
#include <iterator>
#include <ostream>
#include <unordered_set>

namespace core::json {

namespace {

ReadError error_at(ReadErrorKind kind, std::size_t offset, std::string_view member = {})
{
    return ReadError { kind, offset, member };
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

const Value& null_value()
{
    static const Value value;
    return value;
}

// The contents of one string kept from the lexer: text offsets [begin, end), end at the closing
// quote, and how many bytes earlier ranges kept from it.
struct Elided {
    std::size_t begin;
    std::size_t end;
    std::size_t before;
};

// Shorter strings are cheaper to lex than to look up.
constexpr std::size_t k_elide_min_length = 256;

bool is_plain_ascii(const char* p, std::size_t n)
{
    // Blocks without early exits, so the compiler can vectorise the test.
    constexpr std::size_t k_block = 64;
    std::size_t i = 0;
    for (; i + k_block <= n; i += k_block) {
        unsigned bad = 0;
        for (std::size_t j = 0; j < k_block; ++j) {
            auto c = static_cast<unsigned char>(p[i + j]);
            bad |= static_cast<unsigned>(c < 0x20 || c > 0x7E);
        }
        if (bad != 0)
            return false;
    }
    for (; i < n; ++i) {
        auto c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 || c > 0x7E)
            return false;
    }
    return true;
}

// Where the string whose contents start at `content` ends (its closing quote, or `end` when it is
// not closed), and whether it holds an escape.
const char* string_end(const char* content, const char* end, bool& escaped)
{
    // The first quote is found once and again only when a backslash escapes it, so a long string
    // with many escapes is scanned once (not once per escape).
    auto next_quote = [end](const char* from) {
        auto* quote = static_cast<const char*>(std::memchr(from, '"', static_cast<std::size_t>(end - from)));
        return quote != nullptr ? quote : end;
    };
    const char* at = content;
    const char* limit = next_quote(at);
    for (;;) {
        auto* backslash = static_cast<const char*>(std::memchr(at, '\\', static_cast<std::size_t>(limit - at)));
        if (backslash == nullptr)
            return limit;
        escaped = true;
        if (end - backslash <= 2)
            return end;
        at = backslash + 2;
        if (at > limit)
            limit = next_quote(at);
    }
}

// Follows the lexer's string boundaries over the whole text: outside a string only a quote opens
// one, inside it a backslash takes the next byte. Where the lexer would stop earlier on an error,
// the ranges after that point are never reached.
std::vector<Elided> find_plain_strings(std::string_view text)
{
    std::vector<Elided> ranges;
    const char* base = text.data();
    const char* end = base + text.size();
    const char* at = base;
    std::size_t kept = 0;
    while (at < end) {
        auto* quote = static_cast<const char*>(std::memchr(at, '"', static_cast<std::size_t>(end - at)));
        if (quote == nullptr)
            break;
        bool escaped = false;
        const char* content = quote + 1;
        const char* close = string_end(content, end, escaped);
        if (close == end)
            break;
        auto length = static_cast<std::size_t>(close - content);
        if (!escaped && length >= k_elide_min_length && is_plain_ascii(content, length)) {
            ranges.push_back(Elided { static_cast<std::size_t>(content - base), static_cast<std::size_t>(close - base), kept });
            kept += length;
        }
        at = close + 1;
    }
    return ranges;
}

// The text as the lexer sees it: the kept ranges are stepped over.
class ElidingIterator {
public:
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;
    using iterator_category = std::forward_iterator_tag;

    ElidingIterator() = default;
    ElidingIterator(const char* base, const char* at, const std::vector<Elided>* ranges)
        : m_base(base)
        , m_at(at)
        , m_ranges(ranges)
    {
        aim();
    }

    reference operator*() const { return *m_at; }
    ElidingIterator& operator++()
    {
        ++m_at;
        if (m_at == m_skip_from) {
            m_at = m_base + (*m_ranges)[m_next].end;
            ++m_next;
            aim();
        }
        return *this;
    }
    ElidingIterator operator++(int)
    {
        ElidingIterator old = *this;
        ++*this;
        return old;
    }
    bool operator==(const ElidingIterator& other) const { return m_at == other.m_at; }

private:
    void aim()
    {
        m_skip_from = m_ranges != nullptr && m_next < m_ranges->size() ? m_base + (*m_ranges)[m_next].begin : nullptr;
    }

    const char* m_base = nullptr;
    const char* m_at = nullptr;
    const std::vector<Elided>* m_ranges = nullptr;
    std::size_t m_next = 0;
    const char* m_skip_from = nullptr;
};

} // namespace

class TreeBuilder {
public:
    using json_t = nlohmann::json;

    TreeBuilder(std::string_view text, const ParseLimits& limits, const std::vector<Elided>& elided)
        : m_text(text)
        , m_limits(limits)
        , m_elided(elided)
    {
    }

    bool null()
    {
        add_scalar(Value::Type::Null, 4);
        return !m_error;
    }
    bool boolean(bool b)
    {
        Value* v = add_scalar(Value::Type::Boolean, b ? 4 : 5);
        v->m_bool = b;
        return !m_error;
    }
    bool number_integer(json_t::number_integer_t n)
    {
        Value* v = add_number(Value::Type::Integer);
        v->m_int = n;
        return !m_error;
    }
    bool number_unsigned(json_t::number_unsigned_t n)
    {
        if (!m_stack.empty() && m_stack.back()->m_packed && n <= 255) {
            token_start();
            skip_digits();
            if (++m_values > m_limits.max_values) {
                if (!m_error)
                    m_error = error_at(ReadErrorKind::TooManyValues, m_cursor);
                return false;
            }
            charge(1, m_cursor);
            if (m_error)
                return false;
            m_stack.back()->m_bytes.push_back(static_cast<std::uint8_t>(n));
            return true;
        }
        Value* v = add_number(Value::Type::Unsigned);
        v->m_uint = n;
        return !m_error;
    }
    bool number_float(json_t::number_float_t d, const json_t::string_t&)
    {
        std::size_t start = token_start();
        Value* v = add_number(Value::Type::Float);
        v->m_double = d;
        auto text = m_text.substr(start, m_cursor - start);
        v->m_integral_text = text.find_first_of(".eE") == std::string_view::npos;
        return !m_error;
    }
    bool string(json_t::string_t& s)
    {
        std::size_t start = token_start();
        bool kept = skip_string();
        Value* v = place(Value::Type::String, start);
        charge(kept ? m_cursor - start - 2 : s.size(), start);
        if (kept)
            v->m_string.assign(m_text.substr(start + 1, m_cursor - start - 2));
        else
            v->m_string = std::move(s);
        return !m_error;
    }
    bool binary(json_t::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(Value::Type::Object); }
    bool key(json_t::string_t& k)
    {
        std::size_t start = token_start();
        if (skip_string())
            k.assign(m_text.substr(start + 1, m_cursor - start - 2));
        Value* object = m_stack.back();
        charge(growth(object->m_members) + k.size(), start);
        if (m_error)
            return false;
        object->m_members.push_back(ObjectMember { std::move(k), start, Value {} });
        return !m_error;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Value::Type::Array); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex)
    {
        // The lexer's token text and message quote the input; only the position is kept.
        // A number too large for a double (1e400) is valid JSON whose value is out of range.
        constexpr int k_number_overflow = 406;
        if (ex.id == k_number_overflow && !m_root_done) {
            m_error = error_at(ReadErrorKind::OutOfRange, std::min(token_start(), m_text.size()));
            return false;
        }
        if (m_root_done) {
            std::size_t at = m_cursor;
            while (at < m_text.size() && is_space(m_text[at]))
                ++at;
            m_error = error_at(ReadErrorKind::TrailingData, at);
        } else {
            std::size_t at = text_offset(position > 0 ? position - 1 : 0);
            m_error = error_at(ReadErrorKind::Syntax, std::min(at, m_text.size()));
        }
        return false;
    }

    std::optional<ReadError> error() const { return m_error; }
    /// Offset of the first byte after the document that is not white space.
    std::size_t unread_offset() const
    {
        std::size_t at = m_cursor;
        while (at < m_text.size() && is_space(m_text[at]))
            ++at;
        return at;
    }
    Value take_root() { return std::move(m_root); }

private:
    // Skips white space and the separators the parser has consumed between tokens.
    std::size_t token_start()
    {
        while (m_cursor < m_text.size()
            && (is_space(m_text[m_cursor]) || m_text[m_cursor] == ',' || m_text[m_cursor] == ':'))
            ++m_cursor;
        return m_cursor;
    }

    // Steps over the string at the cursor; true when its contents were kept from the lexer.
    bool skip_string()
    {
        // The lexer has accepted this string, so a closing quote not preceded by an escape exists.
        if (m_next_elided < m_elided.size() && m_elided[m_next_elided].begin == m_cursor + 1) {
            m_cursor = m_elided[m_next_elided].end + 1;
            ++m_next_elided;
            return true;
        }
        bool escaped = false;
        const char* end = m_text.data() + m_text.size();
        const char* close = string_end(m_text.data() + m_cursor + 1, end, escaped);
        m_cursor = static_cast<std::size_t>(close - m_text.data()) + 1;
        return false;
    }

    // The text offset of the lexer's character at `index` (the lexer does not see kept ranges).
    std::size_t text_offset(std::size_t index) const
    {
        std::size_t at = index;
        for (const Elided& range : m_elided) {
            if (range.begin - range.before > index)
                break;
            at = index + range.before + (range.end - range.begin);
        }
        return at;
    }

    Value* add_scalar(Value::Type type, std::size_t length)
    {
        std::size_t start = token_start();
        m_cursor += length;
        return place(type, start);
    }

    void skip_digits()
    {
        while (m_cursor < m_text.size() && m_text[m_cursor] >= '0' && m_text[m_cursor] <= '9')
            ++m_cursor;
    }

    // An array that turns out to hold something other than bytes gets its items back as values,
    // each at its own offset (found again in the text: only digits, separators and white space).
    void unpack(Value& array)
    {
        array.m_packed = false;
        array.m_items.reserve(array.m_bytes.size());
        std::size_t at = array.m_offset + 1;
        for (std::uint8_t b : array.m_bytes) {
            while (at < m_text.size() && (is_space(m_text[at]) || m_text[at] == ','))
                ++at;
            Value& item = array.m_items.emplace_back();
            item.m_type = Value::Type::Unsigned;
            item.m_uint = b;
            item.m_offset = at;
            while (at < m_text.size() && m_text[at] >= '0' && m_text[at] <= '9')
                ++at;
        }
        std::vector<std::uint8_t>().swap(array.m_bytes);
    }

    Value* add_number(Value::Type type)
    {
        std::size_t start = token_start();
        while (m_cursor < m_text.size()) {
            char c = m_text[m_cursor];
            if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'))
                break;
            ++m_cursor;
        }
        return place(type, start);
    }

    // Puts a new value where the parser is: the root, the next array item or the last key's value.
    // What one more element of the vector costs: nothing while it has room, else its next
    // capacity's growth (the vectors double).
    template<typename T> static std::size_t growth(const std::vector<T>& items)
    {
        return items.size() < items.capacity() ? 0 : std::max<std::size_t>(items.capacity(), 1) * sizeof(T);
    }

    // Counts bytes against the tree budget; past it the parse stops.
    void charge(std::size_t bytes, std::size_t start)
    {
        m_tree_bytes += bytes;
        if (m_tree_bytes > m_limits.max_tree_bytes && !m_error)
            m_error = error_at(ReadErrorKind::TooLarge, start);
    }

    Value* place(Value::Type type, std::size_t start)
    {
        // Past the value budget (or the tree budget) the parse stops; the value goes to a
        // scratch slot meanwhile. A value costs its place in its array's or object's vector
        // (charged as the vector grows, before it does).
        if (m_stack.empty())
            charge(sizeof(Value), start);
        else if (m_stack.back()->m_packed)
            charge(m_stack.back()->m_bytes.size() * sizeof(Value) + sizeof(Value), start);
        else if (m_stack.back()->m_type == Value::Type::Array)
            charge(growth(m_stack.back()->m_items), start);
        if (++m_values > m_limits.max_values || m_error) {
            if (!m_error)
                m_error = error_at(ReadErrorKind::TooManyValues, start);
            m_scratch = Value {};
            return &m_scratch;
        }
        Value* v = nullptr;
        if (m_stack.empty()) {
            v = &m_root;
            if (type != Value::Type::Object && type != Value::Type::Array)
                m_root_done = true;
        } else if (m_stack.back()->m_type == Value::Type::Array) {
            if (m_stack.back()->m_packed)
                unpack(*m_stack.back());
            v = &m_stack.back()->m_items.emplace_back();
        } else {
            v = &m_stack.back()->m_members.back().value;
        }
        v->m_type = type;
        v->m_offset = start;
        return v;
    }

    bool open(Value::Type type)
    {
        std::size_t start = token_start();
        ++m_cursor;
        if (m_stack.size() >= m_limits.max_depth) {
            m_error = error_at(ReadErrorKind::TooDeep, start);
            return false;
        }
        Value* v = place(type, start);
        v->m_packed = type == Value::Type::Array && m_limits.pack_byte_arrays && v != &m_scratch;
        m_stack.push_back(v);
        return !m_error;
    }

    bool close()
    {
        token_start();
        ++m_cursor;
        Value* v = m_stack.back();
        if (v->m_packed && v->m_bytes.empty())
            v->m_packed = false;
        m_stack.pop_back();
        if (m_stack.empty())
            m_root_done = true;
        return true;
    }

    std::string_view m_text;
    ParseLimits m_limits;
    std::size_t m_values = 0;
    std::size_t m_tree_bytes = 0;
    Value m_scratch;
    std::size_t m_cursor = 0;
    Value m_root;
    std::vector<Value*> m_stack;
    const std::vector<Elided>& m_elided;
    std::size_t m_next_elided = 0;
    bool m_root_done = false;
    std::optional<ReadError> m_error;
};

const std::vector<Value>& Value::items() const
{
    if (m_packed && m_items.size() != m_bytes.size()) {
        m_items.clear();
        m_items.reserve(m_bytes.size());
        for (std::uint8_t b : m_bytes) {
            Value& item = m_items.emplace_back();
            item.m_type = Type::Unsigned;
            item.m_uint = b;
            item.m_offset = m_offset;
        }
    }
    return m_items;
}

void Value::wipe() noexcept
{
    core::secure_wipe(m_string);
    core::secure_wipe(m_bytes);
    for (auto& item : m_items)
        item.wipe();
    for (auto& m : m_members) {
        core::secure_wipe(m.key);
        m.value.wipe();
    }
}

const Value* Value::find(std::string_view key) const
{
    for (const auto& m : m_members)
        if (m.key == key)
            return &m.value;
    return nullptr;
}

ReadResult<Value> parse(std::string_view text)
{
    return parse(text, ParseLimits {});
}

ReadResult<Value> parse(std::string_view text, const ParseLimits& limits)
{
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::unexpected(error_at(ReadErrorKind::ByteOrderMark, 0));
    const std::vector<Elided> elided = find_plain_strings(text);
    TreeBuilder builder(text, limits, elided);
    bool ok = nlohmann::json::sax_parse(ElidingIterator(text.data(), text.data(), &elided),
        ElidingIterator(text.data(), text.data() + text.size(), nullptr), &builder);
    if (auto error = builder.error())
        return std::unexpected(*error);
    if (!ok)
        return std::unexpected(error_at(ReadErrorKind::Syntax, 0));
    // The lexer takes a NUL byte for the end of input, so check that the document used it all.
    if (auto rest = builder.unread_offset(); rest < text.size())
        return std::unexpected(error_at(ReadErrorKind::TrailingData, rest));
    return builder.take_root();
}

std::string_view read_error_kind_name(ReadErrorKind kind)
{
    switch (kind) {
    case ReadErrorKind::Syntax:
        return "syntax error";
    case ReadErrorKind::ByteOrderMark:
        return "byte-order mark";
    case ReadErrorKind::TrailingData:
        return "trailing data";
    case ReadErrorKind::TooDeep:
        return "nesting too deep";
    case ReadErrorKind::TooManyValues:
        return "too many values";
    case ReadErrorKind::TooLarge:
        return "tree too large";
    case ReadErrorKind::WrongType:
        return "wrong type";
    case ReadErrorKind::OutOfRange:
        return "integer out of range";
    case ReadErrorKind::MissingMember:
        return "missing member";
    case ReadErrorKind::DuplicateMember:
        return "duplicate member";
    case ReadErrorKind::UnknownVariant:
        return "unknown variant";
    case ReadErrorKind::WrongLength:
        return "wrong length";
    case ReadErrorKind::InvalidValue:
        return "invalid value";
    }
    return "invalid value";
}

std::string read_error_text(const ReadError& error)
{
    if (error.member.empty())
        return fmt::format("{} at byte {}", read_error_kind_name(error.kind), error.offset);
    return fmt::format("{} at byte {} (member {})", read_error_kind_name(error.kind), error.offset, error.member);
}

std::ostream& operator<<(std::ostream& os, const ReadError& error)
{
    return os << read_error_text(error);
}

nlohmann::ordered_json to_ordered_json(const Value& value)
{
    switch (value.type()) {
    case Value::Type::Null:
        return nullptr;
    case Value::Type::Boolean:
        return value.as_bool();
    case Value::Type::Integer:
        return value.as_int();
    case Value::Type::Unsigned:
        return value.as_uint();
    case Value::Type::Float:
        return value.as_double();
    case Value::Type::String:
        return value.as_string();
    case Value::Type::Array: {
        auto out = nlohmann::ordered_json::array();
        for (const auto& item : value.items())
            out.push_back(to_ordered_json(item));
        return out;
    }
    case Value::Type::Object: {
        auto out = nlohmann::ordered_json::object();
        for (const auto& m : value.members())
            out[m.key] = to_ordered_json(m.value);
        return out;
    }
    }
    return nullptr;
}

ReadResult<bool> read_bool(const Value& value)
{
    if (value.type() != Value::Type::Boolean)
        return std::unexpected(error_at(ReadErrorKind::WrongType, value.offset()));
    return value.as_bool();
}

ReadResult<std::string> read_string(const Value& value)
{
    if (!value.is_string())
        return std::unexpected(error_at(ReadErrorKind::WrongType, value.offset()));
    return value.as_string();
}

ReadResult<double> read_number(const Value& value)
{
    switch (value.type()) {
    case Value::Type::Integer:
        return static_cast<double>(value.as_int());
    case Value::Type::Unsigned:
        return static_cast<double>(value.as_uint());
    case Value::Type::Float:
        return value.as_double();
    default:
        return std::unexpected(error_at(ReadErrorKind::WrongType, value.offset()));
    }
}

ReadResult<std::int64_t> read_int64(const Value& value, std::int64_t min, std::int64_t max)
{
    std::int64_t n = 0;
    switch (value.type()) {
    case Value::Type::Integer:
        n = value.as_int();
        break;
    case Value::Type::Unsigned:
        if (value.as_uint() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(error_at(ReadErrorKind::OutOfRange, value.offset()));
        n = static_cast<std::int64_t>(value.as_uint());
        break;
    case Value::Type::Float:
        return std::unexpected(
            error_at(value.float_is_integral() ? ReadErrorKind::OutOfRange : ReadErrorKind::WrongType, value.offset()));
    default:
        return std::unexpected(error_at(ReadErrorKind::WrongType, value.offset()));
    }
    if (n < min || n > max)
        return std::unexpected(error_at(ReadErrorKind::OutOfRange, value.offset()));
    return n;
}

ReadResult<std::uint64_t> read_uint64(const Value& value, std::uint64_t min, std::uint64_t max)
{
    std::uint64_t n = 0;
    switch (value.type()) {
    case Value::Type::Integer:
        // Integer holds what the lexer read with a minus sign; "-0" is zero.
        if (value.as_int() < 0)
            return std::unexpected(error_at(ReadErrorKind::OutOfRange, value.offset()));
        n = static_cast<std::uint64_t>(value.as_int());
        break;
    case Value::Type::Unsigned:
        n = value.as_uint();
        break;
    case Value::Type::Float:
        return std::unexpected(
            error_at(value.float_is_integral() ? ReadErrorKind::OutOfRange : ReadErrorKind::WrongType, value.offset()));
    default:
        return std::unexpected(error_at(ReadErrorKind::WrongType, value.offset()));
    }
    if (n < min || n > max)
        return std::unexpected(error_at(ReadErrorKind::OutOfRange, value.offset()));
    return n;
}

ReadResult<UuidBytes> read_uuid(const Value& value)
{
    if (!value.is_string())
        return std::unexpected(error_at(ReadErrorKind::WrongType, value.offset()));
    auto bytes = try_parse_uuid(value.as_string());
    if (!bytes)
        return std::unexpected(error_at(ReadErrorKind::InvalidValue, value.offset()));
    return *bytes;
}

ReadResult<std::string> read_uuid_text(const Value& value)
{
    auto bytes = read_uuid(value);
    if (!bytes)
        return std::unexpected(bytes.error());
    return uuid_format(*bytes);
}

namespace {

std::optional<ReadError> first_repeated_key(const Value& value)
{
    if (value.is_object()) {
        std::unordered_set<std::string_view> keys;
        keys.reserve(value.members().size());
        for (const auto& m : value.members()) {
            if (!keys.insert(m.key).second)
                return error_at(ReadErrorKind::DuplicateMember, m.key_offset);
            if (auto error = first_repeated_key(m.value))
                return error;
        }
    } else if (value.is_array()) {
        for (const auto& item : value.items())
            if (auto error = first_repeated_key(item))
                return error;
    }
    return std::nullopt;
}

} // namespace

ReadResult<nlohmann::ordered_json> read_any(const Value& value)
{
    // Opaque values are kept whole, so a repeated key anywhere inside would be a silent choice.
    if (auto error = first_repeated_key(value))
        return std::unexpected(*error);
    return to_ordered_json(value);
}

namespace {

std::optional<std::size_t> index_of(std::span<const std::string_view> names, std::string_view name)
{
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name)
            return i;
    return std::nullopt;
}

} // namespace

ReadResult<std::pair<std::size_t, const Value*>> read_variant_head(
    const Value& value, std::span<const std::string_view> names, bool allow_bare)
{
    if (value.is_string() && allow_bare) {
        auto index = index_of(names, value.as_string());
        if (!index)
            return std::unexpected(error_at(ReadErrorKind::UnknownVariant, value.offset()));
        return std::pair { *index, &null_value() };
    }
    if (!value.is_object())
        return std::unexpected(error_at(ReadErrorKind::WrongType, value.offset()));
    const auto& members = value.members();
    if (members.size() != 1)
        return std::unexpected(error_at(ReadErrorKind::WrongLength, value.offset()));
    auto index = index_of(names, members.front().key);
    if (!index)
        return std::unexpected(error_at(ReadErrorKind::UnknownVariant, members.front().key_offset));
    return std::pair { *index, &members.front().value };
}

ReadResult<std::size_t> read_enum_index(const Value& value, std::span<const std::string_view> names)
{
    auto head = read_variant_head(value, names, true);
    if (!head)
        return std::unexpected(head.error());
    if (!head->second->is_null())
        return std::unexpected(error_at(ReadErrorKind::WrongType, head->second->offset()));
    return head->first;
}

namespace detail {

std::optional<ReadError> read_record(const Value& value, std::span<const std::string_view> names,
    std::span<const Presence> presence, Forms forms,
    const std::function<std::optional<ReadError>(std::size_t, const Value&)>& read_at)
{
    auto read_one = [&](std::size_t i, const Value& v) -> std::optional<ReadError> {
        auto error = read_at(i, v);
        if (error && error->member.empty())
            error->member = names[i];
        return error;
    };
    if (value.is_object()) {
        std::vector<bool> seen(names.size(), false);
        for (const auto& m : value.members()) {
            auto index = index_of(names, m.key);
            if (!index)
                continue;
            if (seen[*index])
                return error_at(ReadErrorKind::DuplicateMember, m.key_offset, names[*index]);
            seen[*index] = true;
            if (auto error = read_one(*index, m.value))
                return error;
        }
        for (std::size_t i = 0; i < names.size(); ++i)
            if (!seen[i] && presence[i] == Presence::Required)
                return error_at(ReadErrorKind::MissingMember, value.offset(), names[i]);
        return std::nullopt;
    }
    if (value.is_array() && forms != Forms::ObjectOnly) {
        const auto& items = value.items();
        if (items.size() > names.size())
            return error_at(ReadErrorKind::WrongLength, items[names.size()].offset());
        if (forms == Forms::ObjectOrArray && items.size() < names.size())
            return error_at(ReadErrorKind::WrongLength, value.offset(), names[items.size()]);
        for (std::size_t i = 0; i < items.size(); ++i)
            if (auto error = read_one(i, items[i]))
                return error;
        for (std::size_t i = items.size(); i < names.size(); ++i)
            if (presence[i] == Presence::Required)
                return error_at(ReadErrorKind::MissingMember, value.offset(), names[i]);
        return std::nullopt;
    }
    return error_at(ReadErrorKind::WrongType, value.offset());
}

} // namespace detail

std::expected<std::string, std::string> dump_json(const nlohmann::ordered_json& value)
{
    try {
        return value.dump();
    } catch (const std::exception&) {
        return std::unexpected(std::string("text is not valid UTF-8"));
    }
}

std::expected<std::string, std::string> dump_json(const nlohmann::json& value)
{
    try {
        return value.dump();
    } catch (const std::exception&) {
        return std::unexpected(std::string("text is not valid UTF-8"));
    }
}

std::string json_string(std::string_view text)
{
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace core::json
