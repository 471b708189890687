#include "commands/Texts.h"

#include <array>

namespace commands {

namespace {

constexpr std::array<core::KeyedText, 2> k_texts { {
    { "uidvalidity changed since the message list was fetched; refresh before acting",
        "The server renumbered the messages of this folder since it was listed. Refresh the folder and try again." },
    { "compose.invalid_sender_address",
        "This account's sending address is not a valid e-mail address. Correct it in the account's settings." },
} };

} // namespace

std::span<const core::KeyedText> refusal_texts()
{
    return k_texts;
}

core::MailError refusal(core::ErrorCode code, std::string_view key)
{
    return core::keyed_error(code, key, k_texts);
}

} // namespace commands
