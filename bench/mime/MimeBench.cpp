// Parse and sanitise throughput against the bare libraries on the same bytes: GMime parsing the
// message alone; the peer of parse_message, which is GMime parsing, walking and decoding every
// part (charset conversion of text included) plus a gumbo parse of the HTML body; and gumbo
// parsing the HTML fragment alone. The peer and parse_message run side by side on text-only mail
// of 1 KiB, 64 KiB and 5 MiB, on multipart mail, and on every message of the Python and enmime
// corpora (one benchmark each, "BM_Peer/<name>" next to "BM_ParseMessage/<name>").
#include "mime/Parse.h"
#include "mime/Sanitize.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <filesystem>
#include <fstream>
#include <gmime/gmime.h>
#include <gumbo.h>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Mail-like HTML: a styled head, nested layout tables, paragraphs, links and remote images.
std::string make_html(std::size_t target)
{
    // The three layout elements opened here are closed by the return statement, so the result is
    // balanced at any target. It runs past the target by up to one block plus the closing tags,
    // and a target of 0 gives the bare frame.
    std::string html = "<html><head><style>td{font-family:Arial} .x{color:#333}</style></head><body>"
                       "<table width=\"100%\" cellpadding=\"0\"><tr><td align=\"center\">";
    int i = 0;
    while (html.size() < target) {
        html += "<table class=\"x\" style=\"border:0\"><tr><td style=\"padding:4px\"><p>Paragraph " + std::to_string(i)
            + " with <b>bold</b>, <i>italic</i> &amp; a <a href=\"https://shop.example.com/item?id=" + std::to_string(i)
            + "&amp;utm=mail\" onclick=\"track()\">link</a>.</p><img src=\"https://img" + std::to_string(i % 10)
            + ".example.com/p.png\" width=\"600\" height=\"80\" alt=\"banner\"><div><span>&nbsp;Detail text "
              "that goes on for a while to look like real copy.</span></div></td></tr></table>\n";
        ++i;
    }
    return html + "</td></tr></table></body></html>";
}

// Builds whole lines of 76 characters plus CRLF, so the result is rounded up to a multiple of 78:
// asking for 100 bytes gives 156. Each line decodes to 57 bytes without padding, which keeps the
// joined lines one valid base64 body.
std::string base64_block(std::size_t bytes)
{
    std::string line(76, 'A');
    std::string out;
    while (out.size() < bytes)
        out += line + "\r\n";
    return out;
}

// A multipart/mixed message: alternative text+HTML body of html_bytes, the rest base64 attachments.
std::string make_message(std::size_t total, std::size_t html_bytes)
{
    const std::string html = make_html(html_bytes);
    std::string m = "From: Shop <news@shop.example.com>\r\nTo: you@example.net\r\nSubject: Weekly offers\r\n"
                    "Date: Tue, 15 Dec 2026 10:00:00 +0100\r\nMessage-ID: <bench@shop.example.com>\r\n"
                    "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n"
                    "--mix\r\nContent-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
                    "--alt\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nWeekly offers in plain text.\r\n"
                    "--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
        + html + "\r\n--alt--\r\n";
    int n = 0;
    // The 200 bytes leave room for the part header and the closing boundary, and the condition
    // keeps the unsigned subtraction below from wrapping. At 1 KiB the headers and HTML already
    // fill the total, so no attachment is added; at 5 MiB with 32 KiB of HTML there are four full
    // 1 MiB chunks and a smaller fifth.
    while (m.size() + 200 < total) {
        const std::size_t chunk = std::min<std::size_t>(total - m.size() - 200, 1024 * 1024);
        // The base64 block ends in CRLF, so the next boundary starts on its own line, as MIME
        // requires.
        m += "--mix\r\nContent-Type: application/pdf; name=\"file" + std::to_string(n++)
            + ".pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64_block(chunk);
    }
    return m + "--mix--\r\n";
}

const std::string& message_of(std::size_t total, std::size_t html)
{
    // Built on first request and kept, so generating the text stays out of the timed loops and
    // repeated calls of a benchmark reuse the same bytes. Both sizes form the key because one
    // total is used with different HTML sizes. Map entries do not move on insertion, so returned
    // references stay valid.
    static std::map<std::pair<std::size_t, std::size_t>, std::string> cache;
    auto& entry = cache[{ total, html }];
    if (entry.empty())
        entry = make_message(total, html);
    return entry;
}

const std::string& html_of(std::size_t size)
{
    static std::map<std::size_t, std::string> cache;
    auto& entry = cache[size];
    if (entry.empty())
        entry = make_html(size);
    return entry;
}

// Arguments: total message bytes, HTML body bytes.
void message_args(benchmark::internal::Benchmark* b)
{
    // HTML takes half the message up to a cap of 32 KiB: 1 KiB gives 512 bytes, 64 KiB gives 32
    // KiB, and the larger totals stay at 32 KiB with attachments making up the rest.
    for (std::int64_t total : { 1 << 10, 64 << 10, 1 << 20, 5 << 20 })
        b->Args({ total, std::min<std::int64_t>(total / 2, 32 << 10) });
    for (std::int64_t total : { 64 << 10, 1 << 20, 5 << 20 })
        b->Args({ total, total * 9 / 10 }); // HTML-heavy
}

