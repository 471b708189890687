/*
 * Checks the app lock's file text, its loading and unlocking, and where an account's passphrase is
 * kept while the lock is absent, shut or open. Each test on the file fixture or its subclasses
 * works in its own temporary folder: make_armed builds a lock in memory, its text goes into
 * applock.json, and load turns that file into the shared state that the unlock and passphrase
 * calls act on. Subclasses must run the base set-up before they write the file. Passphrase tests
 * use a fake credential backend whose entries and calls can be counted, except the last fixture,
 * which talks to the real Secret Service. Some tests also run outside programs, to read the file
 * independently or to watch its system calls.
 */
#include "accounts/AppLock.h"

#include "../credentials/FakeBackend.h"
#include "../credentials/KeyringSession.h"
#include "core/AtomicFile.h"
#include "core/Hex.h"
#include "core/Uuid.h"
#include "crypto/DomainKey.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using accounts::AppLockState;
using accounts::StoredLock;
using accounts::UnlockFactor;
using core::SecretString;

// Arming's parameters with the smallest memory the bounds allow, so a test derivation is quick.
crypto::KdfParams test_kdf()
{
    // Only the memory cost changes, to 8192 KiB (8 MiB); the remaining parameters stay as arming
    // sets them. The same parameters go into building envelopes and into applock_load.
    auto kdf = accounts::applock_arming_kdf();
    kdf.m_cost_kib = 8192;
    return kdf;
}

// An armed lock as arming makes it: both envelopes over one vault key, the sealed recovery code.
struct Armed {
    // The key and the code stay in clear beside the lock so that a test can compare them with what
    // the lock gives back.
    StoredLock lock;
    crypto::Key32 key;
    SecretString code;
};

// Picks a random key and code first, then wraps the key twice, once under the PIN and once under
// the code, so either secret leads to the same key. Nothing is written to disk; callers turn the
// lock into text or save it themselves.
Armed make_armed(std::string_view pin)
{
    Armed armed { {}, crypto::Key32::random(), accounts::recovery_code_generate() };
    auto& lock = armed.lock;
    lock.version = 1;
    // Must be set before the lines below, because both envelopes and the associated data of the
    // sealed code take the vault id as input.
    lock.vault_id = core::uuid_v4();
    lock.pin = *crypto::key_envelope_create(lock.vault_id, crypto::EnvelopeType::Passphrase, armed.key, pin, test_kdf());
    lock.recovery = *crypto::key_envelope_create(
        lock.vault_id, crypto::EnvelopeType::Recovery, armed.key, armed.code.view(), test_kdf());
    // The code is sealed under a key derived from the vault key, so showing it again needs the
    // vault key to have been recovered first.
    auto km = crypto::derive_domain_key(armed.key, crypto::KeyDomain::KeyMaterial);
    auto display = *crypto::seal_string(km, accounts::recovery_display_aad(lock.vault_id), armed.code.view());
    lock.recovery_display = crypto::Bytes(display.begin(), display.end());
    return armed;
}

std::string read_text(const fs::path& path)
{
    // A read that fails for whatever reason yields "<missing>", so a comparison with expected text
    // fails with a readable message instead of stopping the test here.
    auto text = core::read_whole_file(path);
    return text ? *text : "<missing>";
}

class AppLockFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X characters inside the buffer it is given, so the pattern has
        // to be a writable string, and m_dir is taken from it only after the call.
        std::string pattern = (fs::temp_directory_path() / "lp-applock-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    fs::path file() const { return m_dir / "applock.json"; }
    // Puts the text in place without going through stored_lock_save, so malformed files can be
    // tested. The stream is a temporary that closes at the end of the statement, so the text is on
    // file before the next load.
    void write(const std::string& text) const { std::ofstream(file(), std::ios::binary) << text; }
    // A failed load is recorded but does not end the test; the caller gets null and has to check
    // it before dereferencing.
    std::shared_ptr<AppLockState> load()
    {
        auto state = accounts::applock_load(m_dir, test_kdf());
        EXPECT_TRUE(state) << (state ? "" : state.error().diagnostic.value_or(""));
        return state ? *state : nullptr;
    }
    // For loads that must fail: checks that the code is StorageFailure and returns the diagnostic,
    // which tells the cases apart. A load that succeeds returns "<loaded>", which matches no
    // expected diagnostic.
    std::string load_failure()
    {
        auto state = accounts::applock_load(m_dir, test_kdf());
        EXPECT_FALSE(state);
        if (state)
            return "<loaded>";
        EXPECT_EQ(state.error().code, core::ErrorCode::StorageFailure);
        return state.error().diagnostic.value_or("");
    }

    fs::path m_dir;
};

