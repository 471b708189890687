/*
 * Exports the stored identities with their passphrases as a backup section, restores such a
 * section, and forgets identities whose account is gone. A restore runs in two stages:
 * pgp_keyring_check parses and tests entries without changing anything, then pgp_keyring_apply
 * locks the accounts, looks again and writes. Passphrases are kept apart from the key store, so
 * one store update cannot cover both; KeyringUndo therefore carries the earlier passphrases and
 * the store's content before and after. That lets a failed apply, or a later caller, put things
 * back.
 */
#include "accounts/PgpKeyring.h"

#include "accounts/AppLock.h"
#include "accounts/PgpFile.h"
#include "core/Log.h"
#include "core/Wipe.h"
#include "core/Try.h"
#include "openpgp/Cert.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

namespace accounts {

namespace json = core::json;

namespace {

// The passphrase is wrapped in a SecretString as it is read, and an account id has to pass the
// UUID reader.
const json::Record<KeyringBackupEntry>& entry_reader()
{
    static const json::Record<KeyringBackupEntry> record {
        json::member("account_id", &KeyringBackupEntry::account_id, json::uuid_text()),
        json::member("encrypted_secret_key", &KeyringBackupEntry::encrypted_secret_key),
        json::member("passphrase", &KeyringBackupEntry::passphrase,
            json::map(json::string(), [](std::string text) { return core::SecretString(std::move(text)); })),
        json::member("peers", &KeyringBackupEntry::peers, read_persisted_peers),
    };
    return record;
}

void log_skipped(std::string_view account_id)
{
    core::log_warn(k_pgp_log_target, "pgp.keyring_restore_skipped_existing_identity",
        { { "account_id", std::string(account_id) } });
}

// Tests one entry as a restore would use it; nothing is kept.
core::Result<void> check_entry(const KeyringBackupEntry& entry)
{
    // Unlocking the certificate proves that the passphrase belongs to this key. A peer key that
    // yields no fingerprint fails the whole entry.
    TRY(passphrase_require_nonempty(entry.passphrase));
    auto certificate = TRY(openpgp::import_secret_cert(entry.encrypted_secret_key));
    TRY(openpgp::unlock_secret_cert(certificate, entry.passphrase.view()));
    for (const auto& peer : entry.peers)
        TRY(peer_fingerprint_of_key(peer.public_key));
    return {};
}

// The passphrase the account has now, or none.
core::Result<std::optional<core::SecretString>> current_passphrase(PgpKeyStore& store, std::string_view account_id)
{
    auto current = pgp_passphrase_load(store.applock(), store.credentials(), account_id);
    if (current)
        return std::optional<core::SecretString>(std::move(*current));
    // Just these two diagnostics mean that no passphrase exists. Another failure must stop the
    // restore: taken for "none", it would make the undo remove a passphrase that was merely
    // unreadable.
    const auto& diagnostic = current.error().diagnostic;
    if (diagnostic == "credentials.no_entry" || diagnostic == "applock.no_sealed_passphrase")
        return std::optional<core::SecretString> {};
    return std::unexpected(std::move(current.error()));
}

bool holds_any(PgpKeyStore& store, const std::vector<std::string>& ids)
{
    return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return store.find_account(id).has_value(); });
}

// The undo, with the accounts' mutexes already held.
core::Result<void> undo_held(PgpKeyStore& store, KeyringUndo& undo)
{
    // restored_ids is filled before the store update, so it does not prove that the update took
    // effect; the store itself is asked. After a failure among the passphrases the list is still
    // empty and this part is skipped.
    if (holds_any(store, undo.restored_ids)) {
        auto reverted = store.update([&](PersistedPgpStore& content) -> core::Result<void> {
            // If nothing was saved since the restore, the whole content goes back, audit entries
            // included. Otherwise that would discard the later saves.
            if (content == undo.store_after) {
                content = undo.store_before;
                return {};
            }
            // Others saved since: take out only what the restore added, and say so in the audit list.
            for (const auto& id : undo.restored_ids) {
                auto gone = std::erase_if(
                    content.accounts, [&](const PersistedPgpAccount& a) { return a.account_id == id; });
                if (gone != 0)
                    TRY(pgp_audit_append(content, id, PgpAuditAction::AccountRemoved));
            }
            return {};
        });
        // Stops before the passphrases are touched, so records that could not be taken out keep
        // the passphrases that open them.
        if (!reverted)
            return reverted;
    }
    std::optional<core::MailError> first_failure;
    // One failure does not end the loop: the remaining passphrases are still put back, and the
    // first error is the one reported. An account that had no passphrase before gets its new one
    // removed.
    for (auto it = undo.passphrases.rbegin(); it != undo.passphrases.rend(); ++it) {
        auto put_back = it->before
            ? pgp_passphrase_store(store.applock(), store.credentials(), it->account_id, *it->before)
            : pgp_passphrase_remove(store, it->account_id);
        if (!put_back && !first_failure)
            first_failure = std::move(put_back.error());
    }
    if (first_failure)
        return std::unexpected(std::move(*first_failure));
    return {};
}