void BM_GmimeParseAlone(benchmark::State& state)
{
    g_mime_init();
    const auto& raw = message_of(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    // Parts are neither walked nor decoded here, so this is the lower bound for the message
    // benchmarks. Creating the stream and releasing all three objects are inside the timing, as
    // they are in peer_parse.
    for (auto _ : state) {
        GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
        GMimeParser* parser = g_mime_parser_new_with_stream(stream);
        GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
        benchmark::DoNotOptimize(message);
        g_object_unref(message);
        g_object_unref(parser);
        g_object_unref(stream);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}

// Text-only mail: a few header fields and plain paragraphs up to the total size.
std::string make_text_message(std::size_t total)
{
    std::string m = "From: Ann Example <ann@example.org>\r\nTo: Bob <bob@example.net>\r\nSubject: Notes for the week\r\n"
                    "Date: Tue, 15 Dec 2026 10:00:00 +0100\r\nMessage-ID: <text@example.org>\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
    const std::string para = "Here are the notes from Tuesday's meeting. We agreed to move the review to Friday "
                             "and to send the draft around before then.\r\n\r\n";
    // Adds only whole paragraphs that keep the message below the total, so it ends at most one
    // paragraph short.
    while (m.size() + para.size() < total)
        m += para;
    return m;
}

const std::string& text_message_of(std::size_t total)
{
    static std::map<std::size_t, std::string> cache;
    auto& entry = cache[total];
    if (entry.empty())
        entry = make_text_message(total);
    return entry;
}

// The peer's part handling: decode every leaf (text through its charset), remember the first HTML.
void decode_part(GMimeObject* part, std::string& html)
{
    // Multiparts and embedded messages hold no content of their own; peer_parse reaches their
    // children through the iterator.
    if (!GMIME_IS_PART(part))
        return;
    // The wrapper and the content type below are borrowed from the part, so neither is released
    // here.
    GMimeDataWrapper* wrapper = g_mime_part_get_content(GMIME_PART(part));
    if (!wrapper)
        return;
    GMimeStream* memory = g_mime_stream_mem_new();
    GMimeStream* target = memory;
    GMimeContentType* type = g_mime_object_get_content_type(part);
    const bool is_text = g_mime_content_type_is_type(type, "text", "*");
    const char* charset = g_mime_object_get_content_type_parameter(part, "charset");
    // Only text in another declared charset is converted: ISO-8859-1 goes through the filter,
    // while UTF-8 in any letter case, or text with no charset, is written as it is.
    if (is_text && charset && g_ascii_strcasecmp(charset, "utf-8") != 0 && g_ascii_strcasecmp(charset, "us-ascii") != 0) {
        // An unknown charset yields no filter; target then stays the plain memory stream and the
        // bytes are kept unconverted.
        if (GMimeFilter* filter = g_mime_filter_charset_new(charset, "utf-8")) {
            target = g_mime_stream_filter_new(memory);
            g_mime_stream_filter_add(GMIME_STREAM_FILTER(target), filter);
            // The filter stream holds its own reference, so this drops just the local one.
            g_object_unref(filter);
        }
    }
    // Writing through the wrapper undoes the transfer encoding, such as base64; the charset
    // filter, if there is one, sees the decoded bytes.
    g_mime_data_wrapper_write_to_stream(wrapper, target);
    // The filter may still hold back a tail, which has to reach the memory stream before its byte
    // array is read.
    g_mime_stream_flush(target);
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory));
    // The byte array belongs to the memory stream, so the HTML is copied out before the release
    // below. An empty HTML part leaves the string empty and lets a later one take its place.
    if (html.empty() && g_mime_content_type_is_type(type, "text", "html"))
        html.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
    benchmark::DoNotOptimize(bytes->data);
    // Without a filter both names point to one stream, and releasing it twice would be an error.
    if (target != memory)
        g_object_unref(target);
    g_object_unref(memory);
}

void peer_parse(const std::string& raw)
{
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    if (message) {
        std::string html;
        GMimePartIter* iter = g_mime_part_iter_new(GMIME_OBJECT(message));
        // The root is decoded directly because the loop advances the iterator before its first
        // read. For a single-part message this call is the one that decodes the body.
        decode_part(g_mime_message_get_mime_part(message), html);
        while (g_mime_part_iter_next(iter))
            decode_part(g_mime_part_iter_get_current(iter), html);
        g_mime_part_iter_free(iter);
        // Text-only mail has no HTML and skips gumbo altogether.
        if (!html.empty()) {
            GumboOptions options = kGumboDefaultOptions;
            // The HTML is parsed as the content of a div, not as a whole document, the same setup
            // as in BM_GumboParseAlone. The options are also needed to destroy the output, because
            // they carry the deallocator.
            options.fragment_context = GUMBO_TAG_DIV;
            options.fragment_namespace = GUMBO_NAMESPACE_HTML;
            GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
            benchmark::DoNotOptimize(output);
            gumbo_destroy_output(&options, output);
        }
        g_object_unref(message);
    }
    g_object_unref(parser);
    g_object_unref(stream);
}

