/*
 * Compares mail addresses with those an account already knows and reports the ones that resemble
 * them, either as notes written to JSON or as a policy error for a composed message.
 * known_addresses gathers the comparison list, look_alike_notes checks addresses against it, and
 * recipients_look_alike_check joins the two for the To, Cc and Bcc fields. A vouched address gets
 * no note, while one known without being vouched for still serves as something to compare with.
 */
#include "commands/LookAlikes.h"

#include "accounts/Identities.h"
#include "accounts/PgpStore.h"
#include "core/Json.h"
#include "core/Log.h"
#include "core/Utf8.h"
#include "store/Contacts.h"

#include <algorithm>

namespace commands {

namespace {

constexpr std::string_view k_target = "penumbrix_mail_desktop::commands";

void add_known(KnownAddresses& known, std::string address, bool vouched)
{
    // The key has to be computed before the address is moved into `all` below.
    if (vouched)
        known.vouched_keys.push_back(core::address_key(address));
    known.all.push_back(std::move(address));
}

} // namespace

KnownAddresses known_addresses(app::AppState& state, const accounts::AccountView* account)
{
    KnownAddresses known;
    if (state.contacts) {
        if (auto contacts = state.contacts->list()) {
            for (const auto& contact : *contacts)
                for (const auto& address : contact.addresses)
                    add_known(known, core::mailbox_address_bare(address), true);
        } else {
            // A failed contact list is only logged; the account's own sources are still added, so
            // the check goes on with fewer addresses.
            core::log_warn(k_target, "contacts.look_alike_list_failed", { { "error", core::mail_error_debug(contacts.error()) } });
        }
    }
    // Without an account only the contacts are used for comparison.
    if (account == nullptr)
        return known;
    add_known(known, std::string(core::trim_unicode_white_space(account->email_address)), true);
    if (auto aliases = accounts::load_identities(state.identity_prefs, account->id))
        for (const auto& alias : *aliases)
            add_known(known, alias.address, true);
    if (state.pgp) {
        // Autocrypt keys arrive in mail headers, so a peer known only that way is listed but not
        // vouched for, and can still get a note itself.
        if (auto record = state.pgp->find_account(account->id))
            for (const auto& peer : record->peers)
                add_known(known, peer.address, peer.source != openpgp::KeySource::Autocrypt);
    }
    return known;
}

std::vector<LookAlikeNote> look_alike_notes(
    const std::vector<core::MailboxAddress>& addresses, const KnownAddresses& known)
{
    std::vector<LookAlikeNote> notes;
    std::vector<std::string> seen;
    for (const auto& address : addresses) {
        std::string key = core::address_key(address.local_part, address.domain);
        if (std::find(seen.begin(), seen.end(), key) != seen.end())
            continue;
        // Recorded before the checks below, so an address that appears twice is examined once and
        // gives at most one note, in input order.
        seen.push_back(key);
        if (std::find(known.vouched_keys.begin(), known.vouched_keys.end(), key) != known.vouched_keys.end())
            continue;
        auto look_alike = core::address_look_alike(address.local_part, address.domain, known.all);
        if (!look_alike)
            continue;
        std::string bare = core::mailbox_address_bare(address);
        LookAlikeNote note { core::display_address(bare), *look_alike, core::look_alike_warning(bare, *look_alike) };
        notes.push_back(std::move(note));
    }
    return notes;
}

std::optional<core::MailError> recipients_look_alike_check(
    app::AppState& state, const accounts::AccountView& account, const mailops::ComposeInput& compose)
{
    if (compose.look_alikes_confirmed)
        return std::nullopt;
    std::vector<core::MailboxAddress> recipients;
    for (const std::string* field : { &compose.to, &compose.cc, &compose.bcc }) {
        auto parsed = mailops::validate_recipients(*field);
        // A field that does not parse ends the check without an error, so nullopt does not mean
        // that the recipients are valid.
        if (!parsed)
            return std::nullopt;
        recipients.insert(recipients.end(), parsed->begin(), parsed->end());
    }
    if (recipients.empty())
        return std::nullopt;
    auto notes = look_alike_notes(recipients, known_addresses(state, &account));
    if (notes.empty())
        return std::nullopt;
    std::string text;
    // The separator goes in front of all but the first warning, so "A" and "B" become "A B".
    for (const auto& note : notes)
        text += (text.empty() ? "" : " ") + note.warning;
    return core::policy_violation_error(text, "compose.recipient_look_alike");
}

std::string look_alike_notes_json(const std::vector<LookAlikeNote>& notes)
{
    namespace json = core::json;
    std::string out = "[";
    for (std::size_t i = 0; i < notes.size(); ++i) {
        const auto& note = notes[i];
        if (i > 0)
            out += ',';
        // `looks_like` is written as null when it is unset, so a reader of this JSON must accept
        // null there. Texts go through json_string, which adds the quotes.
        out += "{\"address\":" + json::json_string(note.address) + ",\"looks_like\":"
            + (note.look_alike.looks_like ? json::json_string(*note.look_alike.looks_like) : std::string("null"))
            + ",\"mixed_scripts\":" + (note.look_alike.mixed_scripts ? "true" : "false")
            + ",\"warning\":" + json::json_string(note.warning) + "}";
    }
    out += ']';
    return out;
}

} // namespace commands
