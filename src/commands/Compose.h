// Compose input: the "compose" argument of message_send, message_save_draft and
// message_send_later read into `mailops::ComposeInput` (object form, or a positional array of the
// 14 members in their written order), and the written form of an attachment with its contents.
//
// The payload must be parsed with `ParseLimits::pack_byte_arrays` (the dispatcher does): an
// attachment's "bytes" array is then copied out of one packed buffer, never read item by item.
#pragma once

#include "core/Json.h"
#include "mailops/Outgoing.h"

#include <any>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace commands {

/// Reads a compose value (object or positional array), with the reader's own fault.
[[nodiscard]] core::json::ReadResult<mailops::ComposeInput> read_compose_input(const core::json::Value& compose);

/// The same; the failure is the cause text of the dispatcher's invalid-args reply for "compose".
[[nodiscard]] std::expected<mailops::ComposeInput, std::string> compose_input_from_json(
    const core::json::Value& compose);

/// The command table's decoder for "compose": a `mailops::ComposeInput` held in the std::any
/// (bodies take it with `context.record<mailops::ComposeInput>(i)`).
std::expected<std::any, std::string> decode_compose(const core::json::Value& value);

/// One attachment in its written form: compact, members filename, mime_type, bytes (decimal
/// integers), inline, content_id (null when absent), every member written.
std::string attachment_payload_json(std::string_view filename, std::string_view mime_type,
    std::span<const std::uint8_t> bytes, bool inline_part, const std::optional<std::string>& content_id);

} // namespace commands
