// The key store commands over a real account store, and gpg 2.2 as the independent peer: the key
// we store imports into gpg and opens with the stored passphrase, has the packets we promise, and
// keys gpg made go through import, verify and distrust.
#include "PgpTestSupport.h"

#include "accounts/PgpCommands.h"
#include "core/Ascii.h"
#include "openpgp/Cert.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <regex>

namespace accounts {
namespace {

using namespace accounts::testing;

std::string diag(const core::MailError& e)
{
    return e.diagnostic.value_or("");
}

// Makes a fresh key for the address and returns only its armored public half. EXPECT is used
// because the ASSERT macros cannot be used in a function that returns a value.
std::string armored_peer(std::string_view address)
{
    auto cert = openpgp::generate_cert(address, openpgp::unix_now());
    EXPECT_TRUE(cert);
    return *openpgp::armored_public(*cert);
}

class PgpCommands : public AccountsFixture { };

TEST_F(PgpCommands, ImportListVerifyDistrust)
{
    AccountView account = add_account("alice@example.org", "Alice");
    std::string bob_key = armored_peer("bob@example.net");
    auto imported = pgp_import_peer_key(*m_store, *m_accounts, { account.id, "bob@example.net", bob_key });
    ASSERT_TRUE(imported) << diag(imported.error());
    // Parsing the same armor separately gives the expected fingerprint without relying on the
    // command's own answer.
    std::string fingerprint = openpgp::import_public_cert(bob_key)->fingerprint();
    EXPECT_EQ(*imported, "{\"fingerprint\":\"" + fingerprint + "\"}");

    auto listed = pgp_peer_keys(*m_store, *m_accounts, account.id);
    ASSERT_TRUE(listed);
    // A manual import starts out as UnverifiedKey. The first-seen time is set during the import,
    // so the expected text takes it from the store.
    EXPECT_EQ(*listed,
        "[{\"address\":\"bob@example.net\",\"fingerprint\":\"" + fingerprint
            + "\",\"trust\":\"UnverifiedKey\",\"source\":\"ManualImport\",\"firstSeen\":"
            + std::to_string(m_store->find_account(account.id)->peers[0].first_seen) + ",\"previousFingerprints\":[]}]");

    // Mixes what a user may type: a 0x prefix, 20 digits in lower case, a space and a line break,
    // then 20 digits in upper case. All of it must reduce to the stored 40 digits.
    std::string typed = "0x" + core::ascii_lowered(fingerprint.substr(0, 20)) + " \n" + fingerprint.substr(20);
    auto verified = pgp_verify_peer_key(*m_store, *m_accounts, { account.id, typed, "bob@example.net" });
    ASSERT_TRUE(verified) << diag(verified.error());
    // A command with nothing to return answers with the JSON literal null.
    EXPECT_EQ(*verified, "null");
    EXPECT_EQ(m_store->find_account(account.id)->peers[0].trust, TrustState::VerifiedKey);

    ASSERT_TRUE(pgp_distrust_peer_key(*m_store, *m_accounts, account.id, "bob@example.net"));
    EXPECT_EQ(m_store->find_account(account.id)->peers[0].trust, TrustState::Distrusted);
    // A distrusted key verified again with the right fingerprint is VerifiedKey again.
    ASSERT_TRUE(pgp_verify_peer_key(*m_store, *m_accounts, { account.id, fingerprint, "bob@example.net" }));
    EXPECT_EQ(m_store->find_account(account.id)->peers[0].trust, TrustState::VerifiedKey);

    // Five entries come from four commands, because the import first creates the account's own
    // identity. The distrust is the one logged as EngineStateSaved; the fifth entry comes from the
    // second verification.
    auto audit = m_store->snapshot().audit;
    ASSERT_EQ(audit.size(), 5u);
    EXPECT_EQ(audit[0].action, PgpAuditAction::IdentityCreated);
    EXPECT_EQ(audit[1].action, PgpAuditAction::PeerKeyImported);
    EXPECT_EQ(audit[2].action, PgpAuditAction::PeerKeyVerified);
    EXPECT_EQ(audit[3].action, PgpAuditAction::EngineStateSaved);
}

TEST_F(PgpCommands, OwnFingerprintCreatesOnceAndPeerKeysCreateNothing)
{
    AccountView account = add_account("alice@example.org");
    auto none = pgp_peer_keys(*m_store, *m_accounts, account.id);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, "[]");
    // Listing peers is a pure read: an account without an identity gets an empty list and no audit
    // entry.
    EXPECT_TRUE(m_store->snapshot().audit.empty());
    auto first = pgp_own_fingerprint(*m_store, *m_accounts, account.id);
    ASSERT_TRUE(first);
    // The answer is a JSON string: 40 hex digits plus two quotes make 42.
    EXPECT_EQ(first->size(), 42u);
    auto second = pgp_own_fingerprint(*m_store, *m_accounts, account.id);
    EXPECT_EQ(*second, *first);
    // The single audit entry shows that the second call reused the identity instead of replacing
    // the key.
    EXPECT_EQ(m_store->snapshot().audit.size(), 1u);
}

TEST_F(PgpCommands, Failures)
{
    AccountView account = add_account("alice@example.org");
    std::string bob_key = armored_peer("bob@example.net");
    ASSERT_TRUE(pgp_import_peer_key(*m_store, *m_accounts, { account.id, "bob@example.net", bob_key }));

    // Ids are not trimmed, so one leading space makes this one malformed rather than unknown.
    auto bad_id = pgp_peer_keys(*m_store, *m_accounts, " " + account.id);
    EXPECT_EQ(diag(bad_id.error()), "accounts.bad_id");
    auto unknown = pgp_peer_keys(*m_store, *m_accounts, k_bob);
    EXPECT_EQ(diag(unknown.error()), "store.accounts.not_found");
    // No entry is told before a malformed fingerprint; letter case does not make another address.
    auto no_entry = pgp_verify_peer_key(*m_store, *m_accounts, { account.id, "zz", "carol@example.net" });
    EXPECT_EQ(diag(no_entry.error()), "no key on record for this contact");
    EXPECT_EQ(no_entry.error().code, core::ErrorCode::PolicyViolation);
    auto other_case = pgp_distrust_peer_key(*m_store, *m_accounts, account.id, "Bob@EXAMPLE.net");
    ASSERT_TRUE(other_case) << diag(other_case.error());
    EXPECT_EQ(m_store->find_account(account.id)->peers[0].trust, TrustState::Distrusted);
    auto bad_address = pgp_distrust_peer_key(*m_store, *m_accounts, account.id, "bob");
    EXPECT_EQ(diag(bad_address.error()), "pgp.invalid_mailbox_address");
    // Sixteen hex digits are well formed, so this gets past normalisation and is refused as a
    // mismatch, with SignatureInvalid rather than ImportRejected.
    auto key_id = pgp_verify_peer_key(*m_store, *m_accounts,
        { account.id, m_store->find_account(account.id)->peers[0].public_key.substr(0, 0) + "0123456789ABCDEF",
            "bob@example.net" });
    EXPECT_EQ(diag(key_id.error()), "the fingerprint does not match the key on record");
    EXPECT_EQ(key_id.error().code, core::ErrorCode::SignatureInvalid);
    auto broken = pgp_import_peer_key(*m_store, *m_accounts, { account.id, "carol@example.net", "garbage" });
    EXPECT_EQ(broken.error().code, core::ErrorCode::ImportRejected);
    // Neither the failed verification nor the failed import for carol left an entry behind; bob's
    // is still the only one.
    EXPECT_EQ(m_store->find_account(account.id)->peers.size(), 1u);

    // Once the gate is locked, even listing is refused.
    arm_in_memory(false);
    auto locked = pgp_peer_keys(*m_store, *m_accounts, account.id);
    EXPECT_EQ(diag(locked.error()), "applock.locked");
}

TEST_F(PgpCommands, InvalidPeerAddressStillCreatesTheIdentity)
{
    AccountView account = add_account("alice@example.org");
    // The own identity is created before the peer address is checked. A failed import can
    // therefore still change the store, and callers must not take an error to mean that nothing
    // was written.
    auto imported = pgp_import_peer_key(*m_store, *m_accounts, { account.id, "no address", armored_peer("b@c.d") });
    ASSERT_FALSE(imported);
    EXPECT_EQ(diag(imported.error()), "pgp.invalid_mailbox_address");
    EXPECT_EQ(m_store->snapshot().accounts.size(), 1u);
}

struct FingerprintCase {
    const char* name;
    const char* text;
    const char* normalised; ///< empty: refused
};

class FingerprintNormalise : public ::testing::TestWithParam<FingerprintCase> { };

TEST_P(FingerprintNormalise, Reads)
{
    auto result = normalise_fingerprint(GetParam().text);
    // Going through string_view compares the text; comparing the char pointers would not tell
    // whether it is empty.
    if (std::string_view(GetParam().normalised).empty()) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, core::ErrorCode::ImportRejected);
        // Wrong characters, empty input and excess length share this one diagnostic.
        EXPECT_EQ(diag(result.error()), "fingerprint is not hexadecimal or is out of range");
    } else {
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, GetParam().normalised);
    }
}

