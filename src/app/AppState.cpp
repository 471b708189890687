/*
 * Assembles the application's state in two stages. First the store handles are built over one
 * database with one master key; then the app lock, the OpenPGP key store and the settings are
 * loaded from the data folder into the pointers left null. The order matters, because the key
 * store needs the lock state. The caller gets either a state with all three loaded or the first
 * load error.
 */
#include "app/AppState.h"

#include "core/Try.h"

namespace app {

MailStores mail_stores_open(const store::Database& db, const crypto::Key32& master_key)
{
    return MailStores {
        .rules = std::make_unique<store::RuleStore>(db, master_key),
        .accounts = std::make_unique<store::AccountStore>(db, master_key),
        .mailboxes = std::make_unique<store::MailboxStore>(db, master_key),
        .messages = std::make_unique<store::MessageStore>(db, master_key),
        .contacts = std::make_unique<store::ContactStore>(db, master_key),
        .rules_second = std::make_unique<store::RuleStore>(db, master_key),
        .prefs = store::prefs_store_new(db, master_key),
    };
}

std::unique_ptr<store::ContactStore> contact_store_init(const store::Database& db, const crypto::Key32& master_key)
{
    return std::make_unique<store::ContactStore>(db, master_key);
}

core::Result<std::unique_ptr<AppState>> app_state_build(const std::filesystem::path& data_dir, store::Database db,
    const crypto::Key32& master_key, credentials::CredentialStore credentials, crypto::KdfParams arming_kdf)
{
    // Designated initialisers must follow the declaration order of `AppState`, so a new member
    // goes at the same place in both. `db` is copied, not moved, because the initialisers after it
    // still read it.
    auto state = std::make_unique<AppState>(AppState {
        .accounts = std::make_unique<store::AccountStore>(db, master_key),
        .mailboxes = std::make_unique<store::MailboxStore>(db, master_key),
        .messages = std::make_unique<store::MessageStore>(db, master_key),
        .db = db,
        .outbox = std::make_unique<store::OutboxStore>(db, master_key),
        .change_queue = store::change_queue_store_new(db, master_key),
        .contacts = contact_store_init(db, master_key),
        .rule_stores = mail_stores_open(db, master_key),
        .prefs = store::prefs_store_new(db, master_key),
        .identity_prefs = store::prefs_store_new(db, master_key),
        .snooze_prefs = store::prefs_store_new(db, master_key),
        .pgp = nullptr,
        .applock = nullptr,
        .settings = nullptr,
        .tls = policy::TlsContextFactory(),
        .events = nullptr,
        .folder_lock = core::FolderLock(),
    });
    // Messages stored before the sealed summaries get theirs once; a failure is logged by the
    // store, and such a row's summary is read from its sealed columns meanwhile.
    (void)state->messages->fill_summaries();
    auto applock = accounts::applock_load(data_dir, arming_kdf);
    // An early return here or below destroys the partly built state, so no caller sees one with
    // these pointers still null.
    if (!applock)
        return std::unexpected(applock.error());
    state->applock = *applock;
    // The key store shares this lock state instead of getting its own, so both see the same lock.
    // `credentials` is moved from here on and must not be used below.
    auto pgp = accounts::pgp_key_store_open(data_dir, state->applock, std::move(credentials));
    if (!pgp)
        return std::unexpected(pgp.error());
    state->pgp = std::move(*pgp);
    // Engines hold the accounts' aliases as their own addresses from the start.
    state->pgp->use_identity_prefs(state->identity_prefs);
    auto loaded = settings::load_settings(data_dir);
    if (!loaded)
        return std::unexpected(loaded.error());
    state->settings = *loaded;
    return state;
}

} // namespace app
