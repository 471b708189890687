/*
 * Checks html_to_text, which turns HTML into plain text, against a table of small inputs and their
 * exact output. The rows from text_cases go to a parameterised test, so one row becomes one test
 * and a new case needs just a new row. They cover line breaks, table cells, character references,
 * dropped elements and malformed tags. A separate test gives it more than k_max_text_bytes letters
 * to see where the output stops.
 */
#include "mime/HtmlText.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

namespace mime {
namespace {

struct TextCase {
    const char* name;
    // gtest finds this friend by argument-dependent lookup and prints the case name; without it
    // the struct would be dumped as raw bytes.
    friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }
    std::string html;
    std::string expected;
};

std::vector<TextCase> text_cases()
{
    // Opening and closing tags both count for breaks: a closed list item followed by another gives
    // two, so an empty line, while unclosed items give one. Three br tags still give two breaks,
    // as longer runs are cut down.
    return {
        { "empty", "", "" },
        { "two_paragraphs", "<p>One</p><p>Two</p>", "One\n\nTwo" },
        { "br_gives_one_break", "a<br>b", "a\nb" },
        { "three_br_one_empty_line", "a<br><br><br>b", "a\n\nb" },
        { "table_cells_parted_rows_one_line_each", "<table><tr><td>a</td><td>b</td></tr><tr><th>c</th></tr></table>",
            "a b\nc" },
        { "cells_of_sanitised_table", "<p>x</p><table><tbody><tr><td>c1</td><td>c2</td></tr><tr><td>d1</td><td>d2</td>"
                                      "</tr></tbody></table><p>y</p>",
            "x\n\nc1 c2\nd1 d2\n\ny" },
        { "empty_and_unclosed_cells", "<table><tr><td></td><td>b<td>c<tr><td>d</table>", "b c\nd" },
        { "cell_text_with_blanks", "<tr><td> a </td>\t<td>  b</td></tr>", "a b" },
        { "list_items_one_line_each", "<ul><li>x</li><li>y</li></ul>", "x\n\ny" },
        { "unclosed_list_items", "<ul><li>x<li>y</ul>", "x\ny" },
        { "link_text_only", "<a href=\"https://x\">site</a><img src=\"a\">", "site" },
        { "pre_collapses_spaces_keeps_breaks", "<pre>a    b\nc</pre>", "a b\nc" },
        { "decoded_once", "&amp;lt;", "&lt;" },
        { "hellip_any_case", "&hellip;&HELLIP;", "\xE2\x80\xA6\xE2\x80\xA6" },
        { "nbsp_collapses", "a&nbsp; &nbsp;b", "a b" },
        { "no_semicolon_near", "a & b &amp", "a & b &amp" },
        { "unknown_name_stays", "&copy;", "&copy;" },
        { "hex_emoji", "&#x1F600;", "\xF0\x9F\x98\x80" },
        { "decimal_with_plus", "&#+65;", "A" },
        { "surrogate_stays", "&#xD800;", "&#xD800;" },
        { "above_range_stays", "&#x110000;", "&#x110000;" },
        { "hash_without_digits_stays", "&#;&#x;", "&#;&#x;" },
        { "script_dropped", "a<script>var x = '<p>';</script>b", "ab" },
        { "nested_svg_skipped_to_own_close", "<svg><svg></svg>in</svg>out", "out" },
        { "unclosed_skipped", "a<style>b", "a" },
        { "quoted_gt_in_tag", "<p title=\"a>b\">x</p>", "x" },
        { "comment_dropped", "a<!-- x -->b", "ab" },
        { "comment_ends_at_first_gt", "a<!-- <p> -->b", "a -->b" },
        { "lt_then_other_char_swallows", "a < b > c", "a c" },
        { "uppercase_tags", "<P>a</P><DIV>b</DIV>", "a\n\nb" },
        { "crlf_lines", "a\r\n\r\n\r\nb", "a\n\nb" },
        { "leading_and_trailing_breaks", "<p><p>a<p><p>", "a" },
    };
}

class HtmlTextTable : public testing::TestWithParam<TextCase> { };

TEST_P(HtmlTextTable, Renders)
{
    EXPECT_EQ(html_to_text(GetParam().html), GetParam().expected);
}

// gtest needs the generated names to be unique within the suite and made of letters, digits and
// underscores, so the name column must keep to that.
INSTANTIATE_TEST_SUITE_P(Cases, HtmlTextTable, testing::ValuesIn(text_cases()), testing_support::CaseName {});

TEST(HtmlText, StopsAtTheRawTextLimit)
{
    // Without a limit the output would have k_max_text_bytes + 101 bytes, the letters and one
    // break, so the size check also fails if the break is not counted.
    std::string html(k_max_text_bytes + 100, 'a');
    html.insert(10, "<p>");
    const auto text = html_to_text(html);
    EXPECT_EQ(text.size(), k_max_text_bytes); // 10 letters, a line break, then letters up to the limit
    EXPECT_EQ(text[10], '\n');
}

} // namespace
} // namespace mime
