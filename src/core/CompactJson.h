// A reader of compact JSON text in a layout known in advance (no white space, members in a fixed
// order), for the hot paths whose writers produce exactly that layout. It reads literals, strings
// without escapes or control characters, booleans and lists; a caller that finds anything else
// falls back to the general reader (core/Json.h), which then decides.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace core {

class CompactJsonText {
public:
    explicit CompactJsonText(std::string_view text) noexcept
        : m_text(text)
    {
    }

    bool take(std::string_view literal) noexcept
    {
        if (!m_text.starts_with(literal))
            return false;
        m_text.remove_prefix(literal.size());
        return true;
    }
    // A number of one to three digits without a leading zero ("0" itself allowed).
    std::optional<unsigned> small_number() noexcept
    {
        std::size_t digits = 0;
        while (digits < m_text.size() && m_text[digits] >= '0' && m_text[digits] <= '9')
            ++digits;
        if (digits == 0 || digits > 3 || (digits > 1 && m_text[0] == '0'))
            return std::nullopt;
        unsigned value = 0;
        for (std::size_t i = 0; i < digits; ++i)
            value = value * 10 + static_cast<unsigned>(m_text[i] - '0');
        m_text.remove_prefix(digits);
        return value;
    }
    std::optional<bool> boolean() noexcept
    {
        if (take("true"))
            return true;
        if (take("false"))
            return false;
        return std::nullopt;
    }
    std::optional<std::string_view> string() noexcept
    {
        if (!take("\""))
            return std::nullopt;
        for (std::size_t i = 0; i < m_text.size(); ++i) {
            const auto c = static_cast<unsigned char>(m_text[i]);
            if (c == '"') {
                std::string_view value = m_text.substr(0, i);
                m_text.remove_prefix(i + 1);
                return value;
            }
            if (c == '\\' || c < 0x20)
                return std::nullopt;
        }
        return std::nullopt;
    }
    // A list of items, each read by `item`, in "[a,b]" form.
    template<typename Item> bool list(const Item& item)
    {
        if (!take("["))
            return false;
        if (take("]"))
            return true;
        do {
            if (!item())
                return false;
        } while (take(","));
        return take("]");
    }
    bool at_end() const noexcept { return m_text.empty(); }

private:
    std::string_view m_text;
};

} // namespace core
