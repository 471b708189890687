// account_add: both servers are signed in to (IMAP first) before anything is stored; the password
// entry is written before the account record and removed again when the record cannot be stored.
#include "commands/ServerCommands.h"

#include "accounts/Accounts.h"
#include "core/Json.h"
#include "core/Utf8.h"
#include "core/Uuid.h"
#include "core/Wipe.h"
#include "credentials/Credentials.h"
#include "mailops/MailOps.h"
#include "mailops/Outgoing.h"

namespace commands::server {

namespace json = core::json;

namespace {

// Only position links these names to store::TlsMode, so they must stay in the order of its
// enumerators.
constexpr std::array<std::string_view, 3> k_tls_wire_names { "implicit", "start_tls_required",
    "plaintext_localhost_only" };

auto tls_reader()
{
    return json::enumeration<store::TlsMode>(k_tls_wire_names);
}

/// The password is read straight into the secret holder.
auto password_reader()
{
    return [](const json::Value& v) -> json::ReadResult<core::SecretString> {
        // The error carries just the kind and the offset of the value, so nothing of what was
        // supplied for the password ends up in an error text.
        if (!v.is_string())
            return std::unexpected(json::ReadError { json::ReadErrorKind::WrongType, v.offset(), {} });
        return core::SecretString(std::string_view(v.as_string()));
    };
}

// Built on the first call and shared afterwards; initialization of a function-local static is
// thread-safe. The order of the members matters, because the set-up may also arrive as an array of
// values, which has no keys to go by.
const json::Record<AccountSetupInput>& setup_reader()
{
    static const json::Record<AccountSetupInput> s_reader {
        json::member("display_name", &AccountSetupInput::display_name),
        json::member("email_address", &AccountSetupInput::email_address),
        json::member("imap_host", &AccountSetupInput::imap_host),
        json::member("imap_port", &AccountSetupInput::imap_port, json::integer<std::uint16_t>()),
        json::member("imap_tls", &AccountSetupInput::imap_tls, tls_reader()),
        json::member("smtp_host", &AccountSetupInput::smtp_host),
        json::member("smtp_port", &AccountSetupInput::smtp_port, json::integer<std::uint16_t>()),
        json::member("smtp_tls", &AccountSetupInput::smtp_tls, tls_reader()),
        json::member("username", &AccountSetupInput::username),
        json::member("password", &AccountSetupInput::password, password_reader()),
    };
    return s_reader;
}

// Maps the mode to the form stored in the account record. The switch has no default, so a compiler
// that warns about unhandled enumerators can point to a new mode; the last return is reached only
// by a value outside the three.
store::TlsModeWire wire_of(store::TlsMode mode)
{
    switch (mode) {
    case store::TlsMode::Implicit:
        return store::TlsModeWire::Implicit;
    case store::TlsMode::StartTlsRequired:
        return store::TlsModeWire::StartTlsRequired;
    case store::TlsMode::PlaintextLocalhostOnly:
        return store::TlsModeWire::PlaintextLocalhostOnly;
    }
    return store::TlsModeWire::Implicit;
}

// The same mapping for the connection targets used by the two sign-in probes. Keep it in step with
// wire_of, or an account would be probed with one mode and stored with another.
policy::TlsMode policy_of(store::TlsMode mode)
{
    switch (mode) {
    case store::TlsMode::Implicit:
        return policy::TlsMode::Implicit;
    case store::TlsMode::StartTlsRequired:
        return policy::TlsMode::StartTlsRequired;
    case store::TlsMode::PlaintextLocalhostOnly:
        return policy::TlsMode::PlaintextLocalhostOnly;
    }
    return policy::TlsMode::Implicit;
}


} // namespace

// Reads the form and hands it on as a shared_ptr inside std::any. account_add asks for exactly
// that pointer type, so the two must change together. A read error is returned as text.
std::expected<std::any, std::string> decode_account_setup(const json::Value& value)
{
    auto r = setup_reader()(value);
    if (!r) {
        json::ReadError error = r.error();
        return std::unexpected(json::read_error_text(error));
    }
    return std::any(std::make_shared<AccountSetupInput>(std::move(*r)));
}

// Sets up a new account from the form. Each failure returns at once, and those after the password
// is written remove it first, so a failed attempt can be repeated with a new id.
asio::awaitable<BodyResult> account_add(CommandContext& c)
{
    // Held by pointer: std::any copies its content, and the password must exist once.
    const auto& input = *c.record<std::shared_ptr<AccountSetupInput>>(0);
    // A blank user name means that the login is the email address. The resolved name is used for
    // both probes and is also the one stored.
    const std::string username = core::is_blank(input.username) ? input.email_address : input.username;

    accounts::AccountView view;
    // The id is made before anything is written because it names both the password entry and the
    // account record, and the two must match for the password to be found later.
    view.id = core::uuid_v4();
    view.display_name = input.display_name;
    view.email_address = input.email_address;
    view.imap_host = input.imap_host;
    view.imap_port = input.imap_port;
    view.imap_tls = input.imap_tls;
    view.smtp_host = input.smtp_host;
    view.smtp_port = input.smtp_port;
    view.smtp_tls = input.smtp_tls;
    view.username = username;

    {
        // The target is built with the password, so the block limits its life to this probe; the
        // SMTP probe below does the same. A failed login returns before anything is stored.
        mailops::ImapTarget imap(view.imap_host, username, input.password, view.imap_port,
            policy_of(view.imap_tls));
        imap.tls_factory = c.state->tls;
        auto probed = co_await mailops::probe_imap_login(std::move(imap));
        if (!probed)
            co_return std::unexpected(std::move(probed.error()));
    }
    {
        mailops::SmtpTarget smtp(view.smtp_host, username, input.password, view.smtp_port,
            policy_of(view.smtp_tls));
        smtp.tls_factory = c.state->tls;
        auto probed = co_await mailops::probe_smtp_login(std::move(smtp));
        if (!probed)
            co_return std::unexpected(std::move(probed.error()));
    }

    const auto& creds = c.state->pgp->credentials();
    if (auto stored = credentials::credential_set(creds, view.id, input.password); !stored)
        co_return std::unexpected(std::move(stored.error()));

    // The fields are filled by position, so their order must match the declaration of
    // LegacyAccountV1. The record then goes through the legacy conversion, which can fail.
    store::LegacyAccountV1 record { view.id, view.display_name, view.email_address, view.imap_host, view.imap_port,
        wire_of(view.imap_tls), view.smtp_host, view.smtp_port, wire_of(view.smtp_tls), view.username };
    auto account = store::legacy_account_to_account(std::move(record), static_cast<std::int64_t>(mailops::unix_now_secs()));
    // The password entry already exists at this point. It is deleted before returning, since no
    // account would ever refer to its id.
    if (!account) {
        credentials::credential_delete(creds, view.id);
        co_return std::unexpected(std::move(account.error()));
    }
    // The same clean-up when the store refuses the record; only after this insert do password and
    // account exist together.
    if (auto inserted = c.state->accounts->insert(*account); !inserted) {
        credentials::credential_delete(creds, view.id);
        co_return std::unexpected(std::move(inserted.error()));
    }
    // The answer is built from the view, which was never given the password.
    co_return accounts::serialize_account_view(view);
}

} // namespace commands::server
