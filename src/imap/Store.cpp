/*
 * Prepares the arguments of IMAP commands and turns the server's answers and failures into the
 * client's records and errors. Outgoing names, search text, UIDs and flags are checked here and
 * come back as text or as a refusal with a diagnostic key, while the session guards tell whether a
 * command may run at all. Incoming responses, already parsed, go one by one through
 * collect_untagged, which converts them and adds them to a CommandResponses owned by the caller.
 * Failures become MailErrors keyed by "imap.", the phase and a suffix, and the predicates for a
 * gone message or mailbox later recognise them by that suffix. No function here touches the
 * stream; credentials are held in SecretBytes, which erases its buffer before freeing it.
 */
#include "imap/Store.h"
#include "imap/Texts.h"

#include "core/Ascii.h"
#include "core/Log.h"
#include "core/Try.h"
#include "core/Utf8.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace imap {

namespace {

// Joins the parts without adding a separator, so the suffix must bring its own dot: "login" and
// ".timeout" give "imap.login.timeout".
std::string key(std::string_view phase, std::string_view suffix)
{
    std::string k = "imap.";
    k += phase;
    k += suffix;
    return k;
}

// Walks the text by characters; invalid UTF-8 bytes are reported as U+FFFD.
template<typename F> void for_each_char(std::string_view text, F&& f)
{
    std::size_t i = 0;
    while (i < text.size()) {
        // A successful decode has to move i past the character itself; the loop steps forward on
        // its own only after a failed one, by a single byte, so that the bytes behind it get
        // another try.
        auto c = core::utf8_decode(text, i);
        if (!c) {
            ++i;
            c = U'\uFFFD';
        }
        if (!f(*c))
            return;
    }
}

bool has_control(std::string_view text)
{
    bool found = false;
    for_each_char(text, [&](char32_t c) {
        // Each call overwrites found, so the walk has to stop at the first hit; going on would let
        // a later ordinary character reset it to false.
        found = core::is_control_character(c);
        return !found;
    });
    return found;
}

bool has_non_ascii(std::string_view text)
{
    // Without the cast, a platform with signed char would see bytes from 0x80 up as negative and
    // the comparison would never hold.
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

bool is_keyword_atom_char(char c)
{
    auto u = static_cast<unsigned char>(c);
    // Leaves printable ASCII without the blank, so controls, DEL and non-ASCII bytes are refused
    // before the switch takes out the characters with a meaning in IMAP syntax.
    if (u < 0x21 || u > 0x7E)
        return false;
    switch (c) {
    case '(':
    case ')':
    case '{':
    case '%':
    case '*':
    case '"':
    case '\\':
    case ']':
        return false;
    default:
        return true;
    }
}

// Ignores case because IMAP flag names do: "\seen" counts as "\Seen" and cannot slip in as a
// keyword.
bool is_system_flag_name(std::string_view flag)
{
    for (std::string_view s : { "\\Seen", "\\Answered", "\\Flagged", "\\Deleted", "\\Draft", "\\Recent" }) {
        if (core::ascii_iequals(flag, s))
            return true;
    }
    return false;
}

// Accepts a plain keyword atom or a backslash flag outside the six system flags. The empty check
// has to come first, since front() on an empty view is undefined.
core::Result<void> check_keyword(std::string_view keyword)
{
    if (keyword.empty())
        return std::unexpected(refusal(core::ErrorCode::PolicyViolation, "imap.flag_keyword.length_invalid"));
    // A backslash flag other than the system flags (RFC 3501 flag-extension, e.g. \Important) is
    // one the server reported; it is written back as received so the STORE keeps it.
    bool extension = keyword.front() == '\\';
    // Refuses a lone backslash, which names nothing, and the system flags, which
    // flags_to_imap_list writes from their own booleans.
    if (extension && (keyword.size() == 1 || is_system_flag_name(keyword)))
        return std::unexpected(refusal(core::ErrorCode::PolicyViolation, "imap.flag_keyword.is_a_system_flag"));
    // Counts bytes including a leading backslash, so an extension flag has at most 63 after it.
    if (keyword.size() > 64)
        return std::unexpected(refusal(core::ErrorCode::PolicyViolation, "imap.flag_keyword.length_invalid"));
    // The leading backslash is taken off before the character test because that test refuses
    // backslashes; a second one, as in "\a\b", therefore still fails.
    auto body = extension ? keyword.substr(1) : keyword;
    if (!std::all_of(body.begin(), body.end(), is_keyword_atom_char))
        return std::unexpected(
            refusal(core::ErrorCode::PolicyViolation,
                extension ? "imap.flag_keyword.is_a_system_flag" : "imap.flag_keyword.not_an_atom"));
    return {};
}

} // namespace

// ----- SecretBytes -----

SecretBytes::SecretBytes(std::size_t reserve)
    : m_data(new char[reserve == 0 ? 1 : reserve])
    , m_capacity(reserve)
{
}

// Leaves the source with a null pointer and zero capacity. It can still be destroyed, and append
// or extend on it refuse any non-zero size.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr))
    , m_size(std::exchange(other.m_size, 0))
    , m_capacity(std::exchange(other.m_capacity, 0))
{
}

// The old secret is erased before its buffer is freed. The self-assignment check matters, because
// otherwise the object would erase and free the very bytes it is about to take.
SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept
{
    if (this != &other) {
        wipe();
        delete[] m_data;
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_capacity = std::exchange(other.m_capacity, 0);
    }
    return *this;
}

// Erasing must come before delete[], as freed memory keeps its content until something else
// overwrites it.
SecretBytes::~SecretBytes()
{
    wipe();
    delete[] m_data;
}

// Takes all the bytes or none: on false the content is unchanged. The buffer never grows, since a
// reallocation would leave a copy of the secret in freed memory.
bool SecretBytes::append(std::string_view bytes)
{
    // Subtracting cannot wrap because m_size never exceeds m_capacity, whereas adding m_size and a
    // huge length could.
    if (m_capacity - m_size < bytes.size())
        return false;
    // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (!bytes.empty())
        std::memcpy(m_data + m_size, bytes.data(), bytes.size());
    m_size += bytes.size();
    return true;
}

// Counts n bytes as content and returns where they start, for the caller to fill in place. They
// are uninitialised until then, so a caller that writes fewer has to call shrink. Returns null,
// with nothing changed, when they do not fit.
char* SecretBytes::extend(std::size_t n)
{
    if (m_capacity - m_size < n)
        return nullptr;
    char* at = m_data + m_size;
    m_size += n;
    return at;
}

// Can only lower the size; a larger value is ignored. The bytes cut off stay in the buffer until
// wipe, which covers the whole capacity.
void SecretBytes::shrink(std::size_t new_size)
{
    if (new_size < m_size)
        m_size = new_size;
}

// Clears the whole capacity and not just m_size, because shrink may have left secret bytes beyond
// the current end. OPENSSL_cleanse is used since a compiler may drop a plain memset on memory
// about to be freed. The buffer itself is kept and can be filled again.
void SecretBytes::wipe() noexcept
{
    if (m_data != nullptr && m_capacity > 0)
        OPENSSL_cleanse(m_data, m_capacity);
    m_size = 0;
}

// ----- guards -----

core::Result<void> ensure_session_open(const ImapSession& session)
{
    if (session.closed)
        return std::unexpected(refusal(core::ErrorCode::ImapUnavailable, "imap.session_closed"));
    return {};
}

// Builds on ensure_session_open, so a closed session is reported as closed even if a mailbox is
// still recorded as selected. A reset UID space also refuses, because UIDs learnt before it may
// now name other messages.
core::Result<void> ensure_mailbox_selected(const ImapSession& session)
{
    TRY(ensure_session_open(session));
    if (!session.selected)
        return std::unexpected(refusal(core::ErrorCode::MailboxStateInvalid, "imap.no_mailbox_selected"));
    if (session.selected->uid_space_reset)
        return std::unexpected(refusal(core::ErrorCode::UidValidityChanged, "imap.uid_space_reset"));
    return {};
}

// The selection check must run first: it guarantees that session.selected holds a value before it
// is dereferenced here.
core::Result<void> ensure_writable_selection(const ImapSession& session)
{
    TRY(ensure_mailbox_selected(session));
    if (session.selected->read_only)
        return std::unexpected(
            refusal(core::ErrorCode::MailboxStateInvalid, "imap.write_on_read_only_selection"));
    return {};
}

// ----- arguments -----

core::Result<std::string> uid_to_string(std::uint32_t uid)
{
    // IMAP UIDs start at 1, so zero can only be a missing or unset value.
    if (uid == 0)
        return std::unexpected(refusal(core::ErrorCode::PolicyViolation, "imap.uid.zero"));
    return std::to_string(uid);
}

// Returns the name unchanged, neither quoted nor encoded. Lengths are bytes, at most 1024. The
// first failing check decides the diagnostic: for example, a name with both a control character
// and non-ASCII bytes is reported for the control character when UTF8=ACCEPT is off.
core::Result<std::string> validate_mailbox_name(std::string_view name, bool utf8_accept)
{
    if (name.empty())
        return std::unexpected(refusal(core::ErrorCode::PolicyViolation, "imap.mailbox_name.empty"));
    if (name.size() > 1024)
        return std::unexpected(refusal(core::ErrorCode::PolicyViolation, "imap.mailbox_name.too_long"));
    // RFC 6855 §3: under UTF8=ACCEPT mailbox names are UTF-8, so bytes that are not (overlong
    // forms, surrogates, 0xFF, cut sequences, code points above U+10FFFF) are no name.
    if (utf8_accept && !core::utf8_valid(name))
        return std::unexpected(refusal(core::ErrorCode::PolicyViolation, "imap.mailbox_name.invalid_utf8"));
    if (has_control(name))
        return std::unexpected(refusal(core::ErrorCode::PolicyViolation, "imap.mailbox_name.control_character"));
    // With UTF8=ACCEPT off, only ASCII names pass, so "Entwürfe" is refused here although it is
    // valid UTF-8.
    if (!utf8_accept && has_non_ascii(name))
        return std::unexpected(refusal(core::ErrorCode::PolicyViolation, "imap.mailbox_name.requires_utf8_accept"));
    return std::string(name);
}

// Applies the same check as a name given by the caller, so an entry that stays in the list is one
// validate_mailbox_name accepts under the same utf8_accept value. Order is kept; each dropped name
// leaves a warning with the reason and its length.
void drop_unselectable_mailboxes(std::vector<ListedMailbox>& entries, bool utf8_accept)
{
    std::erase_if(entries, [&](const ListedMailbox& box) {
        auto checked = validate_mailbox_name(box.name, utf8_accept);
        if (checked)
            return false;
        // The name itself is not logged: it is the server's bytes and may hold controls.
        core::log_warn("penumbrix_mail_imap::store", "imap.list.name_dropped",
            { { "reason", checked.error().diagnostic.value_or("") }, { "bytes", std::to_string(box.name.size()) } });
        return true;
    });
}

// Escapes backslash and double quote and copies the rest unchanged, so a"b becomes "a\"b" with its
// outer quotes. A quoted string cannot carry CR, LF or NUL, so the text has to be checked
// beforehand, as quote_search_text does.
std::string quote_imap_string(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        if (c == '\\' || c == '"')
            out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// Turns each run of line breaks into one blank: "a", CR LF, CR LF, "b" becomes "a b". Blanks
// already beside a break are kept, so "a", blank, LF, "b" ends up with two.
std::string search_text_line_breaks_as_blanks(std::string_view text)
{
    // The line breaks a pasted text brings: CR, LF, CR LF, NEL (U+0085), U+2028 and U+2029.
    auto break_length = [&](std::size_t i) -> std::size_t {
        // After a break at the very end, i equals text.size(); substr still accepts that and gives
        // an empty view, so the length is 0 and the inner loop stops.
        const auto rest = text.substr(i);
        if (rest.starts_with('\r') || rest.starts_with('\n'))
            return 1;
        if (rest.starts_with("\xC2\x85"))
            return 2;
        if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9"))
            return 3;
        return 0;
    };
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t n = break_length(i);
        if (n == 0) {
            out.push_back(text[i++]);
            continue;
        }
        // A run of breaks (CR LF, an empty line) is one blank.
        while (n != 0) {
            i += n;
            n = break_length(i);
        }
        out.push_back(' ');
    }
    return out;
}

// Joins the lines before trimming, so breaks at either end become blanks and are trimmed away, and
// a text of nothing but breaks is refused as empty. The limit of 1024 bytes applies to what is
// left, and the control check comes last, when the line breaks are already gone.
core::Result<std::string> check_search_text(std::string_view text)
{
    const std::string joined = search_text_line_breaks_as_blanks(text);
    auto trimmed = core::trim_unicode_white_space(joined);
    if (trimmed.empty())
        return std::unexpected(refusal(core::ErrorCode::PolicyViolation, "imap.search_text.empty"));
    if (trimmed.size() > 1024)
        return std::unexpected(refusal(core::ErrorCode::PolicyViolation, "imap.search_text.too_long"));
    if (has_control(trimmed))
        return std::unexpected(refusal(core::ErrorCode::PolicyViolation, "imap.search_text.control_character"));
    return std::string(trimmed);
}

core::Result<std::string> quote_search_text(std::string_view text)
{
    auto checked = TRY(check_search_text(text));
    return quote_imap_string(checked);
}

// Takes the vector by value because it sorts and deduplicates it: {7, 3, 7} gives "3,7".
// Consecutive UIDs are not folded into ranges, so {1, 2, 3} gives "1,2,3".
core::Result<std::string> uid_set_text(std::vector<std::uint32_t> uids)
{
    if (uids.empty())
        return std::unexpected(refusal(core::ErrorCode::PolicyViolation, "imap.uid_set.empty"));
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    // After sorting, a zero can only be at the front, so this one test covers the whole set.
    if (uids.front() == 0)
        return std::unexpected(refusal(core::ErrorCode::PolicyViolation, "imap.uid_range.zero"));
    std::string out;
    // A 32-bit number has at most ten digits; the eleventh byte is for the comma.
    out.reserve(uids.size() * 11);
    for (auto uid : uids) {
        if (!out.empty())
            out.push_back(',');
        out += std::to_string(uid);
    }
    return out;
}

// Gives the flags separated by blanks and without parentheses, system flags first; no flags at all
// give an empty string. One refused keyword fails the whole list, so a command never goes out with
// part of the flags.
core::Result<std::string> flags_to_imap_list(const Flags& flags)
{
    std::string out;
    auto add = [&](std::string_view item) {
        if (!out.empty())
            out.push_back(' ');
        out += item;
    };
    if (flags.seen)
        add("\\Seen");
    if (flags.answered)
        add("\\Answered");
    if (flags.flagged)
        add("\\Flagged");
    if (flags.deleted)
        add("\\Deleted");
    if (flags.draft)
        add("\\Draft");
    for (const auto& keyword : flags.keywords) {
        TRY(check_keyword(keyword));
        add(keyword);
    }
    return out;
}

// Builds the plain XOAUTH2 string, user and bearer token separated by 0x01 bytes; no base64 is
// applied here. The result holds the token, hence SecretBytes.
Xoauth2Response xoauth2_initial_response(std::string_view user, std::string_view token)
{
    constexpr std::string_view k_user = "user=";
    // The literal is split after \x01 because a hex escape takes in every hex digit that follows,
    // and the "a" of "auth" is one.
    constexpr std::string_view k_auth = "\x01"
                                        "auth=Bearer ";
    // The final 2 is for the closing pair of 0x01 bytes. A user of 3 bytes and a token of 4 need 5
    // + 3 + 13 + 4 + 2 = 27. The appends below ignore their results because this sum covers them
    // exactly; a change to one part must be made here too.
    Xoauth2Response r { SecretBytes(k_user.size() + user.size() + k_auth.size() + token.size() + 2), false };
    // The buffer is sized exactly, so nothing is reallocated and no copy is left behind.
    (void)r.bytes.append(k_user);
    (void)r.bytes.append(user);
    (void)r.bytes.append(k_auth);
    (void)r.bytes.append(token);
    (void)r.bytes.append("\x01\x01");
    return r;
}

// Restores the names the parser split up, in the order received: an Auth item with the text PLAIN
// becomes "AUTH=PLAIN".
std::vector<std::string> capability_names(const std::vector<CapabilityItem>& items)
{
    std::vector<std::string> names;
    names.reserve(items.size());
    for (const auto& item : items) {
        switch (item.kind) {
        case CapabilityKind::Imap4rev1:
            names.emplace_back("IMAP4REV1");
            break;
        case CapabilityKind::Auth:
            names.push_back("AUTH=" + item.text);
            break;
        case CapabilityKind::Atom:
            names.push_back(item.text);
            break;
        }
    }
    return names;
}

// Sets a flag for each extension known here and keeps all accepted names, known or not,
// upper-cased and without duplicates in caps.all.
ServerCapabilities capabilities_from_list(std::vector<std::string> names)
{
    ServerCapabilities caps;
    std::size_t examined = 0;
    for (auto& raw : names) {
        // Skipped entries count too, so at most 256 names are looked at, however many of them are
        // blank or over 128 bytes.
        if (examined++ == 256)
            break;
        auto trimmed = core::trim_unicode_white_space(raw);
        if (trimmed.empty() || trimmed.size() > 128)
            continue;
        std::string name(trimmed);
        for (char& c : name)
            c = core::ascii_upper(c);
        // The names are compared exactly, which works because the copy was upper-cased above.
        // QRESYNC also sets condstore, since RFC 7162 makes it imply CONDSTORE, and
        // "THREAD=REFERENCES" or another algorithm sets thread just as a bare THREAD does.
        if (name == "IDLE")
            caps.idle = true;
        else if (name == "MOVE")
            caps.move = true;
        else if (name == "SORT")
            caps.sort = true;
        else if (name == "THREAD")
            caps.thread = true;
        else if (name == "STARTTLS")
            caps.starttls = true;
        else if (name == "CONDSTORE")
            caps.condstore = true;
        else if (name == "NAMESPACE")
            caps.namespace_ = true;
        else if (name == "UIDPLUS")
            caps.uidplus = true;
        else if (name == "SPECIAL-USE")
            caps.special_use = true;
        else if (name == "UTF8=ACCEPT")
            caps.utf8_accept = true;
        else if (name == "QRESYNC")
            caps.qresync = caps.condstore = true;
        else if (name.size() >= 7 && name.starts_with("THREAD="))
            caps.thread = true;
        caps.all.insert(std::move(name));
    }
    return caps;
}

// ----- failures -----

core::MailError imap_key_error(core::ErrorCode code, std::string_view phase, std::string_view suffix)
{
    // A phase key the table names has its own text; the others are told by phase and reason.
    auto error = refusal(code, key(phase, suffix));
    if (core::keyed_text(refusal_texts(), *error.diagnostic))
        return error;
    // If there is no text for the phase either, the error keeps the message refusal gave it.
    if (auto text = phase_text(code, phase, suffix))
        error.message = std::move(*text);
    return error;
}

// The code and the suffix are what is_message_gone_error looks for, so the two have to change
// together. The message plays no part in recognising the error.
core::MailError imap_message_gone_error(std::string_view phase)
{
    return core::mail_error_with_message(
        imap_key_error(core::ErrorCode::MailboxStateInvalid, phase, ".uid_not_on_server"),
        std::string(k_message_gone_message));
}

// Paired in the same way with is_mailbox_gone_error, through the suffix ".mailbox_nonexistent".
core::MailError imap_mailbox_gone_error(std::string_view phase)
{
    return core::mail_error_with_message(
        imap_key_error(core::ErrorCode::MailboxStateInvalid, phase, ".mailbox_nonexistent"),
        std::string(k_mailbox_gone_message));
}

namespace {

// Leaves the phase in the middle open: "imap.fetch.uid_not_on_server" and
// "imap.move.uid_not_on_server" both match ".uid_not_on_server". An error without a diagnostic
// does not match.
bool has_key_suffix(const core::MailError& error, std::string_view suffix)
{
    return error.code == core::ErrorCode::MailboxStateInvalid && error.diagnostic
        && error.diagnostic->starts_with("imap.") && error.diagnostic->ends_with(suffix);
}

} // namespace

bool is_message_gone_error(const core::MailError& error)
{
    return has_key_suffix(error, ".uid_not_on_server");
}

bool is_mailbox_gone_error(const core::MailError& error)
{
    return has_key_suffix(error, ".mailbox_nonexistent");
}

// The kind becomes the last part of the key: phase "login" and kind "reset" would give
// "imap.login.io.reset".
core::MailError imap_io_kind_error(std::string_view phase, std::string_view kind)
{
    std::string suffix = ".io.";
    suffix += kind;
    return imap_key_error(core::ErrorCode::ImapUnavailable, phase, suffix);
}

core::MailError imap_io_error(std::string_view phase, const std::error_code& error)
{
    return imap_io_kind_error(phase, policy::io_kind_name(error));
}

core::MailError imap_connection_lost_error(std::string_view phase)
{
    return imap_key_error(core::ErrorCode::ImapUnavailable, phase, ".connection_lost");
}

core::MailError imap_timeout_error(std::string_view phase)
{
    // The code stays NetworkUnavailable (a passing failure, retried and queued as such), but the
    // network may well be up: only the server is silent.
    return core::mail_error_with_message(
        imap_key_error(core::ErrorCode::NetworkUnavailable, phase, ".timeout"), std::string(k_timeout_message));
}

// Searches the server's refusal text for known phrases, ignoring case, and falls back to
// AuthenticationFailed. The text is lower-cased first, so new phrases must be written in lower
// case. The first matching group wins: "Basic authentication is disabled, use an app password"
// gives AppPasswordRequired.
core::ErrorCode refine_login_refusal(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower)
        c = core::ascii_lower(c);
    auto any = [&](std::initializer_list<std::string_view> phrases) {
        return std::any_of(
            phrases.begin(), phrases.end(), [&](std::string_view p) { return lower.find(p) != std::string::npos; });
    };
    if (any({ "application-specific password", "application specific password", "app password", "app-specific password",
            "application password" }))
        return core::ErrorCode::AppPasswordRequired;
    if (any({ "imap access is disabled", "imap is disabled", "imap access disabled", "access to imap is disabled",
            "imap has been disabled" }))
        return core::ErrorCode::MailAccessDisabledByProvider;
    if (any({ "basic authentication is disabled", "basic auth is disabled", "basic authentication has been disabled",
            "legacy authentication", "loginauthdisabled", "logindisabled" }))
        return core::ErrorCode::PasswordSignInDisabled;
    return core::ErrorCode::AuthenticationFailed;
}