// ---- the file format ----

const char* const k_disarmed_text = "{\n"
                                    "  \"version\": 0,\n"
                                    "  \"vault_id\": \"\",\n"
                                    "  \"pin\": null,\n"
                                    "  \"recovery\": null,\n"
                                    "  \"recovery_display\": null,\n"
                                    "  \"sealed_pgp\": {}\n"
                                    "}";

TEST_F(AppLockFileTest, DisarmedFileIsExactAndPrivate)
{
    // A default StoredLock is the disarmed lock, and its text is compared byte for byte, so a
    // change in member order, indentation or null handling shows up here.
    EXPECT_EQ(accounts::stored_lock_to_file_text(StoredLock {}), k_disarmed_text);
    ASSERT_TRUE(accounts::stored_lock_save(file(), StoredLock {}));
    EXPECT_EQ(read_text(file()), k_disarmed_text);
    // Read and write for the owner and nothing for group or others, whatever the umask of the test
    // run.
    EXPECT_EQ(fs::status(file()).permissions(), fs::perms(0600));
    EXPECT_FALSE(fs::exists(m_dir / "applock.json.tmp"));
}

TEST_F(AppLockFileTest, ArmedLockRoundTripsWithSortedAccountsAndOneLinePerByte)
{
    Armed armed = make_armed("1234");
    // The later name goes in first, so the order checked in the text comes from sorting and not
    // from insertion.
    armed.lock.sealed_pgp["b-account"] = { 1, 2 };
    armed.lock.sealed_pgp["a-account"] = { 255 };
    std::string text = accounts::stored_lock_to_file_text(armed.lock);
    EXPECT_LT(text.find("\"a-account\""), text.find("\"b-account\""));
    // Each byte stands on its own line, indented by six spaces, and the closing bracket by four.
    EXPECT_NE(text.find("\"a-account\": [\n      255\n    ]"), std::string::npos);
    EXPECT_NE(text.find("\"envelope_type\": \"passphrase\""), std::string::npos);
    EXPECT_NE(text.back(), '\n');
    auto back = accounts::stored_lock_from_json(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, armed.lock);
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct ReadCase {
    const char* name;
    std::string text;
    bool ok;
};

// Gives a valid envelope object. The extra text lands just before the closing brace, so it has to
// begin with a comma, as in the repeated version member below.
std::string envelope_json(std::string_view extra = {})
{
    return R"({"id":"urn:uuid:0F8FAD5B-D9CB-469F-A165-70867728950E","envelope_type":"passphrase","version":1,)"
           R"("salt":"AAECAwQFBgcICQoLDA0ODw==","sealed":{"v":1,"n":"AAEC","ct":"AAEC"},"created_at":"x")"
        + std::string(extra) + "}";
}

// Unknown members are skipped, but a known member given twice is refused, while a repeated account
// inside sealed_pgp is accepted. A lock or envelope may also be an array read by position: a short
// one leaves the rest at defaults, and seven items for the lock's six members is one too many.
// Numbers must fit a byte, so 256 and -1 fail. The unknown type case finds "passphrase" in one
// copy of the envelope text and replaces its 10 characters in another, which works because both
// copies are identical.
const ReadCase k_read_cases[] = {
    { "empty_object", "{}", true },
    { "disarmed", k_disarmed_text, true },
    { "unknown_member_skipped", R"({"colour":[1,{"x":2}],"version":3})", true },
    { "array_prefix", R"([1,"vault"])", true },
    { "envelope_any_uuid_form_kdf_missing", R"({"pin":)" + envelope_json() + "}", true },
    { "envelope_as_array", R"({"pin":["0f8fad5bd9cb469fa16570867728950e","recovery",1,null,"AAECAwQFBgcICQoLDA0ODw==",[1,"AAEC","AAEC"],"x"]})", true },
    { "sealed_pgp_repeat_keeps_later", R"({"sealed_pgp":{"a":[1],"a":[2]}})", true },
    { "repeated_member", R"({"version":0,"version":0})", false },
    { "repeated_member_in_envelope", R"({"pin":)" + envelope_json(R"(,"version":1)") + "}", false },
    { "byte_order_mark", "\xEF\xBB\xBF{}", false },
    { "trailing_text", "{} x", false },
    { "two_documents", "{}{}", false },
    { "empty_text", "", false },
    { "version_too_wide", R"({"version":256})", false },
    { "byte_too_wide", R"({"recovery_display":[256]})", false },
    { "byte_negative", R"({"sealed_pgp":{"a":[-1]}})", false },
    { "byte_string_as_text", R"({"recovery_display":"AAEC"})", false },
    { "unknown_envelope_type", R"({"pin":)" + envelope_json().replace(envelope_json().find("passphrase"), 10, "pin") + "}", false },
    { "envelope_bad_uuid", R"({"pin":)" + envelope_json().replace(9, 9, "urn:uuix:") + "}", false },
    { "envelope_missing_salt", R"({"pin":{"id":"0f8fad5bd9cb469fa16570867728950e","envelope_type":"passphrase","version":1,"sealed":{"v":1,"n":"AAEC","ct":"AAEC"},"created_at":"x"}})", false },
    { "stored_lock_array_too_long", R"([0,"",null,null,null,{},1])", false },
    { "not_an_object", "[[]]", false },
};

class StoredLockReadTest : public testing::TestWithParam<ReadCase> { };

TEST_P(StoredLockReadTest, Decides)
{
    auto lock = accounts::stored_lock_from_json(GetParam().text);
    // On a mismatch the message says either that the text was read or why it was refused.
    EXPECT_EQ(lock.has_value(), GetParam().ok) << (lock ? "read" : core::json::read_error_text(lock.error()));
}

INSTANTIATE_TEST_SUITE_P(Cases, StoredLockReadTest, testing::ValuesIn(k_read_cases),
    [](const testing::TestParamInfo<ReadCase>& p) { return std::string(p.param.name); });

TEST(StoredLockReadTest, LaterRepeatedAccountWinsAndDefaultsFillTheRest)
{
    // Account b stands between the two entries for a, so the check also shows that replacing a
    // leaves its neighbour alone.
    auto lock = accounts::stored_lock_from_json(R"({"sealed_pgp":{"a":[1],"b":[3],"a":[2]},"vault_id":"v"})");
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->sealed_pgp, (std::map<std::string, crypto::Bytes> { { "a", { 2 } }, { "b", { 3 } } }));
    EXPECT_EQ(lock->vault_id, "v");
    // The text names no version and no envelopes; the defaults are 0 and none, which counts as not
    // armed.
    EXPECT_EQ(lock->version, 0);
    EXPECT_FALSE(lock->armed());
}

