// The account's OpenPGP identity in the key store: creation on first use (once, also when two
// commands race), loading, saving with the merge of concurrent changes and the key history, and
// forgetting; failures leave memory, "pgp.json" and the passphrase stores as they were.
#include "PgpTestSupport.h"

#include "openpgp/Cert.h"

#include <functional>
#include <thread>

namespace accounts {
namespace {

using namespace accounts::testing;
using credentials::testing::Op;

// A correspondent as the engine meets one: a certificate without its secret part and the parsed
// address it is recorded under.
struct Peer {
    openpgp::Cert certificate;
    core::MailboxAddress address;
};

Peer make_peer(std::string_view address)
{
    auto cert = openpgp::generate_cert(address, openpgp::unix_now());
    EXPECT_TRUE(cert);
    // Going through the armored public text drops the secret part of the generated key, so the
    // certificate looks like one received from somebody else.
    auto public_only = openpgp::import_public_cert(*openpgp::armored_public(*cert));
    EXPECT_TRUE(public_only);
    auto mailbox = pgp_account_mailbox(address, std::nullopt);
    return { *public_only, *mailbox };
}

// Records the key in the loaded engine only. The store learns of it when the engine is passed to
// pgp_identity_save, which lets a test prepare changes in several engines before saving any of
// them.
void learn(AccountEngine& engine, const Peer& peer, openpgp::KeySource source = openpgp::KeySource::ManualImport)
{
    openpgp::record_peer_key(engine.engine, peer.address, peer.certificate, peer.certificate.fingerprint(), source,
        PreferEncrypt::NoPreference, 100);
}

class PgpIdentity : public PgpStoreFixture { };

// Follows one identity through its three sources: newly generated, taken again from the running
// store, and read from disk after a restart. The fingerprint is the common measure throughout.
TEST_F(PgpIdentity, FirstUseCreatesOneIdentityAndLaterUsesLoadIt)
{
    auto view = view_of(k_alice, "alice@example.org", "Alice");
    auto first = pgp_identity_ensure(*m_store, view);
    ASSERT_TRUE(first) << first.error().diagnostic.value_or("");
    ASSERT_TRUE(first->engine.identity);
    EXPECT_EQ(first->engine.own_prefer_encrypt, PreferEncrypt::Mutual);
    EXPECT_EQ(openpgp::cert_primary_user_id(*first->engine.identity), "Alice <alice@example.org>");

    auto snapshot = m_store->snapshot();
    ASSERT_EQ(snapshot.accounts.size(), 1u);
    ASSERT_EQ(snapshot.audit.size(), 1u);
    EXPECT_EQ(snapshot.audit[0].action, PgpAuditAction::IdentityCreated);
    EXPECT_EQ(snapshot.audit[0].sequence, 1u);
    // The exported text can be parsed and its fingerprint read without the passphrase; only the
    // secret part is locked.
    auto stored = openpgp::import_secret_cert(snapshot.accounts[0].encrypted_secret_key);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->fingerprint(), first->engine.identity->fingerprint());

    auto entries = m_backend->entries();
    ASSERT_TRUE(entries.contains("pgp:" + k_alice));
    EXPECT_EQ(entries["pgp:" + k_alice].size(), 50u);
    EXPECT_TRUE(entries["pgp:" + k_alice].starts_with(k_pgp_passphrase_prefix));
    // The stored key is protected: it does not open without the passphrase.
    EXPECT_FALSE(openpgp::unlock_secret_cert(*stored, "wrong"));

    auto second = pgp_identity_ensure(*m_store, view);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->engine.identity->fingerprint(), first->engine.identity->fingerprint());
    // Still one audit entry: loading an existing identity is not a change and writes nothing.
    EXPECT_EQ(m_store->snapshot().audit.size(), 1u);

    // A fresh start reads the same identity back from "pgp.json".
    reopen();
    auto third = pgp_identity_ensure(*m_store, view);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->engine.identity->fingerprint(), first->engine.identity->fingerprint());
}

// The identity unlocked by one command is kept for the next while the record's secret key text
// and the passphrase stay the same; a kept certificate planted under the real text and passphrase
// shows which one a later use gets. Every content change and every drop forgets it, and the
// passphrase is still read and compared each time.
TEST_F(PgpIdentity, UnlockedIdentityIsKeptUntilDroppedOrChanged)
{
    auto view = view_of(k_alice, "alice@example.org");
    auto first = pgp_identity_ensure(*m_store, view);
    ASSERT_TRUE(first);
    const std::string own = first->engine.identity->fingerprint();
    // The stored key text and the passphrase together select the kept identity. Both are copied
    // here, so later lookups can repeat the match or miss it deliberately.
    const std::string text = m_store->find_account(k_alice)->encrypted_secret_key;
    const core::SecretString passphrase(m_backend->entries()["pgp:" + k_alice]);
    auto kept = m_store->unlocked_identity(k_alice, text, passphrase);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->fingerprint(), own);
    EXPECT_FALSE(m_store->unlocked_identity(k_alice, text, core::SecretString("another passphrase")));
    // One added blank is enough to miss, as the key text is compared exactly.
    EXPECT_FALSE(m_store->unlocked_identity(k_alice, text + " ", passphrase));

    // This certificate has nothing to do with the stored text it will be kept under. An ensure
    // that decrypts the stored key returns the fingerprint in own; one that uses the kept identity
    // returns the planted one.
    auto planted = openpgp::generate_cert("planted@example.org", openpgp::unix_now());
    ASSERT_TRUE(planted);
    auto plant = [&] {
        // The generation is read at the moment of keeping, so no drop lies in between and the
        // certificate is accepted.
        m_store->keep_unlocked_identity(k_alice, text, passphrase, *planted, m_store->unlocked_generation());
    };
    plant();
    auto reused = pgp_identity_ensure(*m_store, view);
    ASSERT_TRUE(reused);
    EXPECT_EQ(reused->engine.identity->fingerprint(), planted->fingerprint()) << "the kept identity is used";

    m_store->drop_unlocked();
    EXPECT_FALSE(m_store->unlocked_identity(k_alice, text, passphrase));
    auto unlocked_again = pgp_identity_ensure(*m_store, view);
    ASSERT_TRUE(unlocked_again);
    EXPECT_EQ(unlocked_again->engine.identity->fingerprint(), own);

    // A drop between reading the generation and keeping wins.
    const std::uint64_t before = m_store->unlocked_generation();
    m_store->drop_unlocked();
    m_store->keep_unlocked_identity(k_alice, text, passphrase, *planted, before);
    EXPECT_FALSE(m_store->unlocked_identity(k_alice, text, passphrase));

    // Any change of the content (here one that changes nothing but is saved) forgets it.
    plant();
    ASSERT_TRUE(m_store->update([](PersistedPgpStore&) -> core::Result<void> { return {}; }));
    EXPECT_FALSE(m_store->unlocked_identity(k_alice, text, passphrase));

    // The passphrase is read every time: a changed one does not open the key, a locked app lock fails.
    plant();
    // The planted identity remains kept under the old passphrase. The one now read does not match
    // it, so the stored key has to be unlocked for real, and that fails.
    ASSERT_TRUE(m_backend->write("pgp:" + k_alice, core::SecretString("another passphrase")));
    auto wrong = pgp_identity_ensure(*m_store, view);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().code, core::ErrorCode::VaultPassphraseInvalid);
    // With the right passphrase back and an identity kept once more, the closed app lock is the
    // one remaining reason for the next ensure to fail.
    ASSERT_TRUE(m_backend->write("pgp:" + k_alice, passphrase));
    plant();
    arm_in_memory(false);
    auto locked = pgp_identity_ensure(*m_store, view);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().code, core::ErrorCode::VaultLocked);
}

