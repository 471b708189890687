#include "smtp/Texts.h"

#include <array>

namespace smtp {

namespace {

constexpr std::array<core::KeyedText, 1> k_texts { {
    { "smtp.submit.empty_message",
        "An empty message can't be sent." },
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

} // namespace smtp