// ---- loading ----

TEST_F(AppLockFileTest, OnlyAMissingFileMeansNotArmed)
{
    auto state = load();
    ASSERT_TRUE(state);
    // With no lock there is nothing to open, so the state reports itself unlocked.
    EXPECT_EQ(accounts::applock_status(*state), R"({"armed":false,"unlocked":true})");
    EXPECT_TRUE(accounts::applock_is_unlocked(*state));
    // Loading alone does not create the file.
    EXPECT_FALSE(fs::exists(file()));

    // Something that exists but cannot be read must give an error. Taking it for a missing file
    // would present an armed lock as not armed.
    fs::create_directory(file());
    EXPECT_EQ(load_failure(), "applock.read_failed");
    fs::remove(file());
    fs::create_symlink(file(), file()); // a loop: the tests run as root, so permissions cannot stop a read
    EXPECT_EQ(load_failure(), "applock.read_failed");
    fs::remove(file());
    // 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it. Text that is not valid
    // UTF-8 counts as a failed read, not as a failed parse.
    write("{\"vault_id\":\"\xC3\x28\"}");
    EXPECT_EQ(load_failure(), "applock.read_failed");
    // An existing but empty file is an error, unlike an absent one, and so is the bare word null,
    // though it is valid JSON.
    for (const char* text : { "", "{} {}", "{\"version\":1,\"version\":1}", "null" }) {
        write(text);
        EXPECT_EQ(load_failure(), "applock.parse_failed") << text;
    }
}

