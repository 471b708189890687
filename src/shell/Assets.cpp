/*
 * Turns a request address into a response built from a table of compressed files. serve_asset
 * reduces the address to a path, tries up to four candidate paths through EmbeddedAssets::get,
 * then derives the content type and, for pages, the policy header from the path that matched
 * rather than from the one requested. The table is only read and every body is a new buffer owned
 * by its response, so nothing carries over from one request to the next.
 */
#include "shell/Assets.h"

#include "core/Log.h"

#include <brotli/decode.h>

#include <algorithm>

namespace shell {
namespace {

constexpr std::string_view k_log_target = "penumbrix_mail_desktop::shell::assets";

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "%41" becomes "A"; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The bound keeps both digits inside the text: in "%41" i is 0 and i + 2 is 2, below the
        // length 3, so it decodes to 4 * 16 + 1 = 65. A "%4" at the end is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hex_value(text[i + 1]);
            int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                // Steps over the two digits, so a decoded "%" is not read again: "%2541" gives
                // "%41", not "A".
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Request address → the asset path without its leading "/" ("" for the root).
std::string request_path(std::string_view uri, std::string_view origin)
{
    if (uri.starts_with(origin))
        uri.remove_prefix(origin.size());
    // The cut comes before decoding, so an escaped "%3F" or "%23" stays part of the path and only
    // a literal "?" or "#" ends it.
    if (auto cut = uri.find_first_of("?#"); cut != std::string_view::npos)
        uri = uri.substr(0, cut);
    std::string path = percent_decode(uri);
    // One slash at most goes at each end. For "/" this step already leaves the text empty, and the
    // next one finds nothing to erase.
    if (path.ends_with('/'))
        path.pop_back();
    if (path.starts_with('/'))
        path.erase(0, 1);
    return path;
}

// Case counts in the endings, so ".HTML" gets the general binary type, as does an empty path.
std::string content_type_of(std::string_view path)
{
    if (path.ends_with(".html"))
        return "text/html";
    if (path.ends_with(".css"))
        return "text/css";
    if (path.ends_with(".js"))
        return "text/javascript";
    if (path.ends_with(".svg"))
        return "image/svg+xml";
    if (path.ends_with(".png"))
        return "image/png";
    if (path.ends_with(".woff2"))
        return "font/woff2";
    if (path.ends_with(".json"))
        return "application/json";
    return "application/octet-stream";
}

} // namespace

std::optional<std::vector<std::uint8_t>> EmbeddedAssets::get(std::string_view path) const
{
    for (std::size_t i = 0; i < m_table.entry_count; ++i) {
        const AssetEntry& entry = m_table.entries[i];
        if (path != entry.path)
            continue;
        std::vector<std::uint8_t> plain(entry.plain_size);
        // Goes in as the buffer's capacity and comes back as the number of bytes written, so a
        // stream giving more or fewer bytes than plain_size is refused.
        std::size_t size = plain.size();
        if (BrotliDecoderDecompress(entry.compressed_size, entry.data, &size, plain.data()) != BROTLI_DECODER_RESULT_SUCCESS
            || size != plain.size())
            return std::nullopt; // the table is built by us; this only guards a broken build
        return plain;
    }
    return std::nullopt;
}

// The page path is ignored: each page gets the hashes of the whole table.
std::vector<std::string> EmbeddedAssets::script_hashes(std::string_view) const
{
    std::vector<std::string> hashes;
    for (std::size_t i = 0; i < m_table.script_hash_count; ++i)
        hashes.emplace_back(m_table.script_hashes[i]);
    return hashes;
}

// The views point at the table's own strings and stay valid only as long as the table does.
std::vector<std::string_view> EmbeddedAssets::list() const
{
    std::vector<std::string_view> paths;
    for (std::size_t i = 0; i < m_table.entry_count; ++i)
        paths.emplace_back(m_table.entries[i].path);
    return paths;
}

const EmbeddedAssets& embedded_assets()
{
    static const EmbeddedAssets assets(generated::k_asset_table);
    return assets;
}

AssetResponse serve_asset(const EmbeddedAssets& assets, std::string_view uri, std::string_view origin, std::string_view csp)
{
    std::string path = request_path(uri, origin);
    if (path.empty())
        path = "index.html";
    // For "mail/inbox" these are "/mail/inbox", "/mail/inbox.html", "/mail/inbox/index.html" and
    // "/index.html". The order matters, as the first hit wins; an unknown path ends at the start
    // page with status 200.
    const std::string candidates[] = { "/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html" };
    AssetResponse response;
    for (std::size_t i = 0; i < std::size(candidates); ++i) {
        if (auto body = assets.get(candidates[i])) {
            response.body = std::move(*body);
            response.served_path = candidates[i];
            break;
        }
        if (i + 1 < std::size(candidates))
            core::log_debug(k_log_target, "asset not found", { { "path", candidates[i] }, { "next", candidates[i + 1] } });
    }
    // The path marks the failure, not the body, since a stored file may itself be empty.
    if (response.served_path.empty())
        response.status = 404; // only a build without "/index.html"
    response.content_type = content_type_of(response.served_path);
    // Tests the path served, so a fallback to "/index.html" gets the policy although the address
    // named something else.
    if (response.served_path.ends_with(".html")) {
        std::string policy(csp);
        policy += "; script-src 'self'";
        for (const auto& hash : assets.script_hashes(response.served_path))
            policy += " " + hash;
        response.headers.emplace_back("Content-Security-Policy", std::move(policy));
    }
    response.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
    return response;
}

} // namespace shell
