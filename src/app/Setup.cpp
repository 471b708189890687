/*
 * Turns a data folder and a credential store into a ready application state, or into one failure
 * that says why not. The order of the steps matters: the folder is created, locked and cleared of
 * leftovers, then the master key is found or made, and with it the database is opened, old
 * accounts are moved in and the state is built. An error ends the sequence at once, so a later
 * step can rely on the earlier ones. The lock moves into the finished state at the end, while the
 * key is wiped as soon as the state has been built.
 */
#include "app/Setup.h"

#include "accounts/AccountOps.h"
#include "accounts/AppLock.h"
#include "accounts/AppLockAdmin.h"
#include "accounts/PgpKeyring.h"
#include "core/Hex.h"
#include "core/Log.h"
#include "core/PrivateDir.h"
#include "core/SecretString.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <sys/stat.h>

namespace app {
namespace {

// ENOENT alone means there is no database; any other failure to examine it is a storage failure,
// so a key is never generated next to a database that might exist.
core::Result<bool> database_file_exists(const std::filesystem::path& data_dir)
{
    struct stat info {};
    // errno has a meaning here only after stat has failed. A missing parent folder also gives
    // ENOENT and so counts as no database, while EACCES, for example, becomes the storage failure.
    if (::stat((data_dir / "mail.db").c_str(), &info) == 0)
        return true;
    if (errno == ENOENT)
        return false;
    return std::unexpected(core::mail_error(core::ErrorCode::StorageFailure, "credentials.db_master_db_state_unreadable"));
}

core::MailError master_missing_for_existing_db()
{
    return core::mail_error_with_diagnostic(
        core::mail_error_with_message(core::mail_error_new(core::ErrorCode::StorageFailure),
            "The database key is missing from the system keyring, but a LumenPost database already exists. "
            "Nothing was changed."),
        "credentials.db_master_missing_for_existing_db");
}

core::MailError verify_error(std::string message, std::string diagnostic)
{
    return core::mail_error_with_diagnostic(
        core::mail_error_with_message(core::mail_error_new(core::ErrorCode::StorageFailure), std::move(message)),
        std::move(diagnostic));
}

// Stores a new key, reads it back and compares; any failure after the store removes the entry.
core::Result<crypto::Key32> master_key_create(const credentials::CredentialStore& credentials)
{
    // The key goes out as hex text and comes back through the same read and parse that later
    // starts use, so a keyring that alters or drops the entry is noticed before a database is
    // opened with the key.
    crypto::Key32 generated = crypto::Key32::random();
    core::SecretString hex_text(core::hex_encode(generated.bytes()));
    if (auto stored = credentials::credential_set(credentials, credentials::k_db_master_user, hex_text); !stored)
        return std::unexpected(stored.error());
    hex_text.clear();

    // If removing the entry fails too, that error is returned in place of the first one, because
    // an unverified key left in the keyring would be taken as the master key by the next start.
    auto fail = [&](core::MailError error) -> core::Result<crypto::Key32> {
        if (auto rolled_back = credentials::db_master_rollback(credentials); !rolled_back)
            return std::unexpected(rolled_back.error());
        return std::unexpected(std::move(error));
    };
    auto read_back = credentials::db_master_get(credentials);
    if (!read_back || !*read_back)
        return fail(verify_error(
            "The database key could not be read back after storing it.", "credentials.db_master_verify_read_failed"));
    auto decoded = credentials::db_master_parse(std::move(**read_back));
    if (!decoded)
        return fail(decoded.error());
    if (!crypto::key32_ct_eq(*decoded, generated))
        return fail(verify_error(
            "The database key could not be verified after storing it.", "credentials.db_master_verify_failed"));
    return generated;
}

constexpr std::string_view k_log_target = "penumbrix_mail_desktop::setup";

// Temporary files of the program's own durable writes: a start finds one only after a write was
// cut short (the target still holds its old contents), and an interrupted write of "applock.json"
// may hold a whole armed lock, so none of them is kept.
constexpr std::string_view k_own_temporaries[]
    = { "applock.json.tmp", "applock.moving.tmp", "pgp.json.tmp", "settings.json.tmp" };

// Two failures get a message the user can act on: the lock is held elsewhere, or the lock file is
// a symbolic link. Others are logged with the system's text and returned under a general code. The
// caller has to keep the returned lock for as long as it uses the folder.
core::Result<core::FolderLock> lock_data_dir(const std::filesystem::path& data_dir)
{
    auto lock = core::FolderLock::try_lock(data_dir / k_lock_file_name);
    if (lock)
        return std::move(*lock);
    if (lock.error() == std::errc::resource_unavailable_try_again)
        return std::unexpected(core::mail_error_with_diagnostic(
            core::mail_error_with_message(core::mail_error_new(core::ErrorCode::StorageFailure),
                "LumenPost is already running with this data folder."),
            "app.data_dir_in_use"));
    if (lock.error() == std::errc::too_many_symbolic_link_levels)
        return std::unexpected(core::mail_error_with_diagnostic(
            core::mail_error_with_message(core::mail_error_new(core::ErrorCode::StorageFailure),
                "\"lumenpost.lock\" in the data folder is a symbolic link. LumenPost follows a link to the data "
                "folder itself but none inside it; remove the link and start again."),
            "app.data_dir_link_refused"));
    core::log_error(k_log_target, "app.data_dir_lock_failed", { { "error", lock.error().message() } });
    return std::unexpected(core::mail_error(core::ErrorCode::StorageFailure, "app.data_dir_lock_failed"));
}

// Call this only while holding the folder lock, as another instance could be in the middle of
// writing one of these files. An absent file is the normal case; the first failure of another kind
// ends the start.
core::Result<void> remove_own_temporaries(const std::filesystem::path& data_dir)
{
    for (std::string_view name : k_own_temporaries) {
        auto path = data_dir / name;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            core::log_error(k_log_target, "app.stale_temporary_remove_failed", { { "error", std::strerror(errno) } });
            return std::unexpected(core::mail_error(core::ErrorCode::StorageFailure, "app.stale_temporary_remove_failed"));
        }
    }
    return {};
}

} // namespace