TEST_F(AppLockFileTest, ArmedFileStartsLockedWhateverItsVersion)
{
    Armed armed = make_armed("1234");
    // Version 0 is what a disarmed file carries, yet this lock still loads as armed, so the
    // version number does not decide it.
    armed.lock.version = 0;
    write(accounts::stored_lock_to_file_text(armed.lock));
    auto state = load();
    ASSERT_TRUE(state);
    EXPECT_EQ(accounts::applock_status(*state), R"({"armed":true,"unlocked":false})");
    EXPECT_FALSE(accounts::applock_is_unlocked(*state));
    EXPECT_EQ(accounts::applock_recovery_code(*state).error().diagnostic, "applock.locked");
}

// ---- unlocking ----

class AppLockUnlockTest : public AppLockFileTest {
protected:
    void SetUp() override
    {
        // Creates m_dir, which the write below needs.
        AppLockFileTest::SetUp();
        m_armed = make_armed("2468");
        write(accounts::stored_lock_to_file_text(m_armed.lock));
        m_state = load();
        ASSERT_TRUE(m_state);
    }
    // Folds the result into one string, "ok" or the diagnostic, so each attempt can be checked in
    // a single line.
    std::string unlock(std::string_view secret, UnlockFactor factor)
    {
        auto r = accounts::applock_unlock(*m_state, SecretString(secret), factor);
        return r ? "ok" : r.error().diagnostic.value_or("");
    }

    Armed m_armed;
    std::shared_ptr<AppLockState> m_state;
};

TEST_F(AppLockUnlockTest, PinIsTakenExactlyAsTyped)
{
    // The correct PIN with a trailing blank is refused: no trimming is done, unlike with a
    // recovery code.
    EXPECT_EQ(unlock("2468 ", UnlockFactor::Pin), "applock.wrong_factor");
    EXPECT_EQ(unlock("", UnlockFactor::Pin), "applock.wrong_factor");
    auto wrong = accounts::applock_unlock(*m_state, SecretString("1357"), UnlockFactor::Pin);
    EXPECT_EQ(wrong.error().code, core::ErrorCode::VaultPassphraseInvalid);
    EXPECT_EQ(wrong.error().message, "That did not open the lock.");
    EXPECT_FALSE(accounts::applock_is_unlocked(*m_state));
    // The three refusals above neither block nor delay the right PIN.
    EXPECT_EQ(unlock("2468", UnlockFactor::Pin), "ok");
    EXPECT_EQ(accounts::applock_status(*m_state), R"({"armed":true,"unlocked":true})");
    // A wrong secret while unlocked keeps the key.
    EXPECT_EQ(unlock("0000", UnlockFactor::Pin), "applock.wrong_factor");
    EXPECT_TRUE(accounts::applock_is_unlocked(*m_state));
    // Opens the sealed display copy, which works here only because the failed attempt above left
    // the key in memory.
    EXPECT_EQ(accounts::applock_recovery_code(*m_state)->view(), m_armed.code.view());
    accounts::applock_lock(*m_state);
    EXPECT_FALSE(accounts::applock_is_unlocked(*m_state));
    EXPECT_EQ(accounts::applock_locked_error().message, "LumenPost is locked. Enter your PIN to continue.");
    // Nothing here writes the file.
    EXPECT_EQ(read_text(file()), accounts::stored_lock_to_file_text(m_armed.lock));
}

TEST_F(AppLockUnlockTest, RecoveryCodeOpensAsTypedByAPerson)
{
    // Lower case, split by blanks and hyphens, with look-alike letters for 0, 1 and V.
    std::string typed;
    for (std::size_t i = 0; i < m_armed.code.size(); ++i) {
        char c = m_armed.code.view()[i];
        char alike = c == '0' ? 'o' : c == '1' ? (i % 2 ? 'I' : 'l') : c == 'V' ? 'u' : static_cast<char>(std::tolower(c));
        typed += alike;
        // For a 20-character code this adds a tab after positions 4 and 14 and " - " after 9 and
        // 19, so a trailing separator is covered too.
        if (i % 5 == 4)
            typed += i % 2 ? " - " : "\t";
    }
    // The exact code offered as a PIN fails: the factor picks one envelope, and the other is not
    // tried.
    EXPECT_EQ(unlock(m_armed.code.view(), UnlockFactor::Pin), "applock.wrong_factor");
    EXPECT_EQ(unlock(typed, UnlockFactor::Recovery), "ok");
}