// The phase supplies the middle of the key and the error kind the suffix. no_code matters just for
// a NO answer, as the caller knows what a refusal of its command means.
core::MailError map_imap_error(LibraryError error, std::string_view phase, core::ErrorCode no_code)
{
    using K = LibraryError::Kind;
    switch (error.kind) {
    case K::Io:
        return imap_io_error(phase, error.io);
    case K::Bad:
        return imap_key_error(core::ErrorCode::MailboxStateInvalid, phase, ".rejected_as_malformed");
    case K::No: {
        // Only AuthenticationFailed is refined by the server's wording; with another no_code the
        // text is not examined, so a phrase about app passwords cannot change the outcome of a
        // FETCH, say.
        auto code = no_code == core::ErrorCode::AuthenticationFailed ? refine_login_refusal(error.text) : no_code;
        return imap_key_error(code, phase, ".refused");
    }
    case K::ConnectionLost:
        return imap_connection_lost_error(phase);
    case K::Unparseable:
        return imap_key_error(core::ErrorCode::MailboxStateInvalid, phase, ".response_unparseable");
    case K::ArgumentRejected:
        return imap_key_error(core::ErrorCode::PolicyViolation, phase, ".argument_rejected");
    case K::AppendNotAccepted:
        return imap_key_error(core::ErrorCode::MailboxStateInvalid, phase, ".append_not_accepted");
    case K::TooLarge:
        return imap_key_error(core::ErrorCode::MailboxStateInvalid, phase, ".response_too_large");
    }
    // Reached only by a kind that no case above returns for.
    return imap_key_error(core::ErrorCode::Internal, phase, ".unknown");
}

