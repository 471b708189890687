// The strict, table-driven JSON reader every stored record and file reader uses (RFC 8259 text).
//
// `parse` turns a text into a `Value` tree and refuses what the ordinary parser lets through: a
// byte-order mark, anything but white space after the document, comments, invalid UTF-8, and
// nesting deeper than `k_max_depth`. Records are then read through a table of members:
//
//     struct Point { std::int64_t x = 0; std::optional<std::string> label; Kind kind {}; };
//     const json::Record<Point> k_point {
//         json::member("x", &Point::x, json::integer<std::int64_t>(-90, 90)),
//         json::optional_member("label", &Point::label),
//         json::member("kind", &Point::kind, json::enumeration<Kind>(k_kind_names)),
//     };
//     core::json::ReadResult<Point> p = json::read(text, k_point);
//
// A record is an object with its members in any order (a repeated known member is refused,
// unknown members are skipped whatever their value, the first missing required member in table
// order is named) or, unless the table says ObjectOnly, an array of the member values in table
// order: exactly one value per member (ObjectOrArray) or, with ObjectOrArrayPrefix, a leading
// run of them where the members left out keep their initial values. Enumerations read "Name" or
// {"Name": null} (`enumeration_name`: "Name" only); tagged variants read {"Name": <inner>}.
// Integers are range-checked and never come from a float or a string.
//
// Member and variant names must outlive their tables (string literals): errors point at them.
// Errors carry the kind of fault, the byte offset and, where one applies, the member or variant
// name from the reader's own table. They never hold any part of the input: readers run over
// decrypted mail and their errors reach the log.
#pragma once

#include "core/Uuid.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace core::json {

enum class ReadErrorKind : std::uint8_t {
    Syntax, ///< not JSON text (includes invalid UTF-8, comments, an unfinished document)
    ByteOrderMark, ///< the text starts with U+FEFF
    TrailingData, ///< something other than white space after the document
    TooDeep, ///< arrays and objects nested deeper than k_max_depth (or the caller's limit)
    TooManyValues, ///< more values than the caller's value budget
    TooLarge, ///< a tree that would take more memory than the caller's budget
    WrongType, ///< a value of another JSON type than the reader accepts
    OutOfRange, ///< an integer outside the reader's range
    MissingMember, ///< a required member is absent (member names it)
    DuplicateMember, ///< a known member appears twice (member names it)
    UnknownVariant, ///< an enumeration or variant name not in the table
    WrongLength, ///< an array form with more values than members, or a variant object with other than one member
    InvalidValue, ///< a value of the right type that the reader refuses (a malformed UUID, a custom check)
};

struct ReadError {
    ReadErrorKind kind {};
    std::size_t offset = 0;
    /// A member or variant name taken from the reader's table (never from the input); may be empty.
    std::string_view member;

    bool operator==(const ReadError&) const = default;
};

template<typename T> using ReadResult = std::expected<T, ReadError>;

std::string_view read_error_kind_name(ReadErrorKind kind);
/// "missing member at byte 12 (member id)": for logs and diagnostics; never quotes input.
std::string read_error_text(const ReadError& error);
/// Writes read_error_text (so test failures print readable errors).
std::ostream& operator<<(std::ostream& os, const ReadError& error);

inline constexpr std::size_t k_max_depth = 128;

struct ObjectMember;

/// One parsed JSON value with the byte offset where it starts. Objects keep every member in
/// document order, repeated keys included, so readers can refuse duplicates.
class Value {
public:
    enum class Type : std::uint8_t { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };

    Type type() const { return m_type; }
    std::size_t offset() const { return m_offset; }
    bool is_null() const { return m_type == Type::Null; }
    bool is_string() const { return m_type == Type::String; }
    bool is_object() const { return m_type == Type::Object; }
    bool is_array() const { return m_type == Type::Array; }
    /// An array parsed with `ParseLimits::pack_byte_arrays` whose items are all integers 0..255:
    /// its items are held as bytes (`byte_items`).
    bool is_byte_array() const { return m_packed; }
    std::span<const std::uint8_t> byte_items() const { return m_bytes; }

