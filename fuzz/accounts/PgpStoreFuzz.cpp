// Feeds arbitrary bytes to the reader of "pgp.json" (every shape it accepts). What it accepts must
// write as the file text and read back to the same store.
#include "accounts/PgpRecords.h"
#include "core/Log.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static bool quiet = [] {
        core::log_install(core::log_filter_parse("off"), false);
        return true;
    }();
    (void)quiet;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto store = accounts::pgp_store_from_json(text);
    if (!store)
        return 0;
    auto written = accounts::pgp_store_to_json(*store);
    if (!written)
        std::abort();
    auto again = accounts::pgp_store_from_json(*written);
    if (!again || !(*again == *store))
        std::abort();
    return 0;
}