void run_peer(benchmark::State& state, const std::string& raw)
{
    g_mime_init();
    for (auto _ : state)
        peer_parse(raw);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}

// Counterpart of run_peer on the same bytes. The result is destroyed at the end of each iteration,
// so its release is timed too, and throughput counts raw input bytes, not decoded ones.
void run_parse(benchmark::State& state, const std::string& raw)
{
    for (auto _ : state) {
        auto parsed = mime::parse_message(raw);
        if (!parsed)
            state.SkipWithError(parsed.error().diagnostic.value_or("failed").c_str());
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}

void text_args(benchmark::internal::Benchmark* b)
{
    for (std::int64_t total : { 1 << 10, 64 << 10, 5 << 20 })
        b->Arg(total);
}

void BM_PeerText(benchmark::State& state)
{
    run_peer(state, text_message_of(static_cast<std::size_t>(state.range(0))));
}

void BM_ParseMessageText(benchmark::State& state)
{
    run_parse(state, text_message_of(static_cast<std::size_t>(state.range(0))));
}

// The range order, total and then HTML size, is the one set in message_args.
void BM_Peer(benchmark::State& state)
{
    run_peer(state, message_of(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1))));
}

void BM_ParseMessage(benchmark::State& state)
{
    run_parse(state, message_of(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1))));
}

void html_args(benchmark::internal::Benchmark* b)
{
    for (std::int64_t size : { 1 << 10, 64 << 10, 1 << 20, 5 << 20 })
        b->Arg(size);
}

void BM_GumboParseAlone(benchmark::State& state)
{
    const auto& html = html_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        GumboOptions options = kGumboDefaultOptions;
        options.fragment_context = GUMBO_TAG_DIV;
        options.fragment_namespace = GUMBO_NAMESPACE_HTML;
        GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
        benchmark::DoNotOptimize(output);
        gumbo_destroy_output(&options, output);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}

// Uses the same cached strings as BM_GumboParseAlone, so rows of equal size show what sanitising
// costs beyond the bare parse.
void BM_SanitizeHtml(benchmark::State& state)
{
    const auto& html = html_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto result = mime::sanitize_html(html);
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}

BENCHMARK(BM_PeerText)->Apply(text_args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseMessageText)->Apply(text_args)->Unit(benchmark::kMicrosecond);
// Benchmarks that are compared share one argument function, so their rows line up size by size; a
// size added there reaches all of them.
BENCHMARK(BM_GmimeParseAlone)->Apply(message_args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Peer)->Apply(message_args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseMessage)->Apply(message_args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GumboParseAlone)->Apply(html_args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SanitizeHtml)->Apply(html_args)->Unit(benchmark::kMicrosecond);

// One pair of benchmarks per corpus message that parses (messages we refuse have no peer run).
std::vector<std::string>& corpus_messages()
{
    // A function-local static exists from its first use, which here falls during static
    // initialisation, and it lives on while the registered benchmarks refer to its strings.
    static std::vector<std::string> messages;
    return messages;
}

int register_corpus()
{
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    const std::filesystem::path enmime = "/usr/share/gocode/src/github.com/jhillyerd/enmime/testdata";
    // With the error code passed, a directory that cannot be opened yields an empty range, so a
    // machine without these corpora simply registers no corpus benchmarks.
    for (const auto& dir : { std::filesystem::path("/usr/lib/python3.11/test/test_email/data"), enmime / "mail",
             enmime / "low-quality", enmime / "parts" })
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
            if (entry.path().extension() == ".txt" || entry.path().extension() == ".raw")
                files.push_back(entry.path());
    // Directory iteration has no defined order; sorting keeps the benchmark order the same between
    // runs.
    std::sort(files.begin(), files.end());
    auto& messages = corpus_messages();
    // The lambdas below keep references to elements of this vector. At most one message per file
    // is added, so reserving the full count rules out a reallocation that would leave those
    // references dangling.
    messages.reserve(files.size());
    for (const auto& path : files) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        if (!mime::parse_message(ss.str()))
            continue;
        messages.push_back(ss.str());
        const std::string& raw = messages.back();
        // Directory name plus file stem: a.raw in the mail directory becomes mail/a.
        const std::string name = path.parent_path().filename().string() + "/" + path.stem().string();
        benchmark::RegisterBenchmark(("BM_Peer/" + name).c_str(), [&raw](benchmark::State& s) { run_peer(s, raw); })
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(
            ("BM_ParseMessage/" + name).c_str(), [&raw](benchmark::State& s) { run_parse(s, raw); })
            ->Unit(benchmark::kMicrosecond);
    }
    return 0;
}

// The initialiser runs before main, so the corpus benchmarks are registered by the time the
// library selects and runs them. It also means every corpus file is read and parsed once at each
// start; the value itself is not used.
const int s_registered = register_corpus();

} // namespace

BENCHMARK_MAIN();
