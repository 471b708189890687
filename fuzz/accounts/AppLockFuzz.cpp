// Feeds arbitrary bytes to the reader of "applock.json". What it accepts must write as the file
// text and read back to the same lock.
#include "accounts/AppLock.h"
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
    auto lock = accounts::stored_lock_from_json(text);
    if (!lock)
        return 0;
    auto again = accounts::stored_lock_from_json(accounts::stored_lock_to_file_text(*lock));
    if (!again || !(*again == *lock))
        std::abort();
    return 0;
}
