#include "pgpmime/Sender.h"

#include "core/Ascii.h"
#include "core/Idn.h"
#include "core/Utf8.h"
#include "mime/Address.h"
#include "openpgp/Cert.h"
#include "pgpmime/Open.h"

#include <algorithm>

namespace pgpmime {

namespace {

constexpr const char* k_many_from = "This message has more than one From field; the sender shown may not be the one "
                                    "who wrote it.";
constexpr const char* k_name_holds_address = "The sender's display name contains an e-mail address; the message "
                                             "is actually from ";
constexpr const char* k_name_bidi = "The sender's display name contains characters that reverse the reading "
                                    "direction, so it may not read as it is written.";

bool is_at_sign(char32_t c)
{
    return c == U'@' || c == U'\uFF20' || c == U'\uFE6B';
}

bool is_bidi_control(char32_t c)
{
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::vector<char32_t> code_points(std::string_view text)
{
    std::vector<char32_t> points;
    for (std::size_t pos = 0; pos < text.size();) {
        auto c = core::utf8_decode(text, pos);
        if (!c) {
            points.push_back(U'\uFFFD');
            ++pos;
            continue;
        }
        points.push_back(*c);
    }
    return points;
}

// The comments of a raw address field value (RFC 5322 §3.2.2), outermost level, in order;
// quoted strings are passed over.
std::vector<std::string> comments_of(std::string_view value)
{
    std::vector<std::string> comments;
    std::string current;
    int depth = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c == '\\' && i + 1 < value.size() && (quoted || depth > 0)) {
            if (depth > 0)
                current.push_back(value[i + 1]);
            ++i;
            continue;
        }
        if (depth == 0 && c == '"') {
            quoted = !quoted;
            continue;
        }
        if (quoted)
            continue;
        if (c == '(') {
            if (depth++ > 0)
                current.push_back(c);
            continue;
        }
        if (c == ')' && depth > 0) {
            if (--depth == 0)
                comments.push_back(std::exchange(current, {}));
            else
                current.push_back(c);
            continue;
        }
        if (depth > 0)
            current.push_back(c);
    }
    return comments;
}

// The comment's text as a display name would read: encoded words decoded by the MIME parser.
std::string decoded_comment(const std::string& comment)
{
    std::string phrase;
    for (char c : comment)
        phrase.push_back(c == '"' || c == '\\' ? ' ' : c);
    auto entries = mime::parse_address_header(phrase + " <x@invalid>");
    if (auto* list = entries ? std::get_if<std::vector<mime::AddressEntry>>(&*entries) : nullptr) {
        if (!list->empty() && list->front().name)
            return *list->front().name;
    }
    return comment;
}

bool is_dot_like(char32_t c)
{
    return c == U'.' || c == U'\uFF0E' || c == U'\u3002' || c == U'\uFF61' || c == U'\uFE52';
}

// A character that may stand in a local part or a domain label as a reader sees one.
bool is_address_char(char32_t c)
{
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'
            || c == '+' || c == '\'';
    return !core::is_unicode_white_space(c) && !is_at_sign(c) && !is_dot_like(c) && c != U'\uFFFD'
        && !is_bidi_control(c);
}

// "(at)", "[at]", "{at}" (any letter case, blanks inside allowed) as an at sign.
std::vector<char32_t> at_words_replaced(const std::vector<char32_t>& points)
{
    std::vector<char32_t> out;
    out.reserve(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        char32_t open = points[i];
        char32_t close = open == U'(' ? U')' : open == U'[' ? U']' : open == U'{' ? U'}' : 0;
        if (close != 0) {
            std::size_t j = i + 1;
            while (j < points.size() && core::is_unicode_white_space(points[j]))
                ++j;
            if (j + 1 < points.size() && (points[j] | 0x20) == U'a' && (points[j + 1] | 0x20) == U't') {
                std::size_t k = j + 2;
                while (k < points.size() && core::is_unicode_white_space(points[k]))
                    ++k;
                if (k < points.size() && points[k] == close) {
                    out.push_back(U'@');
                    i = k;
                    continue;
                }
            }
        }
        out.push_back(open);
    }
    return out;
}

// An address written so a reader still takes it for one: blanks (also no-break and ideographic
// spaces) around the at sign, or "(at)" for it, with a domain of at least two labels after it.
bool holds_spaced_address(const std::vector<char32_t>& raw)
{
    std::vector<char32_t> points = at_words_replaced(raw);
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (!is_at_sign(points[i]))
            continue;
        std::size_t before = i;
        while (before > 0 && core::is_unicode_white_space(points[before - 1]))
            --before;
        if (before == 0 || !is_address_char(points[before - 1]))
            continue;
        std::size_t after = i + 1;
        while (after < points.size() && core::is_unicode_white_space(points[after]))
            ++after;
        // label (dot label)+, the last label starting with a letter.
        std::size_t labels = 0;
        std::size_t pos = after;
        bool last_starts_letter = false;
        while (pos < points.size()) {
            std::size_t start = pos;
            while (pos < points.size() && is_address_char(points[pos]))
                ++pos;
            if (pos == start)
                break;
            ++labels;
            char32_t first = points[start];
            last_starts_letter = !(first >= '0' && first <= '9') && first != '-';
            if (pos < points.size() && is_dot_like(points[pos]) && pos + 1 < points.size()
                && is_address_char(points[pos + 1]))
                ++pos;
            else
                break;
        }
        if (labels >= 2 && last_starts_letter)
            return true;
    }
    return false;
}