// A save that finds the identity as it was unlocked keeps the stored secret key text byte for
// byte (no new encryption under the passphrase) and keeps the unlocked identity for the next
// command, so two preparations in a row unlock once; the peers and the one audit entry are still
// written. A planted identity shows which one each use gets.
TEST_F(PgpIdentity, SaveOfAnUnchangedKeyKeepsItsTextAndItsUnlockedForm)
{
    auto view = view_of(k_alice, "alice@example.org");
    ASSERT_TRUE(pgp_identity_ensure(*m_store, view));
    const std::string text = m_store->find_account(k_alice)->encrypted_secret_key;
    const core::SecretString passphrase(m_backend->entries()["pgp:" + k_alice]);
    // The planted key differs from the stored one, so a save that encrypted the engine's identity
    // again would be bound to change the stored text.
    auto planted = openpgp::generate_cert("planted@example.org", openpgp::unix_now());
    ASSERT_TRUE(planted);
    m_store->keep_unlocked_identity(k_alice, text, passphrase, *planted, m_store->unlocked_generation());

    // Each round loads, adds one new peer and saves. The peer count is 1 after the first round and
    // 2 after the second, and each save adds one audit entry.
    for (int send = 0; send < 2; ++send) {
        auto engine = pgp_identity_ensure(*m_store, view);
        ASSERT_TRUE(engine);
        EXPECT_EQ(engine->engine.identity->fingerprint(), planted->fingerprint()) << "send " << send;
        learn(*engine, make_peer("peer" + std::to_string(send) + "@example.net"), openpgp::KeySource::Autocrypt);
        const std::size_t audit_before = m_store->snapshot().audit.size();
        ASSERT_TRUE(pgp_identity_save(*m_store, k_alice, *engine, PgpAuditAction::EngineStateSaved));
        auto record = m_store->find_account(k_alice);
        EXPECT_EQ(record->encrypted_secret_key, text) << "send " << send;
        EXPECT_EQ(record->peers.size(), static_cast<std::size_t>(send + 1));
        auto audit = m_store->snapshot().audit;
        ASSERT_EQ(audit.size(), audit_before + 1);
        EXPECT_EQ(audit.back().action, PgpAuditAction::EngineStateSaved);
        // A change of the content normally forgets the kept identity. Finding it after the save
        // means the save handed it on for the unchanged text.
        auto kept = m_store->unlocked_identity(k_alice, text, passphrase);
        ASSERT_TRUE(kept) << "send " << send;
        EXPECT_EQ(kept->fingerprint(), planted->fingerprint());
    }
    // What was written is read back the same after a fresh start.
    reopen();
    // The restart discards what was kept in memory, so the real key is decrypted from the file and
    // its fingerprint differs from the planted one. Both peers must have come from the file as
    // well.
    auto fresh = pgp_identity_ensure(*m_store, view);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->engine.identity->fingerprint(), planted->fingerprint());
    EXPECT_EQ(fresh->engine.peers.size(), 2u);
}