    bool as_bool() const { return m_bool; }
    /// For Integer (negative values).
    std::int64_t as_int() const { return m_int; }
    /// For Unsigned (non-negative integers).
    std::uint64_t as_uint() const { return m_uint; }
    double as_double() const { return m_double; }
    /// For Float: the number was written without fraction or exponent (an integer too large to hold).
    bool float_is_integral() const { return m_integral_text; }
    const std::string& as_string() const { return m_string; }
    /// The items of an array. For a byte array they are made on first use (each then carries the
    /// array's offset); readers of large byte arrays use `byte_items` instead. Not thread-safe.
    const std::vector<Value>& items() const;
    const std::vector<ObjectMember>& members() const { return m_members; }
    /// The first member with the key, or null.
    const Value* find(std::string_view key) const;
    /// Overwrites every string and member name of the tree with zeros (for decrypted secrets).
    void wipe() noexcept;

private:
    friend class TreeBuilder;
    Type m_type = Type::Null;
    bool m_bool = false;
    bool m_packed = false;
    bool m_integral_text = false;
    std::size_t m_offset = 0;
    std::int64_t m_int = 0;
    std::uint64_t m_uint = 0;
    double m_double = 0;
    std::string m_string;
    mutable std::vector<Value> m_items;
    std::vector<ObjectMember> m_members;
    std::vector<std::uint8_t> m_bytes;
};

struct ObjectMember {
    std::string key;
    std::size_t key_offset = 0;
    Value value;
};

/// Bounds of one parse: nesting depth (the outermost array or object counts 1) and the number of
/// values (scalars, arrays and objects; member names do not count).
struct ParseLimits {
    std::size_t max_depth = k_max_depth;
    std::size_t max_values = std::numeric_limits<std::size_t>::max();
    /// Arrays of integers 0..255 are kept as bytes, not one tree node per item (attachment
    /// contents written as JSON arrays). Off by default.
    bool pack_byte_arrays = false;
    /// The memory the tree may take, about: each value and member, and the bytes of its strings
    /// and names. A text that would build more is refused (TooLarge) when it gets there.
    std::size_t max_tree_bytes = std::numeric_limits<std::size_t>::max();
};

// ---- writing ----

/// The one compact writer (no white space between tokens, members in the value's own order, UTF-8
/// written as is). Fails, with the writer's text, only on a string that is not valid UTF-8.
std::expected<std::string, std::string> dump_json(const nlohmann::ordered_json& value);
std::expected<std::string, std::string> dump_json(const nlohmann::json& value);
/// A text as one JSON string token (invalid UTF-8 replaced by U+FFFD).
std::string json_string(std::string_view text);

/// Parses a whole document strictly (see the file comment).
ReadResult<Value> parse(std::string_view text);
ReadResult<Value> parse(std::string_view text, const ParseLimits& limits);

/// Copies a value into nlohmann's ordered form (for opaque members kept as JSON).
nlohmann::ordered_json to_ordered_json(const Value& value);

// ---- value readers: callables `ReadResult<T>(const Value&)` ----

template<typename F> using reader_result_t = std::invoke_result_t<const F&, const Value&>;
template<typename F> using reader_value_t = typename reader_result_t<F>::value_type;

ReadResult<bool> read_bool(const Value& value);
ReadResult<std::string> read_string(const Value& value);
/// Any JSON number (integers included) as a double.
ReadResult<double> read_number(const Value& value);
/// A JSON integer within [min, max].
ReadResult<std::int64_t> read_int64(const Value& value, std::int64_t min, std::int64_t max);
ReadResult<std::uint64_t> read_uint64(const Value& value, std::uint64_t min, std::uint64_t max);
/// A string in one of the usual UUID forms (32 hex digits, hyphenated, braced, urn:uuid:), either case.
ReadResult<UuidBytes> read_uuid(const Value& value);
/// The same, returned as the 36-character lower-case hyphenated text.
ReadResult<std::string> read_uuid_text(const Value& value);
ReadResult<nlohmann::ordered_json> read_any(const Value& value);
/// Index of the name in the table for "Name" or {"Name": null}.
ReadResult<std::size_t> read_enum_index(const Value& value, std::span<const std::string_view> names);
/// The single member of a one-member object {"Name": inner}: its index in names and its value.
/// With allow_bare, a bare "Name" string is accepted too and inner is then null.
ReadResult<std::pair<std::size_t, const Value*>> read_variant_head(
    const Value& value, std::span<const std::string_view> names, bool allow_bare);

