#include "accounts/PgpStore.h"
#include "accounts/Texts.h"

#include "accounts/Identities.h"

#include "core/Log.h"
#include "core/Try.h"
#include "core/Utf8.h"
#include "core/Uuid.h"
#include "mime/Address.h"
#include "openpgp/Cert.h"

#include <algorithm>
#include <set>

namespace accounts {

namespace {

constexpr std::size_t k_history = 8;

std::int64_t now_or_zero()
{
    return std::max<std::int64_t>(0, openpgp::unix_now());
}

std::optional<std::string> non_blank_or_none(const std::string& name)
{
    if (core::is_blank(name))
        return std::nullopt;
    return name;
}

core::Result<core::MailboxAddress> account_mailbox(const AccountView& account)
{
    return pgp_account_mailbox(account.email_address, non_blank_or_none(account.display_name));
}

openpgp::PgpEngine empty_engine()
{
    openpgp::PgpEngine engine;
    engine.use_autocrypt_keys = true;
    engine.use_wkd_keys = false;
    engine.own_prefer_encrypt = PreferEncrypt::NoPreference;
    return engine;
}

enum class SaveMode : std::uint8_t { Create, Update };

// The engine's peers that differ from what was loaded (or were not loaded), as stored records,
// keyed like the engine's map; the fingerprints beside them.
struct ChangedPeers {
    std::map<std::string, PersistedPeer> peers;
    std::map<std::string, std::string> fingerprints;
};

core::Result<ChangedPeers> changed_peers(const AccountEngine& engine)
{
    ChangedPeers changed;
    for (const auto& [key, entry] : engine.engine.peers) {
        auto loaded = engine.loaded_peers.find(key);
        if (loaded != engine.loaded_peers.end() && loaded->second == entry)
            continue;
        auto armored = openpgp::armored_public(entry.certificate);
        if (!armored)
            return std::unexpected(core::mail_error(core::ErrorCode::Internal, "armor encoding failed"));
        if (!core::utf8_valid(*armored))
            return std::unexpected(core::mail_error(core::ErrorCode::Internal, "armor output was not UTF-8"));
        changed.peers.emplace(key,
            PersistedPeer { core::mailbox_address_bare(entry.address), std::move(*armored), entry.trust, entry.source,
                entry.first_seen, entry.prefer_encrypt, {} });
        changed.fingerprints.emplace(key, entry.fingerprint);
    }
    return changed;
}

// The earlier fingerprints of a replaced peer: the old key's fingerprint is added when it differs
// from the new one and from the last one noted; the last 8 are kept.
std::vector<std::string> carried_history(
    const PersistedPeer& old_peer, const PersistedPeer& new_peer, const std::string& new_fingerprint)
{
    std::vector<std::string> history = old_peer.previous_fingerprints;
    std::optional<std::string> old_fingerprint;
    if (old_peer.public_key == new_peer.public_key) {
        old_fingerprint = new_fingerprint;
    } else if (auto fingerprint = peer_fingerprint_of_key(old_peer.public_key)) {
        old_fingerprint = std::move(*fingerprint);
    }
    if (old_fingerprint && *old_fingerprint != new_fingerprint
        && (history.empty() || history.back() != *old_fingerprint))
        history.push_back(std::move(*old_fingerprint));
    if (history.size() > k_history)
        history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(k_history));
    return history;
}

// The history of an address merged on load: what the merge left, then the merged key when the
// engine has since put another one there; the last 8 are kept.
std::vector<std::string> merged_history(const AccountEngine& engine, const std::string& key, const std::string& now_fp)
{
    std::vector<std::string> history = engine.merged_history.at(key);
    auto kept = engine.merged_kept.find(key);
    if (kept != engine.merged_kept.end() && kept->second != now_fp
        && (history.empty() || history.back() != kept->second))
        history.push_back(kept->second);
    if (history.size() > k_history)
        history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(k_history));
    return history;
}

