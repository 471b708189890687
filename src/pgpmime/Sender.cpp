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

const openpgp::PeerKeyEntry* entry_of(const openpgp::PgpEngine& engine, const std::string& fingerprint)
{
    for (const auto& [key, entry] : engine.peers) {
        if (entry.fingerprint == fingerprint)
            return &entry;
    }
    return nullptr;
}

// A good signature counts as the sender's only when the signing certificate belongs to every From
// mailbox; otherwise it is shown as a valid signature by a key not tied to the sender.
void tie_signature_to_senders(
    const openpgp::PgpEngine& engine, const FromView& view, openpgp::ProtectionSummary& summary)
{
    using openpgp::SignatureState;
    if ((summary.signature != SignatureState::Valid && summary.signature != SignatureState::ValidUnverifiedKey)
        || !summary.signing_key_fingerprint)
        return;
    const std::string& fingerprint = *summary.signing_key_fingerprint;
    std::string strangers;
    for (const core::MailboxAddress& mailbox : view.mailboxes) {
        if (signer_belongs_to(engine, fingerprint, mailbox))
            continue;
        strangers += (strangers.empty() ? "" : ", ") + core::display_address(openpgp::peer_key_text(mailbox));
    }
    if (view.mailboxes.empty())
        strangers = "an unnamed sender";
    if (view.field_count > 1)
        summary.signature = SignatureState::ValidUnverifiedKey;
    if (strangers.empty())
        return;
    std::string signer = fingerprint;
    if (summary.signer_user_id)
        signer = *summary.signer_user_id + " (" + fingerprint + ")";
    summary.signature = SignatureState::ValidUnverifiedKey;
    summary.warnings.push_back(
        "The signature was made by " + signer + ", a key that does not belong to the sender " + strangers + ".");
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
    return false;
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
        if (const openpgp::PeerKeyEntry* entry = entry_of(engine, *summary.signing_key_fingerprint)) {
            // The user ID's address is shown as the reader would see any address: a look-alike
            // internationalised domain as its A-labels.
            std::string uid = openpgp::cert_primary_user_id(engine.context, entry->certificate);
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