TEST_F(AppLockFileTest, NotArmedRefusesUnlockAndLockChangesNothing)
{
    auto state = load();
    // Both factors get the same answer, since without a lock there is no envelope to try.
    for (auto factor : { UnlockFactor::Pin, UnlockFactor::Recovery }) {
        auto r = accounts::applock_unlock(*state, SecretString("x"), factor);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, core::ErrorCode::PolicyViolation);
        EXPECT_EQ(r.error().message, "The app lock is not set up.");
        EXPECT_EQ(r.error().diagnostic, "applock.not_armed");
    }
    // Locking has no effect without an armed lock; otherwise the app would be shut with no secret
    // able to open it.
    accounts::applock_lock(*state);
    EXPECT_EQ(accounts::applock_status(*state), R"({"armed":false,"unlocked":true})");
    // Status says unlocked, but there is no key and no sealed code, and this call reports that as
    // applock.locked rather than applock.not_armed.
    EXPECT_EQ(accounts::applock_recovery_code(*state).error().diagnostic, "applock.locked");
}

struct NormaliseCase {
    const char* name;
    const char* typed;
    const char* normalised;
};

// In the look-alike row IiLl gives 1111, Oo gives 00 and Uu gives VV. Separators include the
// no-break space and the em space, not just ASCII blanks. Literals such as "\xA4" "b" are split
// because a hex escape would otherwise take the b as another digit. Other characters pass through,
// even a byte that is not UTF-8, and an empty result is allowed.
const NormaliseCase k_normalise_cases[] = {
    { "already_normal", "0123456789ABCDEFGHJK", "0123456789ABCDEFGHJK" },
    { "lower_case", "abcxyz", "ABCXYZ" },
    { "lookalikes", "IiLlOoUu", "11110" "0VV" },
    { "separators", " AB-CD\tEF\u00A0GH\u2003JK\n", "ABCDEFGHJK" },
    { "non_ascii_kept", "\xC3\xA4" "b", "\xC3\xA4" "B" },
    { "invalid_byte_kept", "a\xFF" "b", "A\xFF" "B" },
    { "no_length_rule", "-", "" },
};

class RecoveryNormaliseTest : public testing::TestWithParam<NormaliseCase> { };

TEST_P(RecoveryNormaliseTest, Normalises)
{
    EXPECT_EQ(accounts::normalise_recovery_code(GetParam().typed).view(), GetParam().normalised);
}

INSTANTIATE_TEST_SUITE_P(Cases, RecoveryNormaliseTest, testing::ValuesIn(k_normalise_cases),
    [](const testing::TestParamInfo<NormaliseCase>& p) { return std::string(p.param.name); });

TEST(RecoveryCodeTest, GeneratedCodesUseTheAlphabetOnly)
{
    // Codes are random, so many are drawn to make a stray character likely to show up.
    for (int i = 0; i < 200; ++i) {
        auto code = accounts::recovery_code_generate();
        ASSERT_EQ(code.size(), 20u);
        EXPECT_EQ(code.view().find_first_not_of(accounts::k_recovery_alphabet), std::string_view::npos);
        EXPECT_EQ(code.view().find_first_of("ILOU-"), std::string_view::npos);
        // A fresh code must already be in normal form, so that typing it back exactly yields the
        // same secret that made the envelope.
        EXPECT_EQ(accounts::normalise_recovery_code(code.view()).view(), code.view());
    }
}

TEST(SealedPassphraseTest, OpensOnlyForItsAccountAndKey)
{
    auto key = crypto::Key32::random();
    auto sealed = accounts::seal_pgp_passphrase(key, "acct-a", SecretString("lumenpost-pgp-abc"));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(accounts::unseal_pgp_passphrase(key, "acct-a", *sealed)->view(), "lumenpost-pgp-abc");
    // The account id is bound into the sealed bytes, so an entry moved to another account does not
    // open. A wrong key gives the same diagnostic.
    EXPECT_EQ(accounts::unseal_pgp_passphrase(key, "acct-b", *sealed).error().diagnostic, "applock.crypto_failed");
    EXPECT_EQ(accounts::unseal_pgp_passphrase(crypto::Key32::random(), "acct-a", *sealed).error().diagnostic,
        "applock.crypto_failed");
    auto changed = *sealed;
    // One flipped bit in the middle is enough to make opening fail; damaged data is refused, not
    // returned as altered text.
    changed[changed.size() / 2] ^= 1;
    EXPECT_EQ(accounts::unseal_pgp_passphrase(key, "acct-a", changed).error().code, core::ErrorCode::StorageFailure);
    // The labels are fixed for good.
    EXPECT_EQ(accounts::k_applock_label.size(), 9u);
    EXPECT_EQ(accounts::k_passphrase_label.size(), 14u);
    EXPECT_EQ(accounts::k_recovery_display_label.size(), 27u);
    EXPECT_EQ(crypto::domain_label(crypto::KeyDomain::KeyMaterial).size(), 29u);
}