// ----- responses -----

ListedMailbox listed_mailbox_from(ListData data)
{
    static constexpr std::array<std::string_view, 11> k_known { "\\Noinferiors", "\\Noselect", "\\Marked", "\\Unmarked",
        "\\All", "\\Archive", "\\Drafts", "\\Flagged", "\\Junk", "\\Sent", "\\Trash" };
    ListedMailbox box;
    box.name = std::move(data.name);
    for (auto& attr : data.attributes) {
        // Known attributes are stored in the spelling of the table, so "\SENT" becomes "\Sent" and
        // the exact comparisons below can work. Others, such as "\HasNoChildren", stay as the
        // server sent them.
        auto known = std::find_if(
            k_known.begin(), k_known.end(), [&](std::string_view k) { return core::ascii_iequals(k, attr); });
        box.attributes.push_back(known != k_known.end() ? std::string(*known) : std::move(attr));
    }
    // A delimiter that is not exactly one byte is left out, the same as NIL.
    if (data.delimiter && data.delimiter->size() == 1)
        box.delimiter = data.delimiter->front();
    // The name INBOX is matched without regard to case and outranks the attributes, so an inbox
    // that also carries "\Archive" is still Inbox.
    if (core::ascii_iequals(box.name, "INBOX")) {
        box.special_use = SpecialUse::Inbox;
        return box;
    }
    // The first attribute with a use decides, in the server's order: "\Sent \Trash" gives Sent.
    // "\Flagged" is a known attribute but maps to no use, so on its own it leaves Custom.
    for (const auto& attr : box.attributes) {
        std::optional<SpecialUse> use;
        if (attr == "\\All")
            use = SpecialUse::AllMail;
        else if (attr == "\\Archive")
            use = SpecialUse::Archive;
        else if (attr == "\\Drafts")
            use = SpecialUse::Drafts;
        else if (attr == "\\Junk")
            use = SpecialUse::Junk;
        else if (attr == "\\Sent")
            use = SpecialUse::Sent;
        else if (attr == "\\Trash")
            use = SpecialUse::Trash;
        else if (core::ascii_iequals(attr, "\\Inbox"))
            use = SpecialUse::Inbox;
        if (use) {
            box.special_use = *use;
            return box;
        }
    }
    box.special_use = SpecialUse::Custom;
    return box;
}