// The record's new peer list: the engine's changes over the stored peers as they are now.
std::vector<PersistedPeer> merged_peers(
    const std::vector<PersistedPeer>& stored, const AccountEngine& engine, ChangedPeers changed)
{
    std::map<std::string, const PersistedPeer*> current;
    for (const auto& peer : stored)
        current[stored_peer_key(peer.address)] = &peer; // of two stored peers with one address the later stays
    std::map<std::string, PersistedPeer> result;
    for (const auto& [key, entry] : engine.engine.peers) {
        auto now = current.find(key);
        if (auto mine = changed.peers.find(key); mine != changed.peers.end()) {
            if (engine.merged_history.contains(key))
                mine->second.previous_fingerprints = merged_history(engine, key, changed.fingerprints.at(key));
            else if (now != current.end())
                mine->second.previous_fingerprints
                    = carried_history(*now->second, mine->second, changed.fingerprints.at(key));
            result.emplace(key, std::move(mine->second));
        } else if (now != current.end()) {
            result.emplace(key, *now->second);
        }
    }
    // Peers another command saved since this engine was loaded; entries under the account's own
    // addresses go.
    for (const auto& [key, peer] : current)
        if (!engine.engine.peers.contains(key) && !engine.loaded_peers.contains(key)
            && !engine.dropped_peers.contains(key))
            result.emplace(key, *peer);
    std::vector<PersistedPeer> list;
    list.reserve(result.size());
    for (auto& [key, peer] : result)
        list.push_back(std::move(peer));
    return list;
}

core::Result<void> save_engine(PgpKeyStore& store, std::string_view account_id, const AccountEngine& engine,
    PgpAuditAction action, SaveMode mode)
{
    if (!engine.engine.identity)
        return std::unexpected(core::storage_failure("pgp.no_identity_to_save"));
    // The passphrase is read on every save, so a locked app lock still fails it.
    auto passphrase = TRY(pgp_passphrase_load(store.applock(), store.credentials(), account_id, engine.pass));
    passphrase = TRY(passphrase_require_nonempty(std::move(passphrase)));
    // The identity as it was unlocked: the stored text stays, and the slow encryption is skipped.
    const bool key_as_loaded = mode == SaveMode::Update && !engine.loaded_secret_key.empty()
        && engine.loaded_identity && *engine.loaded_identity == *engine.engine.identity;
    std::optional<std::string> secret;
    if (!key_as_loaded) {
        auto exported = openpgp::export_secret_for_store(*engine.engine.identity, passphrase.view());
        if (!exported) {
            passphrase.clear();
            return std::unexpected(std::move(exported.error()));
        }
        secret = std::move(*exported);
    }
    auto changed = changed_peers(engine);
    if (!changed) {
        passphrase.clear();
        return std::unexpected(std::move(changed.error()));
    }
    // Kept only while the lock is open, as on load; the generation is read first so that a lock
    // closing from here on drops it.
    std::optional<PgpKeyStore::KeptIdentity> keep;
    if (key_as_loaded) {
        const std::uint64_t generation = store.unlocked_generation();
        if (applock_is_unlocked(store.applock()))
            keep = PgpKeyStore::KeptIdentity { std::string(account_id), engine.loaded_secret_key,
                std::move(passphrase), *engine.engine.identity, generation };
    }
    passphrase.clear();
    return store.update([&](PersistedPgpStore& content) -> core::Result<void> {
        auto record = std::find_if(content.accounts.begin(), content.accounts.end(),
            [&](const PersistedPgpAccount& a) { return a.account_id == account_id; });
        if (record == content.accounts.end()) {
            if (mode == SaveMode::Update)
                return std::unexpected(core::storage_failure("pgp.account_missing_after_ensure"));
            content.accounts.push_back(
                { std::string(account_id), std::move(*secret), merged_peers({}, engine, std::move(*changed)) });
        } else {
            // Creation runs under the account's mutex after a second look, so a record here would
            // be another identity: never overwrite it.
            if (mode == SaveMode::Create)
                return std::unexpected(core::storage_failure("pgp.identity_exists"));
            record->peers = merged_peers(record->peers, engine, std::move(*changed));
            // An unchanged identity leaves the stored key as it stands (also one stored meanwhile).
            if (secret)
                record->encrypted_secret_key = std::move(*secret);
        }
        return pgp_audit_append(content, account_id, action);
    }, std::move(keep));
}

