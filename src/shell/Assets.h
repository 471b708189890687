// Embedded front-end assets: the generated Brotli table, looked up by exact path and decompressed
// anew on every request (libbrotlidec), and the serving routine for the app origin: path
// normalisation, the ".html" and "/index.html" variants, the page fallback, the content type, the
// content security policy with the script hashes on pages, and the CORS header on every answer.
#pragma once

#include "shell/AssetTable.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

class EmbeddedAssets {
public:
    explicit EmbeddedAssets(const AssetTable& table)
        : m_table(table)
    {
    }

    /// The plain bytes of the entry whose path equals `path` exactly, or nothing.
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;
    /// The build's script hashes followed by the page's own (the pages hold no inline script).
    [[nodiscard]] std::vector<std::string> script_hashes(std::string_view page_path) const;
    /// Every stored path.
    [[nodiscard]] std::vector<std::string_view> list() const;

private:
    const AssetTable& m_table;
};

/// The assets built into this program.
const EmbeddedAssets& embedded_assets();

struct AssetResponse {
    int status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::uint8_t> body;
    std::string served_path;
};

/// Answers one request of the web view for `origin` ("lumenpost://app"); `csp` is the configured
/// policy, to which pages get a script-src directive of 'self' and their script hashes.
[[nodiscard]] AssetResponse serve_asset(
    const EmbeddedAssets& assets, std::string_view uri, std::string_view origin, std::string_view csp);

} // namespace shell
