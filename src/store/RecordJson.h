// JSON helpers of the record stores: compact writing of the stored forms (members in declaration
// order, UTF-8 written as is) and whole-text decoding through the strict core reader, with the
// store's failure handling (log "store.json_encode_failed" / "store.json_decode_failed" with the
// store name, return "store.<store>.json_encode_failed" / "json_decode_failed").
#pragma once

#include "core/Address.h"
#include "core/Error.h"
#include "core/Json.h"
#include "store/JsonColumn.h"
#include "store/RecordSupport.h"

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace store::detail {

using Json = nlohmann::ordered_json;

/// Compact text through core's one writer.
using core::json::dump_json;

/// Compact text with the store's encode-failure handling.
inline core::Result<std::string> encode_json(std::string_view repo, const Json& value)
{
    return store::to_json(repo, value);
}

/// Parses the whole text and applies the reader, with the store's decode-failure handling.
template<typename Reader> auto decode_json(std::string_view repo, std::string_view text, const Reader& reader)
{
    return store::from_json(repo, text, reader);
}

// Stored forms shared by several stores: a MailboxAddress object (display_name string or null,
// local_part, domain, canonical_display), address lists and text lists.
Json address_to_value(const core::MailboxAddress& address);
Json address_list_to_value(const std::vector<core::MailboxAddress>& list);
Json string_list_to_value(const std::vector<std::string>& list);
/// Reader of one address: members in any order, display_name may be missing or null, or the
/// array of the four values in member order.
core::json::ReadResult<core::MailboxAddress> read_address(const core::json::Value& value);
core::json::ReadResult<std::vector<core::MailboxAddress>> read_address_list(const core::json::Value& value);
core::json::ReadResult<std::vector<std::string>> read_string_list(const core::json::Value& value);

/// Nesting depth of a parsed value: a scalar is 0, [] is 1, [[]] is 2.
std::size_t json_depth(const core::json::Value& value);

} // namespace store::detail
