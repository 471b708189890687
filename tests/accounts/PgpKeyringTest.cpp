// Keyring restore from a backup section: every entry is checked before anything is written, one
// save holds every new record, an account that has an identity is skipped, and a failure or an
// undo puts the key store and the passphrase stores back as they were.
#include "PgpTestSupport.h"

#include "accounts/PgpKeyring.h"
#include "openpgp/Cert.h"

namespace accounts {
namespace {

using namespace accounts::testing;
using credentials::testing::Op;

const std::string k_carol = "33333333-3333-4333-8333-333333333333";

// A generated test key: its secret part exported under a passphrase, as a backup entry would carry
// it, and the fingerprint by which a test recognises it after a restore.
struct Identity {
    std::string secret;
    std::string fingerprint;
};

Identity make_identity(std::string_view address, std::string_view passphrase)
{
    // EXPECT is used because an ASSERT macro returns without a value and does not compile in a
    // function that returns one. A failed generation therefore records a failure and then still
    // reaches the dereference below.
    auto cert = openpgp::generate_cert(address, openpgp::unix_now());
    EXPECT_TRUE(cert);
    auto secret = openpgp::export_secret_for_store(*cert, passphrase);
    EXPECT_TRUE(secret);
    return { *secret, cert->fingerprint() };
}

// Builds one object of a backup section. The key text and the passphrase are escaped, while the id
// and the peers are pasted in as they stand, so peers has to be valid JSON already. The passphrase
// need not be the one that protects the key; tests use that to make a refused entry.
std::string entry_json(std::string_view id, const Identity& identity, std::string_view passphrase,
    std::string_view peers = R"([])")
{
    std::string out = "{\"account_id\":\"" + std::string(id) + "\",\"encrypted_secret_key\":";
    append_json_string(out, identity.secret);
    out += ",\"passphrase\":";
    append_json_string(out, passphrase);
    out += ",\"peers\":" + std::string(peers) + "}";
    return out;
}

// A new key is generated on each call, so two calls with the same address describe different keys.
// Without history the member is left out altogether, which the reader must take as an empty list.
std::string peer_json(std::string_view address, bool with_history)
{
    auto cert = openpgp::generate_cert(address, openpgp::unix_now());
    std::string out = "{\"address\":\"" + std::string(address) + "\",\"public_key\":";
    append_json_string(out, *openpgp::armored_public(*cert));
    out += ",\"trust\":\"VerifiedKey\",\"source\":\"autocrypt\",\"first_seen\":-3,\"prefer_encrypt\":\"mutual\"";
    if (with_history)
        out += ",\"previous_fingerprints\":[\"AB\"]";
    return out + "}";
}

class PgpKeyring : public PgpStoreFixture {
protected:
    void SetUp() override
    {
        // The base fixture has to run first, since it provides the store and the backend the tests
        // use. The passphrases here are the ones a good entry must repeat.
        PgpStoreFixture::SetUp();
        m_alice = make_identity("alice@example.org", "alice pass");
        m_bob = make_identity("bob@example.org", "bob pass");
    }
    Identity m_alice;
    Identity m_bob;
};

TEST_F(PgpKeyring, RestoresEveryEntryInOneSaveAndTheKeysOpen)
{
    ASSERT_TRUE(pgp_account_forget(*m_store, k_carol)); // the audit list ends with sequence 1
    // Alice comes first and is valid, bob is refused, and alice is repeated at the end. A restore
    // that wrote entry by entry would have stored alice before reaching bob.
    std::string section = "[" + entry_json(k_alice, m_alice, "alice pass", "[" + peer_json("p@q.r", false) + "]")
        + "," + entry_json(k_bob, m_bob, " bob pass ") + "," + entry_json(k_alice, m_alice, "alice pass") + "]";
    auto restored = pgp_keyring_restore(*m_store, section);
    // The second bob passphrase has blanks around it and is therefore not bob's: the check refuses it.
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().code, core::ErrorCode::VaultPassphraseInvalid);
    EXPECT_EQ(m_store->snapshot().accounts.size(), 0u) << "nothing is restored when one entry fails";
    EXPECT_TRUE(m_backend->entries().empty());

