// The window's grant: the resolved table of facility operations ("plugin:<facility>|<operation>"),
// each allowed to the window "main" for pages of the app origin, and the opener's address scope.
#pragma once

#include <span>
#include <string_view>

namespace shell {

enum class Access : unsigned char { Allowed, NotAllowed };

/// The 114 allowed keys in table order.
std::span<const std::string_view> permission_keys();

/// Step 1 of a facility call: the key must be in the table, the window label must match "main"
/// and the page must be on the app origin.
Access facility_access(std::string_view key, std::string_view window_label, std::string_view page_uri);

/// The opener's scope: the whole address matches "mailto:*", "tel:*", "http://*" or "https://*".
bool opener_url_allowed(std::string_view url);

} // namespace shell