// Every road that must still forget the unlocked identity at a save, or encrypt the key anew: an
// identity the command replaced (its key is stored under the passphrase), a record removed before
// or after the save, a drop (the app lock's) after the save, another key stored meanwhile under
// the account (it stays: the command did not change the key).
TEST_F(PgpIdentity, SaveStillForgetsTheUnlockedIdentityWhereTheKeyOrRecordChanged)
{
    // One way in which the kept identity must disappear. before_save runs between load and save,
    // after_save between save and checks; either may be empty. text_kept compares the key text
    // before and after the save, and record_left says whether the account still has a record at
    // the end.
    struct Road {
        std::string name;
        std::function<void(AccountEngine&, const std::string& id)> before_save;
        std::function<void(const std::string& id)> after_save;
        bool saved;
        bool text_kept;
        bool record_left = true;
    };
    // An ASSERT inside one of these functions leaves only that function, not the test, so the
    // checks after it still run.
    const std::vector<Road> roads {
        { "identity_replaced",
            [](AccountEngine& engine, const std::string&) {
                // The address stays the same and the key is new. The save must notice the changed
                // key, not a changed address.
                auto other = openpgp::generate_cert("alice@example.org", openpgp::unix_now());
                ASSERT_TRUE(other);
                openpgp::install_identity(engine.engine, std::move(*other), *engine.engine.identity_address);
            },
            {}, true, false },
        { "record_forgotten_before",
            [this](AccountEngine&, const std::string& id) {
                ASSERT_TRUE(pgp_account_forget(*m_store, id));
                // Forgetting also deletes the passphrase. It is put back so the save is refused
                // because the record is missing, not because no passphrase can be read.
                ASSERT_TRUE(m_backend->write("pgp:" + id, core::SecretString("still here")));
            },
            {}, false, false, false },
        { "record_forgotten_after", {},
            [this](const std::string& id) { ASSERT_TRUE(pgp_account_forget(*m_store, id)); }, true, true,
            false },
        { "dropped_after", {}, [this](const std::string&) { m_store->drop_unlocked(); }, true, true },
        { "other_key_stored_meanwhile",
            [this](AccountEngine&, const std::string& id) {
                auto other = openpgp::generate_cert("alice@example.org", openpgp::unix_now());
                ASSERT_TRUE(other);
                // The other key is locked under the same passphrase. The key text is thus the
                // single difference from what the engine loaded.
                auto other_text = openpgp::export_secret_for_store(*other, m_backend->entries()["pgp:" + id]);
                ASSERT_TRUE(other_text);
                ASSERT_TRUE(m_store->update([&](PersistedPgpStore& content) -> core::Result<void> {
                    for (auto& account : content.accounts)
                        if (account.account_id == id)
                            account.encrypted_secret_key = *other_text;
                    return {};
                }));
            },
            {}, true, true },
    };
    int n = 0;
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        // The roads share one store. A separate account for each, "road-0", "road-1" and so on,
        // keeps a record or kept identity of one from affecting the next.
        const std::string id = "road-" + std::to_string(n++);
        auto view = view_of(id, "alice@example.org");
        auto engine = pgp_identity_ensure(*m_store, view);
        ASSERT_TRUE(engine);
        const std::string text = m_store->find_account(id)->encrypted_secret_key;
        const core::SecretString passphrase(m_backend->entries()["pgp:" + id]);
        // Without this check the later "not kept" result could pass simply because nothing had
        // been kept in the first place.
        ASSERT_TRUE(m_store->unlocked_identity(id, text, passphrase)) << "kept by the load";
        if (road.before_save)
            road.before_save(*engine, id);
        // Read after before_save, so the comparison is with the text the save finds. For the key
        // stored meanwhile, that is the other key's text, which must remain. A removed record
        // gives an empty string.
        const std::string stored_before
            = m_store->find_account(id) ? m_store->find_account(id)->encrypted_secret_key : std::string();
        auto saved = pgp_identity_save(*m_store, id, *engine, PgpAuditAction::EngineStateSaved);
        EXPECT_EQ(saved.has_value(), road.saved);
        if (road.after_save)
            road.after_save(id);
        // Holds for successful and refused saves alike. The lookup uses the text and passphrase
        // from the first load, so an identity left behind from then would be found.
        EXPECT_FALSE(m_store->unlocked_identity(id, text, passphrase));
        auto record = m_store->find_account(id);
        EXPECT_EQ(record.has_value(), road.record_left);
        if (record) {
            EXPECT_EQ(record->encrypted_secret_key == stored_before, road.text_kept);
        }
        if (road.name == "identity_replaced") {
            auto stored = openpgp::import_secret_cert(record->encrypted_secret_key);
            ASSERT_TRUE(stored);
            EXPECT_EQ(stored->fingerprint(), engine->engine.identity->fingerprint()) << "the new key is stored";
            EXPECT_TRUE(openpgp::unlock_secret_cert(*stored, passphrase.view())) << "under the passphrase";
        }
    }

    // A drop (the app lock's) between the save's look at the lock and its write wins.
    auto view = view_of(k_alice, "alice@example.org");
    auto engine = pgp_identity_ensure(*m_store, view);
    ASSERT_TRUE(engine);
    const std::string text = m_store->find_account(k_alice)->encrypted_secret_key;
    const core::SecretString passphrase(m_backend->entries()["pgp:" + k_alice]);
    auto nothing = [](PersistedPgpStore&) -> core::Result<void> { return {}; };
    // Packs the identity with a chosen generation, so the same update can be tried with an
    // outdated and with a current one.
    auto keeper = [&](std::uint64_t generation) {
        return PgpKeyStore::KeptIdentity { k_alice, text, passphrase, *engine->engine.identity, generation };
    };
    // The generation is read, then dropped past, then used. The update itself succeeds, but the
    // identity must not be kept.
    const std::uint64_t looked = m_store->unlocked_generation();
    m_store->drop_unlocked();
    ASSERT_TRUE(m_store->update(nothing, keeper(looked)));
    EXPECT_FALSE(m_store->unlocked_identity(k_alice, text, passphrase));
    // The same call with a current generation does keep it, so the outdated number was the reason
    // for the refusal above, not the update.
    ASSERT_TRUE(m_store->update(nothing, keeper(m_store->unlocked_generation())));
    EXPECT_TRUE(m_store->unlocked_identity(k_alice, text, passphrase));
}

TEST_F(PgpIdentity, RacingFirstUsesCreateOneIdentity)
{
    auto view = view_of(k_alice, "alice@example.org");
    // The vector has its full size before the threads start, and each thread writes its own
    // element, so the results need no lock. An element stays empty when its ensure failed.
    std::vector<std::string> fingerprints(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < fingerprints.size(); ++i)
        threads.emplace_back([&, i] {
            auto engine = pgp_identity_ensure(*m_store, view);
            if (engine)
                fingerprints[i] = engine->engine.identity->fingerprint();
        });
    // The results and the store are examined only after every thread has ended.
    for (auto& t : threads)
        t.join();
    auto snapshot = m_store->snapshot();
    EXPECT_EQ(snapshot.accounts.size(), 1u);
    EXPECT_EQ(snapshot.audit.size(), 1u);
    for (const auto& fingerprint : fingerprints)
        EXPECT_EQ(fingerprint, fingerprints[0]);
    // If all four calls had failed, their empty fingerprints would be equal too; this check rules
    // that out.
    EXPECT_FALSE(fingerprints[0].empty());
}

