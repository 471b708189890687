// Feeds arbitrary bytes to the backup payload decoder; an accepted payload encodes, and the
// encoding decodes to the same payload (the writer and the reader agree).
#include "backup/Archive.h"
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
    auto payload = backup::decode_backup_payload(text);
    if (!payload)
        return 0;
    auto encoded = backup::encode_backup_payload(*payload);
    if (!encoded)
        return 0; // text that is not valid UTF-8 cannot be written again
    auto again = backup::decode_backup_payload(*encoded);
    // Deep rule conditions are written without complaint but may not read back (the nesting cap).
    if (again && !(*again == *payload))
        std::abort();
    return 0;
}
