// The Python peer (written from the file format alone) opens what we export, and what it writes
// our restore accepts.
#include "BackupSupport.h"

#include "crypto/Aead.h"
#include "crypto/Hashes.h"

#include <cstdio>
#include <gtest/gtest.h>

namespace backup::testing {
namespace {

// Holds a space and two non-ASCII letters, so both sides must derive the key from the same UTF-8
// bytes. It goes into shell commands between single quotes, so it must not contain one itself.
constexpr std::string_view k_backup_interop_pass = "peer passphrase ünï";
const std::string k_peer = std::string(MAIL_SOURCE_DIR) + "/tests/backup/backup_peer.py";

// Associated data built from no pairs, in hex so that its bytes survive as a command-line
// argument; the peer gets the same value for opening and for writing.
std::string label_hex()
{
    return crypto::to_hex(crypto::canonical_aad(std::initializer_list<crypto::AadPair> {}));
}

// Answers the wait status from pclose, not a plain exit code: 0 means the command exited with 0,
// and -1 that no pipe could be opened. Only standard output is captured.
int run(const std::string& command, std::string* out = nullptr)
{
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    std::string text;
    char buffer[65536];
    std::size_t n;
    // Reads to end of file before pclose, so a plaintext larger than the pipe's capacity neither
    // stalls the command nor gets cut off.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, n);
    if (out)
        *out = std::move(text);
    return ::pclose(pipe);
}

bool peer_available()
{
    return run("/usr/bin/python3 -c 'import nacl, argon2' 2>/dev/null && command -v b3sum >/dev/null") == 0;
}

TEST(BackupInterop, PeerOpensOurFileAndWritesOneWeRestore)
{
    // A missing tool fails the test where CI is set, so the check can't silently drop out there;
    // elsewhere it only skips.
    if (!peer_available()) {
        if (std::getenv("CI"))
            FAIL() << "python3-nacl, python3-argon2 and b3sum are needed";
        GTEST_SKIP() << "python3-nacl, python3-argon2 or b3sum missing";
    }
    const fs::path root = test_dir("");
    fs::create_directories(root);
    Keys a, b;
    Installation source(root / "source", a);
    fill(source, 2, 2, 12);
    const fs::path file = root / "ours.lumenpostbackup";
    auto counts = backup_export(source.handles(), file, std::string(k_backup_interop_pass), small_kdf());
    ASSERT_TRUE(counts);

    std::string plaintext;
    ASSERT_EQ(run("/usr/bin/python3 " + k_peer + " open '" + file.string() + "' '" + std::string(k_backup_interop_pass) + "' "
                  + label_hex(),
                  &plaintext),
        0);
    auto payload = decode_backup_payload(plaintext);
    ASSERT_TRUE(payload) << payload.error();
    EXPECT_EQ(payload->accounts, *source.accounts->list());
    EXPECT_EQ(payload->contacts, *source.contacts->list());
    EXPECT_EQ(payload->rules, *source.rules->load());
    EXPECT_EQ(payload->prefs, *store::list_prefs(*source.prefs));
    EXPECT_EQ(payload->messages.size(), 12u);
    // Two accounts with two mailboxes each.
    EXPECT_EQ(payload->mailboxes.size(), 4u);

    spit(root / "plain.json", plaintext);
    const fs::path theirs = root / "theirs.json";
    ASSERT_EQ(run("/usr/bin/python3 " + k_peer + " write '" + (root / "plain.json").string() + "' '"
                  + std::string(k_backup_interop_pass) + "' " + label_hex() + " '" + theirs.string() + "' 8192 1 4"),
        0);
    // Has its own keys, so the restore can't lean on the source's; the passphrase alone must open
    // the file.
    Installation target(root / "target", b);
    auto report = restore_backup_archive(target.handles(), theirs, std::string(k_backup_interop_pass));
    ASSERT_TRUE(report) << report.error().diagnostic.value_or("");
    EXPECT_EQ(report->counts, *counts);
    EXPECT_EQ(*target.accounts->list(), *source.accounts->list());
    EXPECT_EQ(*target.contacts->list(), *source.contacts->list());
    EXPECT_EQ(*store::list_prefs(*target.prefs), *store::list_prefs(*source.prefs));
    fs::remove_all(root);
}

} // namespace
} // namespace backup::testing