TEST_F(PgpIdentity, LockedAppLockCreatesNothing)
{
    arm_in_memory(false);
    // The lock file is compared as well, because a new passphrase would be sealed into the app
    // lock's data.
    std::string lock_before = read_file(m_dir / "applock.json");
    auto engine = pgp_identity_ensure(*m_store, view_of(k_alice, "alice@example.org"));
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().diagnostic, "applock.locked");
    EXPECT_FALSE(fs::exists(m_dir / "pgp.json"));
    EXPECT_EQ(read_file(m_dir / "applock.json"), lock_before);
    EXPECT_TRUE(m_backend->entries().empty());
}

TEST_F(PgpIdentity, ArmedAndOpenSealsTheNewPassphrase)
{
    arm_in_memory(true);
    auto engine = pgp_identity_ensure(*m_store, view_of(k_alice, "alice@example.org"));
    ASSERT_TRUE(engine) << engine.error().diagnostic.value_or("");
    // An armed lock takes over the storage of the passphrase, and a second copy in the backend
    // would go around it.
    EXPECT_TRUE(m_backend->entries().empty());
    EXPECT_TRUE(m_applock->acquire().lock().sealed_pgp.contains(k_alice));
}

TEST_F(PgpIdentity, AddressThatDoesNotParseGeneratesNothing)
{
    // The address is refused before anything is stored, so neither a passphrase nor a key record
    // is left over.
    auto engine = pgp_identity_ensure(*m_store, view_of(k_alice, "not an address"));
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().diagnostic, "pgp.invalid_mailbox_address");
    EXPECT_EQ(engine.error().code, core::ErrorCode::AccountConfigurationInvalid);
    EXPECT_TRUE(m_backend->entries().empty());
    EXPECT_FALSE(fs::exists(m_dir / "pgp.json"));
}

TEST_F(PgpIdentity, PassphraseStoreFailureWritesNothing)
{
    // No name is given, so the fault applies to every write. A key record must not be saved
    // without its passphrase, as the key could never be opened again.
    m_backend->fail(Op::Write);
    auto engine = pgp_identity_ensure(*m_store, view_of(k_alice, "alice@example.org"));
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().diagnostic, "credentials.keyring_set_failed");
    EXPECT_FALSE(fs::exists(m_dir / "pgp.json"));
    EXPECT_TRUE(m_store->snapshot().accounts.empty());
}

TEST_F(PgpIdentity, FailedSaveOfANewIdentityDeletesItsPassphrase)
{
    // The passphrase can be stored but the record cannot. The passphrase then belongs to no key
    // and has to be deleted.
    fs::create_directory(m_dir / "pgp.json.tmp");
    auto engine = pgp_identity_ensure(*m_store, view_of(k_alice, "alice@example.org"));
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().diagnostic, "pgp.write_failed");
    EXPECT_TRUE(m_backend->entries().empty());
    EXPECT_TRUE(m_store->snapshot().accounts.empty());
    // Once the obstacle is gone, the same call succeeds, so the failure left nothing in memory
    // that stands in the way of a new attempt.
    fs::remove(m_dir / "pgp.json.tmp");
    ASSERT_TRUE(pgp_identity_ensure(*m_store, view_of(k_alice, "alice@example.org")));
    EXPECT_EQ(m_store->snapshot().audit.at(0).sequence, 1u) << "the failed save numbered nothing";
}

TEST_F(PgpIdentity, UnreadablePassphraseOrDamagedPeerMakesTheIdentityUnavailable)
{
    auto view = view_of(k_alice, "alice@example.org");
    ASSERT_TRUE(pgp_identity_ensure(*m_store, view));
    std::string before = pgp_text();

    // The identity has just been created, yet the read error still has to appear: a kept identity
    // does not replace reading the passphrase.
    m_backend->fail(Op::Read, "pgp:" + k_alice);
    auto unreadable = pgp_identity_ensure(*m_store, view);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().diagnostic, "credentials.keyring_get_failed");
    // The fault is lifted first, so the next failure can come only from the changed passphrase.
    m_backend->heal();

    ASSERT_TRUE(m_backend->write("pgp:" + k_alice, core::SecretString("another passphrase")));
    auto wrong = pgp_identity_ensure(*m_store, view);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().code, core::ErrorCode::VaultPassphraseInvalid);
    // Failing to open an existing identity must not lead to a new one. A replacement would
    // overwrite a key that is usable again as soon as its passphrase is.
    EXPECT_EQ(pgp_text(), before);
}

TEST_F(PgpIdentity, DamagedStoredPeerFailsTheWholeAccount)
{
    auto view = view_of(k_alice, "alice@example.org");
    ASSERT_TRUE(pgp_identity_ensure(*m_store, view));
    // The unusable key text goes in through a direct update, because recording a peer takes a
    // parsed certificate and could not produce such a record.
    ASSERT_TRUE(m_store->update([](PersistedPgpStore& content) -> core::Result<void> {
        content.accounts[0].peers.push_back(
            { "bob@example.net", "garbage", TrustState::Known, KeySource::Wkd, 1, PreferEncrypt::Mutual, {} });
        return {};
    }));
    auto engine = pgp_identity_ensure(*m_store, view);
    ASSERT_FALSE(engine);
    // Alice's own key is intact, yet the load fails. Skipping the peer instead would mean that a
    // later save quietly drops it.
    EXPECT_EQ(engine.error().code, core::ErrorCode::ImportRejected);
}