// Stores every passphrase, then saves all records in one write; the caller holds the mutexes.
core::Result<void> apply_held(
    PgpKeyStore& store, const std::vector<const KeyringBackupEntry*>& entries, KeyringUndo& undo)
{
    for (const auto* entry : entries) {
        // The old passphrase has to be fetched before the next step overwrites it. If the third of
        // three entries fails to store, the undo list holds the first two and no record has been
        // added.
        auto before = TRY(current_passphrase(store, entry->account_id));
        TRY(pgp_passphrase_store(store.applock(), store.credentials(), entry->account_id, entry->passphrase));
        undo.passphrases.push_back({ entry->account_id, std::move(before) });
    }
    for (const auto* entry : entries)
        undo.restored_ids.push_back(entry->account_id);
    return store.update([&](PersistedPgpStore& content) -> core::Result<void> {
        // Copied inside the update, so it is the content this change starts from, not an earlier
        // snapshot.
        undo.store_before = content;
        for (const auto* entry : entries) {
            content.accounts.push_back({ entry->account_id, entry->encrypted_secret_key, entry->peers });
            TRY(pgp_audit_append(content, entry->account_id, PgpAuditAction::EngineStateSaved));
        }
        // Has to stay the last step, after the audit entries; a change made after this copy would
        // keep undo_held from recognising an untouched store.
        undo.store_after = content;
        return {};
    });
}

std::vector<std::string> ids_of(const std::vector<KeyringBackupEntry>& entries)
{
    std::vector<std::string> ids;
    for (const auto& entry : entries)
        ids.push_back(entry.account_id);
    return ids;
}

} // namespace

// std::cref passes the reader by reference, which holds because entry_reader returns a static
// object.
json::ReadResult<std::vector<KeyringBackupEntry>> keyring_section_from_json(std::string_view text)
{
    return json::read(text, json::list(std::cref(entry_reader())));
}

// One entry that fails its test rejects the whole section. Nothing is locked between this check
// and the apply, so the plan is only provisional.
core::Result<KeyringPlan> pgp_keyring_check(PgpKeyStore& store, std::string_view section_text)
{
    auto entries = keyring_section_from_json(section_text);
    if (!entries) {
        core::log_error(
            k_pgp_log_target, "pgp.keyring_decode_failed", { { "error", json::read_error_text(entries.error()) } });
        return std::unexpected(core::storage_failure("pgp.keyring_decode_failed"));
    }
    KeyringPlan plan;
    std::set<std::string, std::less<>> planned;
    for (auto& entry : *entries) {
        // Skipping comes before testing, so a damaged entry for an account that already has an
        // identity does not block the others. Of two entries with the same id, the first one wins.
        if (planned.contains(entry.account_id) || store.find_account(entry.account_id)) {
            log_skipped(entry.account_id);
            continue;
        }
        TRY(check_entry(entry));
        planned.insert(entry.account_id);
        plan.entries.push_back(std::move(entry));
    }
    return plan;
}

core::Result<KeyringApplied> pgp_keyring_apply(PgpKeyStore& store, KeyringPlan plan)
{
    // Taken before the second lookup and held until return, so the undo below also runs under
    // these locks. That is why it calls undo_held and not pgp_keyring_undo, which would lock
    // again.
    auto locks = store.lock_accounts(ids_of(plan.entries));
    // Pointers into plan.entries; the plan is a by-value parameter and its list must not change
    // while they are in use.
    std::vector<const KeyringBackupEntry*> entries;
    for (const auto& entry : plan.entries) {
        // Another command may have made an identity since the check: never a second record.
        if (store.find_account(entry.account_id)) {
            log_skipped(entry.account_id);
            continue;
        }
        entries.push_back(&entry);
    }
    KeyringApplied applied;
    if (entries.empty())
        return applied;
    if (auto done = apply_held(store, entries, applied.undo); !done) {
        // A failed undo is only logged; the caller gets the error that made the restore fail.
        if (auto undone = undo_held(store, applied.undo); !undone)
            core::log_error(k_pgp_log_target, "pgp.keyring_undo_failed",
                { { "error", undone.error().diagnostic.value_or("") } });
        return std::unexpected(std::move(done.error()));
    }
    // Counts what was written, not what was planned: three planned entries with one skipped here
    // give 2.
    applied.restored = entries.size();
    return applied;
}

core::Result<void> pgp_keyring_undo(PgpKeyStore& store, KeyringUndo undo)
{
    auto locks = store.lock_accounts(undo.restored_ids);
    return undo_held(store, undo);
}

