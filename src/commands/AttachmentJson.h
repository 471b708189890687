// The written form of an attachment with its contents (attachment_get's reply), apart from the
// compose reader so that it can be used beside the attachment fetch's own record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace commands {

/// One attachment in its written form: compact, members filename, mime_type, bytes (decimal
/// integers), inline, content_id (null when absent), every member written.
std::string attachment_payload_json(std::string_view filename, std::string_view mime_type,
    std::span<const std::uint8_t> bytes, bool inline_part, const std::optional<std::string>& content_id);

} // namespace commands
