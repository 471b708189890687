/*
 * Loads, saves and operates the app lock, and keeps each OpenPGP passphrase in the credential
 * store while the lock is not armed, or sealed in the lock file once it is. Functions that use the
 * shared state take a Guard, which holds the mutex while they read or change the lock and key.
 * Unlocking opens an envelope and keeps the vault key in memory; sealing and unsealing work with a
 * subkey derived from it and with associated data naming the account or vault. To change the lock,
 * a caller copies it, alters the copy and hands it to replace_lock, which writes the file before
 * memory follows.
 */
#include "accounts/AppLock.h"

#include "core/AtomicFile.h"
#include "core/Log.h"
#include "core/Random.h"
#include "core/Utf8.h"
#include "crypto/DomainKey.h"

#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

namespace accounts {

namespace json = core::json;

namespace {

// The reading counterpart of bytes_value: an array of numbers, each read as one std::uint8_t.
auto byte_string()
{
    return json::list(json::integer<std::uint8_t>());
}

// The array form matches members by position, so their order here is part of the file format, and
// the names must agree with those stored_lock_to_file_text writes.
const json::Record<StoredLock>& stored_lock_record()
{
    // Every member may be missing (the default lock's value stays); a file written by hand may
    // also give the lock as a leading run of its members in order.
    static const json::Record<StoredLock> s_record {
        {
            json::optional_member("version", &StoredLock::version),
            json::optional_member("vault_id", &StoredLock::vault_id),
            json::optional_member("pin", &StoredLock::pin, json::nullable(crypto::read_key_envelope)),
            json::optional_member("recovery", &StoredLock::recovery, json::nullable(crypto::read_key_envelope)),
            json::optional_member("recovery_display", &StoredLock::recovery_display, json::nullable(byte_string())),
            // A repeated account id keeps the later value, as files of older versions were read.
            json::optional_member(
                "sealed_pgp", &StoredLock::sealed_pgp, json::dictionary(byte_string(), json::RepeatedKey::KeepLater)),
        },
        json::Forms::ObjectOrArrayPrefix,
    };
    return s_record;
}

nlohmann::ordered_json bytes_value(const crypto::Bytes& bytes)
{
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (auto b : bytes)
        list.push_back(b);
    return list;
}

// An absent envelope is written as null, which the nullable readers accept as absent, so a lock
// that is not armed stays so after a save and a load.
nlohmann::ordered_json optional_envelope(const std::optional<crypto::KeyEnvelope>& envelope)
{
    return envelope ? crypto::key_envelope_to_value(*envelope) : nlohmann::ordered_json(nullptr);
}

// The text goes only to the log; the returned error is built from the key alone.
core::MailError logged_storage_failure(std::string_view key, const std::string& text)
{
    core::log_error(k_applock_log_target, key, { { "error", text } });
    return core::storage_failure(std::string(key));
}

core::MailError error_with(core::ErrorCode code, std::string message, std::string key)
{
    auto error = core::mail_error_with_message(core::mail_error_new(code), std::move(message));
    return core::mail_error_with_diagnostic(std::move(error), std::move(key));
}

// Sealed passphrases and the recovery display are opened under this subkey, not under the vault
// key itself. Another domain here would make the values already in the file unreadable.
crypto::DomainKey key_material_key(const crypto::Key32& vault_key)
{
    return crypto::derive_domain_key(vault_key, crypto::KeyDomain::KeyMaterial);
}

// Fills in the character for a recovery code's typed letter (after upper-casing).
char32_t recovery_lookalike(char32_t c)
{
    // The recovery alphabet has no I, L, O or U, so a generated code never contains them and the
    // mapping cannot confuse two valid codes.
    switch (c) {
    case U'I':
    case U'L':
        return U'1';
    case U'O':
        return U'0';
    case U'U':
        return U'V';
    default:
        return c;
    }
}

void append_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        // The lead byte carries the high bits and each following byte six more: U+00E9 becomes C3
        // A9, from 0xC0 | 3 and 0x80 | 0x29.
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

} // namespace

crypto::KdfParams applock_arming_kdf()
{
    return crypto::kdf_params_default();
}

json::ReadResult<StoredLock> stored_lock_from_json(std::string_view text)
{
    return json::read(text, stored_lock_record());
}

std::string stored_lock_to_file_text(const StoredLock& lock)
{
    nlohmann::ordered_json v = nlohmann::ordered_json::object();
    v["version"] = lock.version;
    v["vault_id"] = lock.vault_id;
    v["pin"] = optional_envelope(lock.pin);
    v["recovery"] = optional_envelope(lock.recovery);
    v["recovery_display"] = lock.recovery_display ? bytes_value(*lock.recovery_display) : nlohmann::ordered_json(nullptr);
    // Starting from an explicit object writes an empty map as {} and not as null.
    nlohmann::ordered_json sealed = nlohmann::ordered_json::object();
    // std::map keeps the ids in ascending byte order.
    for (const auto& [account_id, bytes] : lock.sealed_pgp)
        sealed[account_id] = bytes_value(bytes);
    v["sealed_pgp"] = std::move(sealed);
    // The default error handling is kept on purpose of exactness: invalid UTF-8 throws instead of
    // being replaced, since an altered vault or account id would no longer match the associated
    // data of what was sealed with it.
    return v.dump(2);
}

std::expected<void, LockSaveFailure> stored_lock_save(const std::filesystem::path& path, const StoredLock& lock)
{
    std::string text;
    // The whole text is built before the disk is touched, so a failure here leaves the old file in
    // place and replaced is false.
    try {
        text = stored_lock_to_file_text(lock);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(LockSaveFailure { logged_storage_failure("applock.serialise_failed", e.what()), false });
    }
    auto temporary = path;
    // Only the last extension is exchanged, so applock.json gives applock.json.tmp in the same
    // folder. A rename replaces its target atomically only within one file system.
    temporary.replace_extension("json.tmp");
    auto written = core::write_file_durably(path, temporary, text, 0600);
    if (written)
        return {};
    const auto& error = written.error();
    // The stage picks the key, while replaced() reports separately whether the new content is in
    // place; a failure that is not BeforeRename does not settle that by itself.
    auto key = error.stage == core::AtomicWriteStage::BeforeRename ? "applock.write_failed" : "applock.rename_failed";
    return std::unexpected(LockSaveFailure { logged_storage_failure(key, error.text()), error.replaced() });
}

// ---- the shared state ----

AppLockState::AppLockState(std::filesystem::path path, StoredLock lock, crypto::KdfParams arming_kdf)
    : m_path(std::move(path))
    , m_arming_kdf(std::move(arming_kdf))
    , m_lock(std::move(lock))
{
}

// The mutex is held until the returned Guard is destroyed. In a chain such as
// state.acquire().open() that is the end of the full expression, so it covers just that one look.
AppLockState::Guard AppLockState::acquire()
{
    return Guard(*this);
}

// Waits until the mutex is free. The mutex is not recursive, so code that holds a Guard must not
// call a function that acquires another, such as applock_is_unlocked. The guard keeps a plain
// pointer, so the state must outlive it.
AppLockState::Guard::Guard(AppLockState& state)
    : m_state(&state)
    , m_hold(state.m_mutex)
{
}

// The argument must not refer to the key already held, as key() returns it, because that one is
// destroyed before the new one is copied.
void AppLockState::Guard::hold_key(const crypto::Key32& key)
{
    // Key32 wipes itself when replaced.
    m_state->m_key.reset();
    m_state->m_key.emplace(key);
}

void AppLockState::Guard::drop_key()
{
    m_state->m_key.reset();
}

// Changes the stored lock only; the held key stays as it is. When the save fails before the file
// is replaced, file and memory both keep the old lock. An error can also come back with the new
// lock already in force, so callers must not take failure to mean that nothing changed.
core::Result<void> AppLockState::Guard::replace_lock(StoredLock next)
{
    auto saved = stored_lock_save(m_state->m_path, next);
    if (!saved) {
        // Once renamed, the file holds `next` even though its folder was not flushed.
        if (saved.error().replaced)
            m_state->m_lock = std::move(next);
        return std::unexpected(std::move(saved.error().error));
    }
    m_state->m_lock = std::move(next);
    return {};
}

core::Result<std::shared_ptr<AppLockState>> applock_load(
    const std::filesystem::path& data_dir, crypto::KdfParams arming_kdf)
{
    auto path = data_dir / k_applock_file_name;
    // The default lock has no PIN envelope, so it counts as not armed and therefore open.
    StoredLock lock;
    auto text = core::read_whole_file(path);
    // Treating another failure, such as a denied read, as a missing file would start an armed lock
    // as not armed, and the gate would stand open.
    if (!text && text.error() != ENOENT)
        return std::unexpected(logged_storage_failure("applock.read_failed", std::system_category().message(text.error())));
    if (text) {
        if (!core::utf8_valid(*text))
            return std::unexpected(logged_storage_failure("applock.read_failed", "the file is not valid UTF-8"));
        auto parsed = stored_lock_from_json(*text);
        if (!parsed)
            return std::unexpected(logged_storage_failure("applock.parse_failed", json::read_error_text(parsed.error())));
        lock = std::move(*parsed);
    }
    return std::make_shared<AppLockState>(std::move(path), std::move(lock), std::move(arming_kdf));
}

// The answer can be outdated once the mutex is released. A command that needs the key while it
// runs takes applock_gate_pass instead.
bool applock_is_unlocked(AppLockState& state)
{
    return state.acquire().open();
}

core::MailError applock_locked_error()
{
    return error_with(core::ErrorCode::VaultLocked, "LumenPost is locked. Enter your PIN to continue.", "applock.locked");
}

// A lock that is not armed reports unlocked as true, because open() counts it as open:
// {"armed":false,"unlocked":true}.
std::string applock_status(AppLockState& state)
{
    bool armed = state.acquire().armed();
    bool unlocked = applock_is_unlocked(state);
    return std::string("{\"armed\":") + (armed ? "true" : "false") + ",\"unlocked\":" + (unlocked ? "true" : "false")
        + "}";
}

core::Result<void> applock_unlock(AppLockState& state, const core::SecretString& secret, UnlockFactor factor)
{
    auto guard = state.acquire();
    // A reference into the guarded lock, valid only as long as the guard is held.
    const auto& envelope = factor == UnlockFactor::Pin ? guard.lock().pin : guard.lock().recovery;
    if (!envelope)
        return std::unexpected(
            error_with(core::ErrorCode::PolicyViolation, "The app lock is not set up.", "applock.not_armed"));
    // Declared outside the branch because typed refers to it until the envelope has been opened. A
    // PIN is not normalised: that would drop its hyphens and blanks and change its letters.
    core::SecretString normalised;
    if (factor == UnlockFactor::Recovery)
        normalised = normalise_recovery_code(secret.view());
    const core::SecretString& typed = factor == UnlockFactor::Recovery ? normalised : secret;
    // Whatever kept the envelope from opening, the caller gets the same wrong-factor answer. The
    // held key is replaced only after success.
    auto key = crypto::key_envelope_open(*envelope, guard.lock().vault_id, typed.view());
    if (!key)
        return std::unexpected(
            error_with(core::ErrorCode::VaultPassphraseInvalid, "That did not open the lock.", "applock.wrong_factor"));
    guard.hold_key(*key);
    return {};
}

// Gate passes handed out earlier keep their own copy of the key, so commands already running can
// finish.
void applock_lock(AppLockState& state)
{
    state.acquire().drop_key();
}

core::Result<core::SecretString> applock_recovery_code(AppLockState& state)
{
    auto guard = state.acquire();
    const crypto::Key32* vault_key = guard.key();
    if (!vault_key)
        return std::unexpected(applock_locked_error());
    // The display is optional in the file: a lock without it can still be opened, but its recovery
    // code cannot be shown.
    if (!guard.lock().recovery_display)
        return std::unexpected(core::mail_error(core::ErrorCode::StorageFailure, "applock.no_recovery_display"));
    auto key = key_material_key(*vault_key);
    // The vault id is part of the associated data, so a display sealed for another vault does not
    // open here.
    auto code = crypto::open_string(key, recovery_display_aad(guard.lock().vault_id), *guard.lock().recovery_display);
    if (!code)
        return std::unexpected(applock_crypto_error(code.error()));
    return core::SecretString(std::move(*code));
}

// ---- recovery codes, sealing ----

core::SecretString normalise_recovery_code(std::string_view typed)
{
    std::string out;
    // Enough room up front keeps the string from reallocating, which would leave partial copies of
    // the code in freed memory.
    out.reserve(typed.size() * 2);
    std::size_t offset = 0;
    // For example, "abcd-o1l u" becomes "ABCD011V": the hyphen and blank go, letters are
    // upper-cased, then O turns to 0, L to 1 and U to V.
    while (offset < typed.size()) {
        std::size_t start = offset;
        auto c = core::utf8_decode(typed, offset);
        if (!c) {
            // A byte that is no character passes unchanged, like any other non-ASCII text.
            out.push_back(typed[start]);
            // Resuming one byte after the start, wherever the failed decode left the offset,
            // guarantees that the loop advances and ends.
            offset = start + 1;
            continue;
        }
        if (*c == U'-' || core::is_unicode_white_space(*c))
            continue;
        // Upper-casing has to come first, because recovery_lookalike knows only capitals.
        if (*c >= U'a' && *c <= U'z')
            *c = *c - U'a' + U'A';
        append_utf8(out, recovery_lookalike(*c));
    }
    return core::SecretString(std::move(out));
}

core::SecretString recovery_code_generate()
{
    std::string code;
    code.reserve(k_recovery_code_length);
    for (std::size_t i = 0; i < k_recovery_code_length; ++i) {
        std::array<std::uint8_t, 4> bytes {};
        core::secure_random(bytes);
        // The alphabet has 32 characters and the mask keeps five bits, so the index is always in
        // range and each character is equally likely. A byte 0xEA gives index 10, the letter A.
        // Twenty characters carry 100 random bits.
        code.push_back(k_recovery_alphabet[bytes[0] & 0x1F]);
        crypto::secure_wipe(bytes.data(), bytes.size());
    }
    return core::SecretString(std::move(code));
}

// Sealing and opening must use identical pairs; a different label, order or vault id makes the
// opening fail.
crypto::Bytes recovery_display_aad(std::string_view vault_id)
{
    return crypto::canonical_aad({ { k_applock_label, k_recovery_display_label }, { k_vault_pair_name, vault_id } });
}

// The id goes in exactly as given and is also the key of sealed_pgp, so callers must use one
// spelling throughout. The same UUID in upper case would neither be found nor match.
crypto::Bytes pgp_passphrase_aad(std::string_view account_id)
{
    return crypto::canonical_aad({ { k_applock_label, k_passphrase_label }, { k_account_pair_name, account_id } });
}

core::MailError applock_crypto_error(const crypto::CryptoError& error)
{
    return logged_storage_failure("applock.crypto_failed", crypto::crypto_error_display(error));
}

core::Result<crypto::Bytes> seal_pgp_passphrase(
    const crypto::Key32& vault_key, std::string_view account_id, const core::SecretString& passphrase)
{
    auto key = key_material_key(vault_key);
    auto sealed = crypto::seal_string(key, pgp_passphrase_aad(account_id), passphrase.view());
    if (!sealed)
        return std::unexpected(applock_crypto_error(sealed.error()));
    return crypto::Bytes(sealed->begin(), sealed->end());
}

// Because the account id is bound in, a sealed value copied to another account's entry does not
// open.
core::Result<core::SecretString> unseal_pgp_passphrase(
    const crypto::Key32& vault_key, std::string_view account_id, crypto::ByteView sealed)
{
    auto key = key_material_key(vault_key);
    auto opened = crypto::open_string(key, pgp_passphrase_aad(account_id), sealed);
    if (!opened)
        return std::unexpected(applock_crypto_error(opened.error()));
    return core::SecretString(std::move(*opened));
}

// ---- where a passphrase lives ----

std::optional<GatePass> applock_gate_pass(AppLockState& state)
{
    auto guard = state.acquire();
    // An empty pass means that no key is needed, while no pass at all means refused. Callers must
    // test the optional itself, not just whether key() is null.
    if (!guard.armed())
        return GatePass {};
    if (const crypto::Key32* key = guard.key())
        return GatePass { *key };
    return std::nullopt;
}

core::Result<void> pgp_passphrase_store(AppLockState& state, const credentials::CredentialStore& credentials,
    std::string_view account_id, const core::SecretString& passphrase, const GatePass* pass)
{
    auto guard = state.acquire();
    if (!guard.armed()) {
        // Still under the app-lock mutex (app lock, then credential store): an arm that starts
        // meanwhile waits and then moves this passphrase into the lock.
        return credentials::credential_set(credentials, credentials::pgp_passphrase_user(account_id), passphrase);
    }
    // The live key comes first; the pass is only the fallback for a lock that closed after the
    // gate let the command through.
    const crypto::Key32* vault_key = guard.key();
    if (!vault_key && pass != nullptr)
        vault_key = pass->key();
    if (!vault_key)
        return std::unexpected(applock_locked_error());
    auto sealed = seal_pgp_passphrase(*vault_key, account_id, passphrase);
    if (!sealed)
        return std::unexpected(std::move(sealed.error()));
    // Working on a copy leaves memory unchanged if the file cannot be written. The assignment adds
    // an entry or overwrites the account's earlier one.
    StoredLock next = guard.lock();
    next.sealed_pgp[std::string(account_id)] = std::move(*sealed);
    return guard.replace_lock(std::move(next));
}

core::Result<core::SecretString> pgp_passphrase_load(AppLockState& state,
    const credentials::CredentialStore& credentials, std::string_view account_id, const GatePass* pass)
{
    auto guard = state.acquire();
    if (!guard.armed())
        return credentials::credential_get(credentials, credentials::pgp_passphrase_user(account_id));
    const crypto::Key32* vault_key = guard.key();
    // A command that passed the gate keeps the key it saw: the lock closing meanwhile does not
    // fail it half way.
    if (!vault_key && pass != nullptr)
        vault_key = pass->key();
    if (!vault_key)
        return std::unexpected(applock_locked_error());
    // While armed, a missing entry is an error; the credential store is not tried as a fallback.
    auto entry = guard.lock().sealed_pgp.find(std::string(account_id));
    if (entry == guard.lock().sealed_pgp.end())
        return std::unexpected(core::account_config_error(
            "This account has no key stored under the app lock.", "applock.no_sealed_passphrase"));
    // The entry points into the guarded map and stays valid because the guard is held until the
    // function returns.
    return unseal_pgp_passphrase(*vault_key, account_id, entry->second);
}

} // namespace accounts
