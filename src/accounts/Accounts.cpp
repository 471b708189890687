/*
 * Turns stored accounts into flat views and JSON text, parses account ids, and finds server
 * settings for a mail address in a fixed table. Stored rows become views through
 * account_view_from_record, and both view serializers build their objects with view_value, so a
 * single account and a list entry have the same shape. A preset lookup reduces the address to a
 * bare lower-case domain and compares it with the table's keys; provider_preset_to_json then
 * renders the match, or null. Both JSON paths share the TLS wire names and the compact writer. The
 * only thing kept between calls is the constant table.
 */
#include "accounts/Accounts.h"

#include "core/Ascii.h"
#include "core/Utf8.h"
#include "core/Uuid.h"

#include <array>
#include <nlohmann/json.hpp>

namespace accounts {

namespace json = core::json;

namespace {

using store::TlsMode;

constexpr std::string_view k_google_note
    = "Google needs an app password, not your normal Google password. Create one on your Google account page "
      "under Security and paste it here.";
constexpr std::string_view k_ionos_note = "Use the mailbox password you set in the IONOS control panel.";
constexpr std::string_view k_migadu_note
    = "Use the full email address as the login username and the mailbox password set in Migadu.";
constexpr std::string_view k_forwarding_note
    = "This domain forwards its mail to another mailbox and stores nothing itself, so there is no account here to "
      "sign in to. Add the mailbox the mail is forwarded to instead.";
constexpr std::string_view k_route_note
    = "lumenpost.example is not a PenumbriX mailbox route. Use a Migadu mailbox on penumbrix-mail.example or an "
      "IONOS mailbox on penumbrix-ionos.example instead.";
constexpr std::string_view k_microsoft_note
    = "Microsoft needs an app password, and some organisations switch password sign-in off entirely. If it is "
      "refused, your administrator has to re-enable it.";
constexpr std::string_view k_fastmail_note
    = "Fastmail needs an app password created in your Fastmail settings, not your account password.";

// The domain must be in lower case without a trailing full stop, because the lookup compares it
// byte for byte with a key in that form.
struct PresetRow {
    std::string_view domain;
    ProviderPreset preset;
};

constexpr PresetServer server(std::string_view host, std::uint16_t port, TlsMode tls)
{
    return PresetServer { host, port, tls };
}

ProviderPreset google()
{
    return { "Google Workspace / Gmail", k_google_note, server("imap.gmail.com", 993, TlsMode::Implicit),
        server("smtp.gmail.com", 465, TlsMode::Implicit), CredentialKind::AppPassword, false };
}
ProviderPreset ionos()
{
    return { "IONOS", k_ionos_note, server("imap.ionos.de", 993, TlsMode::Implicit),
        server("smtp.ionos.de", 465, TlsMode::Implicit), CredentialKind::MailboxPassword, false };
}
ProviderPreset migadu()
{
    return { "Migadu", k_migadu_note, server("imap.migadu.com", 993, TlsMode::Implicit),
        server("smtp.migadu.com", 465, TlsMode::Implicit), CredentialKind::MailboxPassword, false };
}
// Leaves both servers empty and sets sign_in_refused, so has_mailbox() is false and the note has
// to tell the user why.
ProviderPreset refused(std::string_view label, std::string_view note)
{
    return { label, note, std::nullopt, std::nullopt, CredentialKind::MailboxPassword, true };
}
// The one preset whose servers differ in TLS mode: IMAP on 993 is encrypted from the start, while
// SMTP on 587 begins in plain text and must upgrade through STARTTLS.
ProviderPreset microsoft()
{
    return { "Microsoft 365 / Outlook", k_microsoft_note, server("outlook.office365.com", 993, TlsMode::Implicit),
        server("smtp.office365.com", 587, TlsMode::StartTlsRequired), CredentialKind::AppPasswordSubjectToTenantPolicy,
        false };
}
ProviderPreset fastmail()
{
    return { "Fastmail", k_fastmail_note, server("imap.fastmail.com", 993, TlsMode::Implicit),
        server("smtp.fastmail.com", 465, TlsMode::Implicit), CredentialKind::AppPassword, false };
}

// The 20 rows in their fixed order. The publisher's own domains (rows 3 to 8 and 10 to 12) are
// under the reserved .example name; the others are the providers' own.
const std::array<PresetRow, 20>& preset_rows()
{
    // Built on the first call; concurrent first calls wait for that one construction. The views in
    // the rows point at string literals, so a copied preset stays valid for the whole run. The
    // size is fixed: a row too many does not compile, but a row too few would leave an empty one
    // at the end.
    static const std::array<PresetRow, 20> s_rows { {
        { "gmail.com", google() },
        { "googlemail.com", google() },
        { "penumbrix-org.example", google() },
        { "penumbrix-ionos.example", ionos() },
        { "penumbrix.com.example", migadu() },
        { "penumbrix.net.example", migadu() },
        { "penumbrix.org.example", migadu() },
        { "penumbrix.de.example", migadu() },
        { "ionos.de", ionos() },
        { "penumbrix-forward.example", refused("Forwarding only", k_forwarding_note) },
        { "penumbrix-mail.example", migadu() },
        { "lumenpost.example", refused("External lumenpost.example route", k_route_note) },
        { "outlook.com", microsoft() },
        { "outlook.de", microsoft() },
        { "hotmail.com", microsoft() },
        { "hotmail.de", microsoft() },
        { "live.com", microsoft() },
        { "msn.com", microsoft() },
        { "fastmail.com", fastmail() },
        { "fastmail.fm", fastmail() },
    } };
    return s_rows;
}

// Indexed by the numeric value of TlsMode when writing and given to the JSON reader when reading,
// so the order must follow the enum's values.
constexpr std::array<std::string_view, 3> k_tls_wire_names { "implicit", "start_tls_required",
    "plaintext_localhost_only" };

// ordered_json keeps insertion order, so the order of these assignments is the member order in the
// text.
nlohmann::ordered_json view_value(const AccountView& view)
{
    nlohmann::ordered_json v = nlohmann::ordered_json::object();
    v["id"] = view.id;
    v["display_name"] = view.display_name;
    v["email_address"] = view.email_address;
    v["imap_host"] = view.imap_host;
    v["imap_port"] = view.imap_port;
    v["imap_tls"] = tls_mode_wire_text(view.imap_tls);
    v["smtp_host"] = view.smtp_host;
    v["smtp_port"] = view.smtp_port;
    v["smtp_tls"] = tls_mode_wire_text(view.smtp_tls);
    v["username"] = view.username;
    return v;
}

// Outside text (display names, hosts) may hold invalid UTF-8: replaced, never thrown.
std::string compact(const nlohmann::ordered_json& value)
{
    // Indent -1 keeps the text on one line, and the false leaves non-ASCII characters as UTF-8
    // instead of escaping them.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace

core::Result<store::Uuid> parse_account_id(std::string_view text)
{
    // A malformed id is answered in the user's terms, as an account that is gone; only the key
    // shows that the text was no UUID.
    if (auto id = core::try_parse_uuid(text))
        return *id;
    return std::unexpected(core::account_config_error("This account no longer exists.", "accounts.bad_id"));
}

// The id is formatted from the UUID, so a view shows one canonical form whichever form a command
// was given. The initialisers must stay in the declaration order of AccountView.
AccountView account_view_from_record(const store::Account& account)
{
    return AccountView {
        .id = core::uuid_format(account.id),
        .display_name = account.display_name,
        .email_address = account.email_address.local_part + "@" + account.email_address.domain,
        .imap_host = account.imap.host,
        .imap_port = account.imap.port,
        .imap_tls = account.imap.tls,
        .smtp_host = account.smtp.host,
        .smtp_port = account.smtp.port,
        .smtp_tls = account.smtp.tls,
        .username = account.imap.username,
    };
}

core::Result<std::vector<AccountView>> list_account_views(store::AccountStore& accounts)
{
    auto stored = accounts.list();
    if (!stored)
        return std::unexpected(std::move(stored.error()));
    std::vector<AccountView> views;
    views.reserve(stored->size());
    for (const auto& account : *stored)
        views.push_back(account_view_from_record(account));
    return views;
}

std::string_view tls_mode_wire_text(store::TlsMode mode)
{
    // at() throws for a value outside the table instead of reading past its end.
    return k_tls_wire_names.at(static_cast<std::size_t>(mode));
}

json::ReadResult<store::TlsMode> tls_mode_wire_from_json(const json::Value& value)
{
    return json::enumeration_name<store::TlsMode>(k_tls_wire_names)(value);
}

std::string serialize_account_view(const AccountView& view)
{
    return compact(view_value(view));
}

std::string serialize_account_views(const std::vector<AccountView>& views)
{
    // An explicit array makes an empty list come out as [] and not as null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& view : views)
        list.push_back(view_value(view));
    return compact(list);
}

std::string_view credential_kind_name(CredentialKind kind)
{
    // The order must match CredentialKind: AppPassword has the value 1 and so takes the second
    // name.
    static constexpr std::array<std::string_view, 3> k_names { "MailboxPassword", "AppPassword",
        "AppPasswordSubjectToTenantPolicy" };
    return k_names.at(static_cast<std::size_t>(kind));
}

std::optional<ProviderPreset> provider_preset_lookup(std::string_view address)
{
    // Traced for " Ann@ GMail.com. ": trimming gives "Ann@ GMail.com.", the part after the at sign
    // trims to "GMail.com.", the full stop goes, and lower-casing gives "gmail.com", the first
    // row.
    address = core::trim_unicode_white_space(address);
    // The last at sign counts because a quoted local part may contain one. For "ann@" the
    // substring below starts at the end of the text, which is allowed and yields an empty domain.
    auto at = address.rfind('@');
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string_view domain = core::trim_unicode_white_space(address.substr(at + 1));
    while (!domain.empty() && domain.back() == '.')
        domain.remove_suffix(1);
    if (domain.empty())
        return std::nullopt;
    std::string key = core::ascii_lowered(domain);
    // Only the whole domain matches: "mail.gmail.com" does not fall back to the row for
    // "gmail.com".
    for (const auto& row : preset_rows()) {
        if (row.domain == key)
            return row.preset;
    }
    return std::nullopt;
}

std::string provider_preset_to_json(const std::optional<ProviderPreset>& preset)
{
    if (!preset)
        return "null";
    // These helpers stand in for an absent server with an empty host, port 0 and implicit TLS. A
    // refused preset thus has the same members as a usable one, and a reader must check
    // has_mailbox before using them.
    auto host = [](const std::optional<PresetServer>& s) { return s ? std::string(s->host) : std::string(); };
    auto port = [](const std::optional<PresetServer>& s) { return s ? s->port : std::uint16_t { 0 }; };
    auto tls = [](const std::optional<PresetServer>& s) { return tls_mode_wire_text(s ? s->tls : TlsMode::Implicit); };
    nlohmann::ordered_json v = nlohmann::ordered_json::object();
    v["label"] = preset->label;
    v["has_mailbox"] = preset->has_mailbox();
    v["imap_host"] = host(preset->imap);
    v["imap_port"] = port(preset->imap);
    v["imap_tls"] = tls(preset->imap);
    v["smtp_host"] = host(preset->smtp);
    v["smtp_port"] = port(preset->smtp);
    v["smtp_tls"] = tls(preset->smtp);
    v["credential_kind"] = credential_kind_name(preset->credential_kind);
    v["note"] = preset->note;
    return compact(v);
}

} // namespace accounts