// The case below keeps only a pointer, so the string needs static lifetime; a temporary's would
// dangle. Each 'a' is valid hex, which leaves the length of 129 as the only ground for refusal.
const std::string k_129(129, 'a');

// One prefix is dropped, whitespace including U+00A0 and U+3000 is removed, and the rest is
// upper-cased before the hex check. That is why the single character U+FB00 passes: its full upper
// case is the two letters FF. "0x0xAB" loses only its first prefix, and the x that remains is not
// hex.
INSTANTIATE_TEST_SUITE_P(PgpCommands, FingerprintNormalise,
    ::testing::Values(FingerprintCase { "plain", "ABCDEF0123", "ABCDEF0123" },
        FingerprintCase { "lower_prefix_spaces", "0xab cd\tef\n01", "ABCDEF01" },
        FingerprintCase { "unicode_space", "AB\u00a0CD\u3000EF", "ABCDEF" },
        FingerprintCase { "ligature_upper_cases_to_ff", "\uFB00", "FF" },
        FingerprintCase { "prefix_alone", "0X", "" }, FingerprintCase { "empty", "", "" },
        FingerprintCase { "prefix_twice", "0x0xAB", "" }, FingerprintCase { "not_hex", "ABCG", "" },
        FingerprintCase { "too_long", k_129.c_str(), "" }),
    [](const auto& p) { return std::string(p.param.name); });