// Reads a date such as "01-Jan-2000 00:00:00 +0000", passed without its quotes, into seconds since
// 1970 in UTC. p marks the start of the next field, and a wrong separator, an impossible value or
// trailing text gives nothing.
std::optional<std::int64_t> parse_internal_date(std::string_view t)
{
    auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
        if (at + n > t.size())
            return std::nullopt;
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (t[i] < '0' || t[i] > '9')
                return std::nullopt;
            v = v * 10 + (t[i] - '0');
        }
        return v;
    };
    std::size_t p = 0;
    if (!t.empty() && t[0] == ' ')
        p = 1;
    // A day below ten may come as " 1", "1" or "01", so the width depends on whether a second
    // digit follows. With "1-Jan" the next character is the hyphen and the width is 1.
    std::size_t day_len = (p + 1 < t.size() && t[p + 1] >= '0' && t[p + 1] <= '9') ? 2 : 1;
    auto day = digits(p, day_len);
    p += day_len;
    if (!day || p >= t.size() || t[p] != '-')
        return std::nullopt;
    ++p;
    static constexpr std::array<std::string_view, 12> k_months { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug",
        "Sep", "Oct", "Nov", "Dec" };
    // Ensures that the three letters of the month and the hyphen after them exist before they are
    // read.
    if (p + 4 > t.size())
        return std::nullopt;
    auto mon = std::find_if(
        k_months.begin(), k_months.end(), [&](std::string_view m) { return core::ascii_iequals(m, t.substr(p, 3)); });
    if (mon == k_months.end() || t[p + 3] != '-')
        return std::nullopt;
    int month = static_cast<int>(mon - k_months.begin()) + 1;
    p += 4;
    auto year = digits(p, 4);
    if (!year || p + 4 >= t.size() || t[p + 4] != ' ')
        return std::nullopt;
    p += 5;
    auto hh = digits(p, 2);
    auto mm = digits(p + 3, 2);
    auto ss = digits(p + 6, 2);
    // The rest must be exactly 14 characters, 8 for "hh:mm:ss", a blank and 5 for the zone. The
    // size test stands before the separator tests because it makes their indexes, and those of the
    // zone below, valid.
    if (!hh || !mm || !ss || t.size() != p + 14 || t[p + 2] != ':' || t[p + 5] != ':' || t[p + 8] != ' ')
        return std::nullopt;
    char sign = t[p + 9];
    auto zh = digits(p + 10, 2);
    auto zm = digits(p + 12, 2);
    if ((sign != '+' && sign != '-') || !zh || !zm)
        return std::nullopt;
    static constexpr std::array<int, 12> k_days { 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    // February has 29 days in the table, so the 29th needs the extra leap year test. The month is
    // already known to be 1 to 12, which keeps the index in range. A second of 60 is let through
    // for leap seconds and counts as the first second of the next minute.
    if (*day < 1 || *day > k_days[static_cast<std::size_t>(month - 1)] || (month == 2 && *day == 29 && !leap)
        || *hh > 23 || *mm > 59 || *ss > 60 || *zm > 59)
        return std::nullopt;
    // Days from the civil date (proleptic Gregorian), 1970-01-01 = 0.
    int y = *year - (month <= 2 ? 1 : 0);
    // Years are counted from March, which puts the leap day last, and grouped in eras of 400 years
    // or 146097 days. For 1 January 2000: y = 1999, era = 4, yoe = 399, mp = 10, doy = 306, doe =
    // 146037, so days = 584388 + 146037 - 719468 = 10957.
    int era = y / 400;
    int yoe = y - era * 400;
    int mp = (month + 9) % 12;
    int doy = (153 * mp + 2) / 5 + *day - 1;
    int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
    // Local time is ahead of UTC in a zone with a plus sign, so the offset is subtracted below:
    // 01:00 +0100 has an offset of 3600 and gives 00:00 UTC.
    std::int64_t offset = (*zh * 3600 + *zm * 60) * (sign == '-' ? -1 : 1);
    return days * 86400 + *hh * 3600 + *mm * 60 + *ss - offset;
}

