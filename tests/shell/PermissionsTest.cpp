// The window's grant and the opener's scope.
#include "shell/Permissions.h"
#include "shell/ShellConfig.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(Permissions, TableHoldsTheGrantsKeysOnce)
{
    auto keys = shell::permission_keys();
    // The count is pinned, so adding or removing a grant must be matched by a change here.
    EXPECT_EQ(keys.size(), 114U);
    // The set drops repeated keys, so equal sizes mean that no key occurs twice.
    std::set<std::string_view> unique(keys.begin(), keys.end());
    EXPECT_EQ(unique.size(), keys.size());
}

// One call to judge: the facility's key, the label of the calling window and the address of the
// page that makes the call.
struct AccessCase {
    const char* name;
    const char* key;
    const char* label;
    const char* page;
    shell::Access expected;
};

class PermissionsAccess : public testing::TestWithParam<AccessCase> { };

TEST_P(PermissionsAccess, DecidesTheCall)
{
    const auto& c = GetParam();
    EXPECT_EQ(shell::facility_access(c.key, c.label, c.page), c.expected);
}

// Access needs a granted key, the main window and a page of the app's origin. The lookalike row
// begins with the very text of the origin, so a bare prefix comparison would let it through.
const AccessCase k_access_cases[] = {
    { "dialog_open_from_main", "plugin:dialog|open", "main", "lumenpost://app/index.html", shell::Access::Allowed },
    { "other_window_label", "plugin:dialog|open", "second", "lumenpost://app/index.html", shell::Access::NotAllowed },
    { "open_path_not_granted", "plugin:opener|open_path", "main", "lumenpost://app/", shell::Access::NotAllowed },
    { "remote_page", "plugin:dialog|open", "main", "https://example.org/", shell::Access::NotAllowed },
    { "origin_lookalike", "plugin:dialog|open", "main", "lumenpost://app.evil/", shell::Access::NotAllowed },
    { "srcdoc_frame_page", "plugin:event|listen", "main", "about:srcdoc", shell::Access::NotAllowed },
    { "key_case_differs", "plugin:Dialog|open", "main", "lumenpost://app/", shell::Access::NotAllowed },
};

INSTANTIATE_TEST_SUITE_P(Table, PermissionsAccess, testing::ValuesIn(k_access_cases),
    [](const testing::TestParamInfo<AccessCase>& param_info) { return std::string(param_info.param.name); });

TEST(Permissions, OpenerScopeCoversTheWholeAddress)
{
    for (const char* url : { "mailto:a@example.org", "tel:+123", "http://example.org/", "https://example.org/a?b" })
        EXPECT_TRUE(shell::opener_url_allowed(url)) << url;
    // The leading space and the leading x show that the scheme must start at the first character,
    // and https:/x that both slashes are required. The app's own scheme is refused as well.
    for (const char* url : { "file:///etc/passwd", "javascript:alert(1)", " https://x", "xhttps://x", "https:/x",
             "data:text/html,x", "", "lumenpost://app/" })
        EXPECT_FALSE(shell::opener_url_allowed(url)) << url;
}

} // namespace
