// The nesting bound applied to HTML before the HTML parser sees it. Internal to the package.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mime::detail {

/// Open elements the parsed tree may hold at once; browsers' parsers stop nesting at the same
/// depth.
inline constexpr std::size_t k_max_html_depth = 512;
/// Formatting elements (b, font, ...) open since the last table cell, which the parser re-opens
/// after every implied close.
inline constexpr std::size_t k_max_open_formatting = 64;

/// The HTML with every start tag removed that would open an element deeper than k_max_html_depth,
/// or a formatting element beyond k_max_open_formatting, as a model of the HTML5 tree builder's
/// stack of open elements tracks them (implied end tags, scopes, void and raw-text elements); the
/// content of a removed element stays in its place. Nothing when no tag is removed. Linear in the
/// input: the parser's own cost grows with the square of the depth.
[[nodiscard]] std::optional<std::string> bounded_nesting(std::string_view html);

} // namespace mime::detail