inline auto boolean()
{
    return [](const Value& v) { return read_bool(v); };
}
inline auto string()
{
    return [](const Value& v) { return read_string(v); };
}
inline auto number()
{
    return [](const Value& v) { return read_number(v); };
}
inline auto uuid()
{
    return [](const Value& v) { return read_uuid(v); };
}
inline auto uuid_text()
{
    return [](const Value& v) { return read_uuid_text(v); };
}
inline auto any()
{
    return [](const Value& v) { return read_any(v); };
}

/// A JSON integer in [min, max] (defaults: the range of T).
template<typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) auto integer(
    T min = std::numeric_limits<T>::min(), T max = std::numeric_limits<T>::max())
{
    return [min, max](const Value& v) -> ReadResult<T> {
        if constexpr (std::is_signed_v<T>) {
            auto r = read_int64(v, static_cast<std::int64_t>(min), static_cast<std::int64_t>(max));
            if (!r)
                return std::unexpected(r.error());
            return static_cast<T>(*r);
        } else {
            auto r = read_uint64(v, static_cast<std::uint64_t>(min), static_cast<std::uint64_t>(max));
            if (!r)
                return std::unexpected(r.error());
            return static_cast<T>(*r);
        }
    };
}

/// null gives an empty optional; anything else goes to the inner reader.
template<typename Reader> auto nullable(Reader inner)
{
    using T = reader_value_t<Reader>;
    return [inner](const Value& v) -> ReadResult<std::optional<T>> {
        if (v.is_null())
            return std::optional<T> {};
        auto r = inner(v);
        if (!r)
            return std::unexpected(r.error());
        return std::optional<T> { std::move(*r) };
    };
}

/// A JSON array whose every item the inner reader accepts.
template<typename Reader> auto list(Reader inner)
{
    using T = reader_value_t<Reader>;
    return [inner](const Value& v) -> ReadResult<std::vector<T>> {
        if (!v.is_array())
            return std::unexpected(ReadError { ReadErrorKind::WrongType, v.offset(), {} });
        std::vector<T> out;
        out.reserve(v.items().size());
        for (const auto& item : v.items()) {
            auto r = inner(item);
            if (!r)
                return std::unexpected(r.error());
            out.push_back(std::move(*r));
        }
        return out;
    };
}

/// What a map reader does with a key given twice.
enum class RepeatedKey : std::uint8_t { Refuse, KeepLater };

/// A JSON object used as a map from key to value; a repeated key is refused, or with KeepLater
/// the later value replaces the earlier one (every value must still read).
template<typename Reader> auto dictionary(Reader inner, RepeatedKey repeated = RepeatedKey::Refuse)
{
    using T = reader_value_t<Reader>;
    return [inner, repeated](const Value& v) -> ReadResult<std::map<std::string, T>> {
        if (!v.is_object())
            return std::unexpected(ReadError { ReadErrorKind::WrongType, v.offset(), {} });
        std::map<std::string, T> out;
        for (const auto& m : v.members()) {
            auto r = inner(m.value);
            if (!r)
                return std::unexpected(r.error());
            auto [at, inserted] = out.try_emplace(m.key, std::move(*r));
            if (!inserted) {
                if (repeated == RepeatedKey::Refuse)
                    return std::unexpected(ReadError { ReadErrorKind::DuplicateMember, m.key_offset, {} });
                at->second = std::move(*r);
            }
        }
        return out;
    };
}

/// Applies fn to what the inner reader gives. fn returns either a plain value or a ReadResult.
template<typename Reader, typename Fn> auto map(Reader inner, Fn fn)
{
    return [inner, fn](const Value& v) {
        using Out = std::invoke_result_t<const Fn&, reader_value_t<Reader>>;
        using Result = std::conditional_t < requires
        {
            typename Out::error_type;
        }
        , Out, ReadResult < Out >> ;
        auto r = inner(v);
        if (!r)
            return Result(std::unexpected(r.error()));
        return Result(fn(std::move(*r)));
    };
}

