// Feeds arbitrary bytes to the backup file's document reader (no key derivation); an accepted
// manifest encodes again, and the encoding reads back to the same manifest.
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
    auto archive = backup::read_backup_archive(text);
    if (!archive)
        return 0;
    auto manifest = backup::encode_manifest(archive->manifest);
    if (!manifest)
        return 0; // text that is not valid UTF-8 cannot be written again
    auto again = backup::read_backup_archive(
        "{\"manifest\":" + *manifest + ",\"envelope\":" + crypto::key_envelope_to_json(archive->envelope)
        + ",\"payload\":\"\"}");
    if (!again || !(again->manifest == archive->manifest))
        std::abort();
    return 0;
}