FetchRecord fetch_record_from(FetchData data)
{
    FetchRecord r;
    r.uid = data.uid;
    r.size = data.size;
    r.modseq = data.modseq;
    // A date that cannot be read leaves the field empty and does not fail the record.
    if (data.internal_date)
        r.internal_date = parse_internal_date(*data.internal_date);
    // Sorts the flags into booleans and keywords. "\Recent" and "\*" are dropped, since a client
    // cannot store the first and the second is no flag of a message. A response without FLAGS
    // leaves the same default flags as an empty list, so the record alone does not tell the two
    // apart.
    if (data.flags) {
        for (auto& f : *data.flags) {
            if (f == "\\Seen")
                r.flags.seen = true;
            else if (f == "\\Answered")
                r.flags.answered = true;
            else if (f == "\\Flagged")
                r.flags.flagged = true;
            else if (f == "\\Deleted")
                r.flags.deleted = true;
            else if (f == "\\Draft")
                r.flags.draft = true;
            else if (f != "\\Recent" && f != "\\*")
                r.flags.keywords.push_back(std::move(f));
        }
    }
    r.structure = std::move(data.structure);
    for (auto& body : data.bodies) {
        // A NIL body and a section of an unrecognised kind yield no entry, while an empty string
        // does: that section exists and has no bytes.
        if (!body.data || body.section.text == SectionText::Other)
            continue;
        r.sections.push_back(FetchedSection { std::move(body.section), body.origin, std::move(*body.data) });
    }
    return r;
}