/// An enumeration whose variant i is named names[i] (E is cast from the index).
template<typename E, std::size_t N> auto enumeration(const std::array<std::string_view, N>& names)
{
    return [names](const Value& v) -> ReadResult<E> {
        auto r = read_enum_index(v, names);
        if (!r)
            return std::unexpected(r.error());
        return static_cast<E>(*r);
    };
}

/// An enumeration read only from a JSON string holding one of the names.
template<typename E, std::size_t N> auto enumeration_name(const std::array<std::string_view, N>& names)
{
    return [names](const Value& v) -> ReadResult<E> {
        if (!v.is_string())
            return std::unexpected(ReadError { ReadErrorKind::WrongType, v.offset(), {} });
        auto r = read_enum_index(v, names);
        if (!r)
            return std::unexpected(r.error());
        return static_cast<E>(*r);
    };
}

// ---- records ----

enum class Presence : std::uint8_t { Required, Optional };
enum class Forms : std::uint8_t {
    ObjectOrArray, ///< an object, or an array with exactly one value per member
    ObjectOrArrayPrefix, ///< an object, or an array of at most one value per member (the rest keep their initial
                         ///< values)
    ObjectOnly,
};

template<typename R> struct MemberSpec {
    std::string_view name;
    Presence presence = Presence::Required;
    /// Reads the member's value into the record; returns an error or nothing.
    std::function<std::optional<ReadError>(const Value&, R&)> read;
};

namespace detail {

template<typename T> struct is_optional : std::false_type {
};
template<typename T> struct is_optional<std::optional<T>> : std::true_type {
    using inner = T;
};
template<typename T> struct is_vector : std::false_type {
};
template<typename T, typename A> struct is_vector<std::vector<T, A>> : std::true_type {
    using inner = T;
};

template<typename Reader, typename R, typename T>
std::function<std::optional<ReadError>(const Value&, R&)> assign_to(T R::*field, Reader reader)
{
    return [field, reader](const Value& v, R& record) -> std::optional<ReadError> {
        auto r = reader(v);
        if (!r)
            return r.error();
        record.*field = std::move(*r);
        return std::nullopt;
    };
}

} // namespace detail

/// The reader a member of type T gets when none is given: bool, std::string, integers (the full
/// range of the type), double, std::optional<U> (null = empty), std::vector<U> and ordered_json.
template<typename T> auto default_reader()
{
    if constexpr (std::is_same_v<T, bool>)
        return boolean();
    else if constexpr (std::is_same_v<T, std::string>)
        return string();
    else if constexpr (std::is_integral_v<T>)
        return integer<T>();
    else if constexpr (std::is_floating_point_v<T>)
        return map(number(), [](double d) { return static_cast<T>(d); });
    else if constexpr (std::is_same_v<T, nlohmann::ordered_json>)
        return any();
    else if constexpr (detail::is_optional<T>::value)
        return nullable(default_reader<typename detail::is_optional<T>::inner>());
    else if constexpr (detail::is_vector<T>::value)
        return list(default_reader<typename detail::is_vector<T>::inner>());
    else
        static_assert(sizeof(T) == 0, "give this member's reader explicitly");
}

/// A required member read into record.*field.
template<typename R, typename T, typename Reader>
MemberSpec<R> member(std::string_view name, T R::*field, Reader reader)
{
    return MemberSpec<R> { name, Presence::Required, detail::assign_to(field, std::move(reader)) };
}
template<typename R, typename T> MemberSpec<R> member(std::string_view name, T R::*field)
{
    return member(name, field, default_reader<T>());
}
/// A member that may be absent (the field then keeps its initial value).
template<typename R, typename T, typename Reader>
MemberSpec<R> optional_member(std::string_view name, T R::*field, Reader reader)
{
    return MemberSpec<R> { name, Presence::Optional, detail::assign_to(field, std::move(reader)) };
}
template<typename R, typename T> MemberSpec<R> optional_member(std::string_view name, T R::*field)
{
    return optional_member(name, field, default_reader<T>());
}
/// A member with a hand-written reader: fn(const Value&, R&) -> std::optional<ReadError>.
template<typename R, typename Fn> MemberSpec<R> custom_member(std::string_view name, Presence presence, Fn fn)
{
    return MemberSpec<R> { name, presence, std::function<std::optional<ReadError>(const Value&, R&)>(std::move(fn)) };
}

