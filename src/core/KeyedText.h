// Tables of refusal texts: a refusal's key and the sentence a person reads for it, what was wrong
// with what they did, in their words, and what to do. Each package keeps its keys' texts in one
// table of these (its Texts.cpp), so that they read alike.
#pragma once

#include "core/Error.h"

#include <optional>
#include <span>
#include <string_view>

namespace core {

struct KeyedText {
    std::string_view key;
    std::string_view message;
};

/// The table's message for the key, if the table holds the key.
std::optional<std::string_view> keyed_text(std::span<const KeyedText> table, std::string_view key);
/// A new error of the code with the key as its diagnostic and the table's message for the key
/// (the code's default message when the table has none).
MailError keyed_error(ErrorCode code, std::string_view key, std::span<const KeyedText> table);

} // namespace core
