// The texts a person reads for the IMAP client's refusals and failures: one table of fixed keys,
// and for the keys made of a phase and a reason ("imap.select.refused") a sentence made of the
// phase's words and the reason's.
#pragma once

#include "core/KeyedText.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace imap {

/// Every fixed key of the client whose code's default would not say what happened.
std::span<const core::KeyedText> refusal_texts();
/// A new error of the code with the key as its diagnostic and its text from the table.
core::MailError refusal(core::ErrorCode code, std::string_view key);

/// A phase with the words that name it in a sentence ("open this folder").
struct PhaseWords {
    std::string_view phase;
    std::string_view words;
};
/// A phase key's reason (".refused") with the code it comes with and its sentence, in which
/// "{}" stands for the phase's words.
struct ReasonText {
    std::string_view suffix;
    core::ErrorCode code;
    std::string_view pattern;
};
std::span<const PhaseWords> phase_words();
std::span<const ReasonText> reason_texts();
/// The sentence of "imap." + phase + suffix for that code, if the reason has one for the code.
std::optional<std::string> phase_text(core::ErrorCode code, std::string_view phase, std::string_view suffix);

} // namespace imap
