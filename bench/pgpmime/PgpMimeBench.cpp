// Sign+encrypt and decrypt+verify of a 1 MiB PGP/MIME message: ours in process against sqop
// doing the same OpenPGP work on the same keys and data (one process start per operation). Ours
// (the OpenPGP layer alone, and the whole PGP/MIME road) and sqop alternate run by run (seven
// runs, each the mean of five operations); min/median/max and the ratio of medians are printed.
// The Google Benchmark rows that follow time ours alone.
#include "core/Address.h"
#include "mime/Build.h"
#include "openpgp/Cert.h"
#include "openpgp/Engine.h"
#include "openpgp/Read.h"
#include "openpgp/Write.h"
#include "pgpmime/Entity.h"
#include "pgpmime/Open.h"
#include "pgpmime/Seal.h"
#include "../support/SideBySide.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

// Prepares alice's and bob's keys, a 1 MiB message and its encrypted forms in one shared fixture,
// then times the work at two depths: pgpmime calls on the whole message and openpgp calls on the
// inner entity alone. The fixture is built on first use and lives until the process exits, so its
// temporary folder stays available to the shell commands of the comparison. main runs the
// side-by-side comparisons first and the Google Benchmark rows after them. If sqop fails during
// set-up, its comparison and the row that decrypts its payload are skipped.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