// Row 2 leads because its key changed, although z@x sorts last by address. The others follow in
// byte order: B (0x42) comes before b (0x62), and b@x before the longer b@xy. Rows 1 and 5 have
// equal addresses and keep their input order, which gives 23154.
TEST(PgpCommandsSort, KeyChangedFirstThenAddressBytes)
{
    std::vector<PeerKeyView> rows {
        { "b@x", "1", TrustState::Known, KeySource::Wkd, 0, {} },
        { "z@x", "2", TrustState::KeyChanged, KeySource::Wkd, 0, {} },
        { "B@x", "3", TrustState::Known, KeySource::Wkd, 0, {} },
        { "b@xy", "4", TrustState::Known, KeySource::Wkd, 0, {} },
        { "b@x", "5", TrustState::Known, KeySource::Wkd, 0, {} },
    };
    peer_key_listing_sort(rows);
    std::string order;
    // The fingerprints serve as row labels, so the whole order can be compared as one string.
    for (const auto& row : rows)
        order += row.fingerprint;
    EXPECT_EQ(order, "23154");
}

// ---- gpg as the peer ----

bool have_gpg()
{
    // The shell's command -v exits with zero only when it finds gpg; its output is discarded.
    return std::system("command -v gpg >/dev/null 2>&1") == 0;
}

// The status stays -1 when the command could not be started. Otherwise it is the raw wait status
// from pclose, not a plain exit code, so compare it only with zero.
struct CommandRun {
    int status = -1;
    std::string output;
};