    // The same three entries with bob's passphrase corrected. Three entries but two accounts give
    // a count of 2, as the second alice finds her account already taken within the same section.
    section = "[" + entry_json(k_alice, m_alice, "alice pass", "[" + peer_json("p@q.r", false) + "]") + ","
        + entry_json(k_bob, m_bob, "bob pass") + "," + entry_json(k_alice, m_alice, "alice pass") + "]";
    restored = pgp_keyring_restore(*m_store, section);
    ASSERT_TRUE(restored) << restored.error().diagnostic.value_or("");
    EXPECT_EQ(*restored, 2u) << "the repeated account is skipped";
    auto snapshot = m_store->snapshot();
    ASSERT_EQ(snapshot.accounts.size(), 2u);
    EXPECT_EQ(snapshot.accounts[0].encrypted_secret_key, m_alice.secret) << "the key is kept as it stands";
    EXPECT_EQ(snapshot.accounts[0].peers.at(0).trust, TrustState::VerifiedKey);
    EXPECT_TRUE(snapshot.accounts[0].peers.at(0).previous_fingerprints.empty());
    // One entry from the earlier forget plus one for each restored account makes three. The
    // refused attempt in between must not have used up a number, so alice gets sequence 2 and bob
    // 3.
    ASSERT_EQ(snapshot.audit.size(), 3u);
    EXPECT_EQ(snapshot.audit[1].sequence, 2u);
    EXPECT_EQ(snapshot.audit[2].action, PgpAuditAction::EngineStateSaved);
    EXPECT_EQ(m_backend->entries().at("pgp:" + k_bob), "bob pass");

    // The restored identity is usable: ensure loads it with the stored passphrase.
    auto engine = pgp_identity_ensure(*m_store, view_of(k_bob, "bob@example.org"));
    ASSERT_TRUE(engine) << engine.error().diagnostic.value_or("");
    EXPECT_EQ(engine->engine.identity->fingerprint(), m_bob.fingerprint);

    // Restoring again skips both: nothing written, no passphrase replaced.
    ASSERT_TRUE(m_backend->write("pgp:" + k_bob, core::SecretString("bob pass")));
    // Comparing the whole file text also catches an added audit entry, which the account count
    // would not show.
    std::string before = pgp_text();
    auto again = pgp_keyring_restore(*m_store, section);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
    EXPECT_EQ(pgp_text(), before);
}

TEST_F(PgpKeyring, EmptySectionWritesNothing)
{
    // Blanks around and inside the array are allowed. With nothing to restore, not even an empty
    // "pgp.json" is created.
    auto restored = pgp_keyring_restore(*m_store, " [ ] ");
    ASSERT_TRUE(restored);
    EXPECT_EQ(*restored, 0u);
    EXPECT_FALSE(fs::exists(m_dir / "pgp.json"));
}

// One refused section. The name becomes part of the test's name, so it must be unique and made of
// letters, digits and underscores. The text may contain placeholder words that the test body
// replaces.
struct BadSection {
    const char* name;
    std::string text;
    const char* diagnostic;
};

class PgpKeyringBad : public PgpKeyring, public ::testing::WithParamInterface<BadSection> { };

// The parameters are made before a test's SetUp has generated any key, so their texts carry
// placeholders such as ALICE and BOB, which are filled in here with the entries of this test's own
// identities.
TEST_P(PgpKeyringBad, FailsBeforeAnythingIsWritten)
{
    std::string text = GetParam().text;
    // Replaces each occurrence and goes on searching behind the inserted text. Searching from the
    // same position again could find the placeholder inside its own replacement and never end.
    auto replace = [&](std::string_view from, const std::string& to) {
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    };
    std::string alice = entry_json(k_alice, m_alice, "alice pass");
    replace("ALICE", alice);
    replace("BOB", entry_json(k_bob, m_bob, "bob pass"));
    // The entry's own key and passphrase are good; the peer's public key is the one thing that
    // does not parse.
    replace("BADPEER",
        entry_json(k_alice, m_alice, "alice pass",
            R"([{"address":"a@b","public_key":"broken","trust":"Known","source":"wkd","first_seen":1,)"
            R"("prefer_encrypt":"mutual"}])"));
    // Alice's key is paired with bob's passphrase: both parse, and the mismatch shows only when
    // the key is unlocked.
    replace("WRONGPASS", entry_json(k_alice, m_alice, "bob pass"));
    auto restored = pgp_keyring_restore(*m_store, text);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().diagnostic.value_or(""), GetParam().diagnostic);
    EXPECT_TRUE(m_store->snapshot().accounts.empty());
    // In the cases that begin with BOB a valid entry precedes the bad one, so these three checks
    // show that nothing of bob was stored on the way.
    EXPECT_TRUE(m_backend->entries().empty());
    EXPECT_FALSE(fs::exists(m_dir / "pgp.json"));
}