TEST_F(PgpIdentity, ConcurrentSavesKeepBothChanges)
{
    auto view = view_of(k_alice, "alice@example.org");
    auto setup = pgp_identity_ensure(*m_store, view);
    ASSERT_TRUE(setup);
    Peer carol = make_peer("carol@example.net");
    learn(*setup, carol);
    // Stored before the two loads, so carol is part of the common starting point that both
    // commands see.
    ASSERT_TRUE(pgp_identity_save(*m_store, k_alice, *setup, PgpAuditAction::PeerKeyImported));

    // Two commands load the same record; each changes something else.
    auto first = pgp_identity_ensure(*m_store, view);
    auto second = pgp_identity_ensure(*m_store, view);
    ASSERT_TRUE(first && second);
    Peer bob = make_peer("bob@example.net");
    learn(*first, bob);
    // A change to an existing peer, beside the added one, to test both kinds of merge.
    first->engine.peers.at("carol@example.net").trust = TrustState::Distrusted;
    Peer dave = make_peer("dave@example.net");
    learn(*second, dave, openpgp::KeySource::Autocrypt);
    ASSERT_TRUE(pgp_identity_save(*m_store, k_alice, *first, PgpAuditAction::PeerKeyImported));
    // The second engine knows nothing of bob and still has carol's earlier trust. Writing its
    // peers as they are would remove bob and undo the distrust, so the save has to carry over only
    // what this engine changed since its load.
    ASSERT_TRUE(pgp_identity_save(*m_store, k_alice, *second, PgpAuditAction::EngineStateSaved));

    auto record = m_store->find_account(k_alice);
    ASSERT_TRUE(record);
    ASSERT_EQ(record->peers.size(), 3u);
    // Written in ascending order of the address.
    EXPECT_EQ(record->peers[0].address, "bob@example.net");
    EXPECT_EQ(record->peers[1].address, "carol@example.net");
    EXPECT_EQ(record->peers[1].trust, TrustState::Distrusted) << "the second save did not touch carol";
    EXPECT_EQ(record->peers[2].address, "dave@example.net");
    EXPECT_EQ(record->peers[2].source, KeySource::Autocrypt);
    auto audit = m_store->snapshot().audit;
    // One entry for the creation, one for the setup save and one for each of the two competing
    // saves.
    ASSERT_EQ(audit.size(), 4u);
    EXPECT_EQ(audit[3].sequence, 4u);
    EXPECT_EQ(audit[3].action, PgpAuditAction::EngineStateSaved);
}

TEST_F(PgpIdentity, SaveAfterForgetDoesNotRecreateTheRecord)
{
    auto view = view_of(k_alice, "alice@example.org");
    auto engine = pgp_identity_ensure(*m_store, view);
    ASSERT_TRUE(engine);
    ASSERT_TRUE(pgp_account_forget(*m_store, k_alice));
    // Forgetting deleted the passphrase. With one present again, the missing record is what stops
    // the save; otherwise the test could pass for the wrong reason.
    ASSERT_TRUE(m_backend->write("pgp:" + k_alice, core::SecretString("still here")));
    auto saved = pgp_identity_save(*m_store, k_alice, *engine, PgpAuditAction::EngineStateSaved);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().diagnostic, "pgp.account_missing_after_ensure");
    EXPECT_TRUE(m_store->snapshot().accounts.empty());

    // An engine with no identity is refused with its own diagnostic although the account's record
    // is missing too, so that check comes first.
    AccountEngine empty;
    auto nothing = pgp_identity_save(*m_store, k_alice, empty, PgpAuditAction::EngineStateSaved);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().diagnostic, "pgp.no_identity_to_save");
}

TEST_F(PgpIdentity, ReplacedKeysBuildAHistoryOfEight)
{
    auto view = view_of(k_alice, "alice@example.org");
    std::vector<std::string> fingerprints;
    for (int i = 0; i < 11; ++i) {
        auto engine = pgp_identity_ensure(*m_store, view);
        ASSERT_TRUE(engine);
        // The address is the same in every round and the key is new, so each round after the first
        // replaces bob's key.
        Peer bob = make_peer("bob@example.net");
        fingerprints.push_back(bob.certificate.fingerprint());
        learn(*engine, bob);
        ASSERT_TRUE(pgp_identity_save(*m_store, k_alice, *engine, PgpAuditAction::PeerKeyImported));
        // After the second round there is exactly one replaced key, which makes the first history
        // entry easy to check on its own.
        if (i == 1) {
            auto record = m_store->find_account(k_alice);
            EXPECT_EQ(record->peers.at(0).previous_fingerprints, std::vector<std::string> { fingerprints[0] });
            EXPECT_EQ(record->peers.at(0).trust, TrustState::KeyChanged);
            // Saving again without a change adds nothing.
            auto again = pgp_identity_ensure(*m_store, view);
            ASSERT_TRUE(pgp_identity_save(*m_store, k_alice, *again, PgpAuditAction::EngineStateSaved));
            EXPECT_EQ(m_store->find_account(k_alice)->peers.at(0).previous_fingerprints.size(), 1u);
        }
    }
    auto history = m_store->find_account(k_alice)->peers.at(0).previous_fingerprints;
    // Eleven keys, numbered 0 to 10, were stored. Key 10 is current and 0 to 9 were replaced. The
    // history holds eight, so 0 and 1 have fallen out and 2 to 9 remain, oldest first.
    std::vector<std::string> expected(fingerprints.begin() + 2, fingerprints.begin() + 10);
    EXPECT_EQ(history, expected);
}

TEST_F(PgpIdentity, FailedSaveLeavesMemoryAndFile)
{
    auto view = view_of(k_alice, "alice@example.org");
    auto engine = pgp_identity_ensure(*m_store, view);
    ASSERT_TRUE(engine);
    learn(*engine, make_peer("bob@example.net"));
    std::string before = pgp_text();
    // File and memory are captured separately, because a save that changed the memory before a
    // failed write would leave the file correct and the store wrong.
    auto snapshot = m_store->snapshot();
    fs::create_directory(m_dir / "pgp.json.tmp");
    auto saved = pgp_identity_save(*m_store, k_alice, *engine, PgpAuditAction::PeerKeyImported);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().diagnostic, "pgp.write_failed");
    EXPECT_EQ(pgp_text(), before);
    EXPECT_EQ(m_store->snapshot(), snapshot);
}

// Bob never had an identity. The removal is still recorded, so the audit list shows that the
// account was removed.
TEST_F(PgpIdentity, ForgetWritesAnAuditEntryEvenWithoutIdentity)
{
    ASSERT_TRUE(pgp_account_forget(*m_store, k_bob));
    auto audit = m_store->snapshot().audit;
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].sequence, 1u);
    EXPECT_EQ(audit[0].action, PgpAuditAction::AccountRemoved);
    EXPECT_EQ(audit[0].account_id, k_bob);
    EXPECT_NE(pgp_text().find("account_removed"), std::string::npos);
}

