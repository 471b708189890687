// The texts a person reads for the SMTP client refusals: one table, keyed as the errors are.
#pragma once

#include "core/KeyedText.h"

#include <span>
#include <string_view>

namespace smtp {

/// Every refusal key of the package whose code's default would not say what happened, with its
/// message.
std::span<const core::KeyedText> refusal_texts();
/// A new error of the code with the key as its diagnostic and its text from the table.
core::MailError refusal(core::ErrorCode code, std::string_view key);

} // namespace smtp