// What loading the stored peers into an engine did, by the engine's key of each address.
struct PeerLoad {
    /// Earlier fingerprints of each address loaded from one stored entry.
    std::map<std::string, std::vector<std::string>> history;
    /// Addresses stored in several forms, merged into one entry: the earlier fingerprints of the
    /// forms together, the key that did not stay last.
    std::map<std::string, std::vector<std::string>> merged;
    /// Entries under the account's own addresses or aliases.
    std::set<std::string> dropped;
};

void note_once(std::vector<std::string>& list, const std::string& fingerprint)
{
    std::erase(list, fingerprint);
    list.push_back(fingerprint);
}

// Every stored peer into the engine (whose own addresses are already set); a peer whose key does
// not import or whose address does not parse fails the whole load.
core::Result<PeerLoad> load_peers(openpgp::PgpEngine& engine, const std::vector<PersistedPeer>& stored)
{
    using Outcome = openpgp::PeerInsert::Outcome;
    PeerLoad load;
    for (const auto& peer : stored) {
        auto certificate = TRY(openpgp::import_public_cert(peer.public_key));
        auto mailbox = TRY(pgp_account_mailbox(peer.address, std::nullopt));
        std::string key = openpgp::peer_key_text(mailbox);
        openpgp::PeerInsert inserted = openpgp::insert_peer_entry(
            engine, mailbox, certificate, peer.trust, peer.source, peer.first_seen, peer.prefer_encrypt);
        if (inserted.outcome == Outcome::OwnAddress) {
            core::log_warn(k_pgp_log_target, "pgp.own_address_peer_ignored");
            load.dropped.insert(key);
            continue;
        }
        if (inserted.outcome == Outcome::Added) {
            load.history[key] = peer.previous_fingerprints;
            continue;
        }
        core::log_warn(k_pgp_log_target,
            inserted.outcome == Outcome::Conflict ? "pgp.peer_forms_conflict" : "pgp.peer_forms_merged");
        if (!load.merged.contains(key))
            load.merged[key] = std::move(load.history[key]);
        load.history.erase(key);
        std::vector<std::string>& history = load.merged[key];
        for (const std::string& fingerprint : peer.previous_fingerprints)
            if (std::find(history.begin(), history.end(), fingerprint) == history.end())
                history.push_back(fingerprint);
        if (inserted.displaced_fingerprint)
            note_once(history, *inserted.displaced_fingerprint);
        std::erase(history, engine.peers.at(key).fingerprint);
        if (history.size() > k_history)
            history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(k_history));
    }
    return load;
}

core::Result<void> create_identity(PgpKeyStore& store, const AccountView& account, const GatePass* pass)
{
    auto mailbox = TRY(account_mailbox(account));
    auto certificate = TRY(openpgp::generate_cert(mailbox.canonical_display, now_or_zero()));
    AccountEngine created { empty_engine(), {}, {}, {}, {}, pass, {}, {} };
    openpgp::install_identity(created.engine, std::move(certificate), std::move(mailbox));
    core::SecretString passphrase(std::string(k_pgp_passphrase_prefix) + core::uuid_v4());
    TRY(pgp_passphrase_store(store.applock(), store.credentials(), account.id, passphrase, pass));
    auto saved = save_engine(store, account.id, created, PgpAuditAction::IdentityCreated, SaveMode::Create);
    if (!saved) {
        // A save that failed only at the folder flush has replaced "pgp.json": its key needs the passphrase.
        if (saved.error().diagnostic != "pgp.directory_sync_failed") {
            if (auto removed = pgp_passphrase_remove(store, account.id); !removed)
                core::log_warn(k_pgp_log_target, "pgp.passphrase_undo_failed",
                    { { "error", removed.error().diagnostic.value_or("") } });
        }
        return std::unexpected(std::move(saved.error()));
    }
    return {};
}

} // namespace

// ---- PgpKeyStore ----

PgpKeyStore::PgpKeyStore(std::filesystem::path path, std::shared_ptr<AppLockState> applock,
    credentials::CredentialStore credentials, PersistedPgpStore content)
    : m_path(std::move(path))
    , m_applock(std::move(applock))
    , m_credentials(std::move(credentials))
    , m_content(std::move(content))
{
}

