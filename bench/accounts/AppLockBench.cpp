// applock_unlock at the lock's real Argon2id parameters (131072 KiB, 3 passes, 4 lanes) against the
// argon2 command line over the same secret and salt (goal: at most 1.10 times its time), and
// applock_arm, which derives four times, against the same (goal: at most 4.4 times). Wall time:
// both sides run their four lanes on four threads. Ours and the command line alternate run by run,
// 5 runs each; each line gives min / median / max and the ratio of the medians.
#include "accounts/AppLock.h"
#include "accounts/AppLockAdmin.h"
#include "../../tests/credentials/FakeBackend.h"
#include "../support/SideBySide.h"
#include "core/Hex.h"
#include "core/Uuid.h"
#include "crypto/Aead.h"
#include "store/Db.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_pin = "482916";
// A printable 32-byte salt, so the command line can be given the very same bytes.
constexpr std::string_view k_salt = "lumenpost-bench-salt-0123456789a";

fs::path bench_dir()
{
    static const fs::path s_dir = [] {
        std::string pattern = (fs::temp_directory_path() / "lp-applock-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        return fs::path(pattern);
    }();
    return s_dir;
}

// An armed lock whose PIN envelope uses k_salt, written to the bench folder.
crypto::Key32 write_armed_lock()
{
    crypto::Key32 key = crypto::Key32::random();
    accounts::StoredLock lock;
    lock.version = 1;
    lock.vault_id = core::uuid_v4();
    auto envelope = *crypto::key_envelope_create(
        lock.vault_id, crypto::EnvelopeType::Passphrase, key, k_pin, accounts::applock_arming_kdf());
    // Same envelope, re-wrapped under the fixed salt (the wrapping is the envelope's own: Argon2id
    // KEK, then XChaCha20-Poly1305 over the key bound to the vault id and envelope type).
    envelope.salt.assign(k_salt.begin(), k_salt.end());
    auto kek = *crypto::derive_kek_argon2id(crypto::as_bytes(k_pin), envelope.salt, *envelope.kdf);
    envelope.sealed = *crypto::xchacha_seal(
        kek, crypto::canonical_aad({ { "vault", lock.vault_id }, { "envelope", "passphrase" } }), key.bytes());
    lock.pin = envelope;
    if (!accounts::stored_lock_save(bench_dir() / "applock.json", lock))
        std::abort();
    return key;
}

std::string argon2_command()
{
    auto kdf = accounts::applock_arming_kdf();
    return "printf '%s' '" + std::string(k_pin) + "' | argon2 '" + std::string(k_salt) + "' -id -t "
        + std::to_string(kdf.t_cost) + " -k " + std::to_string(kdf.m_cost_kib) + " -p "
        + std::to_string(kdf.parallelism) + " -l 32 -r";
}

double seconds_since(std::chrono::steady_clock::time_point began)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// One applock_unlock of the armed lock, in seconds (the check and the lock after it not counted).
double unlock_once()
{
    static const crypto::Key32 s_key = write_armed_lock();
    auto applock = accounts::applock_load(bench_dir(), accounts::applock_arming_kdf());
    if (!applock)
        std::abort();
    const core::SecretString pin(k_pin);
    auto began = std::chrono::steady_clock::now();
    auto unlocked = accounts::applock_unlock(**applock, pin, accounts::UnlockFactor::Pin);
    double seconds = seconds_since(began);
    if (!unlocked || !(*(*applock)->acquire().key() == s_key))
        std::abort();
    accounts::applock_lock(**applock);
    return seconds;
}

// One run of the argon2 command line (process start included), in seconds.
double argon2_cli_once()
{
    static const std::string s_command = argon2_command() + " > /dev/null";
    auto began = std::chrono::steady_clock::now();
    if (std::system(s_command.c_str()) != 0)
        std::abort();
    return seconds_since(began);
}

// One applock_arm of a fresh lock, in seconds.
struct ArmSetup {
    fs::path dir = bench_dir() / "arm";
    crypto::Key32 db_key = crypto::Key32::random();
    std::optional<store::Database> db;
    std::optional<store::AccountStore> accounts;
};

ArmSetup& arm_setup()
{
    static ArmSetup s_setup;
    if (!s_setup.db) {
        auto db = store::database_open_with_db_key(s_setup.dir, s_setup.db_key);
        if (!db)
            std::abort();
        s_setup.db.emplace(std::move(*db));
        s_setup.accounts.emplace(*s_setup.db, s_setup.db_key);
    }
    return s_setup;
}

double arm_once()
{
    auto& setup = arm_setup();
    // No account has a passphrase to move: the in-memory test store stands in for the keyring.
    credentials::CredentialStore credentials(std::make_shared<credentials::testing::FaultyBackend>());
    const core::SecretString pin(k_pin);
    fs::remove(setup.dir / "applock.json");
    auto applock = accounts::applock_load(setup.dir, accounts::applock_arming_kdf());
    if (!applock)
        std::abort();
    auto began = std::chrono::steady_clock::now();
    auto code = accounts::applock_arm(**applock, *setup.accounts, credentials, pin);
    double seconds = seconds_since(began);
    if (!code)
        std::abort();
    return seconds;
}

// The command line must compute the very key our derivation does, or the comparison means nothing.
bool same_derivation()
{
    std::FILE* pipe = ::popen(argon2_command().c_str(), "r");
    if (!pipe)
        return false;
    char line[256] = {};
    bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    std::string cli = read ? std::string(line) : std::string();
    while (!cli.empty() && (cli.back() == '\n' || cli.back() == '\r'))
        cli.pop_back();
    auto ours = crypto::derive_kek_argon2id(
        crypto::as_bytes(k_pin), crypto::as_bytes(k_salt), accounts::applock_arming_kdf());
    return ours && cli == core::hex_encode(ours->bytes());
}

} // namespace

int main()
{
    if (!same_derivation()) {
        std::fprintf(stderr, "argon2 command line missing or computing another key\n");
        return 1;
    }
    bench_support::side_by_side("applock_unlock", "argon2 CLI", 5, unlock_once, argon2_cli_once, 1.10);
    bench_support::side_by_side("applock_arm (four derivations)", "argon2 CLI", 5, arm_once, argon2_cli_once, 4.40);
    // Closed here, not at exit: the store's own statics may be gone by then.
    arm_setup().accounts.reset();
    arm_setup().db.reset();
    std::error_code ec;
    fs::remove_all(bench_dir(), ec);
    return 0;
}