// The cases move from shape to content: text that is no array of complete entries, then blank
// passphrases, unusable keys and keys that do not unlock. Shape errors share one diagnostic; the
// later ones have their own. In "blank_passphrase" the key "k" would not parse either, yet the
// passphrase message is expected, so the passphrase has to be checked before the key.
INSTANTIATE_TEST_SUITE_P(PgpKeyring, PgpKeyringBad,
    ::testing::Values(BadSection { "not_an_array", "{}", "pgp.keyring_decode_failed" },
        BadSection { "trailing_text", "[ALICE] x", "pgp.keyring_decode_failed" },
        BadSection { "entry_without_peers",
            "[BOB,{\"account_id\":\"" + k_alice + "\",\"encrypted_secret_key\":\"k\",\"passphrase\":\"p\"}]",
            "pgp.keyring_decode_failed" },
        BadSection { "id_not_a_uuid",
            R"([{"account_id":"alice","encrypted_secret_key":"k","passphrase":"p","peers":[]}])",
            "pgp.keyring_decode_failed" },
        BadSection { "duplicate_member",
            "[{\"account_id\":\"" + k_alice + "\",\"account_id\":\"" + k_bob
                + "\",\"encrypted_secret_key\":\"k\",\"passphrase\":\"p\",\"peers\":[]}]",
            "pgp.keyring_decode_failed" },
        BadSection { "blank_passphrase",
            "[BOB,{\"account_id\":\"" + k_alice + "\",\"encrypted_secret_key\":\"k\",\"passphrase\":\"   \",\"peers\":[]}]",
            "empty passphrase rejected: secret key export must be protected" },
        BadSection { "key_not_a_key",
            "[BOB,{\"account_id\":\"" + k_alice + "\",\"encrypted_secret_key\":\"k\",\"passphrase\":\"p\",\"peers\":[]}]",
            "private key did not parse" },
        BadSection { "peer_key_broken", "[BOB,BADPEER]", "certificate did not parse" },
        BadSection { "wrong_passphrase", "[BOB,WRONGPASS]", "secret key did not unlock with the supplied passphrase" }),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(PgpKeyring, ExistingIdentityIsSkippedAndItsPassphraseKept)
{
    ASSERT_TRUE(pgp_identity_ensure(*m_store, view_of(k_alice, "alice@example.org")));
    // The passphrase was generated together with the existing identity. Replacing it with the one
    // from the backup would leave the stored key impossible to open.
    std::string passphrase = m_backend->entries().at("pgp:" + k_alice);
    auto restored = pgp_keyring_restore(*m_store, "[" + entry_json(k_alice, m_alice, "alice pass") + "]");
    ASSERT_TRUE(restored);
    EXPECT_EQ(*restored, 0u);
    EXPECT_EQ(m_backend->entries().at("pgp:" + k_alice), passphrase);
}

TEST_F(PgpKeyring, IdentityMadeBetweenCheckAndApplyIsNotDoubled)
{
    // Check and apply are called separately to place another writer between them. The plan still
    // holds one entry for alice, so apply must look at the accounts again instead of relying on
    // what the check saw.
    auto plan = pgp_keyring_check(*m_store, "[" + entry_json(k_alice, m_alice, "alice pass") + "]");
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->entries.size(), 1u);
    ASSERT_TRUE(pgp_identity_ensure(*m_store, view_of(k_alice, "alice@example.org")));
    auto applied = pgp_keyring_apply(*m_store, std::move(*plan));
    ASSERT_TRUE(applied);
    EXPECT_EQ(applied->restored, 0u);
    EXPECT_EQ(m_store->snapshot().accounts.size(), 1u);
}

TEST_F(PgpKeyring, FailedSaveUndoesTheStoredPassphrases)
{
    // Bob has a passphrase but no key record, so he is restored and "stale" is overwritten. Alice
    // has none. The undo therefore has to do two different things: delete alice's passphrase and
    // put bob's old one back.
    ASSERT_TRUE(m_backend->write("pgp:" + k_bob, core::SecretString("stale")));
    // The folder blocks the temporary file, so the failure comes from writing "pgp.json".
    fs::create_directory(m_dir / "pgp.json.tmp");
    auto restored = pgp_keyring_restore(
        *m_store, "[" + entry_json(k_alice, m_alice, "alice pass") + "," + entry_json(k_bob, m_bob, "bob pass") + "]");
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().diagnostic.value_or(""), "pgp.write_failed");
    auto entries = m_backend->entries();
    EXPECT_FALSE(entries.contains("pgp:" + k_alice));
    EXPECT_EQ(entries.at("pgp:" + k_bob), "stale") << "an earlier passphrase is put back";
    EXPECT_TRUE(m_store->snapshot().accounts.empty());
}

