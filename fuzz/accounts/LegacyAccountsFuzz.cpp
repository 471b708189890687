// Feeds arbitrary bytes to the reader of the legacy accounts file; it must refuse or read, never
// crash, and a record it reads converts to a stored account or fails cleanly.
#include "accounts/AccountOps.h"
#include "core/Log.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static bool quiet = [] {
        core::log_install(core::log_filter_parse("off"), false);
        return true;
    }();
    (void)quiet;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto records = accounts::legacy_accounts_from_json(text);
    if (!records)
        return 0;
    for (auto& record : *records)
        (void)store::legacy_account_to_account(std::move(record), 0);
    return 0;
}