// ---- where a passphrase lives ----

class PassphrasePlaceTest : public AppLockFileTest {
protected:
    std::shared_ptr<credentials::testing::FaultyBackend> m_backend
        = std::make_shared<credentials::testing::FaultyBackend>();
    // Has to be declared after m_backend, since members are initialised in order and this one is
    // built from it. The test keeps its own pointer so it can inspect entries and make operations
    // fail.
    credentials::CredentialStore m_credentials { m_backend };

    // Writes a fresh armed lock with PIN 1111 and loads it. A loaded armed lock starts shut, so
    // the open variant unlocks it as a separate step.
    std::shared_ptr<AppLockState> armed_state(bool unlocked)
    {
        m_armed = make_armed("1111");
        write(accounts::stored_lock_to_file_text(m_armed.lock));
        auto state = load();
        if (unlocked) {
            EXPECT_TRUE(accounts::applock_unlock(*state, SecretString("1111"), UnlockFactor::Pin));
        }
        return state;
    }
    Armed m_armed;
};

TEST_F(PassphrasePlaceTest, NotArmedUsesOnlyTheCredentialStore)
{
    auto state = load();
    ASSERT_TRUE(accounts::pgp_passphrase_store(*state, m_credentials, "acct", SecretString("pp")));
    // The entry's user name is the account id behind "pgp:", so "acct" is kept as "pgp:acct".
    EXPECT_EQ(m_backend->entries(), (std::map<std::string, std::string> { { "pgp:acct", "pp" } }));
    EXPECT_EQ(accounts::pgp_passphrase_load(*state, m_credentials, "acct")->view(), "pp");
    EXPECT_EQ(accounts::pgp_passphrase_load(*state, m_credentials, "other").error().diagnostic, "credentials.no_entry");
    EXPECT_FALSE(fs::exists(file()));
    // A failing write must reach the caller as the credential store's own error, without falling
    // back to the lock file.
    m_backend->fail(credentials::testing::Op::Write);
    EXPECT_EQ(accounts::pgp_passphrase_store(*state, m_credentials, "acct", SecretString("new")).error().diagnostic,
        "credentials.keyring_set_failed");
}

TEST_F(PassphrasePlaceTest, LockedRefusesAndChangesNothing)
{
    auto state = armed_state(false);
    std::string before = read_text(file());
    auto stored = accounts::pgp_passphrase_store(*state, m_credentials, "acct", SecretString("pp"));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().code, core::ErrorCode::VaultLocked);
    EXPECT_EQ(accounts::pgp_passphrase_load(*state, m_credentials, "acct").error().diagnostic, "applock.locked");
    EXPECT_EQ(read_text(file()), before);
    EXPECT_TRUE(m_backend->entries().empty());
    // Counting calls shows more than an empty store does: the refusal comes before a write is even
    // attempted, so no clear passphrase reaches the keyring.
    EXPECT_EQ(m_backend->calls(credentials::testing::Op::Write), 0);
}