// Discards the undo data, so a caller that may have to roll back later should run the check and
// the apply itself.
core::Result<std::uint64_t> pgp_keyring_restore(PgpKeyStore& store, std::string_view section_text)
{
    auto plan = TRY(pgp_keyring_check(store, section_text));
    auto applied = TRY(pgp_keyring_apply(store, std::move(plan)));
    return applied.restored;
}

namespace {

// Source and preference are written by name, with the enum value as index into the name table, so
// enum and table have to keep the same order. ordered_json keeps the members in the order set
// here.
nlohmann::ordered_json keyring_peer_value(const PersistedPeer& peer)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["address"] = peer.address;
    out["public_key"] = peer.public_key;
    out["trust"] = std::string(core::trust_state_name(peer.trust));
    out["source"] = std::string(k_key_source_names.at(static_cast<std::size_t>(peer.source)));
    out["first_seen"] = peer.first_seen;
    out["prefer_encrypt"] = std::string(k_prefer_encrypt_names.at(static_cast<std::size_t>(peer.prefer_encrypt)));
    nlohmann::ordered_json previous = nlohmann::ordered_json::array();
    for (const auto& fingerprint : peer.previous_fingerprints)
        previous.push_back(fingerprint);
    out["previous_fingerprints"] = std::move(previous);
    return out;
}

} // namespace

// The returned text contains the passphrases in clear and must be handled as a secret. Records
// whose account no longer exists are left out; a passphrase that cannot be loaded fails the whole
// export rather than dropping its entry.
core::Result<std::string> encode_keyring_extension(PgpKeyStore& keys, store::AccountStore& accounts)
{
    auto views = TRY(list_account_views(accounts));
    std::set<std::string, std::less<>> current;
    for (const auto& view : views)
        current.insert(view.id);
    // snapshot() copies under the key store's lock and releases it before any passphrase fetch.
    std::vector<PersistedPgpAccount> copied;
    for (auto& account : keys.snapshot().accounts)
        if (current.contains(account.account_id))
            copied.push_back(std::move(account));

    std::string out = "[";
    bool first = true;
    for (const auto& account : copied) {
        core::SecretString passphrase
            = TRY(pgp_passphrase_load(keys.applock(), keys.credentials(), account.account_id));
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["account_id"] = account.account_id;
        entry["encrypted_secret_key"] = account.encrypted_secret_key;
        entry["passphrase"] = std::string(passphrase.view());
        nlohmann::ordered_json peers = nlohmann::ordered_json::array();
        for (const auto& peer : account.peers)
            peers.push_back(keyring_peer_value(peer));
        entry["peers"] = std::move(peers);
        std::string text;
        try {
            text = entry.dump();
        } catch (const std::exception& e) {
            // dump() throws on a string that is not valid UTF-8. The text gathered so far already
            // holds the passphrases of earlier entries, so it is wiped too.
            core::secure_wipe(entry["passphrase"].get_ref<std::string&>());
            core::secure_wipe(out);
            core::log_error(k_pgp_log_target, "pgp.keyring_encode_failed", { { "error", e.what() } });
            return std::unexpected(core::storage_failure("pgp.keyring_encode_failed"));
        }
        // get_ref reaches the string inside the JSON object; wiping a copy would leave that one in
        // memory.
        core::secure_wipe(entry["passphrase"].get_ref<std::string&>());
        if (!first)
            out.push_back(',');
        first = false;
        out += text;
        core::secure_wipe(text);
    }
    out.push_back(']');
    return out;
}

core::Result<std::size_t> pgp_forget_identities_without_account(PgpKeyStore& keys, store::AccountStore& accounts)
{
    std::set<std::string> current;
    // A failed listing returns here, before anything is forgotten; treated as an empty list it
    // would make every identity an orphan.
    for (const auto& view : TRY(list_account_views(accounts)))
        current.insert(view.id);
    std::set<std::string> orphans;
    for (const auto& account : keys.snapshot().accounts)
        if (!current.contains(account.account_id))
            orphans.insert(account.account_id);
    // Sealed passphrases with no key record. With account A current, records for A and B and
    // sealed entries for B and C, B is an orphan, C lands here and the result is 2.
    std::set<std::string> sealed_only;
    {
        // The block releases the app lock before the removals below, and collecting the ids first
        // avoids changing sealed_pgp while it is being walked.
        auto guard = keys.applock().acquire();
        for (const auto& [account_id, sealed] : guard.lock().sealed_pgp)
            if (!current.contains(account_id) && !orphans.contains(account_id))
                sealed_only.insert(account_id);
    }
    // The first failure ends the clean-up; what was already forgotten stays forgotten, and a later
    // run finds the rest again.
    for (const auto& account_id : orphans)
        TRY(pgp_account_forget(keys, account_id));
    for (const auto& account_id : sealed_only)
        TRY(pgp_passphrase_remove(keys, account_id));
    return orphans.size() + sealed_only.size();
}

} // namespace accounts
