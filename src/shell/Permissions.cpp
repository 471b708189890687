/*
 * Answers yes or no to three questions: may a window's page use an operation, does an address
 * belong to the app origin, and may an address go to the opener. The answers come from constant
 * tables and the arguments alone, with no state kept between calls. An operation needs an exact
 * key, while window labels and opener addresses go through the same wildcard matcher. What is not
 * listed is refused.
 */
#include "shell/Permissions.h"

#include "shell/ShellConfig.h"

#include <algorithm>
#include <array>

namespace shell {
namespace {

// The shell's own version query is "app|tauri_version" in the grant's list of built-in sets;
// here it is kept under its neutral name.
constexpr std::array<std::string_view, 114> k_keys = {
    "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
    "plugin:app|remove_listener", "plugin:app|supports_multiple_windows", "plugin:app|version",
    "plugin:app|shell_version",
    "plugin:dialog|confirm", "plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save",
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba", "plugin:image|size",
    "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
    "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new", "plugin:menu|popup",
    "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at", "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked", "plugin:menu|set_enabled",
    "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
    "plugin:notification|batch", "plugin:notification|cancel", "plugin:notification|check_permissions",
    "plugin:notification|create_channel", "plugin:notification|delete_channel", "plugin:notification|get_active",
    "plugin:notification|get_pending", "plugin:notification|is_permission_granted",
    "plugin:notification|list_channels", "plugin:notification|notify", "plugin:notification|permission_state",
    "plugin:notification|register_action_types", "plugin:notification|register_listener",
    "plugin:notification|remove_active", "plugin:notification|request_permission", "plugin:notification|show",
    "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
    "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
    "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
    "plugin:resources|close",
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_with_as_template", "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click", "plugin:tray|set_temp_dir_path", "plugin:tray|set_title",
    "plugin:tray|set_tooltip", "plugin:tray|set_visible",
    "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools", "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name", "plugin:window|available_monitors", "plugin:window|current_monitor",
    "plugin:window|cursor_position", "plugin:window|get_all_windows", "plugin:window|inner_position",
    "plugin:window|inner_size", "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top",
    "plugin:window|is_closable", "plugin:window|is_decorated", "plugin:window|is_enabled", "plugin:window|is_focused",
    "plugin:window|is_fullscreen", "plugin:window|is_maximizable", "plugin:window|is_maximized",
    "plugin:window|is_minimizable", "plugin:window|is_minimized", "plugin:window|is_resizable",
    "plugin:window|is_visible", "plugin:window|monitor_from_point", "plugin:window|outer_position",
    "plugin:window|outer_size", "plugin:window|primary_monitor", "plugin:window|scale_factor",
    "plugin:window|scene_identifier", "plugin:window|theme", "plugin:window|title",
};

// "*" stands for any run of characters; the pattern must cover the whole text.
bool glob_match(std::string_view pattern, std::string_view text)
{
    // Greedy match with one point of return. `star` is the last "*" seen and `resume` the text
    // position where its run currently ends. With "a*bc" against "abbc", the star first takes
    // nothing, "b" matches, then "c" fails against the second "b"; the star grows by one character
    // and "bc" matches the rest.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        // The star is tested before the literal comparison, so a "*" in the pattern is a wildcard
        // even where the text holds a "*" too.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // Going back to the latest star is enough: an earlier one could not reach a match that
            // this one misses. `resume` grows on each return, so the loop ends.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // Stars left over match the empty run, which also lets "*" match an empty text. Anything else
    // left in the pattern means the text was too short.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

} // namespace

bool is_app_origin(std::string_view uri)
{
    if (!uri.starts_with(k_origin))
        return false;
    uri.remove_prefix(k_origin.size());
    return uri.empty() || uri[0] == '/' || uri[0] == '?' || uri[0] == '#';
}

std::span<const std::string_view> permission_keys() { return k_keys; }

Access facility_access(std::string_view key, std::string_view window_label, std::string_view page_uri)
{
    // The key is compared whole, so a "*" in it has no special meaning. The order of the tests
    // does not affect the result, and a caller cannot tell which one failed.
    if (std::ranges::find(k_keys, key) == k_keys.end() || !glob_match(k_window_label, window_label)
        || !is_app_origin(page_uri))
        return Access::NotAllowed;
    return Access::Allowed;
}

bool opener_url_allowed(std::string_view url)
{
    // Matching is byte for byte and the star may be empty: "tel:" alone passes, while "TEL:1" does
    // not.
    constexpr std::string_view k_patterns[] = { "mailto:*", "tel:*", "http://*", "https://*" };
    return std::ranges::any_of(k_patterns, [&](std::string_view pattern) { return glob_match(pattern, url); });
}

} // namespace shell
