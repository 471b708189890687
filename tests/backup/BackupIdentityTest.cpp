// An account's OpenPGP identity travels through a backup: the key made in one installation is
// restored into a fresh one with its passphrase, and the restored identity signs what gpg verifies
// and decrypts what gpg encrypted to it; gpg also opens the restored secret key with the restored
// passphrase.
#include "BackupSupport.h"

#include "openpgp/Cert.h"
#include "openpgp/Read.h"
#include "openpgp/Write.h"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace backup::testing {
namespace {

struct CommandRun {
    int status = -1;
    std::string output;
};

CommandRun run_shell(const std::string& command)
{
    CommandRun result;
    std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return result;
    std::array<char, 4096> buffer {};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
        result.output.append(buffer.data(), n);
    result.status = ::pclose(pipe);
    return result;
}

std::span<const std::uint8_t> bytes_of(std::string_view text)
{
    return { reinterpret_cast<const std::uint8_t*>(text.data()), text.size() };
}

class BackupIdentityInterop : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::system("command -v gpg >/dev/null 2>&1") != 0) {
            const char* ci = std::getenv("CI");
            if (ci && std::string(ci) == "true")
                FAIL() << "gpg is required under CI";
            GTEST_SKIP() << "gpg is not installed";
        }
        m_dir = test_dir("identity");
        // gpg-agent's socket lives in the home folder: the path must stay short.
        m_home = fs::temp_directory_path() / ("lpbk-gpg-" + std::to_string(::getpid()));
        fs::remove_all(m_home);
        fs::create_directories(m_home);
        fs::permissions(m_home, fs::perms::owner_all);
    }
    void TearDown() override
    {
        if (!m_home.empty())
            (void)run_shell("GNUPGHOME='" + m_home.string() + "' gpgconf --kill gpg-agent");
        std::error_code ignored;
        fs::remove_all(m_home, ignored);
        fs::remove_all(m_dir, ignored);
    }
    CommandRun gpg(const std::string& arguments)
    {
        return run_shell("GNUPGHOME='" + m_home.string() + "' gpg --batch --no-tty " + arguments);
    }
    std::string write(std::string_view name, std::string_view text)
    {
        auto path = m_dir / name;
        spit(path, text);
        return path.string();
    }

    fs::path m_dir;
    fs::path m_home;
};

TEST_F(BackupIdentityInterop, RestoredIdentitySignsAndDecryptsWithGpgAsThePeer)
{
    Keys keys;
    Installation source(m_dir / "source", keys);
    fill(source, 2, 1, 2);
    auto listed = source.accounts->list();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    // Only the first account has an identity; the second must come back without one.
    const auto view = accounts::account_view_from_record(listed->front());
    auto made = accounts::pgp_identity_ensure(*source.key_store, view);
    ASSERT_TRUE(made) << made.error().diagnostic.value_or("");
    ASSERT_TRUE(made->engine.identity);
    const std::string fingerprint = made->engine.identity->fingerprint();
    const std::string source_passphrase = source.backend->entries().at("pgp:" + view.id);

    const fs::path file = m_dir / "identity.lumenpostbackup";
    ASSERT_TRUE(backup_export(source.handles(), file, "correct horse battery staple", small_kdf()));

    Installation target(m_dir / "target", Keys {});
    auto report = restore_backup_archive(target.handles(), file, "correct horse battery staple");
    ASSERT_TRUE(report) << report.error().diagnostic.value_or("");
    EXPECT_EQ(report->identities_restored, 1u);
    EXPECT_EQ(target.backend->entries().at("pgp:" + view.id), source_passphrase);
    const auto second_view = accounts::account_view_from_record(listed->back());
    EXPECT_FALSE(target.key_store->find_account(second_view.id));

    // The restored store opens the same identity (none is made afresh) with the restored passphrase.
    auto restored = accounts::pgp_identity_ensure(*target.key_store, view);
    ASSERT_TRUE(restored) << restored.error().diagnostic.value_or("");
    ASSERT_TRUE(restored->engine.identity);
    const openpgp::Cert& identity = *restored->engine.identity;
    EXPECT_EQ(identity.fingerprint(), fingerprint);

    auto public_key = openpgp::armored_public(identity);
    ASSERT_TRUE(public_key);
    auto imported = gpg("--import '" + write("public.asc", *public_key) + "'");
    ASSERT_EQ(imported.status, 0) << imported.output;

    // Signs: a detached signature over the data that gpg checks against the public key.
    const std::string data = "Restored identities sign this text.\r\n";
    const auto now = openpgp::unix_now();
    auto key = openpgp::select_signing_key(restored->engine.context, identity, now);
    ASSERT_TRUE(key) << key.error().diagnostic.value_or("");
    auto signature = openpgp::sign_detached(restored->engine.context, bytes_of(data), identity, *key, now);
    ASSERT_TRUE(signature) << signature.error().diagnostic.value_or("");
    const std::string data_file = write("data.txt", data);
    auto verified = gpg("--status-fd 1 --verify '" + write("data.sig", signature->armored) + "' '" + data_file + "'");
    ASSERT_EQ(verified.status, 0) << verified.output;
    EXPECT_NE(verified.output.find("[GNUPG:] VALIDSIG " + fingerprint), std::string::npos) << verified.output;
    // The same signature over other bytes fails.
    auto tampered = gpg("--verify '" + write("data.sig2", signature->armored) + "' '" + write("other.txt", "x") + "'");
    EXPECT_NE(tampered.status, 0) << tampered.output;

    // Decrypts: gpg encrypts to the public key, the restored identity opens it.
    auto encrypted = gpg("--trust-model always --armor -r " + fingerprint + " -o '" + (m_dir / "data.asc").string()
        + "' --encrypt '" + data_file + "'");
    ASSERT_EQ(encrypted.status, 0) << encrypted.output;
    const std::string ciphertext = slurp(m_dir / "data.asc");
    auto opened = openpgp::decrypt_pgp_message(restored->engine.context, bytes_of(ciphertext), identity, {}, now);
    ASSERT_TRUE(opened) << opened.error().diagnostic.value_or("");
    EXPECT_EQ(opened->plaintext.view(), data);

    // gpg opens the restored secret key with the restored passphrase, and not with another.
    auto stored = target.key_store->find_account(view.id);
    ASSERT_TRUE(stored);
    auto secret = gpg("--import '" + write("secret.asc", stored->encrypted_secret_key) + "'");
    ASSERT_EQ(secret.status, 0) << secret.output;
    const std::string restored_passphrase = target.backend->entries().at("pgp:" + view.id);
    auto wrong = gpg("--pinentry-mode loopback --passphrase wrong -u " + fingerprint + " -o '"
        + (m_dir / "bad.gpg").string() + "' --sign '" + data_file + "'");
    EXPECT_NE(wrong.status, 0) << wrong.output;
    auto signed_by_gpg = gpg("--pinentry-mode loopback --passphrase '" + restored_passphrase + "' -u " + fingerprint
        + " -o '" + (m_dir / "data.gpg").string() + "' --sign '" + data_file + "'");
    ASSERT_EQ(signed_by_gpg.status, 0) << signed_by_gpg.output;
}

} // namespace
} // namespace backup::testing
