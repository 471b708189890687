/*
 * Keeps an account's alias addresses as one JSON preference and picks the sender of an outgoing
 * message from them. The two commands first pass the app-lock and account lookup, then list the
 * stored aliases or replace them as a whole. A new list is checked completely before it is
 * written, and the writer and the reader must agree on the JSON keys. Sender choice reads the same
 * preference, starting from an account view its caller has already loaded.
 */
#include "accounts/Identities.h"

#include "accounts/PgpRecords.h"
#include "core/Ascii.h"
#include "core/Idn.h"
#include "core/Log.h"
#include "core/Try.h"
#include "core/Utf8.h"
#include "mime/Address.h"

#include <algorithm>
#include <chrono>

namespace accounts {

namespace json = core::json;

namespace {

std::string pref_name(std::string_view account_id)
{
    return std::string(k_aliases_pref_prefix) + std::string(account_id);
}

// The lock is tested before the id is parsed, so a locked app gives the lock error even for a
// malformed or unknown id. Callers build the preference key from the returned view's id, not from
// the text they were given.
core::Result<AccountView> gated_account(AppLockState& applock, store::AccountStore& accounts, std::string_view id_text)
{
    if (!applock_is_unlocked(applock))
        return std::unexpected(applock_locked_error());
    auto id = TRY(parse_account_id(id_text));
    auto account = TRY(accounts.get(id));
    return account_view_from_record(account);
}

core::MailError invalid(std::string message, std::string key)
{
    return core::account_config_error(std::move(message), std::move(key));
}

// The limit counts bytes, not characters: 100 two-byte letters fit, 101 do not. An empty name
// passes.
bool name_acceptable(std::string_view name)
{
    if (name.size() > k_max_alias_name_bytes)
        return false;
    // The loop has no step of its own; it relies on utf8_decode moving the offset past each
    // character it reads.
    for (std::size_t offset = 0; offset < name.size();) {
        auto c = core::utf8_decode(name, offset);
        if (!c || core::is_control_character(*c))
            return false;
    }
    return true;
}

// The list as it may be saved: trimmed, addresses without brackets, every rule met.
core::Result<std::vector<SendingIdentity>> checked_list(
    const AccountView& account, const std::vector<SendingIdentity>& aliases)
{
    // Exactly 50 entries pass; 51 are refused before any address is parsed.
    if (aliases.size() > k_max_aliases)
        return std::unexpected(
            invalid("That is more aliases than LumenPost keeps for one account.", "identities.too_many"));
    std::string own = core::address_key(core::trim_unicode_white_space(account.email_address));
    std::vector<SendingIdentity> accepted;
    std::vector<std::string> folded;
    for (const auto& alias : aliases) {
        auto parts = mime::parse_address(core::trim_unicode_white_space(alias.address));
        if (!parts)
            return std::unexpected(invalid(
                "One of the alias addresses is not a valid email address.", "identities.invalid_address"));
        std::string address = parts->first + "@" + parts->second;
        std::string lowered = core::address_key(address);
        if (lowered == own)
            return std::unexpected(invalid("The account's own address is always available; it is not an alias.",
                "identities.alias_is_primary"));
        // The search is linear, but the cap above keeps it to at most 1225 comparisons for a full
        // list (0 + 1 + ... + 49).
        if (std::find(folded.begin(), folded.end(), lowered) != folded.end())
            return std::unexpected(invalid("The same alias is listed twice.", "identities.duplicate"));
        std::string_view name = core::trim_unicode_white_space(alias.display_name);
        if (!name_acceptable(name))
            return std::unexpected(
                invalid("An alias name is too long or contains a line break.", "identities.invalid_name"));
        // Added only after the duplicate search, or each alias would match itself. The key serves
        // comparison alone; the address is saved with its case as typed.
        folded.push_back(std::move(lowered));
        accepted.push_back({ std::move(address), std::string(name) });
    }
    return accepted;
}

// A system clock set before 1970 gives 0 instead of a negative time.
std::int64_t now_or_zero()
{
    using namespace std::chrono;
    return std::max<std::int64_t>(0, duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

} // namespace

const json::Record<SendingIdentity>& sending_identity_reader()
{
    // Built on the first call and kept until the program ends, which lets the list reader hold a
    // reference instead of a copy. The member order matters for the array form, where the address
    // comes first.
    static const json::Record<SendingIdentity> record {
        {
            json::member("address", &SendingIdentity::address),
            json::optional_member("displayName", &SendingIdentity::display_name),
        },
        json::Forms::ObjectOrArrayPrefix,
    };
    return record;
}

json::ReadResult<std::vector<SendingIdentity>> read_sending_identities(const json::Value& value)
{
    return json::list(std::cref(sending_identity_reader()))(value);
}

// An empty list gives "[]", and an empty name is still written as a member.
std::string json_identity_list(const std::vector<SendingIdentity>& list)
{
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i != 0)
            out.push_back(',');
        out.append("{\"address\":");
        append_json_string(out, list[i].address);
        out.append(",\"displayName\":");
        append_json_string(out, list[i].display_name);
        out.push_back('}');
    }
    out.push_back(']');
    return out;
}

core::Result<std::vector<SendingIdentity>> load_identities(const store::PrefsStore& prefs, std::string_view account_id)
{
    auto value = TRY(store::get_pref(prefs, pref_name(account_id)));
    if (!value)
        return std::vector<SendingIdentity> {};
    auto list = json::read(*value, read_sending_identities);
    // An unreadable value is an error, not an empty list, so callers can tell it from an account
    // without aliases. Saving does not load the old list, so a new one can still replace such a
    // value.
    if (!list) {
        core::log_error("penumbrix_mail_store::prefs", "store.prefs.decode_failed",
            { { "error", json::read_error_text(list.error()) } });
        return std::unexpected(store::prefs_error("decode_failed"));
    }
    return std::move(*list);
}

core::Result<std::string> identities_list(
    AppLockState& applock, store::AccountStore& accounts, const store::PrefsStore& prefs, std::string_view account_id)
{
    auto account = TRY(gated_account(applock, accounts, account_id));
    auto list = TRY(load_identities(prefs, account.id));
    return json_identity_list(list);
}

core::Result<std::string> identities_set(AppLockState& applock, store::AccountStore& accounts,
    const store::PrefsStore& prefs, std::string_view account_id, const std::vector<SendingIdentity>& aliases)
{
    auto account = TRY(gated_account(applock, accounts, account_id));
    auto accepted = TRY(checked_list(account, aliases));
    std::string text = json_identity_list(accepted);
    // With the preference deleted, the next load finds no value and returns an empty list again.
    if (accepted.empty())
        TRY(store::delete_pref(prefs, pref_name(account.id)));
    else
        TRY(store::set_pref(prefs, pref_name(account.id), text, now_or_zero()));
    return text;
}

core::Result<Sender> resolve_sending_identity(
    const store::PrefsStore& prefs, const AccountView& account, std::optional<std::string_view> from)
{
    std::string_view wanted = from ? core::trim_unicode_white_space(*from) : std::string_view {};
    if (wanted.empty())
        return Sender { account.display_name, account.email_address };
    // Loaded before the account's own address is compared, so an unreadable list fails even a From
    // that names the account itself. A missing or blank From has already returned without touching
    // the preferences.
    auto aliases = TRY(load_identities(prefs, account.id));
    std::string folded = core::address_key(wanted);
    if (folded == core::address_key(core::trim_unicode_white_space(account.email_address)))
        return Sender { account.display_name, account.email_address };
    // Saved lists hold no two addresses with the same key, so the first match is the only one. An
    // alias without a name is sent under the account's display name.
    for (const auto& alias : aliases)
        if (core::address_key(alias.address) == folded)
            return Sender { alias.display_name.empty() ? account.display_name : alias.display_name, alias.address };
    return std::unexpected(core::policy_violation_error(
        "That From address is not one of this account's addresses. Add it as an alias in Settings first.",
        "compose.from_not_an_identity"));
}

} // namespace accounts