PersistedPgpStore PgpKeyStore::snapshot() const
{
    std::lock_guard lock(m_mutex);
    return m_content;
}

std::optional<PersistedPgpAccount> PgpKeyStore::find_account(std::string_view account_id) const
{
    std::lock_guard lock(m_mutex);
    for (const auto& account : m_content.accounts)
        if (account.account_id == account_id)
            return account;
    return std::nullopt;
}

core::Result<void> PgpKeyStore::update(const std::function<core::Result<void>(PersistedPgpStore&)>& change)
{
    return update(change, std::nullopt);
}

core::Result<void> PgpKeyStore::update(
    const std::function<core::Result<void>(PersistedPgpStore&)>& change, std::optional<KeptIdentity> keep)
{
    std::lock_guard lock(m_mutex);
    PersistedPgpStore copy = m_content;
    TRY(change(copy));
    auto written = pgp_store_write(m_path, copy);
    if (!written) {
        if (written.error().replaced) {
            m_content = std::move(copy);
            drop_unlocked();
        }
        return std::unexpected(std::move(written.error().error));
    }
    m_content = std::move(copy);
    if (keep) {
        auto record = std::find_if(m_content.accounts.begin(), m_content.accounts.end(),
            [&](const PersistedPgpAccount& a) { return a.account_id == keep->account_id; });
        if (record == m_content.accounts.end() || record->encrypted_secret_key != keep->encrypted_secret_key)
            keep.reset();
    }
    drop_unlocked_keeping(std::move(keep));
    return {};
}

std::optional<openpgp::Cert> PgpKeyStore::unlocked_identity(
    std::string_view account_id, std::string_view encrypted_secret_key, const core::SecretString& passphrase) const
{
    std::lock_guard lock(m_unlocked_mutex);
    auto found = m_unlocked.find(account_id);
    if (found == m_unlocked.end() || found->second.encrypted_secret_key != encrypted_secret_key
        || !(found->second.passphrase == passphrase))
        return std::nullopt;
    return found->second.identity;
}

std::uint64_t PgpKeyStore::unlocked_generation() const
{
    std::lock_guard lock(m_unlocked_mutex);
    return m_unlocked_generation;
}

void PgpKeyStore::keep_unlocked_identity(std::string account_id, std::string encrypted_secret_key,
    core::SecretString passphrase, openpgp::Cert identity, std::uint64_t generation)
{
    std::lock_guard lock(m_unlocked_mutex);
    if (generation != m_unlocked_generation)
        return;
    m_unlocked.insert_or_assign(std::move(account_id),
        UnlockedIdentity { std::move(encrypted_secret_key), std::move(passphrase), std::move(identity) });
}

void PgpKeyStore::drop_unlocked()
{
    drop_unlocked_keeping(std::nullopt);
}

void PgpKeyStore::drop_unlocked_keeping(std::optional<KeptIdentity> keep)
{
    std::map<std::string, UnlockedIdentity, std::less<>> dropped;
    {
        std::lock_guard lock(m_unlocked_mutex);
        dropped.swap(m_unlocked);
        // Another drop since the keeper looked at the app lock wins: nothing is kept.
        const bool undisturbed = keep && keep->generation == m_unlocked_generation;
        ++m_unlocked_generation;
        if (undisturbed)
            m_unlocked.emplace(std::move(keep->account_id),
                UnlockedIdentity { std::move(keep->encrypted_secret_key), std::move(keep->passphrase),
                    std::move(keep->identity) });
    }
    // The entries' buffers wipe themselves as they go, outside the mutex.
}

std::shared_ptr<std::mutex> PgpKeyStore::account_mutex(std::string_view account_id)
{
    std::lock_guard lock(m_account_mutexes_guard);
    auto found = m_account_mutexes.find(account_id);
    if (found == m_account_mutexes.end())
        found = m_account_mutexes.emplace(std::string(account_id), std::make_shared<std::mutex>()).first;
    return found->second;
}

