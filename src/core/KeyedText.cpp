#include "core/KeyedText.h"

namespace core {

std::optional<std::string_view> keyed_text(std::span<const KeyedText> table, std::string_view key)
{
    for (const auto& entry : table)
        if (entry.key == key)
            return entry.message;
    return std::nullopt;
}

MailError keyed_error(ErrorCode code, std::string_view key, std::span<const KeyedText> table)
{
    MailError error = mail_error(code, std::string(key));
    if (auto text = keyed_text(table, key))
        error.message = std::string(*text);
    return error;
}

} // namespace core