// An empty error means that the folder could not be created, the one case in which app_setup fills
// os_error_text.
std::string SetupFailure::text() const
{
    if (error)
        return "[" + std::string(core::error_code_display(error->code)) + "] " + error->message;
    return os_error_text;
}

core::Result<crypto::Key32> master_key_bootstrap(
    const credentials::CredentialStore& credentials, const std::filesystem::path& data_dir)
{
    // A failed read and a missing entry are kept apart: only a successful answer of no entry leads
    // on to the check for a database. An entry that cannot be parsed is returned as an error and
    // not replaced by a new key.
    auto entry = credentials::db_master_get(credentials);
    if (!entry)
        return std::unexpected(entry.error());
    if (*entry)
        return credentials::db_master_parse(std::move(**entry));
    auto exists = database_file_exists(data_dir);
    if (!exists)
        return std::unexpected(exists.error());
    if (*exists)
        return std::unexpected(master_missing_for_existing_db());
    return master_key_create(credentials);
}

std::expected<std::unique_ptr<AppState>, SetupFailure> app_setup(
    const std::filesystem::path& data_dir, credentials::CredentialStore credentials)
{
    auto failed = [](core::MailError error) { return std::unexpected(SetupFailure { std::move(error), {} }); };
    if (auto made = core::ensure_private_directory(data_dir); !made)
        return std::unexpected(SetupFailure { std::nullopt, made.error().message() });
    // One process per data folder, before anything in it is read or written: two first starts
    // would each find no key and no "mail.db" and each store a key of its own.
    auto folder_lock = lock_data_dir(data_dir);
    if (!folder_lock)
        return failed(folder_lock.error());
    if (auto removed = remove_own_temporaries(data_dir); !removed)
        return failed(removed.error());

    auto master_key = master_key_bootstrap(credentials, data_dir);
    if (!master_key)
        return failed(master_key.error());
    auto db = store::database_open(data_dir, *master_key);
    if (!db) {
        master_key->wipe();
        return failed(db.error());
    }
    {
        // The block ends this store's life before the database it was given is moved into the
        // state.
        store::AccountStore legacy_target(*db, *master_key);
        if (auto migrated = accounts::migrate_legacy_accounts(legacy_target, data_dir); !migrated) {
            master_key->wipe();
            return failed(migrated.error());
        }
    }
    // The parameter is moved away on the next line, and finishing an interrupted lock move below
    // still needs a credential store.
    credentials::CredentialStore keyring = credentials;
    auto state = app_state_build(data_dir, std::move(*db), *master_key, std::move(credentials), accounts::applock_arming_kdf());
    master_key->wipe();
    if (!state)
        return failed(state.error());
    if (auto settled = accounts::applock_finish_interrupted_move(*(*state)->applock, keyring); !settled)
        return failed(settled.error());
    // A restore killed while it applied its keyring leaves identities of accounts it never
    // committed; they go now rather than at the next restore.
    auto forgotten = accounts::pgp_forget_identities_without_account(*(*state)->pgp, *(*state)->accounts);
    if (!forgotten)
        return failed(forgotten.error());
    if (*forgotten != 0)
        core::log_info(k_log_target, "app.orphan_identities_forgotten", { { "count", std::to_string(*forgotten) } });
    (*state)->folder_lock = std::move(*folder_lock);
    return std::move(*state);
}

void app_state_drop(std::unique_ptr<AppState> state)
{
    if (!state)
        return;
    // Assigning an empty object releases what the member held, as reset does for the pointers. The
    // folder lock is not named here, so it goes with the state object in the last step, after the
    // stores and the database.
    state->accounts.reset();
    state->mailboxes.reset();
    state->messages.reset();
    state->db = store::Database();
    state->outbox.reset();
    state->change_queue = store::ChangeQueueStore();
    state->contacts.reset();
    state->rule_stores = MailStores();
    state->prefs = store::PrefsStore();
    state->identity_prefs = store::PrefsStore();
    state->snooze_prefs = store::PrefsStore();
    state->pgp.reset();
    state->applock.reset();
    state->settings.reset();
    state.reset();
}

} // namespace app