namespace detail {
// The table walk shared by every record type; `read_at(i, value)` reads member i.
std::optional<ReadError> read_record(const Value& value, std::span<const std::string_view> names,
    std::span<const Presence> presence, Forms forms,
    const std::function<std::optional<ReadError>(std::size_t, const Value&)>& read_at);
} // namespace detail

/// A record reader built from a member table; itself a value reader for R.
template<typename R> class Record {
public:
    Record(std::initializer_list<MemberSpec<R>> members, Forms forms = Forms::ObjectOrArray)
        : m_forms(forms)
    {
        for (const auto& m : members) {
            m_names.push_back(m.name);
            m_presence.push_back(m.presence);
            m_readers.push_back(m.read);
        }
    }

    /// Reads into a record that starts as R{} (members not given keep R's initial values).
    ReadResult<R> operator()(const Value& value) const
    {
        R record {};
        if (auto error = read_into(value, record))
            return std::unexpected(*error);
        return record;
    }

    /// Reads into an existing record, so a caller can preset defaults.
    std::optional<ReadError> read_into(const Value& value, R& record) const
    {
        return detail::read_record(value, m_names, m_presence, m_forms,
            [&](std::size_t i, const Value& v) { return m_readers[i](v, record); });
    }

private:
    Forms m_forms;
    std::vector<std::string_view> m_names;
    std::vector<Presence> m_presence;
    std::vector<std::function<std::optional<ReadError>(const Value&, R&)>> m_readers;
};

// ---- tagged variants: {"Name": inner} ----

template<typename T> struct VariantSpec {
    std::string_view name;
    /// Reads the inner value; unit variants take null.
    std::function<ReadResult<T>(const Value&)> read;
    bool unit = false;
};

/// A variant whose inner value the reader reads (a Record, usually), converted to T.
template<typename T, typename Reader> VariantSpec<T> variant(std::string_view name, Reader reader)
{
    return VariantSpec<T> { name,
        [reader](const Value& v) -> ReadResult<T> {
            auto r = reader(v);
            if (!r)
                return std::unexpected(r.error());
            return T(std::move(*r));
        },
        false };
}
/// A variant without members: "Name" or {"Name": null}.
template<typename T> VariantSpec<T> unit_variant(std::string_view name, T value)
{
    return VariantSpec<T> { name,
        [value](const Value& v) -> ReadResult<T> {
            if (!v.is_null())
                return std::unexpected(ReadError { ReadErrorKind::WrongType, v.offset(), {} });
            return value;
        },
        true };
}

/// Reads a one-member object {"Name": inner} (or a bare "Name" for unit variants).
template<typename T> class Variants {
public:
    Variants(std::initializer_list<VariantSpec<T>> variants)
        : m_variants(variants)
    {
        for (const auto& v : m_variants)
            m_names.push_back(v.name);
    }

    ReadResult<T> operator()(const Value& value) const
    {
        auto head = read_variant_head(value, m_names, true);
        if (!head)
            return std::unexpected(head.error());
        const auto& spec = m_variants[head->first];
        if (value.is_string() && !spec.unit)
            return std::unexpected(ReadError { ReadErrorKind::WrongType, value.offset(), spec.name });
        auto r = spec.read(*head->second);
        if (!r && r.error().member.empty())
            r.error().member = spec.name;
        return r;
    }

private:
    std::vector<VariantSpec<T>> m_variants;
    std::vector<std::string_view> m_names;
};

/// Parses the text and applies the reader to the whole document.
template<typename Reader> reader_result_t<Reader> read(std::string_view text, const Reader& reader)
{
    auto value = parse(text);
    if (!value)
        return std::unexpected(value.error());
    return reader(*value);
}

} // namespace core::json