struct FromView {
    std::size_t field_count = 0;
    std::vector<core::MailboxAddress> mailboxes;
    std::vector<std::string> comments;
};

FromView from_view(const std::vector<HeaderField>& fields, const mime::ParsedMessage& message)
{
    FromView view;
    for (const HeaderField& field : fields) {
        if (field.name != "from")
            continue;
        ++view.field_count;
        for (core::MailboxAddress& address : mime::address_list(mime::parse_address_header(field.value)))
            view.mailboxes.push_back(std::move(address));
        for (const std::string& comment : comments_of(field.value))
            view.comments.push_back(decoded_comment(comment));
    }
    if (view.mailboxes.empty())
        view.mailboxes = message.from;
    return view;
}

void add_once(std::vector<std::string>& warnings, std::string warning)
{
    if (std::find(warnings.begin(), warnings.end(), warning) == warnings.end())
        warnings.push_back(std::move(warning));
}

// A name that is the mailbox's own address ("bob@example.net" <bob@example.net>, as several
// clients write it) names no one else.
bool names_itself(std::string_view name, const core::MailboxAddress& mailbox)
{
    std::string_view trimmed = core::trim_unicode_white_space(name);
    while (trimmed.size() >= 2 && (trimmed.front() == '\'' || trimmed.front() == '<')
        && (trimmed.back() == '\'' || trimmed.back() == '>'))
        trimmed = trimmed.substr(1, trimmed.size() - 2);
    return core::ascii_lowered(trimmed) == core::ascii_lowered(openpgp::peer_key_text(mailbox));
}

void check_display_names(const FromView& view, openpgp::ProtectionSummary& summary)
{
    for (const core::MailboxAddress& mailbox : view.mailboxes) {
        std::string name = mailbox.display_name.value_or("");
        if (names_itself(name, mailbox))
            name.clear();
        bool comment_holds = std::any_of(view.comments.begin(), view.comments.end(),
            [](const std::string& comment) { return holds_address(comment); });
        if (holds_address(name) || comment_holds)
            add_once(summary.warnings,
                std::string(k_name_holds_address) + core::display_address(core::mailbox_address_bare(mailbox)) + ".");
        bool comment_bidi = std::any_of(view.comments.begin(), view.comments.end(),
            [](const std::string& comment) { return holds_bidi_control(comment); });
        if (holds_bidi_control(name) || comment_bidi)
            add_once(summary.warnings, k_name_bidi);
    }
}

// The registry entries holding this key, the one recorded for `preferred` first when it is one.
std::vector<const openpgp::PeerKeyEntry*> entries_of(
    const openpgp::PgpEngine& engine, const std::string& fingerprint, const std::string& preferred)
{
    std::vector<const openpgp::PeerKeyEntry*> entries;
    for (const auto& [key, entry] : engine.peers) {
        if (entry.fingerprint != fingerprint)
            continue;
        if (key == preferred)
            entries.insert(entries.begin(), &entry);
        else
            entries.push_back(&entry);
    }
    return entries;
}

// A user ID's address: the text in angle brackets, or the whole user ID when it holds an at sign.
std::optional<std::string> user_id_address(const std::string& uid)
{
    auto open = uid.rfind('<');
    auto close = uid.rfind('>');
    if (open != std::string::npos && close != std::string::npos && close > open + 1)
        return uid.substr(open + 1, close - open - 1);
    if (uid.find('@') != std::string::npos && open == std::string::npos)
        return uid;
    return std::nullopt;
}

// The user ID shown as the signer: the one naming the address the key is recorded for, else the
// first. A user ID naming any other address is the key owner's claim, not who the key is held for.
std::string signer_line(const openpgp::PgpEngine& engine, const openpgp::PeerKeyEntry& entry)
{
    std::vector<std::string> uids = openpgp::cert_user_ids(engine.context, entry.certificate);
    std::string recorded = openpgp::peer_key_text(entry.address);
    for (const std::string& uid : uids) {
        auto address = user_id_address(uid);
        if (address && openpgp::peer_key_text(*address) == recorded)
            return uid;
    }
    return uids.empty() ? std::string() : uids.front();
}

bool user_id_names(const openpgp::PgpEngine& engine, const openpgp::PeerKeyEntry& entry, const std::string& key)
{
    for (const std::string& address : openpgp::cert_user_addresses(engine.context, entry.certificate)) {
        if (openpgp::peer_key_text(address) == key)
            return true;
    }
    return false;
}

