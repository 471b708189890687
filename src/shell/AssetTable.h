// The shape of the generated front-end table (written at build time by lumenpost_embed_assets).
#pragma once

#include <cstddef>

namespace shell {

struct AssetEntry {
    const char* path;              ///< from the front-end folder, with a leading "/"
    const unsigned char* data;     ///< Brotli stream
    std::size_t compressed_size;
    std::size_t plain_size;
};

struct AssetTable {
    const AssetEntry* entries;
    std::size_t entry_count;
    const char* const* script_hashes; ///< "'sha256-…'" of each script file's plain bytes
    std::size_t script_hash_count;
};

namespace generated {
extern const AssetTable k_asset_table;
}

} // namespace shell