TEST_F(PgpIdentity, ForgetRemovesRecordCredentialAndSealedEntryWhileLocked)
{
    ASSERT_TRUE(pgp_identity_ensure(*m_store, view_of(k_alice, "alice@example.org")));
    ASSERT_TRUE(pgp_identity_ensure(*m_store, view_of(k_bob, "bob@example.org")));
    // The lock is armed after both identities exist, so their passphrases are in the backend. The
    // sealed entries added next give forget two places to clean up.
    arm_in_memory(true);
    {
        // The guard lives in its own block and is released at the end of it, before
        // pgp_account_forget and the later acquire work with the same app lock.
        auto guard = m_applock->acquire();
        StoredLock next = guard.lock();
        // These bytes are not a real sealed passphrase. Forgetting must remove the entry by
        // account id, without trying to open it.
        next.sealed_pgp[k_alice] = { 1, 2, 3 };
        next.sealed_pgp[k_bob] = { 4 };
        ASSERT_TRUE(guard.replace_lock(next));
        // From here the lock has no key. Removing an entry has to work all the same, so that an
        // account can be deleted while the app is locked.
        guard.drop_key();
    }
    ASSERT_TRUE(pgp_account_forget(*m_store, k_alice));
    auto snapshot = m_store->snapshot();
    ASSERT_EQ(snapshot.accounts.size(), 1u);
    EXPECT_EQ(snapshot.accounts[0].account_id, k_bob);
    EXPECT_FALSE(m_backend->entries().contains("pgp:" + k_alice));
    EXPECT_TRUE(m_backend->entries().contains("pgp:" + k_bob));
    auto sealed = m_applock->acquire().lock().sealed_pgp;
    EXPECT_FALSE(sealed.contains(k_alice));
    EXPECT_TRUE(sealed.contains(k_bob));
    EXPECT_EQ(snapshot.audit.back().action, PgpAuditAction::AccountRemoved);
}

TEST_F(PgpIdentity, ForgetThatCannotWriteKeepsEverything)
{
    ASSERT_TRUE(pgp_identity_ensure(*m_store, view_of(k_alice, "alice@example.org")));
    // The record cannot be removed from the file, so the passphrase must stay too. Deleting it
    // first would leave a key that nobody can open.
    fs::create_directory(m_dir / "pgp.json.tmp");
    auto forgotten = pgp_account_forget(*m_store, k_alice);
    ASSERT_FALSE(forgotten);
    EXPECT_EQ(forgotten.error().diagnostic, "pgp.write_failed");
    EXPECT_EQ(m_store->snapshot().accounts.size(), 1u);
    EXPECT_TRUE(m_backend->entries().contains("pgp:" + k_alice));
}

TEST_F(PgpIdentity, ForgetIgnoresAFailingCredentialDelete)
{
    ASSERT_TRUE(pgp_identity_ensure(*m_store, view_of(k_alice, "alice@example.org")));
    m_backend->fail(Op::Remove);
    ASSERT_TRUE(pgp_account_forget(*m_store, k_alice));
    EXPECT_TRUE(m_store->snapshot().accounts.empty());
    // Success alone could also mean that the deletion was skipped; the call count shows that it
    // was tried and its failure ignored.
    EXPECT_GE(m_backend->calls(Op::Remove), 1);
}

TEST(PgpServices, PassphraseRequireNonempty)
{
    EXPECT_FALSE(passphrase_require_nonempty(core::SecretString("")));
    // The last character is a no-break space, so blank means more than the ASCII blanks.
    auto blank = passphrase_require_nonempty(core::SecretString(" \n\t\u00a0"));
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().diagnostic, "empty passphrase rejected: secret key export must be protected");
    EXPECT_EQ(blank.error().code, core::ErrorCode::PolicyViolation);
    // Blanks around other characters are kept, not trimmed. They are part of the passphrase, and
    // removing them would give one that does not open the key.
    auto kept = passphrase_require_nonempty(core::SecretString(" a "));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->view(), " a ");
}

TEST_F(PgpIdentity, PeersStoredUnderOlderFormsMergeOnLoad)
{
    auto view = view_of(k_alice, "alice@example.org");
    auto setup = pgp_identity_ensure(*m_store, view);
    ASSERT_TRUE(setup);
    // Three records an older version kept apart: letter case, A-label and U-label of one domain.
    Peer unverified = make_peer("Peer@Example.NET");
    Peer verified = make_peer("peer@xn--bcher-kva.example");
    // The literal is split because a hex escape takes in all hex digits that follow, and the "c"
    // of "cher" would otherwise be read as part of it.
    Peer same_form = make_peer("peer@b\xC3\xBC" "cher.example");
    auto armored = [](const Peer& peer) { return *openpgp::armored_public(peer.certificate); };
    // The four records form two addresses. In the first pair the verified key comes second, in the
    // second pair it comes first. A rule that simply took the earlier or the later record would
    // fail for one of them.
    ASSERT_TRUE(m_store->update([&](PersistedPgpStore& content) -> core::Result<void> {
        auto& peers = content.accounts.at(0).peers;
        peers.push_back({ "Peer@Example.NET", armored(unverified), TrustState::UnverifiedKey, KeySource::Autocrypt, 5,
            PreferEncrypt::NoPreference, {} });
        peers.push_back({ "peer@example.net", armored(verified), TrustState::VerifiedKey,
            KeySource::ManuallyVerified, 9, PreferEncrypt::NoPreference, {} });
        peers.push_back({ "peer@xn--bcher-kva.example", armored(verified), TrustState::VerifiedKey,
            KeySource::ManuallyVerified, 3, PreferEncrypt::NoPreference, {} });
        peers.push_back({ "peer@b\xC3\xBC" "cher.example", armored(same_form), TrustState::UnverifiedKey,
            KeySource::Autocrypt, 8, PreferEncrypt::NoPreference, {} });
        return {};
    }));
    auto loaded = pgp_identity_ensure(*m_store, view);
    ASSERT_TRUE(loaded) << loaded.error().diagnostic.value_or("");
    ASSERT_EQ(loaded->engine.peers.size(), 2u);
    // The verified key stays for each address, never simply the later record; a second key for
    // the address waits for the user's review.
    EXPECT_EQ(loaded->engine.peers.at("peer@example.net").fingerprint, verified.certificate.fingerprint());
    // The verified key stays in use, but its trust becomes KeyChanged because a different key was
    // stored for the same address.
    EXPECT_EQ(loaded->engine.peers.at("peer@example.net").trust, TrustState::KeyChanged);
    EXPECT_EQ(loaded->engine.peers.at("peer@xn--bcher-kva.example").fingerprint, verified.certificate.fingerprint());
    // The value 3 belongs to the verified record; the other record for this address has 8.
    EXPECT_EQ(loaded->engine.peers.at("peer@xn--bcher-kva.example").first_seen, 3);
    // The next save writes each address once, the other key as the one before it.
    ASSERT_TRUE(pgp_identity_save(*m_store, k_alice, *loaded, PgpAuditAction::EngineStateSaved));
    auto record = m_store->find_account(k_alice);
    ASSERT_TRUE(record);
    ASSERT_EQ(record->peers.size(), 2u);
    for (const auto& peer : record->peers) {
        EXPECT_EQ(peer.trust, TrustState::KeyChanged) << peer.address;
        EXPECT_EQ(peer_fingerprint_of_key(peer.public_key).value(), verified.certificate.fingerprint());
        ASSERT_FALSE(peer.previous_fingerprints.empty()) << peer.address;
        // The newest history entry must be the key that lost, so the user can see what the current
        // key is in conflict with.
        EXPECT_NE(peer.previous_fingerprints.back(), verified.certificate.fingerprint());
    }
}

