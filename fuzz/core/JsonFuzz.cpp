// Feeds arbitrary bytes to the strict JSON reader and the record readers built on it.
#include "core/Address.h"
#include "core/Error.h"
#include "core/Json.h"
#include "core/Values.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Long plain strings are read past the lexer: the same text with a long run of plain characters
// after its first quote must read the same way, with error offsets past the run moved by its length.
void check_long_run(std::string_view text, const core::json::ReadResult<core::json::Value>& value)
{
    std::size_t quote = text.find('"');
    if (quote == std::string_view::npos)
        return;
    constexpr std::size_t k_run = 300;
    std::string longer(text.substr(0, quote + 1));
    longer.append(k_run, 'Q');
    longer.append(text.substr(quote + 1));
    auto again = core::json::parse(longer);
    if (value.has_value() != again.has_value())
        std::abort();
    if (value)
        return;
    if (value.error().kind != again.error().kind)
        std::abort();
    std::size_t at = value.error().offset;
    if (again.error().offset != (at > quote ? at + k_run : at))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = core::json::parse(text);
    check_long_run(text, value);
    if (!value) {
        if (value.error().offset > size)
            std::abort();
        return 0;
    }
    (void)core::json::read_any(*value);
    (void)core::mail_error_from_stored_value(*value);
    (void)core::mailbox_address_reader()(*value);
    if (auto change = core::local_change_from_json(text)) {
        // What was read must write and read back to the same change.
        auto again = core::local_change_from_json(core::local_change_to_json(*change));
        if (!again || *again != *change)
            std::abort();
    }
    return 0;
}