// A good signature is the sender's only when the signing key is the one on record for every From
// mailbox; its verdict then follows the trust recorded there. A key recorded for another address
// (whatever user IDs its owner wrote into it) or for no address is never Valid.
void tie_signature_to_senders(
    const openpgp::PgpEngine& engine, const FromView& view, openpgp::ProtectionSummary& summary)
{
    using openpgp::SignatureState;
    if ((summary.signature != SignatureState::Valid && summary.signature != SignatureState::ValidUnverifiedKey)
        || !summary.signing_key_fingerprint)
        return;
    const std::string fingerprint = *summary.signing_key_fingerprint;
    auto cap = [&](SignatureState state) {
        if (state == SignatureState::ValidUnverifiedKey)
            summary.signature = SignatureState::ValidUnverifiedKey;
    };
    if (view.mailboxes.empty()) {
        cap(SignatureState::ValidUnverifiedKey);
        summary.warnings.push_back("The signature was made by key " + fingerprint
            + ", but the message names no sender to hold it against.");
    }
    if (view.field_count > 1)
        cap(SignatureState::ValidUnverifiedKey);
    std::string signer = fingerprint;
    if (summary.signer_user_id)
        signer = *summary.signer_user_id + " (" + fingerprint + ")";
    for (const core::MailboxAddress& mailbox : view.mailboxes) {
        std::string key = openpgp::peer_key_text(mailbox);
        std::string shown = core::display_address(core::mailbox_address_bare(mailbox));
        std::optional<openpgp::RecordedKey> recorded = openpgp::recorded_key_for(engine, mailbox);
        if (recorded && recorded->fingerprint == fingerprint) {
            if (!recorded->own) {
                cap(openpgp::good_signature_state(recorded->trust));
                if (auto warning = openpgp::trust_warning(recorded->trust))
                    add_once(summary.warnings, *warning);
            }
            continue;
        }
        cap(SignatureState::ValidUnverifiedKey);
        std::string warning
            = "The signature was made by " + signer + ", a key that does not belong to the sender " + shown + ".";
        if (recorded) {
            warning += " The key on record for " + shown + " is " + recorded->fingerprint + ".";
        } else {
            warning += " The signing key is not known for this address";
            auto holders = entries_of(engine, fingerprint, key);
            if (!holders.empty()) {
                warning += "; it is on record for "
                    + core::display_address(core::mailbox_address_bare(holders.front()->address));
                if (user_id_names(engine, *holders.front(), key))
                    warning += ". One of its user IDs names " + shown
                        + ", but a key's user IDs are written by its owner and prove nothing";
            }
            warning += ".";
        }
        summary.warnings.push_back(std::move(warning));
    }
}

} // namespace

bool holds_address(std::string_view text)
{
    std::vector<char32_t> points = code_points(text);
    for (std::size_t i = 1; i + 1 < points.size(); ++i) {
        if (is_at_sign(points[i]) && !core::is_unicode_white_space(points[i - 1])
            && !core::is_unicode_white_space(points[i + 1]))
            return true;
    }
    return holds_spaced_address(points);
}

bool is_own_address(const openpgp::PgpEngine& engine, const std::string& key)
{
    return openpgp::is_own_address(engine, key);
}

bool holds_bidi_control(std::string_view text)
{
    std::vector<char32_t> points = code_points(text);
    return std::any_of(points.begin(), points.end(), is_bidi_control);
}

void check_senders(const openpgp::PgpEngine& engine, const std::vector<HeaderField>& fields,
    const mime::ParsedMessage& message, openpgp::ProtectionSummary& summary)
{
    FromView view = from_view(fields, message);
    if (summary.signing_key_fingerprint && !summary.signer_user_id) {
        std::string preferred = view.mailboxes.empty() ? std::string() : openpgp::peer_key_text(view.mailboxes.front());
        auto holders = entries_of(engine, *summary.signing_key_fingerprint, preferred);
        const openpgp::Cert* own = openpgp::identity_public_cert(engine);
        if (own != nullptr && own->fingerprint() == *summary.signing_key_fingerprint) {
            // The account's own key: the user ID it was made with.
            std::string uid = openpgp::cert_primary_user_id(engine.context, *own);
            if (!uid.empty())
                summary.signer_user_id = core::display_address(uid);
        } else if (!holders.empty()) {
            // The user ID's address is shown as the reader would see any address: a look-alike
            // internationalised domain as its A-labels.
            std::string uid = signer_line(engine, *holders.front());
            if (!uid.empty())
                summary.signer_user_id = core::display_address(uid);
        }
    }
    if (view.field_count > 1)
        summary.warnings.emplace_back(k_many_from);
    check_display_names(view, summary);
    tie_signature_to_senders(engine, view, summary);
}

} // namespace pgpmime