TEST_F(PassphrasePlaceTest, OpenLockSealsIntoTheFileAndTheLaterStoreWins)
{
    auto state = armed_state(true);
    ASSERT_TRUE(accounts::pgp_passphrase_store(*state, m_credentials, "acct", SecretString("first")));
    // A second store for the same account replaces the sealed entry; the size check further down
    // confirms that only one remains.
    ASSERT_TRUE(accounts::pgp_passphrase_store(*state, m_credentials, "acct", SecretString("second")));
    EXPECT_EQ(accounts::pgp_passphrase_load(*state, m_credentials, "acct")->view(), "second");
    auto missing = accounts::pgp_passphrase_load(*state, m_credentials, "other");
    EXPECT_EQ(missing.error().code, core::ErrorCode::AccountConfigurationInvalid);
    EXPECT_EQ(missing.error().message, "This account has no key stored under the app lock.");
    EXPECT_EQ(missing.error().diagnostic, "applock.no_sealed_passphrase");
    // With the lock open the passphrase goes only into the file in sealed form, with no clear copy
    // in the keyring.
    EXPECT_TRUE(m_backend->entries().empty());
    // The file holds exactly the memory: one entry, readable after a restart.
    auto reread = accounts::stored_lock_from_json(read_text(file()));
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->sealed_pgp.size(), 1u);
    EXPECT_EQ(*reread, state->acquire().lock());
    // A second state from the same file starts locked and has to recover the key through the PIN,
    // so this passes only if the sealed entry really reached the disk.
    auto restarted = load();
    ASSERT_TRUE(accounts::applock_unlock(*restarted, SecretString("1111"), UnlockFactor::Pin));
    EXPECT_EQ(accounts::pgp_passphrase_load(*restarted, m_credentials, "acct")->view(), "second");
}

TEST_F(PassphrasePlaceTest, FailedWriteKeepsFileAndMemory)
{
    auto state = armed_state(true);
    std::string before = read_text(file());
    // A folder under the temporary file's name cannot be opened for writing, so the save fails
    // before applock.json is touched.
    fs::create_directory(m_dir / "applock.json.tmp");
    auto stored = accounts::pgp_passphrase_store(*state, m_credentials, "acct", SecretString("pp"));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().diagnostic, "applock.write_failed");
    EXPECT_EQ(read_text(file()), before);
    // Memory takes the new entry only once the save has succeeded. If it changed earlier, the
    // state would offer a passphrase that is gone after a restart.
    EXPECT_TRUE(state->acquire().lock().sealed_pgp.empty());
    fs::remove(m_dir / "applock.json.tmp");

    // A folder in the file's place: the rename fails after the temporary file was written.
    fs::rename(file(), m_dir / "kept.json");
    // A file cannot be renamed over a folder, so this time the temporary file is written and only
    // the last step fails.
    fs::create_directories(file() / "inside");
    stored = accounts::pgp_passphrase_store(*state, m_credentials, "acct", SecretString("pp"));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().diagnostic, "applock.rename_failed");
    EXPECT_TRUE(state->acquire().lock().sealed_pgp.empty());
}

// ---- an independent reader ----

TEST_F(AppLockFileTest, PythonReaderOpensEnvelopesDisplayAndPassphrase)
{
    if (std::system("/usr/bin/python3 -c 'import argon2, nacl, cryptography' 2>/dev/null") != 0) {
        const char* ci = std::getenv("CI");
        // Missing Python modules fail the test when CI is set to exactly "true"; elsewhere the
        // test is skipped.
        if (ci && std::string(ci) == "true")
            FAIL() << "python3-argon2, python3-nacl and python3-cryptography are needed";
        GTEST_SKIP() << "python3-argon2, python3-nacl or python3-cryptography missing";
    }
    // The PIN has a blank and a non-ASCII letter, so the reader must derive from the same UTF-8
    // bytes. It is given again in the command below, and the two must stay equal.
    Armed armed = make_armed("pin \xC3\xA4");
    armed.lock.sealed_pgp["acct-1"] = *accounts::seal_pgp_passphrase(armed.key, "acct-1", SecretString("lumenpost-pgp-x"));
    ASSERT_TRUE(accounts::stored_lock_save(file(), armed.lock));
    std::string command = "/usr/bin/python3 '" MAIL_SOURCE_DIR "/tests/accounts/applock_reader.py' '" + file().string()
        + "' 'pin \xC3\xA4' '" + std::string(armed.code.view()) + "' acct-1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[512];
    std::size_t n;
    // Reads until the program closes its output. Only after that does pclose collect the exit
    // status, and a failure prints what was read.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    ASSERT_EQ(::pclose(pipe), 0) << out;
    std::string key_hex = core::hex_encode(armed.key.bytes());
    // The reader must print four lines: the vault key in hex twice, then the recovery code, then
    // the account's passphrase.
    EXPECT_EQ(out, key_hex + "\n" + key_hex + "\n" + std::string(armed.code.view()) + "\nlumenpost-pgp-x\n");
}


// ---- durability as strace sees it ----

