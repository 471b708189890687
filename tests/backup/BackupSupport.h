// An installation of the tests: a data folder with "mail.db", every record store, an app lock that
// is not armed, an in-memory credential store and the key store; and a filler that stores a
// realistic mix of records.
#pragma once

#include "../credentials/FakeBackend.h"
#include "accounts/AppLock.h"
#include "accounts/PgpStore.h"
#include "backup/Backup.h"
#include "core/Address.h"
#include "core/Base64.h"
#include "crypto/Hashes.h"
#include "core/Uuid.h"
#include "crypto/Key.h"
#include "store/Db.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>

namespace backup::testing {

namespace fs = std::filesystem;

// Argon2id settings shared by the app lock, the exports and the hand-sealed archives in these
// tests. Opening an archive takes no such argument; the envelope in the file carries a "kdf"
// object of its own.
inline crypto::KdfParams small_kdf()
{
    return { "argon2id", 1, 8192, 1, 1 };
}

// Reads in binary mode, so the bytes come back exactly as stored. A file that can't be opened
// gives an empty string, not an error.
inline std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces whatever the file held. The length is passed explicitly, so zero bytes survive. A
// failed write isn't reported, and a missing parent folder isn't created.
inline void spit(const fs::path& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The initialisers run for each object, so two Keys values hold unrelated keys and two
// installations built from them share none.
struct Keys {
    crypto::Key32 db_key = crypto::Key32::random();
    crypto::Key32 root = crypto::Key32::random();
};

// The stores are declared after the database they are built on. Members are destroyed in reverse
// order, so the stores go first; keep that order when adding a member.
class Installation {
public:
    // The order matters: the folder must exist before anything opens in it, the key store needs
    // the app lock, and the stores need the open database. The checks are EXPECT because
    // GoogleTest's ASSERT macros return from the function, which a constructor can't do.
    Installation(fs::path dir, const Keys& keys)
        : m_dir(std::move(dir))
    {
        fs::create_directories(m_dir);
        backend = std::make_shared<credentials::testing::FaultyBackend>();
        applock = std::make_shared<accounts::AppLockState>(m_dir / "applock.json", accounts::StoredLock {}, small_kdf());
        auto opened = accounts::pgp_key_store_open(m_dir, applock, credentials::CredentialStore(backend));
        EXPECT_TRUE(opened);
        key_store = std::move(*opened);
        auto db = store::database_open_with_db_key(m_dir, keys.db_key);
        EXPECT_TRUE(db) << (db ? "" : db.error().diagnostic.value_or(""));
        // Moved to its final place before any store is built, so the stores are given the member
        // and not the local, which ends with the constructor.
        database.emplace(std::move(*db));
        accounts.emplace(*database, keys.root);
        mailboxes.emplace(*database, keys.root);
        messages.emplace(*database, keys.root);
        contacts.emplace(*database, keys.root);
        rules.emplace(*database, keys.root);
        prefs.emplace(store::prefs_store_new(*database, keys.root));
    }

    // The database isn't handed over itself; backup code reaches it through the six stores.
    BackupHandles handles()
    {
        return BackupHandles { *applock, *key_store, *accounts, *mailboxes, *messages, *contacts, *rules, *prefs };
    }
    const fs::path& dir() const { return m_dir; }

    fs::path m_dir;
    std::shared_ptr<credentials::testing::FaultyBackend> backend;
    std::shared_ptr<accounts::AppLockState> applock;
    std::unique_ptr<accounts::PgpKeyStore> key_store;
    std::optional<store::Database> database;
    std::optional<store::AccountStore> accounts;
    std::optional<store::MailboxStore> mailboxes;
    std::optional<store::MessageStore> messages;
    std::optional<store::ContactStore> contacts;
    std::optional<store::RuleStore> rules;
    std::optional<store::PrefsStore> prefs;
};

inline store::Account make_account(std::string local, std::int64_t created)
{
    store::Account a;
    a.id = core::uuid_v4_bytes();
    a.display_name = "Account " + local;
    // The quotes and the umlaut make the name pass through JSON escaping and UTF-8 on its way out
    // and back.
    a.email_address = core::mailbox_address_new(std::optional<std::string>("Ann \"Q\" Ä"), local, "example.org");
    a.provider_type = store::ProviderType::Fastmail;
    a.imap = { "imap.example.org", 993, store::TlsMode::Implicit, local, store::AuthMethod::Password };
    a.smtp = { "smtp.example.org", 587, store::TlsMode::StartTlsRequired, local, store::AuthMethod::AppPassword };
    a.credential_reference = store::uuid_text(a.id);
    a.attachment_policy = { store::AttachmentPolicy::Kind::UnderSizeLimit, 1048576 };
    a.created_at = created;
    a.updated_at = created + 5;
    a.last_successful_sync_at = created + 60;
    return a;
}

/// Stores `accounts` accounts with `folders` folders each and `messages` messages in all (every
/// other one with an HTML body), three contacts, a rule set of two rules and three preferences.
inline void fill(Installation& inst, int account_count, int folder_count, int message_count,
    std::string html = "<p>Hello <b>there</b></p>")
{
    // Collects the folders of all accounts, because messages are spread over them afterwards. A
    // failing ASSERT in here leaves this function but not the test that called it.
    std::vector<store::Mailbox> folders;
    for (int a = 0; a < account_count; ++a) {
        auto account = make_account("user" + std::to_string(a), 1700000000 + a);
        ASSERT_TRUE(inst.accounts->insert(account));
        for (int f = 0; f < folder_count; ++f) {
            store::Mailbox m;
            m.id = core::uuid_v4_bytes();
            m.account_id = account.id;
            // The first folder of each account is the inbox; the others get names such as
            // "Folder/1/Ünïcode", with the delimiter and non-ASCII letters inside.
            m.remote_identifier = f == 0 ? "INBOX" : "Folder/" + std::to_string(f) + "/Ünïcode";
            m.display_name = m.remote_identifier;
            m.special_use = f == 0 ? store::SpecialUse::Inbox : store::SpecialUse::Custom;
            m.delimiter = "/";
            m.attributes = { "\\HasNoChildren" };
            m.uid_validity = 7 + f;
            m.highest_mod_sequence = 99;
            m.last_uid = 1000;
            m.sync_state = store::SyncState::Synced;
            m.created_at = 1700000100 + f;
            m.updated_at = 1700000200;
            auto id = inst.mailboxes->upsert(m);
            ASSERT_TRUE(id);
            folders.push_back(m);
        }
    }
    // Messages go round the folders in turn: 40 messages over 6 folders put 7 in each of the first
    // four and 6 in the other two. The empty check also keeps the modulo from dividing by zero.
    for (int i = 0; i < message_count && !folders.empty(); ++i) {
        const auto& folder = folders[static_cast<std::size_t>(i) % folders.size()];
        store::Message msg;
        msg.id = core::uuid_v4_bytes();
        msg.account_id = folder.account_id;
        msg.mailbox_id = folder.id;
        msg.remote_uid = static_cast<std::uint32_t>(i + 1);
        msg.message_id_header = "<m" + std::to_string(i) + "@example.org>";
        msg.thread_id = core::uuid_v4_bytes();
        // A tab, quotes, an umlaut and a control character, so the payload writer has to escape
        // and the reader has to undo it.
        msg.subject = "Subject \t\"" + std::to_string(i) + "\" ü\x01";
        msg.sender = core::mailbox_address_new(std::nullopt, "from" + std::to_string(i % 7), "example.net");
        msg.to = { core::mailbox_address_new(std::optional<std::string>("To"), "to", "example.org") };
        msg.references = { "<a@x>", "<b@x>" };
        msg.date_received = 1700001000 + i;
        msg.date_sent = 1700000900 + i;
        msg.flags.seen = i % 2 == 0;
        msg.flags.keywords = { "$Label1" };
        msg.size_bytes = 512 + static_cast<std::uint64_t>(i % 100) * 300;
        msg.body_state = store::BodyState::Downloaded;
        store::MessageBody body;
        body.text = std::string(200 + static_cast<std::size_t>(i % 50) * 10, 'x');
        // Set exactly as the caller passed it, despite the field's name, so a test can plant
        // markup that the restore has to clean.
        if (i % 2 == 0)
            body.sanitized_html = html;
        msg.body = body;
        msg.created_at = 1700001000 + i;
        msg.updated_at = 1700001000 + i;
        ASSERT_TRUE(inst.messages->upsert(msg));
    }
    for (int c = 0; c < 3; ++c) {
        core::Contact contact;
        contact.id = core::uuid_v4_bytes();
        contact.display_name = "Contact " + std::to_string(c);
        contact.addresses = { core::mailbox_address_new(std::nullopt, "c" + std::to_string(c), "example.com") };
        if (c == 0)
            contact.notes = "notes\nline";
        contact.public_key_fingerprints = { "ABCDEF" };
        contact.trust_state = core::TrustState::Known;
        contact.created_at = 1700000000 + c;
        contact.updated_at = 1700000000 + c;
        ASSERT_TRUE(inst.contacts->upsert(contact));
    }
    store::MailRule rule;
    rule.id = core::uuid_v4_bytes();
    rule.name = "Rule one";
    rule.condition = store::RuleCondition::any(
        { store::RuleCondition::sender_contains("boss"), store::RuleCondition::larger_than(1000) });
    rule.actions = { store::RuleAction { store::RuleAction::Kind::Flag, {}, 0 } };
    // A copy of the first rule, so it needs an id of its own.
    store::MailRule second = rule;
    second.id = core::uuid_v4_bytes();
    second.name = "Rule two";
    second.stop_processing = true;
    ASSERT_TRUE(inst.rules->save({ rule, second }, 1700000000));
    ASSERT_TRUE(store::set_pref(*inst.prefs, "theme", "dark", 1700000000));
    ASSERT_TRUE(store::set_pref(*inst.prefs, "density", "compact", 1700000000));
    ASSERT_TRUE(store::set_pref(*inst.prefs, "lang", "de-CH", 1700000000));
}

/// A payload text of the caller's making sealed the way the file format says (for texts the
/// payload writer would never write).
inline std::string seal_plaintext(
    std::string_view plaintext, const BackupCounts& counts, std::string_view passphrase, bool wrong_digest = false)
{
    // With `wrong_digest` the hash is taken over the text plus one space. The manifest then
    // disagrees with the payload although the encryption itself is sound, so the hash check can be
    // tested separately.
    const std::string digest = crypto::blake3_hex(wrong_digest ? std::string(plaintext) + " " : std::string(plaintext));
    BackupManifest manifest { std::string(k_format), k_version, 9, counts, digest };
    // The encoded manifest is the associated data of the encryption, and the same text goes into
    // the file below. The two must stay identical, or the payload won't authenticate.
    auto aad = encode_manifest(manifest);
    // The payload is sealed under a random key, and the envelope wraps that key under the
    // passphrase.
    crypto::Key32 key = crypto::Key32::random();
    auto sealed = crypto::xchacha_seal(key, crypto::as_bytes(*aad), crypto::as_bytes(plaintext));
    auto envelope = crypto::key_envelope_create(k_vault_id, crypto::EnvelopeType::Passphrase, key, passphrase, small_kdf());
    EXPECT_TRUE(sealed && envelope);
    // The sealed value is JSON in base64, whose alphabet has no quotes or backslashes, so it can
    // be put between quotes unescaped.
    return "{\"manifest\":" + *aad + ",\"envelope\":" + crypto::key_envelope_to_json(*envelope) + ",\"payload\":\""
        + core::base64_encode(crypto::sealed_blob_to_json(*sealed)) + "\"}";
}

/// A fresh per-test folder under the temporary directory.
inline fs::path test_dir(std::string_view tag)
{
    // Needs a running test, since GoogleTest has no current test info outside one. The process id
    // keeps runs side by side apart.
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    // Parameterised tests have slashes in their names, as in "Backup/BadFileTest", which would
    // otherwise turn into nested folders.
    for (auto& c : name)
        if (c == '/')
            c = '_';
    fs::path dir = fs::temp_directory_path() / ("lp-backup-" + std::to_string(::getpid()) + "-" + name + "-" + std::string(tag));
    // Clears what an earlier run with the same id may have left. The folder isn't created here;
    // that is up to the caller.
    fs::remove_all(dir);
    return dir;
}

} // namespace backup::testing