// This text is what makes two spellings one peer: brackets are removed, letters lowered and a
// domain outside ASCII turned into its A-label. The capital \xC3\x9C is lowered before the
// conversion, so it ends as the same label as the small letter. Text that is not an address is
// returned unchanged.
TEST(PgpServices, StoredPeerKeyFollowsTheEngine)
{
    EXPECT_EQ(stored_peer_key("<bob@example.net>"), "bob@example.net");
    EXPECT_EQ(stored_peer_key("Bob@B\xC3\x9C" "CHER.example"), "bob@xn--bcher-kva.example");
    EXPECT_EQ(stored_peer_key("not an address"), "not an address");
}

// Every pair of stored entries for one address (trust x source, another key each) in both file
// orders, and entries under the account's own addresses, through load, listing, save and reload.
TEST_F(PgpIdentity, StoredFormsMeetByOneRuleAndOwnAddressesAreDropped)
{
    auto view = view_of(k_alice, "alice@example.org");
    ASSERT_TRUE(pgp_identity_ensure(*m_store, view));
    const TrustState trusts[] = { TrustState::Unknown, TrustState::Known, TrustState::UnverifiedKey,
        TrustState::VerifiedKey, TrustState::Trusted, TrustState::Distrusted, TrustState::Blocked,
        TrustState::KeyChanged };
    const KeySource sources[] = { KeySource::Autocrypt, KeySource::ManualImport };
    // Two keys serve for all cases. The addresses they were generated for differ from the
    // addresses they are stored under, which does not matter to the merge.
    Peer first_key = make_peer("one@example.net");
    Peer second_key = make_peer("two@example.net");
    const std::string first_armored = *openpgp::armored_public(first_key.certificate);
    const std::string second_armored = *openpgp::armored_public(second_key.certificate);
    struct Case {
        std::string key;
        TrustState a_trust, b_trust;
        KeySource a_source, b_source;
    };
    // Eight trusts with two sources make 16 forms of a record. Pairing each with each in both
    // orders gives 16 x 16 x 2 = 512 cases, or 1024 stored records, before those for the own
    // address are added.
    std::vector<Case> cases;
    std::vector<PersistedPeer> stored;
    for (TrustState a_trust : trusts)
        for (KeySource a_source : sources)
            for (TrustState b_trust : trusts)
                for (KeySource b_source : sources)
                    for (bool a_first : { true, false }) {
                        std::string local = "c" + std::to_string(cases.size());
                        cases.push_back({ local + "@example.net", a_trust, b_trust, a_source, b_source });
                        PersistedPeer a { local + "@example.net", first_armored, a_trust, a_source, 10,
                            PreferEncrypt::NoPreference, {} };
                        PersistedPeer b { "C" + local.substr(1) + "@EXAMPLE.NET", second_armored, b_trust, b_source,
                            20, PreferEncrypt::NoPreference, {} };
                        // The order alternates from case to case: an even index has a first, the
                        // following odd index has the same pair with b first. The comparison of
                        // twins below depends on this.
                        stored.push_back(a_first ? a : b);
                        stored.push_back(a_first ? b : a);
                    }
    // Keys an earlier version took in for the account's own address, in every trust.
    for (TrustState trust : trusts)
        for (const char* own : { "alice@example.org", "Alice@EXAMPLE.org" })
            stored.push_back({ own, second_armored, trust, KeySource::Autocrypt, 5, PreferEncrypt::Mutual, {} });
    // Replaces the whole peer list by an update, so the records reach the store exactly in this
    // order and unmerged.
    ASSERT_TRUE(m_store->update([&](PersistedPgpStore& content) -> core::Result<void> {
        content.accounts.at(0).peers = stored;
        return {};
    }));

    // States the expected result for two different keys under one address. Blocked on either side
    // wins, then Distrusted; any other pair becomes KeyChanged. So VerifiedKey with Distrusted
    // gives Distrusted, and two Trusted records give KeyChanged. Which of the keys stays is not
    // prescribed here, only that the other one ends the history.
    auto check = [&](TrustState trust, const std::string& fingerprint, const std::vector<std::string>& history,
                     const Case& c) {
        bool blocked = c.a_trust == TrustState::Blocked || c.b_trust == TrustState::Blocked;
        bool distrusted = c.a_trust == TrustState::Distrusted || c.b_trust == TrustState::Distrusted;
        TrustState expected = blocked ? TrustState::Blocked
            : distrusted              ? TrustState::Distrusted
                                      : TrustState::KeyChanged;
        EXPECT_EQ(trust, expected);
        const std::string other = fingerprint == first_key.certificate.fingerprint()
            ? second_key.certificate.fingerprint()
            : first_key.certificate.fingerprint();
        // This leaves the lambda, not the test, and protects the call to back() on an empty list.
        ASSERT_FALSE(history.empty());
        EXPECT_EQ(history.back(), other) << "the key that did not stay is the one shown as before";
    };
    // The listing shows what every command sees: one row per address, the conflict for review.
    auto listed = pgp_loaded_peers(*m_store, view, *m_store->find_account(k_alice));
    ASSERT_TRUE(listed) << listed.error().diagnostic.value_or("");
    ASSERT_EQ(listed->size(), cases.size()) << "no row for the own address";
    // The map points into the vector in listed, which must therefore stay unchanged while rows is
    // in use, including the comparison with the saved records further down.
    std::map<std::string, const LoadedPeer*> rows;
    for (const LoadedPeer& row : *listed)
        rows[openpgp::peer_key_text(row.entry.address)] = &row;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key + " A " + std::string(core::trust_state_name(c.a_trust)) + " B "
            + std::string(core::trust_state_name(c.b_trust)));
        ASSERT_TRUE(rows.contains(c.key));
        check(rows.at(c.key)->entry.trust, rows.at(c.key)->entry.fingerprint, rows.at(c.key)->previous_fingerprints, c);
    }
    auto loaded = pgp_identity_ensure(*m_store, view);
    ASSERT_TRUE(loaded) << loaded.error().diagnostic.value_or("");
    // The engine must be free of the own address too, not just the listing, since the next save
    // writes the engine's peers.
    EXPECT_FALSE(loaded->engine.peers.contains("alice@example.org"));
    ASSERT_TRUE(pgp_identity_save(*m_store, k_alice, *loaded, PgpAuditAction::EngineStateSaved));
    // After the restart the record comes from the file, so the checks below cover what was written
    // and not what was left in memory.
    reopen();
    auto record = m_store->find_account(k_alice);
    ASSERT_TRUE(record);
    ASSERT_EQ(record->peers.size(), cases.size()) << "each address once, none for the own address";
    // As with rows, these are pointers into another object, here the peers of record.
    std::map<std::string, const PersistedPeer*> saved;
    for (const PersistedPeer& peer : record->peers)
        saved[stored_peer_key(peer.address)] = &peer;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.key);
        ASSERT_TRUE(saved.contains(c.key));
        const PersistedPeer& peer = *saved.at(c.key);
        std::string fingerprint = peer_fingerprint_of_key(peer.public_key).value();
        check(peer.trust, fingerprint, peer.previous_fingerprints, c);
        // The listing and the save go through separate calls and must agree on which key stays.
        // Otherwise the user would be shown one key while another is stored.
        EXPECT_EQ(fingerprint, rows.at(c.key)->entry.fingerprint);
        // Both file orders end alike.
        if (i % 2 == 1) {
            // The case before this one has the same two records in reverse order. Equal trust and
            // an equal key show that the result depends on the records and not on their place in
            // the file.
            const PersistedPeer& twin = *saved.at(cases[i - 1].key);
            EXPECT_EQ(peer.trust, twin.trust);
            EXPECT_EQ(fingerprint, peer_fingerprint_of_key(twin.public_key).value());
        }
    }
    // Loading the saved record merges nothing more.
    auto again = pgp_identity_ensure(*m_store, view);
    ASSERT_TRUE(again);
    // The saved form is already merged, so loading it again must find no conflict. If it did, each
    // load and save could add to the history anew.
    EXPECT_TRUE(again->merged_history.empty());
    EXPECT_EQ(again->engine.peers.size(), cases.size());
}

