// The sanitiser on arbitrary input: never crashes, what it writes is valid UTF-8 and stable under
// a second pass, and its one-round shortcut gives what cleaning until settled gives.
#include "mime/Sanitize.h"

#include "core/Utf8.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view html(reinterpret_cast<const char*>(data), size);
    const auto first = mime::sanitize_html(html);
    if (!first)
        return 0;
    if (!core::utf8_valid(first->html))
        __builtin_trap();
    const auto every_round = mime::detail::sanitize_html_every_round(html);
    if (!every_round || every_round->html != first->html)
        __builtin_trap();
    const auto second = mime::detail::sanitize_html_every_round(first->html);
    if (!second || second->html != first->html)
        __builtin_trap();
    // The direct form for plain-text bodies must match what the parser makes of their HTML source.
    if (core::utf8_valid(html) && html.size() < 4096) {
        const auto direct = mime::sanitize_text_as_html(html);
        const auto parsed = mime::sanitize_html(mime::text_as_html_source(html));
        if (!direct || !parsed || direct->html != parsed->html)
            __builtin_trap();
    }
    return 0;
}
