// Internals shared by the sanitiser's cleaning (Sanitize.cpp) and its report (SanitizeReport.cpp).
#pragma once

#include "mime/Sanitize.h"

#include <algorithm>
#include <array>
#include <gumbo.h>
#include <string_view>

namespace mime::detail {

// Sorted copies of the fixed tables, searched by binary search.
template<std::size_t N> struct NameSet {
    std::array<std::string_view, N> names;
    constexpr explicit NameSet(std::array<std::string_view, N> list)
        : names(list)
    {
        std::sort(names.begin(), names.end());
    }
    [[nodiscard]] bool contains(std::string_view name) const
    {
        return std::binary_search(names.begin(), names.end(), name);
    }
};




/// What the parsed tree references beyond the raw scan: every element (also those the cleaner
/// removes with their content) with attribute values as the parser decoded them, and the loads the
/// raw scan does not look at (form actions, ping, codebase, base href, SVG hrefs, meta refresh,
/// @import strings). Per attribute only the references the raw scan did not count from the value
/// as written are counted.
void report_tree(SanitizedHtml& report, const GumboNode* root);

/// Adds what CSS references once comments are removed and escapes decoded ("u\\rl(", "\\75 rl(",
/// "url(/**/x)") and in image-set() strings, beyond what the url( scan of the CSS as written counts.
void add_decoded_css_references(SanitizedHtml& report, std::string_view css);

/// Adds the tree report to the raw scan's: counts added (saturating), hosts not yet listed
/// appended up to the limit, active content if either saw it.
void merge_reports(SanitizedHtml& raw, const SanitizedHtml& tree);

} // namespace mime::detail
