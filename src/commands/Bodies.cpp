/*
 * Adapts commands to the account, app lock, settings, OpenPGP and rule operations that do the
 * work. Decoders first turn a JSON argument into a typed value inside std::any, or into an error
 * text; a body then takes its arguments from the context by position, calls one operation on the
 * shared application state and returns JSON text or the operation's error unchanged. The type a
 * decoder stores must be the one the body asks for with record<T>.
 */
#include "commands/Bodies.h"

#include "accounts/AccountGate.h"
#include "accounts/AccountOps.h"
#include "accounts/AppLockAdmin.h"
#include "accounts/Identities.h"
#include "accounts/PgpCommands.h"
#include "core/Json.h"
#include "core/Wipe.h"

namespace commands::bodies {

namespace json = core::json;

namespace {

// The JSON text returned by commands that succeed with nothing to report.
constexpr std::string_view k_null = "null";

std::string error_cause(const json::ReadError& error)
{
    return json::read_error_text(error);
}

// Moves the value in, so the any holds exactly T. Changing a reader's result type therefore also
// means changing the record<T> call that takes it out, which the compiler cannot check across the
// any.
template<typename T> std::expected<std::any, std::string> as_any(json::ReadResult<T> r)
{
    if (!r)
        return std::unexpected(error_cause(r.error()));
    return std::any(std::move(*r));
}

/// A secret written as a JSON string; the intermediate copy is wiped.
std::string secret_json(core::SecretString secret)
{
    // json_string needs ordinary text, so the secret is briefly copied out of its SecretString;
    // this copy is wiped once the JSON has been built.
    std::string plain(secret.view());
    std::string out = json::json_string(plain);
    core::secure_wipe(plain);
    return out;
}

// Borrows the credential store owned by the OpenPGP state, so the account and app lock operations
// below work on the same store as the key operations.
const credentials::CredentialStore& creds(CommandContext& c)
{
    return c.state->pgp->credentials();
}

} // namespace

// Does not use as_any because settings have their own error type, with its own conversion to text.
std::expected<std::any, std::string> decode_settings(const json::Value& value)
{
    auto r = settings::settings_from_value(value);
    if (!r)
        return std::unexpected(settings::settings_decode_error_text(r.error()));
    return std::any(*r);
}

// Yields the UnlockFactor that applock_unlock takes as its second argument.
std::expected<std::any, std::string> decode_unlock_factor(const json::Value& value)
{
    // Only the two names: {"pin": null} would pass for a factor that names no value at all.
    static constexpr std::array<std::string_view, 2> k_names { "pin", "recovery" };
    return as_any(json::enumeration_name<accounts::UnlockFactor>(k_names)(value));
}

std::expected<std::any, std::string> decode_pgp_import(const json::Value& value)
{
    return as_any(accounts::pgp_import_input_reader()(value));
}

std::expected<std::any, std::string> decode_pgp_verify(const json::Value& value)
{
    return as_any(accounts::pgp_verify_input_reader()(value));
}

std::expected<std::any, std::string> decode_aliases(const json::Value& value)
{
    return as_any(accounts::read_sending_identities(value));
}

std::expected<std::any, std::string> decode_opaque_record(const json::Value& value)
{
    // A scalar or null is refused as a wrong type, reported at its offset in the input.
    if (!value.is_object() && !value.is_array())
        return std::unexpected(error_cause({ json::ReadErrorKind::WrongType, value.offset(), {} }));
    // Deliberately empty: only the outer shape was checked and nothing of the record is kept, so
    // no body can take a typed value from it.
    return std::any();
}

BodyResult accounts_list(CommandContext& c)
{
    auto views = accounts::list_account_views(*c.state->accounts);
    if (!views)
        return std::unexpected(views.error());
    return accounts::serialize_account_views(*views);
}

// The removal is handed every store that may hold something of the account: app lock, account
// records, preferences, OpenPGP state and credentials.
BodyResult account_remove(CommandContext& c)
{
    auto& s = *c.state;
    auto done = accounts::remove_account(*s.applock, *s.accounts, s.prefs, *s.pgp, creds(c), c.text(0));
    if (!done)
        return std::unexpected(done.error());
    return std::string(k_null);
}

BodyResult provider_preset(CommandContext& c)
{
    return accounts::provider_preset_to_json(accounts::provider_preset_lookup(c.text(0)));
}

BodyResult applock_status(CommandContext& c)
{
    return accounts::applock_status(*c.state->applock);
}

// Success answers with a newly returned code, not null. It stays in a SecretString until it is
// moved into secret_json.
BodyResult applock_arm(CommandContext& c)
{
    auto& s = *c.state;
    auto code = accounts::applock_arm(*s.applock, *s.accounts, creds(c), c.secret(0));
    if (!code)
        return std::unexpected(code.error());
    return secret_json(std::move(*code));
}

BodyResult applock_unlock(CommandContext& c)
{
    auto done = accounts::applock_unlock(*c.state->applock, c.secret(0), c.record<accounts::UnlockFactor>(1));
    if (!done)
        return std::unexpected(done.error());
    return std::string(k_null);
}

// Locking comes first and the keys are dropped after it. Neither call's outcome is examined, so
// this command always answers null.
BodyResult applock_lock(CommandContext& c)
{
    accounts::applock_lock(*c.state->applock);
    // No unlocked OpenPGP key outlives the lock.
    c.state->pgp->drop_unlocked();
    return std::string(k_null);
}

BodyResult applock_disarm(CommandContext& c)
{
    return accounts::applock_disarm(*c.state->applock, creds(c));
}

BodyResult applock_reset(CommandContext& c)
{
    auto& s = *c.state;
    return accounts::applock_reset(*s.applock, *s.accounts, *s.pgp, creds(c));
}

// Fails with the operation's own error when no code can be given; otherwise the code takes the
// same wiped path to JSON as in applock_arm.
BodyResult applock_recovery_code(CommandContext& c)
{
    auto code = accounts::applock_recovery_code(*c.state->applock);
    if (!code)
        return std::unexpected(code.error());
    return secret_json(std::move(*code));
}

BodyResult settings_get(CommandContext& c)
{
    return settings::settings_get(*c.state->settings);
}

// Takes the complete settings record produced by decode_settings, not a set of changes.
BodyResult settings_set(CommandContext& c)
{
    return settings::settings_set(*c.state->settings, c.record<settings::DesktopSettings>(0));
}

BodyResult identities_list(CommandContext& c)
{
    auto& s = *c.state;
    return accounts::identities_list(*s.applock, *s.accounts, s.identity_prefs, c.text(0));
}

BodyResult identities_set(CommandContext& c)
{
    auto& s = *c.state;
    // Written while the account is held, so a removal never leaves its aliases behind.
    auto held = accounts::hold_existing_account(*s.accounts, c.text(0));
    // Without the hold nothing is written. On success, held stays in scope until the function
    // returns, so it covers the whole identities_set call below; narrowing its scope would let a
    // removal run in between.
    if (!held)
        return std::unexpected(held.error());
    return accounts::identities_set(
        *s.applock, *s.accounts, s.identity_prefs, c.text(0), c.record<std::vector<accounts::SendingIdentity>>(1));
}

BodyResult pgp_peer_keys(CommandContext& c)
{
    return accounts::pgp_peer_keys(*c.state->pgp, *c.state->accounts, c.text(0));
}

// The import and verify commands take one decoded record each, while the other key commands take
// plain text arguments.
BodyResult pgp_import_peer_key(CommandContext& c)
{
    return accounts::pgp_import_peer_key(*c.state->pgp, *c.state->accounts, c.record<accounts::PgpImportInput>(0));
}

BodyResult pgp_verify_peer_key(CommandContext& c)
{
    return accounts::pgp_verify_peer_key(*c.state->pgp, *c.state->accounts, c.record<accounts::PgpVerifyInput>(0));
}

BodyResult pgp_distrust_peer_key(CommandContext& c)
{
    return accounts::pgp_distrust_peer_key(*c.state->pgp, *c.state->accounts, c.text(0), c.text(1));
}

BodyResult pgp_own_fingerprint(CommandContext& c)
{
    return accounts::pgp_own_fingerprint(*c.state->pgp, *c.state->accounts, c.text(0));
}

// Loads the rule set from its store on each call. A failed load is returned as an error and never
// shown as an empty set, which a caller might otherwise save back over the real rules.
BodyResult rules_get(CommandContext& c)
{
    auto set = c.state->rule_stores.rules->load();
    if (!set)
        return std::unexpected(set.error());
    return store::rule_set_to_json(*set);
}

} // namespace commands::bodies