TEST_F(PgpKeyring, PassphraseStoreFailureUndoesTheEarlierOnes)
{
    // The fault applies to bob's name alone. Alice stands before him in the section, so her
    // passphrase can be stored first and must be gone again at the end.
    m_backend->fail(Op::Write, "pgp:" + k_bob);
    auto restored = pgp_keyring_restore(
        *m_store, "[" + entry_json(k_alice, m_alice, "alice pass") + "," + entry_json(k_bob, m_bob, "bob pass") + "]");
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().diagnostic.value_or(""), "credentials.keyring_set_failed");
    EXPECT_TRUE(m_backend->entries().empty());
    EXPECT_FALSE(fs::exists(m_dir / "pgp.json"));
}

TEST_F(PgpKeyring, UndoPutsTheStoreBackExactlyOrRemovesOnlyTheRestoredRecords)
{
    // Carol's identity exists before the restore and has to survive both forms of undo.
    ASSERT_TRUE(pgp_identity_ensure(*m_store, view_of(k_carol, "carol@example.org")));
    std::string before = pgp_text();
    auto plan = pgp_keyring_check(*m_store, "[" + entry_json(k_alice, m_alice, "alice pass") + "]");
    ASSERT_TRUE(plan);
    auto applied = pgp_keyring_apply(*m_store, std::move(*plan));
    ASSERT_TRUE(applied);
    EXPECT_EQ(applied->restored, 1u);
    // Nobody has written since the apply, so the undo can return to the earlier content byte for
    // byte, and the audit entry of the restore disappears too.
    ASSERT_TRUE(pgp_keyring_undo(*m_store, applied->undo));
    EXPECT_EQ(pgp_text(), before);
    EXPECT_FALSE(m_backend->entries().contains("pgp:" + k_alice));

    // The second round lets another change land after the apply. Going back to the old content
    // would now lose that change, so the undo removes alice's record and adds an audit entry for
    // the removal. The last entry therefore names alice, not bob.
    plan = pgp_keyring_check(*m_store, "[" + entry_json(k_alice, m_alice, "alice pass") + "]");
    applied = pgp_keyring_apply(*m_store, std::move(*plan));
    ASSERT_TRUE(applied);
    ASSERT_TRUE(pgp_account_forget(*m_store, k_bob)); // someone else writes meanwhile
    ASSERT_TRUE(pgp_keyring_undo(*m_store, applied->undo));
    auto snapshot = m_store->snapshot();
    ASSERT_EQ(snapshot.accounts.size(), 1u);
    EXPECT_EQ(snapshot.accounts[0].account_id, k_carol);
    EXPECT_EQ(snapshot.audit.back().action, PgpAuditAction::AccountRemoved);
    EXPECT_EQ(snapshot.audit.back().account_id, k_alice);
}

TEST_F(PgpKeyring, OpenAppLockSealsTheRestoredPassphrase)
{
    // With the app lock armed and open, the passphrase belongs in the lock's sealed entries and
    // must not also reach the credential backend.
    arm_in_memory(true);
    auto restored = pgp_keyring_restore(*m_store, "[" + entry_json(k_alice, m_alice, "alice pass") + "]");
    ASSERT_TRUE(restored) << restored.error().diagnostic.value_or("");
    EXPECT_TRUE(m_backend->entries().empty());
    EXPECT_TRUE(m_applock->acquire().lock().sealed_pgp.contains(k_alice));
}

// Entries and peers may be arrays with values in member order. The upper-case F in the id comes
// back in lower case, so one account cannot appear under two spellings. "k" and "K" are no real
// keys and still pass: this step reads the shape, and key parsing comes later.
TEST(PgpKeyringReader, CanonicalIdAndDefaults)
{
    auto entries = keyring_section_from_json(
        R"([["11111111-1111-4111-8111-11111111111F","k","p",[["a@b","K","Known","wkd",1,"mutual"]]]])");
    ASSERT_TRUE(entries) << entries.error();
    EXPECT_EQ(entries->at(0).account_id, "11111111-1111-4111-8111-11111111111f");
    EXPECT_EQ(entries->at(0).passphrase.view(), "p");
    EXPECT_TRUE(entries->at(0).peers.at(0).previous_fingerprints.empty());
}

} // namespace
} // namespace accounts
