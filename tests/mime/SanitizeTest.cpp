#include "mime/Sanitize.h"

#include "TestSupport.h"

#include "core/Base64.h"
#include "core/Utf8.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <random>
#include <regex>

namespace mime {
namespace {

SanitizedHtml clean(std::string_view html)
{
    auto result = sanitize_html(html);
    EXPECT_TRUE(result.has_value());
    return result ? *result : SanitizedHtml {};
}

// Exact output for the behaviours the front end relies on.
struct ExactCase {
    const char* name;
    std::string input;
    std::string html;
    bool active;
    std::uint64_t remote_count;
    std::vector<std::string> hosts;
    friend void PrintTo(const ExactCase& c, std::ostream* os) { *os << c.name; }
};

const std::string k_rel = " rel=\"noopener noreferrer nofollow\"";
const std::string k_blocked = " data-penumbrix-blocked=\"true\"";

std::vector<ExactCase> exact_cases()
{
    return {
        { "https_image_blocked", "<img src=\"https://Img.Example.COM/a.png\" alt=\"x\">",
            "<img data-penumbrix-blocked-src=\"https://Img.Example.COM/a.png\" alt=\"x\"" + k_blocked + ">", false, 1,
            { "img.example.com" } },
        { "absolute_path_image_loses_source", "<img src=\"/a.png\">", "<img" + k_blocked + ">", false, 0, {} },
        { "protocol_relative_counted_but_dropped", "<img src=\"//cdn.example.net/a.png\">", "<img" + k_blocked + ">",
            false, 1, { "cdn.example.net" } },
        { "cid_image_kept", "<img src=\"cid:logo@x\">",
            "<img data-penumbrix-blocked-src=\"cid:logo@x\"" + k_blocked + ">", false, 0, {} },
        { "cid_link_dropped", "<a href=\"cid:logo@x\">l</a>", "<a" + k_rel + ">l</a>", false, 0, {} },
        { "javascript_link", "<a href=\"javascript:alert(1)\">t</a>", "<a" + k_rel + ">t</a>", true, 0, {} },
        { "fragment_link_dropped", "<a href=\"#top\">t</a>", "<a" + k_rel + ">t</a>", false, 0, {} },
        { "link_kept_as_written", "<a href=\"HTTPS://Example.com/?a=1&amp;b=2\">t</a>",
            "<a href=\"HTTPS://Example.com/?a=1&amp;b=2\"" + k_rel + ">t</a>", false, 0, {} },
        { "mailto_and_tel_links", "<a href=\"mailto:a@b.c\">m</a><a href=\"tel:+1\">t</a>",
            "<a href=\"mailto:a@b.c\"" + k_rel + ">m</a><a href=\"tel:+1\"" + k_rel + ">t</a>", false, 0, {} },
        { "multiline_title_dropped", "<p title=\"a\nb\">x</p>", "<p>x</p>", false, 0, {} },
        { "data_title_kept_but_active", "<p title=\"data:text/html,x\">x</p>", "<p title=\"data:text/html,x\">x</p>",
            true, 0, {} },
        { "attribute_one_is_active", "<p one=\"1\" on=\"2\">x</p>", "<p>x</p>", true, 0, {} },
        { "attribute_on_alone_not_active", "<p on=\"2\">x</p>", "<p>x</p>", false, 0, {} },
        { "style_element_removed", "<style>p{color:red}</style><p>x</p>", "<p>x</p>", true, 0, {} },
        { "form_removed_content_kept", "<form action=\"https://evil.example/\"><p>x</p></form>", "<p>x</p>", true, 1,
            { "evil.example" } },
        { "import_in_text_is_active", "<p>@IMPORT is a word</p>", "<p>@IMPORT is a word</p>", true, 0, {} },
        { "unknown_tag_starting_like_an_allowed_one", std::string("<A\x0b\0\0B>x</A\x0b\0\0B>y", 17), "xy",
            false, 0, {} },
        { "script_in_comment_without_gt", "<!-- <script -->x", "x", false, 0, {} },
        { "script_in_comment_after_gt", "<!-- > <script> -->x", "x", true, 0, {} },
        { "srcset_counts_absolute_only", "<img srcset=\"a.png 1x, https://s.example/b.png 2x\">",
            "<img" + k_blocked + ">", false, 1, { "s.example" } },
        { "style_url_counted", "<p style=\"background: url( ' https://bg.example/x.png ' )\">x</p>", "<p>x</p>", false,
            1, { "bg.example" } },
        { "post_pass_text_rewritten", "<p> src=\"x-penumbrix-blocked:y</p>", "<p> data-penumbrix-blocked-src=\"y</p>",
            false, 0, {} },
        { "upper_case_names", "<P ONCLICK=\"x()\" TITLE=\"t\">a</P><IMG SRC=\"https://u.example/\">",
            "<p title=\"t\">a</p><img data-penumbrix-blocked-src=\"https://u.example/\"" + k_blocked + ">", true, 1,
            { "u.example" } },
        { "escaping", "<p title='a\"b&lt;'>1 &lt; 2 &amp;&nbsp;&gt;</p>",
            "<p title=\"a&quot;b&lt;\">1 &lt; 2 &amp;&nbsp;&gt;</p>", false, 0, {} },
        { "disallowed_attributes_removed", "<div class=\"c\" id=\"i\" style=\"s\" align=\"center\">x</div>",
            "<div align=\"center\">x</div>", false, 0, {} },
        { "rel_replaced", "<a href=\"https://a.example/\" rel=\"opener\" target=\"_blank\">x</a>",
            "<a href=\"https://a.example/\"" + k_rel + ">x</a>", false, 0, {} },
        { "document_wrappers_removed", "<html><head><title>T</title></head><body><p>x</p></body></html>", "<p>x</p>",
            false, 0, {} },
        { "pre_leading_newline_kept", "<pre>\n\nx</pre>", "<pre>\n\nx</pre>", false, 0, {} },
        { "table_structure", "<table border=\"1\"><tr><td colspan=\"2\">x</td></tr></table>",
            "<table border=\"1\"><tbody><tr><td colspan=\"2\">x</td></tr></tbody></table>", false, 0, {} },
    };
}

class SanitizeExact : public testing::TestWithParam<ExactCase> { };

TEST_P(SanitizeExact, WritesExpectedFragmentAndReport)
{
    const auto& c = GetParam();
    const auto result = clean(c.input);
    EXPECT_EQ(result.html, c.html);
    EXPECT_EQ(result.active_content, c.active);
    EXPECT_EQ(result.remote_reference_count, c.remote_count);
    EXPECT_EQ(result.remote_hosts, c.hosts);
}

INSTANTIATE_TEST_SUITE_P(Cases, SanitizeExact, testing::ValuesIn(exact_cases()), testing_support::CaseName {});

// Script and remote-content vectors: whatever the exact output, nothing in it may run or load.
struct VectorCase {
    const char* name;
    std::string input;
    friend void PrintTo(const VectorCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<VectorCase> xss_vectors()
{
    return {
        { "script", "<script>alert(1)</script>" },
        { "script_upper_split", "<SCR<script>IPT>alert(1)</SCR</script>IPT>" },
        { "img_onerror", "<img src=x onerror=alert(1)>" },
        { "svg_onload", "<svg onload=alert(1)><circle/></svg>" },
        { "svg_script_href", "<svg><a xlink:href=\"javascript:alert(1)\"><text>x</text></a></svg>" },
        { "svg_foreign_object", "<svg><foreignObject><img src=x onerror=alert(1)></foreignObject></svg>" },
        { "math_breakout", "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>" },
        { "math_href", "<math href=\"javascript:alert(1)\">x</math>" },
        { "body_onload", "<body onload=alert(1)>x</body>" },
        { "javascript_href_entities", "<a href=\"&#106;avascript:alert(1)\">x</a>" },
        { "javascript_href_tab", "<a href=\"jav&#x09;ascript:alert(1)\">x</a>" },
        { "javascript_href_space_prefix", "<a href=\" javascript:alert(1)\">x</a>" },
        { "vbscript_href", "<a href=\"vbscript:msgbox(1)\">x</a>" },
        { "data_href", "<a href=\"data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==\">x</a>" },
        { "data_img", "<img src=\"data:image/svg+xml,<svg onload=alert(1)>\">" },
        { "iframe_srcdoc", "<iframe srcdoc=\"<script>alert(1)</script>\"></iframe>" },
        { "iframe_src", "<iframe src=\"https://evil.example/\"></iframe>" },
        { "object_data", "<object data=\"https://evil.example/x.swf\"></object>" },
        { "embed_src", "<embed src=\"https://evil.example/x.swf\">" },
        { "base_href", "<base href=\"https://evil.example/\"><a href=\"x\">y</a>" },
        { "meta_refresh", "<meta http-equiv=\"refresh\" content=\"0;url=https://evil.example/\">" },
        { "link_stylesheet", "<link rel=\"stylesheet\" href=\"https://evil.example/a.css\">" },
        { "style_import", "<style>@import url(https://evil.example/a.css);</style>" },
        { "style_expression", "<div style=\"width: expression(alert(1))\">x</div>" },
        { "style_url", "<div style=\"background:url(https://evil.example/p.gif)\">x</div>" },
        { "moz_binding", "<div style=\"-moz-binding:url(https://evil.example/x.xml#x)\">x</div>" },
        { "form_action", "<form action=\"https://evil.example/\"><input name=a><button>go</button></form>" },
        { "formaction", "<button formaction=\"javascript:alert(1)\">x</button>" },
        { "srcset_remote", "<img srcset=\"https://evil.example/a.png 1x\">" },
        { "picture_source", "<picture><source srcset=\"https://evil.example/a.png\"><img></picture>" },
        { "video_poster",
            "<video poster=\"https://evil.example/p.png\"><source src=\"https://evil.example/v.mp4\"></video>" },
        { "audio_src", "<audio src=\"https://evil.example/a.mp3\" autoplay></audio>" },
        { "background_attr", "<table background=\"https://evil.example/bg.png\"><tr><td>x</td></tr></table>" },
        { "lowsrc", "<img lowsrc=\"https://evil.example/a.png\">" },
        { "noscript_confusion", "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>" },
        { "textarea_confusion", "<textarea><img src=x onerror=alert(1)></textarea>" },
        { "title_confusion", "<title><img src=x onerror=alert(1)></title>" },
        { "xmp_confusion", "<xmp><img src=x onerror=alert(1)></xmp>" },
        { "template_content", "<template><img src=x onerror=alert(1)></template>" },
        { "comment_confusion", "<!--<img src=\"--><img src=x onerror=alert(1)//\">" },
        { "cdata_in_html", "<![CDATA[<img src=x onerror=alert(1)>]]>" },
        { "select_style", "<select><style><img src=x onerror=alert(1)></style></select>" },
        { "nested_a", "<a href=\"https://a.example/\"><a href=\"javascript:alert(1)\">x</a></a>" },
        { "table_foster_script", "<table><script>alert(1)</script><tr><td>x</td></tr></table>" },
        { "unclosed_attribute", "<p title=\"x><img src=x onerror=alert(1)>" },
        { "null_in_tag", std::string("<scr\0ipt>alert(1)</script>", 26) },
        { "entity_in_event", "<img src=x o&#110;error=alert(1)>" },
        { "portal", "<portal src=\"https://evil.example/\"></portal>" },
        { "frameset", "<frameset><frame src=\"https://evil.example/\"></frameset>" },
        { "applet", "<applet code=\"x.class\" codebase=\"https://evil.example/\"></applet>" },
        { "input_image", "<input type=\"image\" src=\"https://evil.example/a.png\">" },
        { "dynsrc", "<img dynsrc=\"https://evil.example/a.avi\">" },
        { "isindex", "<isindex action=\"javascript:alert(1)\" type=image>" },
        { "keygen_autofocus", "<keygen autofocus onfocus=alert(1)>" },
        { "marquee_onstart", "<marquee onstart=alert(1)>x</marquee>" },
        { "details_ontoggle", "<details open ontoggle=alert(1)>x</details>" },
        { "a_ping", "<a href=\"https://a.example/\" ping=\"https://evil.example/\">x</a>" },
        { "img_usemap",
            "<img usemap=\"#m\" src=\"https://evil.example/a.png\"><map name=\"m\"><area "
            "href=\"javascript:alert(1)\"></map>" },
        { "font_face_css", "<font face=\"x;background:url(https://evil.example/)\">x</font>" },
        { "svg_animate", "<svg><animate attributeName=\"href\" values=\"javascript:alert(1)\"/></svg>" },
    };
}

void expect_inert(const std::string& html)
{
    // Elements that run or load; event handlers; any src/href with a script scheme; any style.
    static const std::regex banned(
        R"((<\s*/?\s*(script|iframe|object|embed|svg|math|style|link|meta|base|form|input|button|video|audio|source|frame|frameset|applet|portal|textarea|select|noscript|template|area|map|picture|marquee|details|isindex|keygen)\b)|(\son[a-z]+\s*=)|(\s(src|style|class|id|srcset|background|poster|lowsrc|dynsrc|formaction|action|ping|usemap|data)\s*=)|(javascript:|vbscript:|data:))",
        std::regex::icase);
    EXPECT_FALSE(std::regex_search(html, banned)) << html;
    // Every link carries the rel value, every image the blocked marker.
    static const std::regex tag(R"(<(a|img)\b[^>]*>)", std::regex::icase);
    for (auto it = std::sregex_iterator(html.begin(), html.end(), tag); it != std::sregex_iterator(); ++it) {
        const std::string t = it->str();
        if (t.starts_with("<a"))
            EXPECT_NE(t.find(k_rel), std::string::npos) << t;
        else
            EXPECT_NE(t.find(k_blocked), std::string::npos) << t;
    }
}

class SanitizeVectors : public testing::TestWithParam<VectorCase> { };

TEST_P(SanitizeVectors, OutputRunsAndLoadsNothingAndIsStable)
{
    const auto first = clean(GetParam().input);
    expect_inert(first.html);
    const auto second = clean(first.html);
    EXPECT_EQ(second.html, first.html) << "not idempotent";
}

INSTANTIATE_TEST_SUITE_P(Vectors, SanitizeVectors, testing::ValuesIn(xss_vectors()), testing_support::CaseName {});

TEST(Sanitize, SizeLimitIsExact)
{
    std::string html(k_max_html_bytes, 'a');
    EXPECT_TRUE(sanitize_html(html).has_value());
    html.push_back('a');
    const auto refused = sanitize_html(html);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, core::ErrorCode::MimeLimitExceeded);
    EXPECT_EQ(refused.error().diagnostic, std::optional<std::string>("html body exceeds MAX_HTML_BYTES"));
    EXPECT_EQ(refused.error().message, core::default_message(core::ErrorCode::MimeLimitExceeded));
}

TEST(Sanitize, RemoteHostsStopAt64ButCountGoesOn)
{
    std::string html;
    for (int i = 0; i < 70; ++i)
        html += "<img src=\"https://h" + std::to_string(i) + ".example/a.png\"><img src=\"http://H0.example/\">";
    const auto result = clean(html);
    EXPECT_EQ(result.remote_reference_count, 140u);
    ASSERT_EQ(result.remote_hosts.size(), 64u);
    EXPECT_EQ(result.remote_hosts.front(), "h0.example");
    EXPECT_EQ(result.remote_hosts.back(), "h63.example");
}

TEST(Sanitize, CssReferencesAreRecordedBeforeAttributes)
{
    const auto result = clean("<img src=\"https://second.example/\"><p style=\"x:url(https://first.example/)\">");
    EXPECT_EQ(result.remote_hosts, (std::vector<std::string> { "first.example", "second.example" }));
}

TEST(Sanitize, DeepNestingDoesNotExhaustTheStack)
{
    std::string html;
    for (int i = 0; i < 200000; ++i)
        html += "<div>";
    html += "x";
    const auto result = clean(html);
    EXPECT_NE(result.html.find('x'), std::string::npos);
}

// Tags dropped by the nesting bound change the tree, so the cleaned output must be cleaned again
// until it parses back to itself (a fuzzer input of misnested spans, bold, tables and lists).
TEST(Sanitize, OutputOfTheNestingBoundParsesBackToItself)
{
    std::ifstream in(std::string(MAIL_SOURCE_DIR) + "/fuzz/corpus/mime_sanitize/nesting_bound_second_parse",
        std::ios::binary);
    ASSERT_TRUE(in);
    const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto first = clean(html);
    EXPECT_EQ(clean(first.html).html, first.html);
}

// Random tag soup of the allowed tags, table parts, lists, headings, ruby, anchors, removed and
// unknown elements, stray end tags and white space: the one-round shortcut must give exactly what
// cleaning until the output is its own result gives, and that output must be stable.
TEST(Sanitize, ShortcutGivesWhatEveryRoundGives)
{
    static const std::vector<std::string> tags = { "a href=\"https://a.example/\"", "a", "b", "i", "font color=red",
        "span", "div", "p", "pre", "h1", "h2", "ul", "ol", "li", "dl", "dt", "dd", "table", "tbody", "thead", "tr", "td",
        "th", "caption", "colgroup", "col", "ruby", "rt", "rp", "blockquote", "center", "hr", "br", "img src=\"https://i.example/x.png\"",
        "img", "o:p", "form", "button", "script", "style", "select", "option", "svg", "section", "main", "figure",
        "figcaption", "address", "nav", "strong", "em", "code", "small", "sub", "q", "del", "wbr", "html", "body",
        "textarea", "iframe", "nobr", "marquee", "object", "input type=hidden", "math", "frameset" };
    static const std::vector<std::string> texts = { "x", " ", "\n", "\n\nline", "a & b", "\t", "<", "&nbsp;",
        "\xC2\xA0", "y z", "&#x110000;", "\r\n", "-->", "<!-- c -->", "&amp;" };
    const auto name_of = [](const std::string& tag) { return tag.substr(0, tag.find(' ')); };
    std::mt19937 random(20261216);
    for (int n = 0; n < 4000; ++n) {
        std::string html;
        std::vector<std::string> open;
        const int length = 1 + static_cast<int>(random() % 40);
        for (int k = 0; k < length; ++k) {
            const auto pick = random() % 10;
            if (pick < 4) {
                const std::string& tag = tags[random() % tags.size()];
                html += "<" + tag + ">";
                open.push_back(name_of(tag));
            } else if (pick < 7 && !open.empty()) {
                // Mostly the innermost open element; sometimes another, or one never opened.
                const auto how = random() % 6;
                const std::string name = how < 4 ? open.back()
                    : how == 4                   ? open[random() % open.size()]
                                                 : name_of(tags[random() % tags.size()]);
                html += "</" + name + ">";
                if (how < 4)
                    open.pop_back();
            } else {
                html += texts[random() % texts.size()];
            }
        }
        const auto shortcut = sanitize_html(html);
        const auto every_round = detail::sanitize_html_every_round(html);
        ASSERT_TRUE(shortcut && every_round);
        ASSERT_EQ(shortcut->html, every_round->html) << html;
        ASSERT_EQ(clean(shortcut->html).html, shortcut->html) << html;
    }
}

// Hostile nesting is bounded before the parser: each form costs linear time and settles.
TEST(Sanitize, NestingIsBoundedAndStaysStable)
{
    const auto repeat = [](std::string_view unit, int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += unit;
        return out + "x";
    };
    const std::vector<std::string> inputs = {
        repeat("<div>", 8000),
        repeat("<span><div></span>", 8000),
        repeat("<b><div></b>", 8000),
        repeat("<table><tr><td>", 8000),
        repeat("<ul><li>", 8000),
        repeat("<font color=red>", 8000),
        repeat("<div><b x=1><i x=2></div>", 8000),
        repeat("<p><font>a", 8000),
        repeat("<marquee><p><div>", 8000),
    };
    for (const auto& html : inputs) {
        const auto first = clean(html);
        EXPECT_NE(first.html.find('x'), std::string::npos) << html.substr(0, 40);
        EXPECT_EQ(clean(first.html).html, first.html) << html.substr(0, 40);
    }
    // SVG is removed with its content, however deep.
    for (const auto& html : { repeat("<svg><g>", 8000), repeat("<svg><foreignObject><div>", 8000) })
        EXPECT_EQ(clean(html + "</svg>y").html.find("x"), std::string::npos);
}

TEST(SanitizeReportForms, EscapesCommentsImageSetsAndSrcdocAreCounted)
{
    const std::vector<std::string> inputs = {
        "<div style=\"background:u\\rl(https://a.example/x)\">x</div>",
        "<style>p{background:\\75 rl(https://a.example/x)}</style>",
        "<p style='background:url(/**/https://a.example/x)'>x</p>",
        "<p style=\"background-image:image-set('https://a.example/x' 1x)\">x</p>",
        "<style>p{background-image:-webkit-image-set(\"https://a.example/x\" 2x)}</style>",
        "<iframe srcdoc=\"&lt;img src=&quot;https://a.example/x&quot;&gt;\"></iframe>",
        "<iframe srcdoc='<img src=\"https://a.example/x\">'></iframe>",
    };
    for (const auto& html : inputs) {
        const auto result = clean(html);
        EXPECT_EQ(result.remote_reference_count, 1u) << html;
        EXPECT_EQ(result.remote_hosts, std::vector<std::string> { "a.example" }) << html;
    }
    // A reference inside a CSS comment loads nothing, but the scan as written still counts it.
    EXPECT_EQ(clean("<style>/* url(https://a.example/x) */</style>").remote_reference_count, 1u);
}

TEST(Sanitize, NestingWithinTheBoundIsKept)
{
    std::string html;
    for (int i = 0; i < 500; ++i)
        html += "<div>";
    html += "x";
    for (int i = 0; i < 500; ++i)
        html += "</div>";
    // Unclosed cells, items and paragraphs close themselves and never add up.
    for (int i = 0; i < 2000; ++i)
        html += "<table><tr><td>c<tr><td>d</table><ul><li>a<li>b</ul><p>p<p>q";
    const auto result = clean(html);
    EXPECT_EQ(result.html.substr(0, 500 * 5 + 1), html.substr(0, 500 * 5 + 1));
    std::size_t cells = 0;
    for (auto at = result.html.find("<td>"); at != std::string::npos; at = result.html.find("<td>", at + 1))
        ++cells;
    EXPECT_EQ(cells, 4000u);
}

TEST(Sanitize, MisnestingSettlesToAStableFragment)
{
    // Removing the button leaves a div inside a p, which a parser rebuilds differently.
    const auto first = clean("<p><button><div>x</div></button></p><a href=\"https://a.example/\">1<object><a "
                             "href=\"https://b.example/\">2</a></object></a>");
    EXPECT_EQ(clean(first.html).html, first.html);

    // The parser's adoption agency can leave an anchor inside an anchor around a table.
    const auto nested = clean("l<a/<>/p><table><tr><>l>l<a/<>/p><table><tr><td>x");
    EXPECT_EQ(clean(nested.html).html, nested.html);
}

TEST(SanitizeFilter, Decisions)
{
    EXPECT_EQ(sanitizer_attribute_filter("p", "title", "a\tb").action, AttributeAction::Drop);
    EXPECT_EQ(sanitizer_attribute_filter("p", "title", "a\x7F").action, AttributeAction::Drop);
    const auto img = sanitizer_attribute_filter("img", "src", "cid:x");
    EXPECT_EQ(img.action, AttributeAction::Replace);
    EXPECT_EQ(img.value, "x-penumbrix-blocked:cid:x");
    EXPECT_EQ(sanitizer_attribute_filter("a", "href", "relative").action, AttributeAction::Drop);
    EXPECT_EQ(sanitizer_attribute_filter("a", "href", "tel:1").action, AttributeAction::Keep);
    EXPECT_EQ(sanitizer_attribute_filter("a", "href", "cid:1").action, AttributeAction::Drop);
    EXPECT_EQ(sanitizer_attribute_filter("td", "colspan", "2").action, AttributeAction::Keep);
}

} // namespace
} // namespace mime

namespace mime {
namespace {

TEST(SanitizeText, DirectFormEqualsTheParsedForm)
{
    const std::vector<std::string> texts = {
        "",
        "plain",
        "a < b & c > d\r\nnext line\n\nafter empty",
        std::string("nul\0inside\x01\x7F", 13),
        "nbsp\xC2\xA0here &amp; &lt;literal&gt; &copy",
        " src=\"x-penumbrix-blocked:text",
        "url(https://remote.example/x) and @import and <script>",
        "tab\tform\ffeed\vvertical",
        "\xEF\xBF\xBD replacement and \xF0\x9F\x98\x80 emoji",
    };
    for (const auto& text : texts) {
        const auto direct = sanitize_text_as_html(text);
        const auto parsed = sanitize_html(text_as_html_source(text));
        ASSERT_TRUE(direct && parsed);
        EXPECT_EQ(direct->html, parsed->html);
        // Text loads and runs nothing: words that look like CSS are not counted.
        EXPECT_TRUE(direct->remote_hosts.empty());
        EXPECT_EQ(direct->remote_reference_count, 0u);
        EXPECT_FALSE(direct->active_content);
    }
}

TEST(SanitizeText, RunsAcrossWordBoundariesAndMultibyteText)
{
    // Long runs cross the eight-byte steps; specials at every offset of a word, non-ASCII inside.
    std::string text;
    for (int offset = 0; offset < 17; ++offset) {
        text += std::string(static_cast<std::size_t>(offset), 'a');
        text += "&<>\r\n\xC2\xA0\xC2\x85\xEF\xB7\x90\xF4\x8F\xBF\xBF\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x80\xC3";
        text += std::string("\0\x01\x0B\x1F\x7F\t\f", 7);
    }
    text += " src=\"x-penumbrix-blocked:tail";
    const auto direct = sanitize_text_as_html(text);
    const auto parsed = sanitize_html(text_as_html_source(text));
    ASSERT_TRUE(direct && parsed);
    EXPECT_EQ(direct->html, parsed->html);
}

TEST(SanitizeText, SizeLimitCountsTheHtmlSource)
{
    // Each '<' becomes four bytes in the source, so this text is over the limit as HTML.
    const std::string text(k_max_html_bytes / 4 + 1, '<');
    const auto result = sanitize_text_as_html(text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().diagnostic, std::optional<std::string>("html body exceeds MAX_HTML_BYTES"));
}

TEST(Sanitize, PreNewlineSurvivesARemovedFirstChild)
{
    const auto first = clean("<pre><o:p></o:p>\nx</pre>");
    EXPECT_EQ(first.html, "<pre>\n\nx</pre>");
    EXPECT_EQ(clean(first.html).html, first.html);
}

} // namespace
} // namespace mime

namespace mime {
namespace {

// The privacy report counts what the cleaner removes or blocks, read with character references
// decoded, also inside elements removed with their content.
struct ReportCase {
    const char* name;
    std::string input;
    bool active;
    std::uint64_t remote_count;
    std::vector<std::string> hosts;
    friend void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<ReportCase> report_cases()
{
    return {
        { "svg_image_href", "<svg><image href=\"https://t.example/p.png\"/></svg>", true, 1, { "t.example" } },
        { "svg_image_xlink_href", "<svg><image xlink:href=\"https://t.example/p.png\"/></svg>", true, 1,
            { "t.example" } },
        { "svg_link_is_not_a_load", "<svg><a href=\"https://t.example/\"><text>x</text></a></svg>", true, 0, {} },
        { "css_url_with_quote_entities", "<p style=\"background:url(&quot;https://bg.example/x&quot;)\">x</p>", false,
            1, { "bg.example" } },
        { "css_url_written_with_a_reference", "<div style=\"background:u&#114;l(https://bg.example/y)\">x</div>",
            false, 1, { "bg.example" } },
        { "import_string", "<style>@import 'https://css.example/a.css';</style>", true, 1, { "css.example" } },
        { "import_url_counted_once", "<style>@import url(https://css.example/a.css);</style>", true, 1,
            { "css.example" } },
        { "meta_refresh", "<meta http-equiv=\"Refresh\" content=\"0; URL='https://r.example/go'\">", true, 1,
            { "r.example" } },
        { "meta_refresh_bare_url", "<meta http-equiv=refresh content=\"5,https://r2.example/\">", true, 1,
            { "r2.example" } },
        { "base_href", "<base href=\"https://b.example/\">", true, 1, { "b.example" } },
        { "ping_list", "<a href=\"https://a.example/\" ping=\"https://p1.example/ https://p2.example/\">x</a>", false,
            2, { "p1.example", "p2.example" } },
        { "form_action_and_formaction",
            "<form action=\"https://f.example/\"><button formaction=\"https://g.example/\">b</button></form>", true, 2,
            { "f.example", "g.example" } },
        { "object_codebase", "<object codebase=\"https://c.example/\"></object>", true, 1, { "c.example" } },
        { "image_source_with_entities", "<img src=\"https&#58;//e.example/t.gif\">", false, 1, { "e.example" } },
        { "javascript_with_tab_reference", "<a href=\"java&#x09;script:alert(1)\">x</a>", true, 0, {} },
        { "javascript_with_named_reference", "<a href=\"javascript&colon;alert(1)\">x</a>", true, 0, {} },
        { "image_seen_by_both_views_counted_once", "<img src=\"https://i.example/a?x=1&amp;y=2\">", false, 1,
            { "i.example" } },
        { "style_with_a_reference_elsewhere_counted_once",
            "<p style=\"background:url(https://bg.example/z);font-family:&quot;A&quot;\">x</p>", false, 1,
            { "bg.example" } },
        { "text_url_and_form_action_both_counted", "<p>url(https://t.example/)</p><form action=https://f.example/>",
            true, 2, { "t.example", "f.example" } },
    };
}

class SanitizeReport : public testing::TestWithParam<ReportCase> { };

TEST_P(SanitizeReport, CountsDecodedReferences)
{
    const auto& c = GetParam();
    const auto result = clean(c.input);
    EXPECT_EQ(result.active_content, c.active);
    EXPECT_EQ(result.remote_reference_count, c.remote_count);
    EXPECT_EQ(result.remote_hosts, c.hosts);
}

INSTANTIATE_TEST_SUITE_P(Cases, SanitizeReport, testing::ValuesIn(report_cases()), testing_support::CaseName {});

// A numeric reference beyond U+10FFFF is U+FFFD; gumbo's own reading of such digits overflows.
TEST(SanitizeUtf8, OverflowingReferencesBecomeReplacementCharacters)
{
    const std::string digits(70, '1');
    EXPECT_EQ(clean("&&&#" + digits).html, "&amp;&amp;\xEF\xBF\xBD");
    EXPECT_EQ(clean("<p>a&#" + digits + ";b</p>").html, "<p>a\xEF\xBF\xBD" "b</p>");
    EXPECT_EQ(clean("&#x110000;&#xFFFFFFFFFF;&#X7FFFFFFF").html, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(clean("&#x10FFFD;&#0000000065;&#x41").html, "\xF4\x8F\xBF\xBD" "AA");
    EXPECT_EQ(clean("<p title=\"&#" + digits + ";\">x</p>").html, "<p title=\"\xEF\xBF\xBD\">x</p>");
}

TEST(SanitizeUtf8, FuzzFindingIsValidAndStable)
{
    // Found by fuzz_mime_sanitize: "&&&#" and 70 digits in input that is not UTF-8.
    const auto input = core::base64_decode("+3ZpZGUcdGFCbQBsZT48dHRt7D4mJiYjMTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMT"
                                           "ExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTExbv8A/wNP");
    ASSERT_TRUE(input.has_value());
    const std::string html(input->begin(), input->end());
    const auto first = clean(html);
    EXPECT_TRUE(core::utf8_valid(first.html));
    EXPECT_EQ(clean(first.html).html, first.html);
}

// A reference to a code point that the parser's input decoder refuses comes out as U+FFFD, so the
// next parse reads the same text (written raw, U+000B would come back as U+FFFD).
TEST(SanitizeUtf8, RefusedCodePointsFromReferencesReadBackTheSame)
{
    const std::string fffd = "\xEF\xBF\xBD";
    EXPECT_EQ(clean("a&#11;b").html, "a" + fffd + "b");
    EXPECT_EQ(clean("&#x81;&#xFDD0;&#xFFFE;&#x1FFFF;&#x7F;").html, fffd + fffd + fffd + fffd + fffd);
    EXPECT_EQ(clean("<p title=\"&#x9D;\">x</p>").html, "<p title=\"" + fffd + "\">x</p>");
    EXPECT_EQ(clean("a&#13;b").html, "a\nb");
    EXPECT_EQ(clean("<pre>&#13;x</pre>").html, "<pre>\n\nx</pre>");
    EXPECT_EQ(clean("&#x80;&#x9;&#xA0;").html, "\xE2\x82\xAC\t&nbsp;"); // remapped, or kept
    for (const char* input : { "a&#11;b", "&#x81;", "a&#13;&#10;b", "<pre>&#13;x</pre>", "&#x10FFFF;" }) {
        const auto first = clean(input);
        EXPECT_EQ(clean(first.html).html, first.html) << input;
    }

    // Found by fuzz_mime_sanitize: "&#11" in input that is not UTF-8.
    const auto found = core::base64_decode("+3ZpZGUcdGFCbQBsZT4AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
                                           "AAAAAAAAAAAAAAAAADExMTHVMTExMTExMTExMSYjMTEuMTExMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAw"
                                           "MDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAxMTY0MjY3NzU0bv8A/wNP");
    ASSERT_TRUE(found.has_value());
    const auto first = clean(std::string(found->begin(), found->end()));
    EXPECT_TRUE(core::utf8_valid(first.html));
    EXPECT_EQ(clean(first.html).html, first.html);
}

} // namespace
} // namespace mime
