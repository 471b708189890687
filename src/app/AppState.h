// The one shared state of the running application: the store handles on the one database, the
// OpenPGP key store, the app lock and the settings holder. Built once at start-up, never
// replaced; members are released in declaration order.
#pragma once

#include "accounts/AppLock.h"
#include "accounts/PgpStore.h"
#include "core/Error.h"
#include "core/PrivateDir.h"
#include "credentials/Credentials.h"
#include "crypto/Key.h"
#include "mailops/Events.h"
#include "policy/Transport.h"
#include "settings/Settings.h"
#include "store/Accounts.h"
#include "store/ChangeQueue.h"
#include "store/Contacts.h"
#include "store/Db.h"
#include "store/Mailboxes.h"
#include "store/Messages.h"
#include "store/Outbox.h"
#include "store/Prefs.h"
#include "store/Rules.h"

#include <filesystem>
#include <memory>

namespace app {

/// The handles rule runs use: each its own copy on the shared database.
struct MailStores {
    std::unique_ptr<store::RuleStore> rules;
    std::unique_ptr<store::AccountStore> accounts;
    std::unique_ptr<store::MailboxStore> mailboxes;
    std::unique_ptr<store::MessageStore> messages;
    std::unique_ptr<store::ContactStore> contacts;
    std::unique_ptr<store::RuleStore> rules_second;
    store::PrefsStore prefs;
};

struct AppState {
    std::unique_ptr<store::AccountStore> accounts;
    std::unique_ptr<store::MailboxStore> mailboxes;
    std::unique_ptr<store::MessageStore> messages;
    store::Database db;
    std::unique_ptr<store::OutboxStore> outbox;
    store::ChangeQueueStore change_queue;
    std::unique_ptr<store::ContactStore> contacts;
    MailStores rule_stores;
    store::PrefsStore prefs;
    store::PrefsStore identity_prefs;
    store::PrefsStore snooze_prefs;
    std::unique_ptr<accounts::PgpKeyStore> pgp;
    std::shared_ptr<accounts::AppLockState> applock;
    std::shared_ptr<settings::SettingsStore> settings;
    /// Builds the TLS client contexts of every IMAP and SMTP connection: the built-in web roots
    /// only. Tests put a factory over their own CA here; nothing in the program changes it.
    policy::TlsContextFactory tls;
    /// Events towards the window (set by the window shell before the first command; empty otherwise).
    std::shared_ptr<mailops::EventSink> events;
    /// The data folder's lock, held while the state lives and given back after everything else.
    core::FolderLock folder_lock;
};

/// The rule-run bundle: seven handles, each its own copy on the database, in declaration order.
[[nodiscard]] MailStores mail_stores_open(const store::Database& db, const crypto::Key32& master_key);
/// The contacts handle of the state.
[[nodiscard]] std::unique_ptr<store::ContactStore> contact_store_init(const store::Database& db, const crypto::Key32& master_key);

/// Builds the state over an opened database: every store handle from the master key (the caller
/// keeps and wipes it), then "applock.json", "pgp.json" and "settings.json" of the data folder.
[[nodiscard]] core::Result<std::unique_ptr<AppState>> app_state_build(const std::filesystem::path& data_dir,
    store::Database db, const crypto::Key32& master_key, credentials::CredentialStore credentials,
    crypto::KdfParams arming_kdf);

} // namespace app
