// Serving the embedded front end: the served bytes against the folder they were built from, the
// path variants and fallbacks, the headers, and the policy's script hash against the openssl
// command line's digest of the served script.
#include "shell/Assets.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace {

constexpr std::string_view k_origin = "lumenpost://app";
// Has no script-src on purpose of the last test: serve_asset appends that directive to pages, with
// the script's hash in it.
constexpr std::string_view k_csp = "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
                                   "font-src 'self'; connect-src 'self'";

std::filesystem::path frontend_dir()
{
    return std::filesystem::path(LP_SHELL_PAGE_DIR);
}

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

// Compares names exactly, including letter case, and returns the first match. An absent header and
// an empty one both give an empty string.
std::string header(const shell::AssetResponse& response, std::string_view name)
{
    for (const auto& [key, value] : response.headers)
        if (key == name)
            return value;
    return {};
}

// Takes the first match in list order, and an empty string if nothing matches; callers assert that
// the result is not empty before relying on it.
std::string first_with_suffix(std::string_view suffix)
{
    for (auto path : shell::embedded_assets().list())
        if (path.ends_with(suffix))
            return std::string(path);
    return {};
}

std::string first_script() { return first_with_suffix(".js"); }

TEST(Assets, EveryFileOfTheFolderIsStoredAndDecodesToItsBytes)
{
    const auto& assets = shell::embedded_assets();
    std::size_t files = 0;
    for (const auto& item : std::filesystem::recursive_directory_iterator(frontend_dir())) {
        if (!item.is_regular_file())
            continue;
        ++files;
        // Builds the stored key from the path below the folder, with forward slashes and a leading
        // one: a file b.js in subfolder a becomes "/a/b.js".
        std::string path = "/" + std::filesystem::relative(item.path(), frontend_dir()).generic_string();
        auto stored = assets.get(path);
        ASSERT_TRUE(stored) << path;
        EXPECT_EQ(*stored, file_bytes(item.path())) << path;
    }
    // The loop proved that each file on disk is stored; equal counts then rule out stored entries
    // with no file behind them.
    EXPECT_EQ(assets.list().size(), files);
}

// A null served stands for the style sheet, found by its suffix, and a null uri is built from the
// origin and the served path.
struct ServeCase {
    const char* name;
    const char* uri;
    const char* served;
};

class AssetsServe : public testing::TestWithParam<ServeCase> { };

TEST_P(AssetsServe, ServesTheExpectedFile)
{
    const auto& c = GetParam();
    // The style sheet's name carries the build's hash: the one stored ".css" file.
    std::string served = c.served ? c.served : first_with_suffix(".css");
    std::string uri = c.uri ? c.uri : std::string(k_origin) + served;
    ASSERT_FALSE(served.empty());
    auto response = shell::serve_asset(shell::embedded_assets(), uri, k_origin, k_csp);
    EXPECT_EQ(response.status, 200);
    // served_path names the file that was sent, not the one requested, so a fallback shows up as
    // /index.html with status 200.
    EXPECT_EQ(response.served_path, served);
    EXPECT_EQ(response.body, *shell::embedded_assets().get(served));
    EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), k_origin);
    // Anything that is not a page is expected to be CSS and to carry no policy. A row for another
    // file type needs this line and the next extended.
    bool page = std::string_view(served).ends_with(".html");
    EXPECT_EQ(response.content_type, page ? "text/html" : "text/css");
    EXPECT_EQ(header(response, "Content-Security-Policy").empty(), !page);
}

// %69 is the letter i, so that row must be decoded before lookup. Lookup is by exact stored name,
// which is why INDEX.HTML and the path with dots match nothing and fall back to the page.
const ServeCase k_serve_cases[] = {
    { "root", "lumenpost://app/", "/index.html" },
    { "root_without_slash", "lumenpost://app", "/index.html" },
    { "page", "lumenpost://app/index.html", "/index.html" },
    { "page_without_extension", "lumenpost://app/index", "/index.html" },
    { "page_with_query", "lumenpost://app/index.html?x=1", "/index.html" },
    { "page_with_fragment", "lumenpost://app/index.html#top", "/index.html" },
    { "page_percent_encoded", "lumenpost://app/%69ndex.html", "/index.html" },
    { "unknown_path_falls_back", "lumenpost://app/no/such/file.js", "/index.html" },
    { "other_letter_case_falls_back", "lumenpost://app/INDEX.HTML", "/index.html" },
    { "traversal_is_only_a_name", "lumenpost://app/../../etc/passwd", "/index.html" },
    { "style_sheet", nullptr, nullptr },
};

INSTANTIATE_TEST_SUITE_P(Table, AssetsServe, testing::ValuesIn(k_serve_cases),
    [](const testing::TestParamInfo<ServeCase>& param_info) { return std::string(param_info.param.name); });

TEST(Assets, PagePolicyNamesTheServedScriptsDigest)
{
    std::string script = first_script();
    ASSERT_FALSE(script.empty());
    auto served = shell::serve_asset(shell::embedded_assets(), "lumenpost://app" + script, k_origin, k_csp);
    EXPECT_EQ(served.content_type, "text/javascript");
    EXPECT_TRUE(header(served, "Content-Security-Policy").empty());

    // The process id in the name keeps test processes that run at the same time from overwriting
    // each other's file.
    auto file = std::filesystem::temp_directory_path() / ("lp-asset-" + std::to_string(getpid()) + ".js");
    // The temporary stream closes at the end of this statement, so openssl reads a complete file.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(served.body.data()),
        static_cast<std::streamsize>(served.body.size()));
    // -binary gives the raw 32 bytes of the digest, the form a policy hash encodes, and not
    // hexadecimal text. In base64 they take 44 characters, well within the line buffer.
    std::string command = "openssl dgst -sha256 -binary '" + file.string() + "' | base64";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[128] = {};
    ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
    pclose(pipe);
    std::filesystem::remove(file);
    std::string digest(line);
    // fgets keeps the line break, which would otherwise end up inside the quoted hash.
    while (!digest.empty() && (digest.back() == '\n' || digest.back() == '\r'))
        digest.pop_back();

    auto page = shell::serve_asset(shell::embedded_assets(), "lumenpost://app/", k_origin, k_csp);
    // The hash must cover the decoded bytes as served. Comparing the whole header also fixes the
    // order of the directives and allows no second hash.
    EXPECT_EQ(header(page, "Content-Security-Policy"), std::string(k_csp) + "; script-src 'self' 'sha256-" + digest + "'");
}

} // namespace