std::vector<std::unique_lock<std::mutex>> PgpKeyStore::lock_accounts(std::vector<std::string> account_ids)
{
    std::sort(account_ids.begin(), account_ids.end());
    account_ids.erase(std::unique(account_ids.begin(), account_ids.end()), account_ids.end());
    std::vector<std::unique_lock<std::mutex>> locks;
    locks.reserve(account_ids.size());
    // The mutexes live as long as the key store (the map never drops one).
    for (const auto& id : account_ids)
        locks.emplace_back(*account_mutex(id));
    return locks;
}

core::Result<std::unique_ptr<PgpKeyStore>> pgp_key_store_open(const std::filesystem::path& data_dir,
    std::shared_ptr<AppLockState> applock, credentials::CredentialStore credentials)
{
    auto content = TRY(pgp_store_load(data_dir));
    return std::make_unique<PgpKeyStore>(
        data_dir / k_pgp_file_name, std::move(applock), std::move(credentials), std::move(content));
}

// ---- identity ----

core::Result<AccountEngine> pgp_identity_ensure(PgpKeyStore& store, const AccountView& account, const GatePass* pass)
{
    if (!store.find_account(account.id)) {
        // Two first uses of one account: the second waits here and then finds the first's record.
        auto mutex = store.account_mutex(account.id);
        std::lock_guard lock(*mutex);
        if (!store.find_account(account.id))
            TRY(create_identity(store, account, pass));
    }
    auto record = store.find_account(account.id);
    if (!record)
        return std::unexpected(core::storage_failure("pgp.account_missing_after_ensure"));
    // The passphrase is read every time (a locked app lock or an unreadable credential fails here
    // as before); the slow unlock itself runs once while the key text and the passphrase stay.
    const std::uint64_t generation = store.unlocked_generation();
    auto passphrase = TRY(pgp_passphrase_load(store.applock(), store.credentials(), account.id, pass));
    passphrase = TRY(passphrase_require_nonempty(std::move(passphrase)));
    std::optional<openpgp::Cert> identity
        = store.unlocked_identity(account.id, record->encrypted_secret_key, passphrase);
    if (!identity) {
        auto locked = openpgp::import_secret_cert(record->encrypted_secret_key);
        if (!locked) {
            passphrase.clear();
            return std::unexpected(std::move(locked.error()));
        }
        auto unlocked = openpgp::unlock_secret_cert(*locked, passphrase.view());
        if (!unlocked) {
            passphrase.clear();
            return std::unexpected(std::move(unlocked.error()));
        }
        // Kept for later commands only while the lock is open: a command that runs on its gate
        // pass after the lock closed leaves nothing unlocked behind.
        if (applock_is_unlocked(store.applock()))
            store.keep_unlocked_identity(
                account.id, record->encrypted_secret_key, std::move(passphrase), *unlocked, generation);
        identity = std::move(*unlocked);
    }
    passphrase.clear();
    auto mailbox = TRY(account_mailbox(account));
    AccountEngine built { empty_engine(), {}, {}, {}, {}, pass, record->encrypted_secret_key, *identity };
    openpgp::install_identity(built.engine, std::move(*identity), std::move(mailbox));
    built.engine.own_prefer_encrypt = PreferEncrypt::Mutual;
    // The aliases first: stored entries under them are the account's own and are left out.
    if (store.identity_prefs())
        pgp_engine_add_aliases(built, *store.identity_prefs(), account.id);
    PeerLoad load = TRY(load_peers(built.engine, record->peers));
    built.loaded_peers = built.engine.peers;
    // Addresses stored in several forms were merged: the merged entry counts as changed, so the
    // next save writes it once under the one form with the history the merge left.
    for (auto& [key, history] : load.merged) {
        built.loaded_peers.erase(key);
        built.merged_kept[key] = built.engine.peers.at(key).fingerprint;
        built.merged_history[key] = std::move(history);
    }
    built.dropped_peers = std::move(load.dropped);
    return built;
}

