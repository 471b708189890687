// The shell's fixed configuration: identity, the one window, the page's content security policy
// and the app origin. Nothing here changes at run time or is read from a file.
#pragma once

#include <string_view>

namespace shell {

inline constexpr std::string_view k_product_name = "LumenPost";
inline constexpr std::string_view k_version = "0.4.0";
inline constexpr std::string_view k_identifier = "com.lumenpost.app";
inline constexpr std::string_view k_package_name = "penumbrix-mail-desktop";

inline constexpr std::string_view k_window_label = "main";
inline constexpr std::string_view k_window_title = "Penumbrix Mail";
inline constexpr int k_window_width = 1220;
inline constexpr int k_window_height = 800;
inline constexpr int k_window_min_width = 960;
inline constexpr int k_window_min_height = 620;

/// The custom scheme of the app origin; registered secure and CORS-enabled.
inline constexpr std::string_view k_scheme = "lumenpost";
inline constexpr std::string_view k_origin = "lumenpost://app";
inline constexpr std::string_view k_start_page = "lumenpost://app/index.html";

/// The bridge is a WebKit message handler, no network channel, so connect-src names the app
/// origin alone. Pages get a script-src directive added when served.
inline constexpr std::string_view k_content_security_policy
    = "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self'; connect-src 'self'";

/// The event that hands a clicked link's address to the page (payload {"url": …}).
inline constexpr std::string_view k_link_clicked_event = "lumenpost://link-clicked";

/// The page's background (the darkest ink), painted by the view before the page's first frame.
inline constexpr int k_page_background_rgb[3] = { 18, 21, 27 };

/// The name of the bridge's message handler ("window.webkit.messageHandlers.lumenpost").
inline constexpr std::string_view k_bridge_name = "lumenpost";

/// True when the address is on the app origin ("lumenpost://app" followed by nothing, "/", "?" or "#").
bool is_app_origin(std::string_view uri);

} // namespace shell