// Copies what a code says into the results; a later code overwrites an earlier one, so READ-WRITE
// after READ-ONLY clears read_only.
void apply_response_code(CommandResponses& out, const ResponseCode& code)
{
    auto first_uid = [](const std::vector<UidSetMember>& set) -> std::optional<std::uint32_t> {
        // Gives the first UID of the set as the server wrote it, 304 for "304:306". An empty set
        // or a zero gives nothing, since zero is no UID.
        if (set.empty() || set.front().first == 0)
            return std::nullopt;
        return set.front().first;
    };
    switch (code.kind) {
    case CodeKind::UidValidity:
        out.uid_validity = static_cast<std::uint32_t>(code.number);
        break;
    case CodeKind::UidNext:
        out.uid_next = static_cast<std::uint32_t>(code.number);
        break;
    case CodeKind::HighestModseq:
        out.highest_modseq = code.number;
        break;
    case CodeKind::ReadOnly:
        out.read_only = true;
        break;
    case CodeKind::ReadWrite:
        out.read_only = false;
        break;
    case CodeKind::AppendUid:
    case CodeKind::CopyUid:
        out.uid_validity = static_cast<std::uint32_t>(code.number);
        out.assigned_uid = first_uid(code.uids);
        break;
    default:
        break;
    }
}