core::Result<std::vector<LoadedPeer>> pgp_loaded_peers(
    PgpKeyStore& store, const AccountView& account, const PersistedPgpAccount& record)
{
    AccountEngine view { empty_engine(), {}, {}, {}, {}, nullptr, {}, {} };
    if (auto mailbox = account_mailbox(account))
        view.engine.identity_address = std::move(*mailbox);
    if (store.identity_prefs())
        pgp_engine_add_aliases(view, *store.identity_prefs(), account.id);
    PeerLoad load = TRY(load_peers(view.engine, record.peers));
    std::vector<LoadedPeer> peers;
    peers.reserve(view.engine.peers.size());
    for (auto& [key, entry] : view.engine.peers) {
        std::vector<std::string> history = load.merged.contains(key) ? load.merged.at(key) : load.history[key];
        peers.push_back({ std::move(entry), std::move(history) });
    }
    return peers;
}

void pgp_engine_add_aliases(AccountEngine& engine, const store::PrefsStore& prefs, std::string_view account_id)
{
    auto aliases = load_identities(prefs, account_id);
    if (!aliases)
        return;
    for (const SendingIdentity& alias : *aliases) {
        if (auto mailbox = pgp_account_mailbox(alias.address, std::nullopt))
            engine.engine.identity_aliases.push_back(std::move(*mailbox));
    }
}

core::Result<void> pgp_identity_save(
    PgpKeyStore& store, std::string_view account_id, const AccountEngine& engine, PgpAuditAction action)
{
    return save_engine(store, account_id, engine, action, SaveMode::Update);
}

core::Result<void> pgp_account_forget(PgpKeyStore& store, std::string_view account_id)
{
    auto mutex = store.account_mutex(account_id);
    std::lock_guard lock(*mutex);
    TRY(store.update([&](PersistedPgpStore& content) {
        std::erase_if(content.accounts, [&](const PersistedPgpAccount& a) { return a.account_id == account_id; });
        return pgp_audit_append(content, account_id, PgpAuditAction::AccountRemoved);
    }));
    // The key store's mutex is released: only now the app lock's is taken.
    return pgp_passphrase_remove(store, account_id);
}

core::Result<void> pgp_passphrase_remove(PgpKeyStore& store, std::string_view account_id)
{
    credentials::credential_delete(store.credentials(), credentials::pgp_passphrase_user(account_id));
    // A locked lock's entry goes too: removing needs no key.
    auto guard = store.applock().acquire();
    if (!guard.armed() || !guard.lock().sealed_pgp.contains(std::string(account_id)))
        return {};
    StoredLock next = guard.lock();
    next.sealed_pgp.erase(std::string(account_id));
    return guard.replace_lock(std::move(next));
}

// ---- small services ----

core::Result<core::MailboxAddress> pgp_account_mailbox(std::string_view address, std::optional<std::string> display_name)
{
    auto parts = mime::parse_address(address);
    if (!parts)
        return std::unexpected(accounts::refusal(core::ErrorCode::AccountConfigurationInvalid, "pgp.invalid_mailbox_address"));
    return core::mailbox_address_new(std::move(display_name), std::move(parts->first), std::move(parts->second));
}

core::Result<core::SecretString> passphrase_require_nonempty(core::SecretString passphrase)
{
    if (core::is_blank(passphrase.view())) {
        passphrase.clear();
        return std::unexpected(accounts::refusal(core::ErrorCode::PolicyViolation, "empty passphrase rejected: secret key export must be protected"));
    }
    return passphrase;
}

core::Result<std::string> peer_fingerprint_of_key(std::string_view armored)
{
    auto certificate = TRY(openpgp::import_public_cert(armored));
    return certificate.fingerprint();
}

core::Result<void> pgp_audit_append(PersistedPgpStore& store, std::string_view account_id, PgpAuditAction action)
{
    auto sequence = next_audit_sequence(store.audit);
    if (!sequence)
        return std::unexpected(core::storage_failure("pgp.audit_sequence_overflow"));
    store.audit.push_back({ *sequence, now_or_zero(), std::string(account_id), action });
    return {};
}

std::string stored_peer_key(std::string_view address)
{
    auto mailbox = pgp_account_mailbox(address, std::nullopt);
    if (!mailbox)
        return std::string(address);
    return openpgp::peer_key_text(*mailbox);
}

} // namespace accounts