std::string key_path(const std::string& name)
{
    return std::string(MAIL_SOURCE_DIR) + "/tests/data/pgp/" + name;
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// alice signs and encrypts, bob decrypts and verifies. Each engine holds its owner's secret
// certificate and the other's public one. A certificate that does not import, or a message that
// does not seal, ends construction with the exception thrown by value().
struct Fixture {
    openpgp::PgpEngine alice;
    openpgp::PgpEngine bob;
    mime::OutgoingMessage message;
    openpgp::SendDecision decision;
    std::string sealed;
    std::string dir;

    Fixture()
    {
        auto alice_addr = core::mailbox_address_new(std::nullopt, "alice", "example.org");
        auto bob_addr = core::mailbox_address_new(std::nullopt, "bob", "example.net");
        auto alice_sec = openpgp::import_secret_cert(read_file(key_path("alice.sec.asc"))).value();
        auto bob_sec = openpgp::import_secret_cert(read_file(key_path("bob.sec.asc"))).value();
        auto alice_pub = openpgp::import_public_cert(read_file(key_path("alice.pub.asc"))).value();
        auto bob_pub = openpgp::import_public_cert(read_file(key_path("bob.pub.asc"))).value();
        openpgp::install_identity(alice, alice_sec, alice_addr);
        openpgp::install_identity(bob, bob_sec, bob_addr);
        // Both directions are needed: alice encrypts to bob's certificate, and bob checks the
        // signature against alice's. This is the single peer put into alice's engine, which the
        // later uses of peers.begin() depend on.
        openpgp::insert_peer_entry(alice, bob_addr, bob_pub, core::TrustState::VerifiedKey,
            openpgp::KeySource::ManualImport, 1, openpgp::PreferEncrypt::Mutual);
        openpgp::insert_peer_entry(bob, alice_addr, alice_pub, core::TrustState::VerifiedKey,
            openpgp::KeySource::ManualImport, 1, openpgp::PreferEncrypt::Mutual);
        message.from = alice_addr;
        message.to = { bob_addr };
        message.subject = "benchmark";
        std::string body;
        body.reserve(1 << 20);
        for (std::size_t i = 0; body.size() < (1u << 20); ++i)
            body += "Line " + std::to_string(i) + " of the one mebibyte benchmark body, plain text.\n";
        // The loop ends with the first line that reaches 1,048,576 bytes, usually a little beyond
        // it. Cutting the excess makes the body exactly the size passed to SetBytesProcessed.
        body.resize(1 << 20);
        message.body_text = body;
        // Names bob by fingerprint, with the same key source and trust state as his entry in
        // alice's engine.
        decision = openpgp::EncryptSigned {
            { { bob_addr, { bob_pub.fingerprint(), openpgp::KeySource::ManualImport, core::TrustState::VerifiedKey } } }
        };
        // The opening benchmarks of the whole message use this result of our own seal, so they do
        // not depend on sqop.
        sealed = pgpmime::seal_message(alice, message, decision).value();

        char pattern[] = "/tmp/lp-pgp-bench-XXXXXX";
        dir = mkdtemp(pattern);
        auto pieces = pgpmime::build_inner_entity(message).value();
        // The entity is kept twice: the file is standard input for the sqop commands, and the
        // string feeds the direct openpgp calls.
        write_file(dir + "/inner.eml", pieces.inner);
        std::string cmd = "sqop encrypt --sign-with " + key_path("alice.sec.asc") + " " + key_path("bob.pub.asc")
            + " < " + dir + "/inner.eml > " + dir + "/payload.asc";
        // Zero means that the shell ran and the command succeeded. A missing sqop gives a non-zero
        // status, so absence and failure are handled alike.
        sqop_ok = std::system(cmd.c_str()) == 0;
        inner = pieces.inner;
        payload = read_file(dir + "/payload.asc");
    }
    ~Fixture()
    {
        std::string cmd = "rm -rf " + dir;
        (void)std::system(cmd.c_str());
    }
    // The initialiser runs before the constructor's body although it is written below it, so the
    // result assigned there stands.
    bool sqop_ok = false;
    std::string inner;
    std::string payload;
};

// A view, not a copy: the string must outlive the span. The fixture's strings do, since the
// fixture is static.
std::span<const std::uint8_t> bytes_of(const std::string& text)
{
    return { reinterpret_cast<const std::uint8_t*>(text.data()), text.size() };
}

// Callers fetch the fixture before their timing loops, so building it on the first call is not
// measured.
Fixture& fixture()
{
    static Fixture f;
    return f;
}

void BM_Ours_SignEncrypt_1MiB(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        auto sealed = pgpmime::seal_message(f.alice, f.message, f.decision);
        if (!sealed)
            state.SkipWithError("seal failed");
        benchmark::DoNotOptimize(sealed);
    }
    // Counts 1,048,576 bytes per iteration, the body alone, so the rate leaves out MIME headers
    // and the growth from encryption and armour.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_Ours_SignEncrypt_1MiB)->Unit(benchmark::kMillisecond);

void BM_Ours_DecryptVerify_1MiB(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        auto opened = pgpmime::open_message(f.bob, f.sealed, 1);
        // An opened result still carries its own signature state, so anything but Valid counts as
        // a failure; otherwise decryption without verification could be timed as the full work.
        if (!opened || opened->summary.signature != openpgp::SignatureState::Valid)
            state.SkipWithError("open failed");
        benchmark::DoNotOptimize(opened);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_Ours_DecryptVerify_1MiB)->Unit(benchmark::kMillisecond);

// The OpenPGP layer alone, on the same inner entity and payload that sqop handles.
void BM_Ours_OpenPgpOnly_SignEncrypt_1MiB(benchmark::State& state)
{
    Fixture& f = fixture();
    const openpgp::Cert& bob = f.alice.peers.begin()->second.certificate;
    for (auto _ : state) {
        // One time is taken per iteration and used for both key selections and the encryption, so
        // they judge validity at the same second. Selecting the keys is part of the measured work.
        std::int64_t now = openpgp::unix_now();
        auto subkey = openpgp::select_encryption_key(bob, now).value();
        auto signing = openpgp::select_signing_key(*f.alice.identity, now).value();
        auto armour = openpgp::encrypt_message(
            bytes_of(f.inner), { { &bob, subkey } }, openpgp::EncryptionSigner { &*f.alice.identity, signing }, now);
        if (!armour)
            state.SkipWithError("encrypt failed");
        benchmark::DoNotOptimize(armour);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_Ours_OpenPgpOnly_SignEncrypt_1MiB)->Unit(benchmark::kMillisecond);

void BM_Ours_OpenPgpOnly_DecryptVerify_1MiB(benchmark::State& state)
{
    Fixture& f = fixture();
    // The payload was written by sqop during set-up, so this row has no input without it.
    if (!f.sqop_ok) {
        state.SkipWithError("sqop not available");
        return;
    }
    // Collected once before the loop, which leaves the cost of gathering the peer certificates out
    // of the timing.
    openpgp::PeerCerts peers = openpgp::peer_certs_with_trust(f.bob);
    for (auto _ : state) {
        auto opened = openpgp::decrypt_pgp_message(bytes_of(f.payload), *f.bob.identity, peers, openpgp::unix_now());
        if (!opened || opened->summary.signature != openpgp::SignatureState::Valid)
            state.SkipWithError("decrypt failed");
        benchmark::DoNotOptimize(opened);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_Ours_OpenPgpOnly_DecryptVerify_1MiB)->Unit(benchmark::kMillisecond);

constexpr int k_rounds = 7;
constexpr int k_operations_per_run = 5;

// Mean seconds of one operation over a run; a failure is remembered.
template<typename F> double mean_of_run(F&& once, bool& failed)
{
    auto start = std::chrono::steady_clock::now();
    // once() stands on the left of the ||, so it is called even after an earlier failure. Every
    // run therefore does the full five operations, and the flag, once set, stays set.
    for (int i = 0; i < k_operations_per_run; ++i)
        failed = !once() || failed;
    // Five operations taking 50 ms together give 0.010 seconds.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / k_operations_per_run;
}

void sqop_side_by_side()
{
    Fixture& f = fixture();
    if (!f.sqop_ok) {
        std::printf("1 MiB sign+encrypt / decrypt+verify: sqop not available\n");
        return;
    }
    // The output is discarded, but the time still includes starting a shell through std::system as
    // well as sqop itself.
    const std::string encrypt = "sqop encrypt --sign-with " + key_path("alice.sec.asc") + " "
        + key_path("bob.pub.asc") + " < " + f.dir + "/inner.eml > /dev/null";
    // sqop refuses to overwrite its verifications file, so it is removed first.
    const std::string decrypt = "rm -f " + f.dir + "/ver && sqop decrypt --verify-with " + key_path("alice.pub.asc")
        + " --verifications-out " + f.dir + "/ver " + key_path("bob.sec.asc") + " < " + f.dir
        + "/payload.asc > /dev/null";
    const openpgp::Cert& bob = f.alice.peers.begin()->second.certificate;
    const openpgp::PeerCerts peers = openpgp::peer_certs_with_trust(f.bob);
    auto openpgp_encrypt = [&] {
        std::int64_t now = openpgp::unix_now();
        auto subkey = openpgp::select_encryption_key(bob, now);
        auto signing = openpgp::select_signing_key(*f.alice.identity, now);
        // A missing key is returned as a failed operation here, so the comparison goes on and
        // reports it instead of ending in an exception from value().
        if (!subkey || !signing)
            return false;
        return openpgp::encrypt_message(bytes_of(f.inner), { { &bob, *subkey } },
            openpgp::EncryptionSigner { &*f.alice.identity, *signing }, now)
            .has_value();
    };
    auto openpgp_decrypt = [&] {
        auto opened = openpgp::decrypt_pgp_message(bytes_of(f.payload), *f.bob.identity, peers, openpgp::unix_now());
        return opened && opened->summary.signature == openpgp::SignatureState::Valid;
    };
    auto pgpmime_seal = [&] { return pgpmime::seal_message(f.alice, f.message, f.decision).has_value(); };
    auto pgpmime_open = [&] {
        auto opened = pgpmime::open_message(f.bob, f.sealed, 1);
        return opened && opened->summary.signature == openpgp::SignatureState::Valid;
    };
    // The inner lambda keeps a reference to the caller's string. encrypt and decrypt are named
    // locals that live until this function returns; a temporary string passed here would be gone
    // before the first call.
    auto shell = [](const std::string& command) { return [&command] { return std::system(command.c_str()) == 0; }; };
    struct Line {
        const char* name;
        std::function<bool()> ours;
        std::function<bool()> peer;
    };
    // Each sqop command stands in two lines, so it is measured afresh beside each depth of our own
    // code.
    const Line lines[] = {
        { "1 MiB sign+encrypt, OpenPGP layer", openpgp_encrypt, shell(encrypt) },
        { "1 MiB sign+encrypt, whole PGP/MIME seal", pgpmime_seal, shell(encrypt) },
        { "1 MiB decrypt+verify, OpenPGP layer", openpgp_decrypt, shell(decrypt) },
        { "1 MiB decrypt+verify, whole PGP/MIME open", pgpmime_open, shell(decrypt) },
    };
    for (const Line& line : lines) {
        // Starts anew for each line but is shared by both sides, so the message below tells which
        // line failed, not which program.
        bool failed = false;
        bench_support::side_by_side(line.name, "sqop", k_rounds, [&] { return mean_of_run(line.ours, failed); },
            [&] { return mean_of_run(line.peer, failed); });
        if (failed)
            std::printf("%s: an operation failed\n", line.name);
    }
}

} // namespace

// Defined in GpgCompareBench.cpp: ours beside gpg, run by run.
void gpg_compare_side_by_side();

int main(int argc, char** argv)
{
    // The comparisons run before the library reads its arguments, so a flag such as
    // --benchmark_filter affects only the rows that follow.
    sqop_side_by_side();
    gpg_compare_side_by_side();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
