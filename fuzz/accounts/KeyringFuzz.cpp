// Feeds arbitrary bytes to the reader of a backup's keyring section; an accepted entry has a
// canonical account id.
#include "accounts/PgpKeyring.h"
#include "core/Log.h"
#include "core/Uuid.h"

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
    auto entries = accounts::keyring_section_from_json(text);
    if (!entries)
        return 0;
    for (const auto& entry : *entries)
        if (!core::is_canonical_uuid(entry.account_id))
            std::abort();
    return 0;
}
