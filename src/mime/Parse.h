// Parsing of one received RFC 5322 / MIME message into a bounded, display-safe record. A scan of
// our own enforces the size and structure limits over the raw bytes before GMime sees them; the
// part walk over GMime's tree runs under further limits with an explicit stack. Every limit breach
// is a MimeLimitExceeded error naming the limit; nothing is ever partially returned.
#pragma once

#include "core/Address.h"
#include "core/Error.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mime {

using core::MailboxAddress;

inline constexpr std::size_t k_max_message_bytes = 64u * 1024u * 1024u;
inline constexpr std::size_t k_max_header_bytes = 1024u * 1024u;
inline constexpr std::size_t k_max_header_line_bytes = 16u * 1024u;
inline constexpr std::size_t k_max_header_count = 1024;
inline constexpr std::size_t k_max_mime_parts = 512;
inline constexpr std::size_t k_max_mime_depth = 32;
inline constexpr std::size_t k_max_references = 128;

/// A Date field value: calendar date, time of day and the signed UTC offset in seconds.
struct MessageDate {
    std::int32_t year = 0;
    std::uint8_t month = 0;
    std::uint8_t day = 0;
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint8_t second = 0;
    std::int32_t utc_offset_seconds = 0;
    bool operator==(const MessageDate&) const = default;
    /// Unix seconds of the instant.
    [[nodiscard]] std::int64_t to_unix() const;
};

struct ParsedAttachment {
    std::string filename;
    std::string mime_type;
    std::string part_path;
    std::optional<std::string> content_id;
    std::uint64_t size_bytes = 0;
    bool inline_ = false; // shown within the body rather than offered as a download
    bool operator==(const ParsedAttachment&) const = default;
};

/// Whether a listed attachment is shown within the body rather than offered as a download: never
/// with the disposition "attachment"; otherwise with "inline" or a Content-ID.
bool attachment_is_inline(std::string_view disposition, bool has_content_id);
/// Whether a part that is not a container is listed as an attachment: every part that is not text
/// (an encapsulated message too), and a text part with the disposition "attachment" or a file name.
bool part_is_listed(std::string_view media_type, std::string_view disposition, bool has_filename);

struct ParsedMessage {
    std::vector<std::string> references;
    std::vector<MailboxAddress> from;
    std::vector<MailboxAddress> to;
    std::vector<MailboxAddress> cc;
    std::vector<MailboxAddress> bcc;
    std::vector<MailboxAddress> reply_to;
    std::vector<std::string> group_names;
    std::vector<std::string> remote_hosts;
    std::uint64_t remote_reference_count = 0;
    bool active_content = false;
    std::vector<ParsedAttachment> attachments;
    std::optional<std::string> message_id;
    std::optional<std::string> in_reply_to;
    std::optional<MailboxAddress> sender;
    std::optional<std::string> subject;
    std::optional<std::string> text;
    std::optional<std::string> sanitized_html;
    std::optional<MessageDate> date;
    std::uint64_t size_bytes = 0;
    std::uint64_t part_count = 0;
    std::uint64_t max_depth = 0;
};

/// Parses a whole message or a header block alone. Limits give MimeLimitExceeded with the limit's
/// text as diagnostic; input without a header block gives MessageParseFailed ("no header block").
[[nodiscard]] core::Result<ParsedMessage> parse_message(std::span<const std::uint8_t> raw);
[[nodiscard]] core::Result<ParsedMessage> parse_message(std::string_view raw);

/// MimeLimitExceeded with the code's default message and the text as diagnostic.
[[nodiscard]] core::MailError mime_limit_error(std::string text);

/// The limit scan over the raw bytes alone (size, header block, lines, fields, Content-Type count,
/// encapsulation with an encoded transfer). Run by parse_message before the parser.
[[nodiscard]] core::Result<void> prescan_message(std::string_view raw);

/// Reads an RFC 5322 date-time (obsolete forms included) and checks its ranges; nothing when the
/// text is not a valid date.
[[nodiscard]] std::optional<MessageDate> parse_message_date(std::string_view text);

} // namespace mime