// Compares exactly, relying on the parser to have upper-cased the code's name.
bool names_missing_mailbox(const ResponseCode& code)
{
    return code.name == "NONEXISTENT" || code.name == "TRYCREATE";
}

// A record without a UID counts as an answer, while one that names a different UID does not, so an
// unsolicited FETCH for another message is not mistaken for the reply. No records at all give
// false.
bool fetches_answer_uid(const std::vector<FetchRecord>& fetches, std::uint32_t uid)
{
    return std::any_of(fetches.begin(), fetches.end(), [&](const FetchRecord& r) { return !r.uid || *r.uid == uid; });
}

// Adds one response to what the command has gathered so far and moves its contents out, so the
// caller must not read it afterwards. Lists, fetches and search numbers pile up over several
// responses; EXISTS keeps the last count.
void collect_untagged(CommandResponses& out, Response&& response)
{
    if (auto* exists = std::get_if<ExistsData>(&response)) {
        out.exists = exists->count;
    } else if (auto* list = std::get_if<ListData>(&response)) {
        out.list_entries.push_back(listed_mailbox_from(std::move(*list)));
    } else if (auto* search = std::get_if<SearchData>(&response)) {
        for (auto n : search->numbers) {
            // Message numbers and UIDs start at 1, so a zero identifies nothing and is left out.
            if (n != 0)
                out.search_numbers.push_back(n);
        }
    } else if (auto* fetch = std::get_if<FetchData>(&response)) {
        out.fetches.push_back(fetch_record_from(std::move(*fetch)));
    } else if (auto* caps = std::get_if<CapabilityData>(&response)) {
        for (auto& name : capability_names(caps->items)) {
            // The cap applies to the total across all CAPABILITY responses of the command; names
            // beyond it are ignored.
            if (out.capability_names.size() < k_max_capability_names)
                out.capability_names.push_back(std::move(name));
        }
    } else if (auto* enabled = std::get_if<EnabledData>(&response)) {
        for (auto& c : enabled->capabilities)
            out.enabled.push_back(std::move(c));
    } else if (auto* status = std::get_if<StatusResponse>(&response)) {
        // Takes codes from untagged OK responses only. Tagged completions and untagged NO, BAD,
        // PREAUTH or BYE leave the results unchanged here.
        if (!status->tag && status->status == Status::Ok && status->code)
            apply_response_code(out, *status->code);
    } else if (auto* other = std::get_if<OtherData>(&response)) {
        // Counts responses and not messages: one VANISHED adds 1 even if it covers many UIDs.
        if (other->name == "EXPUNGE" || other->name == "VANISHED")
            ++out.expunged;
    }
}

// Returns the header with the blank line that ends it, looking no further than k_header_window
// bytes. In "A: 1", CR LF, CR LF, "body" the match is at 4, so 8 bytes are returned. A bare LF
// pair is tried only if no CR LF pair is found, and without either the whole window is returned.
std::string cut_header_block(std::string_view bytes)
{
    auto window = bytes.substr(0, std::min(bytes.size(), k_header_window));
    auto crlf = window.find("\r\n\r\n");
    if (crlf != std::string_view::npos)
        return std::string(window.substr(0, crlf + 4));
    auto lf = window.find("\n\n");
    if (lf != std::string_view::npos)
        return std::string(window.substr(0, lf + 2));
    return std::string(window);
}

} // namespace imap
