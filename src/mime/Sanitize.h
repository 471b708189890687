// HTML sanitising for display: a fixed allow-list of formatting elements and attributes, links
// forced to rel="noopener noreferrer nofollow", every image blocked (its absolute source moved to
// data-penumbrix-blocked-src), plus a report of the remote resources and active content the
// input referenced. The HTML5 parse is gumbo's (fragment in a div context); the allow-lists, the
// URL check, the attribute filter and the serialiser are ours.
#pragma once

#include "core/Error.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mime {

inline constexpr std::size_t k_max_html_bytes = 8u * 1024u * 1024u;
inline constexpr std::size_t k_max_remote_hosts = 64;
inline constexpr std::string_view k_link_rel_value = "noopener noreferrer nofollow";
inline constexpr std::string_view k_blocked_prefix = "x-penumbrix-blocked:";

struct SanitizedHtml {
    std::string html;
    std::vector<std::string> remote_hosts;
    std::uint64_t remote_reference_count = 0;
    bool active_content = false;
    bool operator==(const SanitizedHtml&) const = default;
};

/// Cleans an HTML body for display. Fails only for an input over 8 MiB ("html body exceeds
/// MAX_HTML_BYTES", MimeLimitExceeded).
[[nodiscard]] core::Result<SanitizedHtml> sanitize_html(std::string_view html);

namespace detail {
/// sanitize_html without its shortcut: the cleaned markup is always parsed and cleaned again until
/// it is its own result. Both give the same; tests and the fuzzer compare them.
[[nodiscard]] core::Result<SanitizedHtml> sanitize_html_every_round(std::string_view html);
} // namespace detail

enum class AttributeAction { Drop, Keep, Replace };

struct AttributeVerdict {
    AttributeAction action = AttributeAction::Keep;
    std::string value; // the new value for Replace
};

/// The HTML document a plain-text body is shown as: "<html><body>", the text with LF as "<br/>",
/// CR dropped and '<' and '&' escaped, then "</body></html>".
[[nodiscard]] std::string text_as_html_source(std::string_view plain);

/// The html of sanitize_html(text_as_html_source(plain)), computed without the HTML parser: that
/// source holds only text and br elements, so its cleaned form is known. The report is empty, since
/// text loads and runs nothing (the raw scan of that source would count "url(" or "@import" written
/// in the text). Fails as sanitize_html does when the source would exceed 8 MiB.
[[nodiscard]] core::Result<SanitizedHtml> sanitize_text_as_html(std::string_view plain);

/// Shown in place of the rest of a plain-text body whose HTML form would exceed 8 MiB.
inline constexpr std::string_view k_too_long_notice = "The rest of this message is too long to show";

/// sanitize_text_as_html for display: a text whose HTML source would exceed 8 MiB is shown up to
/// that size, cut at a line end where one is near, followed by a paragraph with k_too_long_notice.
[[nodiscard]] SanitizedHtml display_text_as_html(std::string_view plain);

/// The per-attribute filter run after the allow-list and URL checks (names in lower case, the value
/// with character references decoded).
[[nodiscard]] AttributeVerdict sanitizer_attribute_filter(
    std::string_view element, std::string_view attribute, std::string_view value);

/// Classifies one candidate resource URL found by the raw-input scan and updates the report.
void record_resource_url(SanitizedHtml& report, std::string_view candidate);

/// The raw-input scan alone (remote references and active content); the html member stays empty.
[[nodiscard]] SanitizedHtml scan_html(std::string_view html);

} // namespace mime
