// Account views (what commands show of a stored account), the account id parser every
// account-scoped command starts with, and the built-in table of mail providers by address domain.
#pragma once

#include "core/Error.h"
#include "core/Json.h"
#include "store/Accounts.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace accounts {

inline constexpr std::string_view k_accounts_log_target = "penumbrix_mail_desktop::accounts";

struct AccountView {
    std::string id; ///< 36 lower-case characters, hyphenated
    std::string display_name;
    std::string email_address; ///< local part, at sign, domain
    std::string imap_host;
    std::uint16_t imap_port = 0;
    store::TlsMode imap_tls {};
    std::string smtp_host;
    std::uint16_t smtp_port = 0;
    store::TlsMode smtp_tls {};
    std::string username; ///< the IMAP user name

    bool operator==(const AccountView&) const = default;
};

/// The account id in any of the four UUID text forms (32 digits, hyphenated, braced, URN), either
/// case, nothing trimmed; else AccountConfigurationInvalid "This account no longer exists."
/// with "accounts.bad_id".
[[nodiscard]] core::Result<store::Uuid> parse_account_id(std::string_view text);

AccountView account_view_from_record(const store::Account& account);
/// Every stored account in the store's order; the store's error unchanged.
[[nodiscard]] core::Result<std::vector<AccountView>> list_account_views(store::AccountStore& accounts);

/// "implicit", "start_tls_required", "plaintext_localhost_only".
std::string_view tls_mode_wire_text(store::TlsMode mode);
/// Exactly the three wire names as a JSON string (an unknown-variant error otherwise).
core::json::ReadResult<store::TlsMode> tls_mode_wire_from_json(const core::json::Value& value);

/// The compact JSON object of the view: its ten members in declaration order.
std::string serialize_account_view(const AccountView& view);
/// A JSON array of views.
std::string serialize_account_views(const std::vector<AccountView>& views);

enum class CredentialKind : std::uint8_t { MailboxPassword, AppPassword, AppPasswordSubjectToTenantPolicy };
std::string_view credential_kind_name(CredentialKind kind);

struct PresetServer {
    std::string_view host;
    std::uint16_t port = 0;
    store::TlsMode tls {};

    bool operator==(const PresetServer&) const = default;
};

/// One provider row without its domain key.
struct ProviderPreset {
    std::string_view label;
    std::string_view note;
    std::optional<PresetServer> imap;
    std::optional<PresetServer> smtp;
    CredentialKind credential_kind {};
    bool sign_in_refused = false;

    /// Both servers present and sign-in not refused.
    bool has_mailbox() const { return imap && smtp && !sign_in_refused; }
    bool operator==(const ProviderPreset&) const = default;
};

/// The preset for the domain after the address's last at sign (trimmed, trailing full stops cut,
/// ASCII lower-cased), or none.
std::optional<ProviderPreset> provider_preset_lookup(std::string_view address);
/// The command's answer: the preset's JSON object (label, has_mailbox, the six server members,
/// credential_kind, note) or null.
std::string provider_preset_to_json(const std::optional<ProviderPreset>& preset);

} // namespace accounts