// Run by the test below inside strace: one save of the disarmed lock into the named folder.
TEST(AppLockStraceChild, SaveOnce)
{
    const char* dir = std::getenv("LP_APPLOCK_STRACE_DIR");
    // In an ordinary run the variable is unset and the test skips, so it writes nothing outside
    // the strace run.
    if (dir == nullptr)
        GTEST_SKIP() << "only run under the strace test";
    ASSERT_TRUE(accounts::stored_lock_save(fs::path(dir) / "applock.json", StoredLock {}));
}

TEST_F(AppLockFileTest, FlushRenameFolderFlushInOrder)
{
    if (std::system("command -v strace >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not installed";
    // readlink adds no terminator, so the buffer starts zeroed and its last byte is kept out of
    // reach.
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    auto trace = m_dir / "trace.txt";
    // LeakSanitizer cannot run under ptrace.
    std::string command = "ASAN_OPTIONS=detect_leaks=0 LP_APPLOCK_STRACE_DIR=" + m_dir.string()
        + " strace -f -qq -y -e trace=fsync,rename,renameat2 -o " + trace.string() + " " + self
        + " --gtest_filter=AppLockStraceChild.SaveOnce >/dev/null 2>&1";
    // strace passes on the exit status of the program it ran, so zero means the child's save
    // succeeded as well.
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::vector<std::string> calls;
    std::istringstream lines(read_text(trace));
    for (std::string line; std::getline(lines, line);) {
        // Matching "rename" also catches renameat2, so it does not matter which of the two the
        // save uses.
        if (line.find("fsync(") != std::string::npos || line.find("rename") != std::string::npos)
            calls.push_back(line);
    }
    // Exactly three calls are expected, in this order: flush the temporary file, rename it, flush
    // the folder.
    ASSERT_EQ(calls.size(), 3u) << read_text(trace);
    EXPECT_NE(calls[0].find("fsync("), std::string::npos);
    // The -y option prints the path behind each descriptor, which shows that this flush is for the
    // temporary file. Flushing before the rename keeps a crash from leaving the final name on
    // contents that never reached the disk.
    EXPECT_NE(calls[0].find("applock.json.tmp>"), std::string::npos);
    EXPECT_NE(calls[1].find("applock.json.tmp\", \"" + file().string() + "\""), std::string::npos);
    EXPECT_NE(calls[2].find("fsync("), std::string::npos);
    // The rename is an entry in the folder, so the folder needs its own flush before the new name
    // is sure to survive a power loss.
    EXPECT_NE(calls[2].find("<" + m_dir.string() + ">"), std::string::npos);
    EXPECT_EQ(read_text(file()), k_disarmed_text);
}


// ---- the passphrase in the real keyring ----

class PassphraseKeyringIntegration : public AppLockFileTest {
protected:
    void SetUp() override
    {
        LP_REQUIRE_KEYRING();
        AppLockFileTest::SetUp();
    }
    credentials::CredentialStore m_credentials { credentials::secret_service_backend() };
};

TEST_F(PassphraseKeyringIntegration, NotArmedPassphraseIsWhatSecretToolFindsUnderPgpId)
{
    auto state = load();
    // A fresh id keeps the test clear of entries already in the keyring.
    std::string id = core::uuid_v4();
    ASSERT_TRUE(accounts::pgp_passphrase_store(*state, m_credentials, id, SecretString("lumenpost-pgp-k")));
    // Looks the entry up with a separate program by its service and user attributes, so the names
    // used in the keyring are checked and not only that the code can read back its own entry.
    std::FILE* pipe = ::popen(("secret-tool lookup service com.penumbrix.mail user 'pgp:" + id + "'").c_str(), "r");
    char line[128] = {};
    ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
    ::pclose(pipe);
    // An exact match also shows that nothing, not even a line break, was added to the stored
    // secret.
    EXPECT_STREQ(line, "lumenpost-pgp-k");
    auto loaded = accounts::pgp_passphrase_load(*state, m_credentials, id);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->view(), "lumenpost-pgp-k");
    // The keyring outlives the test folder, so the entry is removed by hand; the load that follows
    // confirms it is gone.
    credentials::credential_delete(m_credentials, credentials::pgp_passphrase_user(id));
    EXPECT_EQ(accounts::pgp_passphrase_load(*state, m_credentials, id).error().diagnostic, "credentials.no_entry");
}

} // namespace