CommandRun run_shell(const std::string& command)
{
    CommandRun result;
    // Standard error is merged into the output, so a failed assertion can print gpg's own
    // messages.
    std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return result;
    std::array<char, 4096> buffer {};
    // The output is drained to its end before pclose; a child that is still writing could
    // otherwise block on a full pipe or be cut off.
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
        result.output.append(buffer.data(), n);
    result.status = ::pclose(pipe);
    return result;
}

class PgpGpgInterop : public AccountsFixture {
protected:
    void SetUp() override
    {
        // This comes before the base setup, so a skipped test leaves m_home empty. Under CI a
        // missing gpg is a failure, since a skip could go unnoticed there.
        if (!have_gpg()) {
            if (std::getenv("CI") != nullptr)
                FAIL() << "gpg is required under CI";
            GTEST_SKIP() << "gpg is not installed";
        }
        AccountsFixture::SetUp();
        m_home = m_dir / "gnupg";
        fs::create_directories(m_home);
        // Limits the directory to its owner, because gpg warns about a home directory that others
        // can access.
        fs::permissions(m_home, fs::perms::owner_all);
    }
    void TearDown() override
    {
        // TearDown also runs after a skip, when there is no home and no agent to stop. Otherwise
        // the agent has to be stopped explicitly, as gpg leaves it running in the background for
        // this home.
        if (!m_home.empty())
            (void)run_shell("GNUPGHOME=" + m_home.string() + " gpgconf --kill gpg-agent");
        AccountsFixture::TearDown();
    }
    CommandRun gpg(const std::string& arguments)
    {
        // The private home keeps the test away from the user's own keyring, and the batch options
        // stop gpg from waiting for an answer at a terminal.
        return run_shell("GNUPGHOME=" + m_home.string() + " gpg --batch --no-tty " + arguments);
    }
    std::string write(std::string_view name, std::string_view text)
    {
        auto path = m_dir / name;
        // The temporary stream closes at the end of this statement, so the file is complete before
        // gpg opens it. Binary mode keeps the bytes as given.
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    fs::path m_home;
};

TEST_F(PgpGpgInterop, StoredKeyImportsAndOpensWithTheStoredPassphrase)
{
    AccountView account = add_account("alice@example.org", "Alice");
    // This call creates the identity, so it must come before the stored key and passphrase are
    // read below.
    auto own = pgp_own_fingerprint(*m_store, *m_accounts, account.id);
    ASSERT_TRUE(own);
    // Position 1 skips the opening quote of the JSON string, and 40 characters stop before the
    // closing one.
    std::string fingerprint = own->substr(1, 40);
    std::string key_file = write("secret.asc", m_store->find_account(account.id)->encrypted_secret_key);
    // The passphrase is kept in the secret backend under its own "pgp:" entry, apart from the
    // encrypted key in the account store. A missing entry throws here and fails the test.
    std::string passphrase = m_backend->entries().at("pgp:" + account.id);

    auto packets = gpg("--list-packets " + key_file);
    ASSERT_EQ(packets.status, 0) << packets.output;
    const std::string& p = packets.output;
    EXPECT_NE(p.find(":user ID packet: \"Alice <alice@example.org>\""), std::string::npos) << p;
    EXPECT_NE(p.find(":secret key packet:"), std::string::npos) << p;
    EXPECT_NE(p.find("algo 22"), std::string::npos) << "EdDSA primary\n" << p;
    EXPECT_NE(p.find("ed25519"), std::string::npos) << p;
    EXPECT_NE(p.find(":secret sub key packet:"), std::string::npos) << p;
    EXPECT_NE(p.find("algo 18"), std::string::npos) << "ECDH subkey\n" << p;
    EXPECT_NE(p.find("cv25519"), std::string::npos) << p;
    EXPECT_NE(p.find("key flags: 03"), std::string::npos) << "certify and sign\n" << p;
    // librnp 0.16 can only flag an encryption subkey for both communications and storage (0x0C).
    EXPECT_NE(p.find("key flags: 0C"), std::string::npos) << "encryption only\n" << p;
    // Here the text must be absent: the keys are made without an expiry date.
    EXPECT_EQ(p.find("key expires after"), std::string::npos) << p;
    EXPECT_NE(p.find("protected"), std::string::npos) << "secret material is protected\n" << p;

    auto imported = gpg("--import " + key_file);
    ASSERT_EQ(imported.status, 0) << imported.output;
    auto listed = gpg("--with-colons --list-secret-keys");
    // In gpg's colon format the fingerprint is the tenth field, hence the nine colons before it.
    EXPECT_NE(listed.output.find("fpr:::::::::" + fingerprint + ":"), std::string::npos) << listed.output;

    std::string data = write("data.txt", "signed text\n");
    // The wrong passphrase is tried first. The agent can cache one that has worked, and a cached
    // one could let this attempt succeed and prove nothing.
    auto wrong = gpg("--pinentry-mode loopback --passphrase wrong -u " + fingerprint + " -o " + data + ".bad --sign "
        + data);
    EXPECT_NE(wrong.status, 0) << wrong.output;
    auto signed_ok = gpg("--pinentry-mode loopback --passphrase " + passphrase + " -u " + fingerprint + " -o " + data
        + ".gpg --sign " + data);
    ASSERT_EQ(signed_ok.status, 0) << signed_ok.output;
    // Closes the loop: the signature made with the imported secret key verifies against its public
    // part.
    auto verified = gpg("--verify " + data + ".gpg");
    EXPECT_EQ(verified.status, 0) << verified.output;
}

TEST_F(PgpGpgInterop, GpgMadeKeysImportVerifyAndDistrust)
{
    AccountView account = add_account("alice@example.org");
    // An empty passphrase lets gpg make the key unattended. The primary key is for signing only,
    // so encryption needs the subkey added further down.
    auto made = gpg("--passphrase '' --pinentry-mode loopback --quick-gen-key 'Bob <bob@example.net>' ed25519 sign never");
    ASSERT_EQ(made.status, 0) << made.output;
    auto colons = gpg("--with-colons --fingerprint bob@example.net");
    std::smatch m;
    // The match refers into colons.output, which therefore has to outlive it. Only the primary key
    // exists at this point, so the first fpr record is the right one; later a subkey would have
    // its own.
    ASSERT_TRUE(std::regex_search(colons.output, m, std::regex("fpr:::::::::([0-9A-F]{40}):"))) << colons.output;
    std::string fingerprint = m[1].str();
    auto sub = gpg("--passphrase '' --pinentry-mode loopback --quick-add-key " + fingerprint + " cv25519 encr never");
    ASSERT_EQ(sub.status, 0) << sub.output;
    auto exported = gpg("--armor --export bob@example.net");
    ASSERT_EQ(exported.status, 0);

    auto imported = pgp_import_peer_key(*m_store, *m_accounts, { account.id, "bob@example.net", exported.output });
    ASSERT_TRUE(imported) << diag(imported.error());
    // The exported key now carries two fingerprints, and the import must report the primary key's,
    // not the subkey's.
    EXPECT_EQ(*imported, "{\"fingerprint\":\"" + fingerprint + "\"}");

    // gpg prints fingerprints in groups of four; users type them in any case.
    std::string typed = "0x";
    // Forty digits in steps of four give ten groups, each followed by a space, including the last.
    // The prefix and all the spaces have to be stripped again before the comparison.
    for (std::size_t i = 0; i < fingerprint.size(); i += 4)
        typed += core::ascii_lowered(fingerprint.substr(i, 4)) + " ";
    ASSERT_TRUE(pgp_verify_peer_key(*m_store, *m_accounts, { account.id, typed, "bob@example.net" }));
    ASSERT_TRUE(pgp_distrust_peer_key(*m_store, *m_accounts, account.id, "bob@example.net"));
    auto listed = pgp_peer_keys(*m_store, *m_accounts, account.id);
    ASSERT_TRUE(listed);
    // The two fields are adjacent in the listing, so one search ties the Distrusted state to this
    // very fingerprint.
    EXPECT_NE(listed->find("\"fingerprint\":\"" + fingerprint + "\",\"trust\":\"Distrusted\""), std::string::npos)
        << *listed;
}

} // namespace
} // namespace accounts
