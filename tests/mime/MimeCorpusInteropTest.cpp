// Real mail written by other programs, read by us and by Python's email package (policy default):
// Python's own test messages (Debian libpython3.11-testsuite) and enmime's test data (Debian
// golang-github-jhillyerd-enmime-dev). Subject, addresses, date, attachment names in order and the
// text body must agree, or the difference is listed in k_known with its reason; a listed difference
// that no longer occurs fails too, so the table stays true. No message may hit a limit.
#include "mime/Filename.h"
#include "mime/Parse.h"

#include "TestSupport.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace mime {
namespace {

using nlohmann::json;
using namespace testing_support;

// Fixed install paths of the two Debian packages. corpus_files opens them with an error code, so a
// path that does not exist adds no files instead of throwing.
const char* const k_python_corpus = "/usr/lib/python3.11/test/test_email/data";
const char* const k_enmime_corpus = "/usr/share/gocode/src/github.com/jhillyerd/enmime/testdata";

// Message → field → why we differ from Python on purpose.
const std::map<std::string, std::map<std::string, std::string>>& known_differences()
{
    // Reasons shared by several entries are named once here. The test decides by message and field
    // alone; the reason is printed when a listed difference has gone away.
    static const std::string joined = "text: every text/plain body part of a multipart/mixed is joined in document order "
                                      "(text, image, text); Python's get_body gives the first only";
    static const std::string last_field = "the last occurrence of a field counts; Python's msg[name] gives the first";
    static const std::string not_mailbox = "a value without '@' (or the empty <>) is no mailbox to us; Python keeps it";
    static const std::string reused_boundary = "nested multiparts reuse one boundary: GMime and Python split the parts "
                                               "differently (both are guesses)";
    static const std::string eight_bit = "8-bit text labelled us-ascii: we keep valid UTF-8 and replace the rest with "
                                         "U+FFFD; Python decodes it as ASCII with replacement";
    // The outer keys are names built by case_name, the inner keys are the field names that
    // differences passes to compare. An entry whose outer key matches no corpus file is not looked
    // at, because the test starts from the files it finds.
    static const std::map<std::string, std::map<std::string, std::string>> k_known = {
        { "enmime_low_quality_incorrect_charset", { { "text", eight_bit } } },
        { "enmime_mail_malformed_multiple_address_header_values",
            { { "from", "two mailboxes without a comma between them: GMime reads both, Python the first" } } },
        { "enmime_mail_mime_mixed", { { "text", joined } } },
        { "enmime_mail_mime_signed", { { "text", joined } } },
        { "enmime_mail_mime_bad_content_transfer_encoding",
            { { "text", "a part labelled base64 that is not: both show the text as sent, Python with its line ends "
                        "removed (it joins the lines before decoding)" } } },
        { "enmime_mail_qp_utf8_header_recursed",
            { { "from", "an encoded word that decodes to a line break inside an address: Python refuses the whole "
                        "field, GMime keeps the first mailbox" } } },
        { "enmime_parts_chardet_fail", { { "text", eight_bit } } },
        { "enmime_parts_chardet_success_big_5", { { "text", eight_bit } } },
        { "enmime_parts_chardet_success_iso_8859_1",
            { { "text", "labelled iso-8859-1, read as windows-1252 as the WHATWG label table says; Python reads "
                        "ISO-8859-1 literally" } } },
        { "enmime_parts_multimixed", { { "text", joined } } },
        { "enmime_parts_multiother",
            { { "text", "an unknown multipart subtype is read as mixed, so its text parts join; Python gives the "
                        "first" } } },
        { "enmime_parts_similar_boundary", { { "text", joined } } },
        { "python_data_msg_02", { { "text", joined } } },
        { "python_data_msg_04", { { "text", joined } } },
        { "python_data_msg_05", { { "from", not_mailbox }, { "to", not_mailbox } } },
        { "python_data_msg_10", { { "text", joined } } },
        { "python_data_msg_13", { { "text", joined } } },
        { "python_data_msg_15", { { "to", not_mailbox }, { "attachments", reused_boundary } } },
        { "python_data_msg_20", { { "cc", last_field } } },
        { "python_data_msg_21", { { "text", joined } } },
        { "python_data_msg_22", { { "text", joined } } },
        { "python_data_msg_25", { { "to", last_field } } },
        { "python_data_msg_38", { { "text", reused_boundary } } },
        { "python_data_msg_39", { { "attachments", reused_boundary } } },
        { "python_data_msg_43", { { "from", not_mailbox } } },
        { "python_data_msg_44", { { "text", joined } } },
    };
    // Returning a reference to the one static map matters to the test, which compares find() from
    // one call with end() from another; two copies would make that comparison invalid.
    return k_known;
}

struct CorpusFile {
    std::string name;
    // Empty in the placeholder that corpus_files adds when it finds no message at all.
    std::string path;
    friend void PrintTo(const CorpusFile& c, std::ostream* os) { *os << c.name; }
};

// Joins corpus, parent directory and file stem, then turns what is not a letter or digit into an
// underscore, as gtest names require. For example data/msg_02.txt in the Python corpus becomes
// python_data_msg_02, and the directory low-quality becomes low_quality. The result is also the
// key into known_differences, so changing the scheme means renaming the entries there.
std::string case_name(std::string_view corpus, const std::filesystem::path& path)
{
    std::string name = std::string(corpus) + "_" + path.parent_path().filename().string() + "_" + path.stem().string();
    // The cast matters because isalnum is undefined for negative values, which a plain char gives
    // for bytes above 127.
    for (auto& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

std::vector<CorpusFile> corpus_files()
{
    std::vector<CorpusFile> files;
    auto add = [&files](std::string_view corpus, const std::filesystem::path& dir, std::string_view ext) {
        // The overload with an error code gives an empty range for a missing directory. With one
        // corpus installed its messages are still tested and the other adds nothing.
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
            if (entry.path().extension() == ext)
                files.push_back({ case_name(corpus, entry.path()), entry.path().string() });
    };
    add("python", k_python_corpus, ".txt");
    for (const char* sub : { "mail", "low-quality", "parts" })
        add("enmime", std::filesystem::path(k_enmime_corpus) / sub, ".raw");
    // Directory iteration has no defined order, so sorting keeps the order of the tests the same
    // between runs and machines.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    // One entry with an empty path keeps the suite from being empty, so the absent packages are
    // named by a test instead of the suite having no tests.
    if (files.empty())
        files.push_back({ "corpora_missing", "" });
    return files;
}

std::string read_file(const std::string& path)
{
    // Binary mode keeps the CR and LF bytes as they are in the file. A file that cannot be opened
    // gives an empty string here, not an error.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// LF line ends, no trailing line ends or blanks.
std::string normalised(std::string_view text)
{
    std::string out;
    // A CR is dropped before an LF and at the very end of the text, and kept elsewhere: CR LF
    // becomes LF, while a lone CR between two letters stays and shows up as a difference.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] != '\r' || (i + 1 < text.size() && text[i + 1] != '\n'))
            out += text[i];
    // Blanks are trimmed at the end of the whole text, not at the end of each line, so a lost
    // trailing space inside the body is still found.
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '\t'))
        out.pop_back();
    return out;
}

// GMime takes the comment of "addr (Name)" as the display name, Python takes none; such a name is
// left out of the comparison when the raw message holds it as a comment.
std::string addresses_of(const std::vector<MailboxAddress>& list, std::string_view raw)
{
    std::string out;
    for (const auto& a : list) {
        std::string name = a.display_name.value_or("");
        if (!name.empty() && raw.find("(" + name + ")") != std::string_view::npos)
            name.clear();
        out += "[" + name + "|" + a.local_part + "@" + a.domain + "]";
    }
    return out;
}

std::string addresses_of(const json& list)
{
    std::string out;
    for (const auto& a : list) {
        // Python quotes a local part that is not a dot-atom; the address is the same.
        std::string spec = a[1].get<std::string>();
        if (spec.starts_with('"')) {
            const auto close = spec.find("\"@");
            if (close != std::string::npos)
                spec = spec.substr(1, close - 1) + spec.substr(close + 1);
        }
        // A null name becomes an empty one, matching value_or on our side, so an absent and an
        // empty display name count as equal here.
        out += "[" + (a[0].is_null() ? std::string() : a[0].get<std::string>()) + "|" + spec + "]";
    }
    return out;
}

// Field → (ours, theirs) for every field that differs.
std::map<std::string, std::pair<std::string, std::string>> differences(
    const ParsedMessage& ours, const json& t, std::string_view raw)
{
    // The keys are the field names used in known_differences, and equal fields leave no entry.
    // Text is left out when Python has none and our message also has HTML, because our text can
    // then come from that HTML.
    std::map<std::string, std::pair<std::string, std::string>> out;
    auto compare = [&out](const std::string& field, const std::string& a, const std::string& b) {
        if (a != b)
            out[field] = { a, b };
    };
    // The marker keeps a missing subject apart from an empty one, which would both be an empty
    // string otherwise.
    compare("subject", ours.subject.value_or("<none>"),
        t["subject"].is_null() ? "<none>" : t["subject"].get<std::string>());
    compare("from", addresses_of(ours.from, raw), addresses_of(t["from"]));
    compare("to", addresses_of(ours.to, raw), addresses_of(t["to"]));
    compare("cc", addresses_of(ours.cc, raw), addresses_of(t["cc"]));
    // The peer's timestamp is a JSON number read as a double; the cast cuts it to whole seconds,
    // the unit of to_unix.
    compare("date", ours.date ? std::to_string(ours.date->to_unix()) : "<none>",
        t["date"].is_null() ? "<none>" : std::to_string(static_cast<std::int64_t>(t["date"].get<double>())));
    std::string our_names, their_names;
    for (const auto& a : ours.attachments)
        our_names += "[" + a.filename + "]";
    // Python's names go through our own sanitising first, so a mere clean-up of the name is no
    // difference. A part without a name is passed as nullopt and gets the same fallback on both
    // sides.
    for (const auto& p : t["listed"]) {
        const auto name
            = p["filename"].is_null() ? std::nullopt : std::optional<std::string>(p["filename"].get<std::string>());
        their_names += "["
            + sanitize_attachment_filename(name ? std::optional<std::string_view>(*name) : std::nullopt) + "]";
    }
    // The names are joined in document order, so a different order counts as a difference, not
    // just a missing or extra attachment.
    compare("attachments", our_names, their_names);
    // Python has no text body when the message has only HTML; ours is derived from it then.
    if (!t["text"].is_null() || (ours.text && !ours.sanitized_html))
        compare("text", ours.text ? normalised(*ours.text) : "<none>",
            t["text"].is_null() ? "<none>" : normalised(t["text"].get<std::string>()));
    return out;
}

class MimeCorpusInterop : public testing::TestWithParam<CorpusFile> { };

TEST_P(MimeCorpusInterop, AgreesWithPythonOrTheDifferenceIsListed)
{
    const auto& file = GetParam();
    // The placeholder for missing corpora does not meet this condition, so the message names the
    // packages to install.
    MIME_REQUIRE_PEER(!file.path.empty(), "libpython3.11-testsuite and golang-github-jhillyerd-enmime-dev");
    MIME_REQUIRE_PEER(python_has("email"), "python3 email package");
    const std::string raw = read_file(file.path);
    const auto ours = parse_message(raw);
    // A message over a limit is reported as such first; FAIL then ends the test, because there is
    // nothing to compare with Python's view.
    if (!ours) {
        EXPECT_NE(ours.error().code, core::ErrorCode::MimeLimitExceeded) << ours.error().diagnostic.value_or("");
        FAIL() << "not parsed: " << ours.error().diagnostic.value_or("");
    }
    const auto theirs = run_command(std::string(k_python) + " " + peer_script("email_peer.py") + " " + file.path);
    ASSERT_TRUE(theirs.has_value()) << "the Python peer failed";
    const auto found = differences(*ours, json::parse(*theirs), raw);
    const auto known_it = known_differences().find(file.name);
    // A named empty map lets the reference below bind to either lvalue without a copy, and it
    // lives until the loops are done.
    const std::map<std::string, std::string> none;
    const auto& known = known_it == known_differences().end() ? none : known_it->second;
    // ADD_FAILURE does not end the test, so one run shows each unlisted field with both values.
    for (const auto& [field, values] : found)
        if (!known.contains(field))
            ADD_FAILURE() << field << " differs\n  ours:   " << values.first << "\n  Python: " << values.second;
    // The check in the other direction. If message python_data_msg_20 came to agree on cc, its
    // entry would fail here until it is removed from the table. A misspelt field name in an entry
    // fails the same way.
    for (const auto& [field, reason] : known)
        if (!found.contains(field))
            ADD_FAILURE() << "listed difference in " << field << " no longer occurs (" << reason << ")";
}

INSTANTIATE_TEST_SUITE_P(Corpus, MimeCorpusInterop, testing::ValuesIn(corpus_files()), CaseName {});

} // namespace
} // namespace mime