// A command that passed the gate while the lock was open finishes when the lock closes meanwhile.
TEST_F(PgpIdentity, AGatePassCarriesACommandThroughALockThatClosed)
{
    arm_in_memory(true);
    auto view = view_of(k_alice, "alice@example.org");
    ASSERT_TRUE(pgp_identity_ensure(*m_store, view));
    std::optional<GatePass> pass = applock_gate_pass(*m_applock);
    ASSERT_TRUE(pass.has_value());
    // The pass carries a key of its own, and that is what still works after the app lock has given
    // up its key.
    ASSERT_NE(pass->key(), nullptr);
    applock_lock(*m_applock);
    // Without this drop a kept identity might be at hand; now the calls below depend on the
    // passphrase.
    m_store->drop_unlocked();
    EXPECT_FALSE(applock_gate_pass(*m_applock).has_value()) << "a locked gate gives no pass";

    // The counterpart to the call with the pass: in the same state and without it, the closed lock
    // refuses the passphrase.
    auto without = pgp_identity_ensure(*m_store, view);
    ASSERT_FALSE(without);
    EXPECT_EQ(without.error().code, core::ErrorCode::VaultLocked);

    auto with = pgp_identity_ensure(*m_store, view, &*pass);
    ASSERT_TRUE(with) << with.error().diagnostic.value_or("");
    EXPECT_TRUE(with->engine.identity.has_value());
    // The save is not given the pass, so an engine that was loaded with it has to be enough to
    // finish the command.
    EXPECT_TRUE(pgp_identity_save(*m_store, k_alice, *with, PgpAuditAction::EngineStateSaved));
    // Nothing unlocked is kept behind for commands that come after the lock closed.
    auto record = m_store->find_account(k_alice);
    // Reading the passphrase needs the pass again because the lock is still closed. With the right
    // text and passphrase, a miss in the next check means that nothing was kept, not that the
    // lookup used wrong values.
    auto passphrase = pgp_passphrase_load(*m_applock, m_store->credentials(), k_alice, &*pass);
    ASSERT_TRUE(passphrase);
    EXPECT_FALSE(m_store->unlocked_identity(k_alice, record->encrypted_secret_key, *passphrase).has_value());
}

} // namespace
} // namespace accounts
