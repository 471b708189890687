/*
 * Calls the IMAP layer's helpers directly on plain values, with no connection or scripted peer. It
 * follows a command's life: guards on the session state, checking and quoting of arguments,
 * capability flags, the mapping of failures, and the conversion of what the server reported. Most
 * groups are a table of cases fed to one parameterised test, where the case name becomes the
 * test's suffix. Failures are compared by their diagnostic key, and in several tables by error
 * code as well. Session, flag and response structs are built by hand, so the order of their
 * members matters to the initialisers here.
 */
#include "imap/Store.h"
#include "imap/Texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace imap {
namespace {

// An error without a diagnostic gives an empty string, so a missing key shows up as a mismatch
// against the expected one.
std::string key_of(const core::MailError& e)
{
    return e.diagnostic.value_or("");
}

// ----- guards -----

struct GuardCase {
    const char* name;
    bool closed;
    std::optional<SelectedMailbox> selected;
    // These three keys belong to the open, selected and writable guards, run on the same session.
    // An empty string means that the guard lets the session through.
    const char* open_key;
    const char* selected_key;
    const char* writable_key;
};

void PrintTo(const GuardCase& c, std::ostream* os)
{
    *os << c.name;
}

// The guards build on each other, so a failure of an earlier one is reported by the later ones
// too: a closed session gives its key three times, even with a good selection. When a selection is
// both reset and read-only, the reset is reported. A read-only selection passes the first two
// guards and fails just the last.
const std::vector<GuardCase> k_guards = {
    { "closed", true, SelectedMailbox { "INBOX", 1, false, false }, "imap.session_closed", "imap.session_closed",
        "imap.session_closed" },
    { "nothing_selected", false, std::nullopt, "", "imap.no_mailbox_selected", "imap.no_mailbox_selected" },
    { "reset", false, SelectedMailbox { "A", 8, true, false }, "", "imap.uid_space_reset", "imap.uid_space_reset" },
    { "reset_and_read_only", false, SelectedMailbox { "A", 8, true, true }, "", "imap.uid_space_reset",
        "imap.uid_space_reset" },
    { "read_only", false, SelectedMailbox { "A", 8, false, true }, "", "", "imap.write_on_read_only_selection" },
    { "writable", false, SelectedMailbox { "A", 8, false, false }, "", "", "" },
};

class Guards : public ::testing::TestWithParam<GuardCase> { };

TEST_P(Guards, report_in_the_documented_order)
{
    const auto& c = GetParam();
    ImapSession s;
    s.closed = c.closed;
    s.selected = c.selected;
    // Success becomes an empty string so that it can be compared with the table's empty keys.
    auto check = [](core::Result<void> r) { return r ? std::string() : key_of(r.error()); };
    EXPECT_EQ(check(ensure_session_open(s)), c.open_key);
    EXPECT_EQ(check(ensure_mailbox_selected(s)), c.selected_key);
    EXPECT_EQ(check(ensure_writable_selection(s)), c.writable_key);
}

INSTANTIATE_TEST_SUITE_P(
    Store, Guards, ::testing::ValuesIn(k_guards), [](const auto& p) { return std::string(p.param.name); });

TEST(Guards, codes_match_their_keys)
{
    ImapSession s;
    // The third member marks the UID space as reset, which is reported as a changed UIDVALIDITY
    // because UIDs held from before no longer name the same messages.
    s.selected = SelectedMailbox { "A", 1, true, false };
    EXPECT_EQ(ensure_mailbox_selected(s).error().code, core::ErrorCode::UidValidityChanged);
    // The reset selection stays in place, but closing the session is what the open guard looks at.
    s.closed = true;
    EXPECT_EQ(ensure_session_open(s).error().code, core::ErrorCode::ImapUnavailable);
}

// ----- arguments -----

struct NameCase {
    const char* name;
    std::string mailbox;
    // Tells the check whether names outside ASCII may be used on the session.
    bool utf8;
    const char* key; // empty: accepted
};

void PrintTo(const NameCase& c, std::ostream* os)
{
    *os << c.name;
}

// The limit is 1024 bytes, inclusive. The same accented name is refused or accepted depending on
// the UTF-8 switch alone. With the switch on, the encoding must still be well formed: C0 AF is an
// overlong slash, ED A0 80 encodes the surrogate U+D800, F4 90 80 80 is U+110000, one past the
// last code point, and a final C3 lacks its second byte. A quote is allowed in a name, since
// quoting for the wire is a separate step.
const std::vector<NameCase> k_names = {
    { "empty", "", true, "imap.mailbox_name.empty" },
    { "exactly_1024", std::string(1024, 'a'), false, "" },
    { "over_1024", std::string(1025, 'a'), false, "imap.mailbox_name.too_long" },
    { "tab", "a\tb", false, "imap.mailbox_name.control_character" },
    { "delete_char", "a\x7f", false, "imap.mailbox_name.control_character" },
    { "c1_u0085", "a\xC2\x85", true, "imap.mailbox_name.control_character" },
    { "accent_without_utf8", "Entw\xC3\xBCrfe", false, "imap.mailbox_name.requires_utf8_accept" },
    { "accent_with_utf8", "Entw\xC3\xBCrfe", true, "" },
    { "overlong_slash_with_utf8", "a\xC0\xAF", true, "imap.mailbox_name.invalid_utf8" },
    { "surrogate_with_utf8", "a\xED\xA0\x80", true, "imap.mailbox_name.invalid_utf8" },
    { "byte_ff_with_utf8", "a\xFF", true, "imap.mailbox_name.invalid_utf8" },
    { "truncated_with_utf8", "Entw\xC3", true, "imap.mailbox_name.invalid_utf8" },
    { "above_10ffff_with_utf8", "a\xF4\x90\x80\x80", true, "imap.mailbox_name.invalid_utf8" },
    { "quote_and_slash_allowed", "a\"b/c", false, "" },
};

class MailboxNames : public ::testing::TestWithParam<NameCase> { };

TEST_P(MailboxNames, are_checked_in_order)
{
    const auto& c = GetParam();
    auto r = validate_mailbox_name(c.mailbox, c.utf8);
    if (std::string(c.key).empty()) {
        ASSERT_TRUE(r);
        // An accepted name comes back unchanged, neither trimmed nor quoted.
        EXPECT_EQ(*r, c.mailbox);
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(key_of(r.error()), c.key);
        EXPECT_EQ(r.error().code, core::ErrorCode::PolicyViolation);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Store, MailboxNames, ::testing::ValuesIn(k_names), [](const auto& p) { return std::string(p.param.name); });

TEST(Arguments, quote_imap_string_escapes_backslash_and_quote)
{
    EXPECT_EQ(quote_imap_string("a\"b\\"), "\"a\\\"b\\\\\"");
    // An empty argument still takes up its place in a command as a pair of quotes.
    EXPECT_EQ(quote_imap_string(""), "\"\"");
}

TEST(Arguments, uid_to_string)
{
    // The largest 32-bit value must print as unsigned; read as signed it would turn into -1.
    EXPECT_EQ(*uid_to_string(4294967295u), "4294967295");
    EXPECT_EQ(key_of(uid_to_string(0).error()), "imap.uid.zero");
}

TEST(Arguments, quote_search_text)
{
    EXPECT_EQ(*quote_search_text("  hello \"x\"  "), "\"hello \\\"x\\\"\"");
    EXPECT_EQ(key_of(quote_search_text("   ").error()), "imap.search_text.empty");
    EXPECT_EQ(key_of(quote_search_text("a\tb").error()), "imap.search_text.control_character");
    EXPECT_EQ(key_of(quote_search_text(std::string(1025, 'x')).error()), "imap.search_text.too_long");
    // Text outside ASCII passes this step. Whether it may travel between quotes depends on the
    // session and is not decided here.
    EXPECT_TRUE(quote_search_text("gr\xC3\xBC\xC3\x9F"));
    EXPECT_EQ(*quote_search_text("two\r\nlines"), "\"two lines\"");
    EXPECT_EQ(key_of(quote_search_text("\r\n").error()), "imap.search_text.empty");
    // The replacement on its own neither trims nor refuses: CRLF CRLF becomes one blank, the tab
    // survives and the final LF leaves a blank at the end. Trimming and the check for control
    // characters belong to quote_search_text.
    EXPECT_EQ(search_text_line_breaks_as_blanks("a\r\n\r\nb\tc\n"), "a b\tc ");
}

struct FlagCase {
    const char* name;
    // The initialisers below give seen, answered, flagged, deleted and draft in that order, then
    // the keywords.
    Flags flags;
    const char* expected; // text, or the key when refused
    bool ok;
};

void PrintTo(const FlagCase& c, std::ostream* os)
{
    *os << c.name;
}

// System flags are written first, in a fixed order, and keywords follow as given. A keyword may
// have 1 to 64 bytes and must be an atom, so a blank, "]", "{" or a byte outside ASCII refuses it.
// "\Seen" is refused as a keyword because it has a member of its own. A backslash name that is not
// a valid atom, such as "\" alone or one with a blank, gets the system flag key and not the atom
// key.
const std::vector<FlagCase> k_flags = {
    { "none", {}, "", true },
    { "seen_flagged_keyword", { true, false, true, false, false, { "Label1" } }, "\\Seen \\Flagged Label1", true },
    { "seen_draft_keyword", { true, false, false, false, true, { "Label1" } }, "\\Seen \\Draft Label1", true },
    { "all_system_in_order", { true, true, true, true, true, {} }, "\\Seen \\Answered \\Flagged \\Deleted \\Draft",
        true },
    { "keyword_64_bytes", { false, false, false, false, false, { std::string(64, 'k') } }, "", true },
    { "keyword_65_bytes", { false, false, false, false, false, { std::string(65, 'k') } },
        "imap.flag_keyword.length_invalid", false },
    { "keyword_empty", { false, false, false, false, false, { "" } }, "imap.flag_keyword.length_invalid", false },
    { "keyword_system_flag", { false, false, false, false, false, { "\\Seen" } }, "imap.flag_keyword.is_a_system_flag",
        false },
    { "keyword_lone_backslash", { false, false, false, false, false, { "\\" } }, "imap.flag_keyword.is_a_system_flag",
        false },
    { "keyword_space", { false, false, false, false, false, { "a b" } }, "imap.flag_keyword.not_an_atom", false },
    { "keyword_bracket", { false, false, false, false, false, { "a]" } }, "imap.flag_keyword.not_an_atom", false },
    { "keyword_brace", { false, false, false, false, false, { "{5}" } }, "imap.flag_keyword.not_an_atom", false },
    { "keyword_non_ascii", { false, false, false, false, false, { "\xC3\xA9" } }, "imap.flag_keyword.not_an_atom",
        false },
    // Backslash flags the server reported (RFC 6154 \Important and the like) are written back.
    { "server_extension_flag_kept", { true, false, false, false, false, { "\\Important", "$Junk" } },
        "\\Seen \\Important $Junk", true },
    { "extension_flag_not_an_atom", { false, false, false, false, false, { "\\Imp ortant" } },
        "imap.flag_keyword.is_a_system_flag", false },
};

class FlagLists : public ::testing::TestWithParam<FlagCase> { };

TEST_P(FlagLists, render_or_refuse)
{
    const auto& c = GetParam();
    auto r = flags_to_imap_list(c.flags);
    if (c.ok) {
        ASSERT_TRUE(r) << key_of(r.error());
        // The row for 64 bytes leaves its expected text empty, so for that row acceptance alone is
        // checked.
        if (std::string(c.name) != "keyword_64_bytes") {
            EXPECT_EQ(*r, c.expected);
        }
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(key_of(r.error()), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Store, FlagLists, ::testing::ValuesIn(k_flags), [](const auto& p) { return std::string(p.param.name); });

TEST(Arguments, xoauth2_initial_response_layout)
{
    auto r = xoauth2_initial_response("me@example.org", "tok");
    // The layout is the user, one \x01, the bearer token and two more \x01, before any Base64
    // encoding. The literal is split after the first \x01 because the "a" of "auth" is a hex digit
    // and would be read as part of the escape.
    EXPECT_EQ(std::string(r.bytes.view()),
        std::string("user=me@example.org\x01"
                    "auth=Bearer tok\x01\x01"));
    EXPECT_FALSE(r.sent);
    // Wiping must also empty the buffer, not merely overwrite it, so the token cannot be read from
    // it afterwards.
    r.bytes.wipe();
    EXPECT_EQ(r.bytes.size(), 0u);
}

// ----- capabilities -----

TEST(Capabilities, names_are_rendered_by_kind)
{
    // An Auth item holds just the mechanism and gets its "AUTH=" prefix here. An Atom keeps the
    // server's spelling, so "idle" stays in lower case; capabilities_from_list does the folding.
    std::vector<CapabilityItem> items { { CapabilityKind::Imap4rev1, "" }, { CapabilityKind::Auth, "PLAIN" },
        { CapabilityKind::Atom, "idle" } };
    EXPECT_EQ(capability_names(items), (std::vector<std::string> { "IMAP4REV1", "AUTH=PLAIN", "idle" }));
}

TEST(Capabilities, greeting_items_sort_by_bytes_and_set_flags)
{
    auto caps = capabilities_from_list({ "IMAP4REV1", "STARTTLS", "AUTH=PLAIN" });
    // The set orders its strings by byte value, so the listing does not depend on the order in
    // which the server sent them.
    EXPECT_EQ(caps.all, (std::set<std::string> { "AUTH=PLAIN", "IMAP4REV1", "STARTTLS" }));
    EXPECT_TRUE(caps.starttls);
    EXPECT_FALSE(caps.move);
}

TEST(Capabilities, trimming_case_and_flags)
{
    auto caps = capabilities_from_list({ "  idle ", "move", "QRESYNC", "THREAD=REFERENCES", "THREADS", "SORT=DISPLAY",
        "SORT=DISPLAY", "utf8=accept" });
    EXPECT_TRUE(caps.idle);
    EXPECT_TRUE(caps.move);
    EXPECT_TRUE(caps.qresync);
    // CONDSTORE was not in the list. QRESYNC implies it, so both flags are set.
    EXPECT_TRUE(caps.condstore);
    EXPECT_TRUE(caps.thread);
    // SORT=DISPLAY alone does not switch on sorting, whereas THREAD=REFERENCES does switch on
    // threading, because a THREAD capability names its algorithm after the equals sign.
    EXPECT_FALSE(caps.sort);
    EXPECT_TRUE(caps.utf8_accept);
    EXPECT_EQ(caps.all.count("SORT=DISPLAY"), 1u);
    EXPECT_EQ(caps.all.count("IDLE"), 1u);
    EXPECT_EQ(caps.all.count("THREADS"), 1u);
    // Tested in a list of its own, since THREAD=REFERENCES above would set the flag anyway and
    // hide a match on the bare prefix.
    EXPECT_FALSE(capabilities_from_list({ "THREADS" }).thread);
    EXPECT_TRUE(capabilities_from_list({ "THREAD" }).thread);
}

TEST(Capabilities, only_the_first_256_names_are_examined_and_long_ones_count)
{
    std::vector<std::string> names;
    names.push_back(std::string(129, 'X'));
    for (int i = 0; i < 299; ++i)
        names.push_back("CAP" + std::to_string(i));
    names.push_back("MOVE");
    auto caps = capabilities_from_list(names);
    // The list holds 301 names: the long one, CAP0 to CAP298 and MOVE. The first 256 are the long
    // one and CAP0 to CAP254. The long one is dropped for its 129 bytes but has used up a place,
    // which leaves 255, and MOVE lies beyond the limit.
    EXPECT_EQ(caps.all.size(), 255u);
    EXPECT_FALSE(caps.move);
    EXPECT_EQ(caps.all.count(std::string(129, 'X')), 0u);
}

// ----- failures -----

struct MapCase {
    const char* name;
    LibraryError error;
    const char* phase;
    // The code the caller wants for a tagged NO. The member after it is the code expected in the
    // result.
    core::ErrorCode no_code;
    core::ErrorCode code;
    const char* key;
};

void PrintTo(const MapCase& c, std::ostream* os)
{
    *os << c.name;
}

using K = LibraryError::Kind;
using core::ErrorCode;

// The caller's code applies to a NO; the other kinds choose their own, so a BAD at login is not
// reported as failed authentication. At login the server's text can refine a NO further, and the
// app password phrase wins when the text also says that IMAP is disabled. In other phases the text
// is not read for such phrases, as the last row shows with "select". The key stays "refused" in
// all of these cases.
const std::vector<MapCase> k_maps = {
    { "io_reset", LibraryError::of(K::Io, std::make_error_code(std::errc::connection_reset)), "fetch_body_chunk",
        ErrorCode::MailboxStateInvalid, ErrorCode::ImapUnavailable, "imap.fetch_body_chunk.io.ConnectionReset" },
    { "bad", LibraryError::of(K::Bad), "login", ErrorCode::AuthenticationFailed, ErrorCode::MailboxStateInvalid,
        "imap.login.rejected_as_malformed" },
    { "no_select", LibraryError::of(K::No), "select", ErrorCode::MailboxStateInvalid, ErrorCode::MailboxStateInvalid,
        "imap.select.refused" },
    { "no_starttls", LibraryError::of(K::No), "starttls", ErrorCode::TlsDowngradeRefused,
        ErrorCode::TlsDowngradeRefused, "imap.starttls.refused" },
    { "lost", LibraryError::of(K::ConnectionLost), "list", ErrorCode::MailboxStateInvalid, ErrorCode::ImapUnavailable,
        "imap.list.connection_lost" },
    { "unparseable", LibraryError::of(K::Unparseable), "list", ErrorCode::MailboxStateInvalid,
        ErrorCode::MailboxStateInvalid, "imap.list.response_unparseable" },
    { "argument", LibraryError::of(K::ArgumentRejected), "login", ErrorCode::AuthenticationFailed,
        ErrorCode::PolicyViolation, "imap.login.argument_rejected" },
    { "append", LibraryError::of(K::AppendNotAccepted), "append", ErrorCode::MailboxStateInvalid,
        ErrorCode::MailboxStateInvalid, "imap.append.append_not_accepted" },
    { "login_app_password", LibraryError::of(K::No, {}, "[ALERT] Application-Specific Password required"), "login",
        ErrorCode::AuthenticationFailed, ErrorCode::AppPasswordRequired, "imap.login.refused" },
    { "login_imap_disabled", LibraryError::of(K::No, {}, "IMAP access is disabled for this account"), "login",
        ErrorCode::AuthenticationFailed, ErrorCode::MailAccessDisabledByProvider, "imap.login.refused" },
    { "login_both_phrases", LibraryError::of(K::No, {}, "IMAP is disabled; use an app password"), "login",
        ErrorCode::AuthenticationFailed, ErrorCode::AppPasswordRequired, "imap.login.refused" },
    { "login_basic_auth", LibraryError::of(K::No, {}, "LoginDisabled"), "login", ErrorCode::AuthenticationFailed,
        ErrorCode::PasswordSignInDisabled, "imap.login.refused" },
    { "login_plain_no", LibraryError::of(K::No, {}, "Authentication failed."), "login", ErrorCode::AuthenticationFailed,
        ErrorCode::AuthenticationFailed, "imap.login.refused" },
    { "no_phrase_not_read_elsewhere", LibraryError::of(K::No, {}, "app password"), "select",
        ErrorCode::MailboxStateInvalid, ErrorCode::MailboxStateInvalid, "imap.select.refused" },
};

class ErrorMapping : public ::testing::TestWithParam<MapCase> { };

TEST_P(ErrorMapping, gives_code_and_key)
{
    const auto& c = GetParam();
    auto e = map_imap_error(c.error, c.phase, c.no_code);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(key_of(e), c.key);
    // A reason told by its phase has its own sentence; the others keep their code's text.
    auto own = phase_text(c.code, c.phase, std::string_view(c.key).substr(5 + std::string_view(c.phase).size()));
    // A sentence stored for the full key takes precedence over the one built from the phase. For
    // that one, the reason is cut from the key after "imap." and the phase, so
    // "imap.login.refused" leaves ".refused" with its dot.
    if (auto fixed = core::keyed_text(refusal_texts(), c.key))
        own = std::string(*fixed);
    EXPECT_EQ(e.message, own ? *own : std::string(core::default_message(c.code)));
    // Guards the other direction: a sentence of its own must really differ from the code's default
    // text, or having it would tell the user nothing more.
    EXPECT_EQ(own.has_value(), e.message != core::default_message(c.code));
}

INSTANTIATE_TEST_SUITE_P(
    Store, ErrorMapping, ::testing::ValuesIn(k_maps), [](const auto& p) { return std::string(p.param.name); });

TEST(ErrorBuilders, long_phase_is_cut_with_an_ellipsis)
{
    auto e = imap_timeout_error(std::string(600, 'p'));
    EXPECT_EQ(e.code, core::ErrorCode::NetworkUnavailable);
    EXPECT_TRUE(key_of(e).ends_with("\xE2\x80\xA6"));
    // The phase alone has 600 bytes. The key is held to 512 bytes plus the ellipsis, which takes 3
    // bytes in UTF-8.
    EXPECT_LE(key_of(e).size(), 512u + 3u);
}

// ----- responses -----

TEST(ListedMailboxes, special_use_rules)
{
    auto use = [](std::string name, std::vector<std::string> attrs) {
        return listed_mailbox_from(ListData { std::move(attrs), "/", std::move(name) }).special_use;
    };
    // The name INBOX is matched without regard to case and outweighs a \Trash attribute.
    EXPECT_EQ(use("iNbOx", { "\\Trash" }), SpecialUse::Inbox);
    // \Flagged comes first in the list but does not decide the use, and \Sent prevails over the
    // \Trash that follows it.
    EXPECT_EQ(use("Stuff", { "\\HasNoChildren", "\\Flagged", "\\Sent", "\\Trash" }), SpecialUse::Sent);
    EXPECT_EQ(use("All", { "\\all" }), SpecialUse::AllMail);
    EXPECT_EQ(use("Other", { "\\INBOX" }), SpecialUse::Inbox);
    EXPECT_EQ(use("Plain", { "\\Noselect" }), SpecialUse::Custom);
    auto box = listed_mailbox_from(ListData { { "\\noselect", "\\X-Custom" }, "::", "A" });
    // A known attribute gets its usual spelling, so "\noselect" becomes "\Noselect"; an unknown
    // one is kept as received.
    EXPECT_EQ(box.attributes, (std::vector<std::string> { "\\Noselect", "\\X-Custom" }));
    // A hierarchy delimiter is a single character, so "::" is treated as none at all.
    EXPECT_FALSE(box.delimiter);
}

TEST(FetchRecords, flags_keep_other_backslash_flags_as_keywords)
{
    FetchData f;
    // \Seen sets its own member. \Recent and \* disappear, as neither can be stored by a client.
    // The second spelling "\SEEN" is kept as a keyword, behind "work" and "\Important".
    f.flags = std::vector<std::string> { "\\Seen", "\\Recent", "work", "\\Important", "\\SEEN", "\\*" };
    auto r = fetch_record_from(std::move(f));
    EXPECT_TRUE(r.flags.seen);
    EXPECT_EQ(r.flags.keywords, (std::vector<std::string> { "work", "\\Important", "\\SEEN" }));
    // What was read can be written back.
    Flags without_case_variant = r.flags;
    // Removes "\SEEN", the last keyword, so that the round trip covers "work" and "\Important".
    without_case_variant.keywords.pop_back();
    EXPECT_TRUE(flags_to_imap_list(without_case_variant));
}

struct DateCase {
    const char* name;
    const char* text;
    // No value means that the text was refused. It cannot be replaced by 0, which is a valid
    // result for the start of 1970.
    std::optional<std::int64_t> unix;
};

void PrintTo(const DateCase& c, std::ostream* os)
{
    *os << c.name;
}

// The zone offset is subtracted to reach UTC: 02:44:25 -0700 is 09:44:25, and 12:00:00 +0100 is
// 11:00:00. A one-digit day is padded with a blank, as IMAP writes it. Day 29 is checked against
// the year, so it passes for February 2024 and fails for 2023.
const std::vector<DateCase> k_dates = {
    { "zone_minus_0700", "17-Jul-1996 02:44:25 -0700", 837596665 },
    { "utc", "01-Jan-1970 00:00:00 +0000", 0 },
    { "space_padded_day", " 1-Mar-2000 12:00:00 +0100", 951908400 },
    { "leap_day", "29-Feb-2024 00:00:00 +0000", 1709164800 },
    { "not_leap", "29-Feb-2023 00:00:00 +0000", std::nullopt },
    { "bad_month", "17-Foo-1996 02:44:25 -0700", std::nullopt },
    { "missing_zone", "17-Jul-1996 02:44:25", std::nullopt },
    { "hour_25", "17-Jul-1996 25:44:25 -0700", std::nullopt },
    { "empty", "", std::nullopt },
};

class InternalDates : public ::testing::TestWithParam<DateCase> { };

TEST_P(InternalDates, convert_to_utc_seconds)
{
    EXPECT_EQ(parse_internal_date(GetParam().text), GetParam().unix);
}

INSTANTIATE_TEST_SUITE_P(
    Store, InternalDates, ::testing::ValuesIn(k_dates), [](const auto& p) { return std::string(p.param.name); });

// The same responses object goes through all four codes, so each check also depends on what the
// earlier codes left behind.
TEST(ResponseCodes, later_codes_overwrite_and_zero_uids_clear)
{
    CommandResponses out;
    ResponseCode c;
    c.kind = CodeKind::CopyUid;
    c.number = 5;
    c.uids = { { 9, 11 } };
    apply_response_code(out, c);
    // Of the range 9 to 11 the first UID is taken, and the code's number becomes the UIDVALIDITY.
    EXPECT_EQ(out.assigned_uid, 9u);
    EXPECT_EQ(out.uid_validity, 5u);
    c.kind = CodeKind::AppendUid;
    c.uids = { { 0, 0 } };
    apply_response_code(out, c);
    // A UID of 0 names no message, so it clears the 9 from before instead of leaving a stale
    // value.
    EXPECT_FALSE(out.assigned_uid);
    c.kind = CodeKind::ReadOnly;
    apply_response_code(out, c);
    EXPECT_TRUE(out.read_only);
    c.kind = CodeKind::ReadWrite;
    apply_response_code(out, c);
    EXPECT_FALSE(out.read_only);
}

TEST(HeaderBlock, cut_rules)
{
    // Without a CRLF blank line, the first bare LF pair ends the block. The blank line itself
    // belongs to the result.
    EXPECT_EQ(cut_header_block("A: b\nC: d\n\nbody"), "A: b\nC: d\n\n");
    // The LF pair comes earlier here, but a CRLF blank line exists and takes precedence, so the
    // cut falls after it.
    EXPECT_EQ(cut_header_block("A: b\n\nX\r\n\r\nbody"), "A: b\n\nX\r\n\r\n");
    // With no blank line at all, the block is limited to the window, and the 10 extra bytes are
    // cut off.
    std::string huge(k_header_window + 10, 'h');
    EXPECT_EQ(cut_header_block(huge).size(), k_header_window);
    EXPECT_EQ(cut_header_block(""), "");
}

} // namespace
} // namespace imap
