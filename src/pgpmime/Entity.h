// The outer structure of a message as the PGP/MIME code reads it (RFC 5322 header and body,
// RFC 2045/2046 Content-Type parameters and multipart bodies as used by RFC 3156): a small, strict,
// bounded reader of its own. It decodes no transfer encoding or character set, never looks below
// the top level of an entity, and does not recognise RFC 2231 parameter continuations.
#pragma once

#include "core/Error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pgpmime {

inline constexpr std::size_t k_max_entity_bytes = 67'108'864;
inline constexpr std::size_t k_max_header_block_bytes = 1'048'576;
inline constexpr std::size_t k_max_header_line_bytes = 16'384;
inline constexpr std::size_t k_max_header_fields = 1024;
inline constexpr std::size_t k_max_boundary_bytes = 70;
inline constexpr std::size_t k_max_multipart_parts = 16;

/// One header field: lower-cased name, the bytes as they stood (lines joined by CR LF), and the
/// unfolded value.
struct HeaderField {
    std::string name;
    std::string raw;
    std::string value;

    bool operator==(const HeaderField&) const = default;
};

enum class PgpMimeKind : std::uint8_t { Encrypted = 0, Signed = 1, None = 2 };

/// Header block and body, both views into the input.
using HeaderBody = std::pair<std::string_view, std::string_view>;

/// MessageParseFailed with the sentence as diagnostic.
core::MailError entity_parse_error(std::string sentence);

[[nodiscard]] core::Result<HeaderBody> split_header_body(std::string_view bytes);
[[nodiscard]] core::Result<std::vector<HeaderField>> parse_header_block(std::string_view block);
[[nodiscard]] std::optional<std::string> content_type_value(const std::vector<HeaderField>& fields);
[[nodiscard]] std::string media_type_of(std::string_view content_type);
[[nodiscard]] std::optional<std::string> content_type_param(std::string_view content_type, std::string_view key);
[[nodiscard]] core::Result<std::string> multipart_boundary(const std::vector<HeaderField>& fields);
/// The body parts in order, views into the body.
[[nodiscard]] core::Result<std::vector<std::string_view>> split_multipart_body(
    std::string_view body, std::string_view boundary);
[[nodiscard]] PgpMimeKind detect_pgp_mime(const std::vector<HeaderField>& fields);
[[nodiscard]] core::Result<PgpMimeKind> classify_pgp_mime(std::string_view message);
/// Every lone LF, lone CR and CR LF becomes CR LF.
[[nodiscard]] std::string canonicalize_line_endings(std::string_view bytes);
/// The raw bytes (each followed by CR LF) of the MIME-Version and Content-* fields, in order.
[[nodiscard]] std::string inner_mime_header_bytes(const std::vector<HeaderField>& fields);
/// The start of a rebuilt message (the outer non-MIME fields, the inner MIME fields and a blank
/// line) and the offset at which the inner entity's body begins.
[[nodiscard]] core::Result<std::pair<std::string, std::size_t>> rebuilt_header(
    const std::vector<HeaderField>& outer_fields, std::string_view inner);
/// The outer non-MIME fields, the inner MIME fields, a blank line and the inner body.
[[nodiscard]] core::Result<std::string> rebuild_inner_message(
    const std::vector<HeaderField>& outer_fields, std::string_view inner);
/// True when a line of the control part reads "Version: 1" (letter case ignored).
[[nodiscard]] bool declares_version_one(std::string_view bytes);

/// UTF-8 decoding in which every invalid sequence becomes U+FFFD.
[[nodiscard]] std::string decode_utf8_lossy(std::string_view bytes);
/// Trims Unicode White_Space from both ends of UTF-8 text.
[[nodiscard]] std::string_view trim_unicode_space(std::string_view text);

} // namespace pgpmime
