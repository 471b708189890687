// message_get through the dispatcher on the loopback Dovecot (plaintext port), calls for each
// of three 100 KiB messages (text+HTML; PGP/MIME signed and encrypted to the account's key by
// gpg; signed only), p95 of the calls; the same road stage by stage (key store engine,
// connect and login, SELECT, body fetch, open, metadata, logout, cache); and Python's imaplib
// fetching the same UID (connect, login, SELECT, UID FETCH BODY.PEEK[], logout) and parsing it with
// the email package. Ours and the peer alternate run by run (5 runs of 40 calls, p95 of each run).
#include "../../tests/credentials/FakeBackend.h"
#include "../../tests/support/ServerEnv.h"
#include "../support/SideBySide.h"
#include "accounts/PgpStore.h"
#include "app/AppState.h"
#include "commands/Dispatcher.h"
#include "core/Uuid.h"
#include "imap/Commands.h"
#include "imap/Fetch.h"
#include "mailops/AccountView.h"
#include "mailops/Caches.h"
#include "openpgp/Cert.h"
#include "pgpmime/Open.h"
#include "store/Db.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Runs a command through the shell and returns what it wrote to standard output. The exit status
// is dropped, so a failure shows up as empty or unexpected text; the same empty string comes back
// when the pipe can't be opened. pclose waits for the command to end, so files it writes are
// complete when sh returns.
std::string sh(const std::string& command)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// Reads in binary mode so that line endings stay as they are; a file that can't be opened gives an
// empty string.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

/// About 100 KiB of text lines.
std::string filler(std::size_t bytes, std::string_view word)
{
    std::string out;
    while (out.size() < bytes)
        out += std::string(word) + " line " + std::to_string(out.size()) + " of the benchmark body text\r\n";
    return out;
}

// The constructor returns early when a checked step fails and leaves ready false; callers must
// test it before using uids or folder. The destructor copes with such a half-built object by
// looking at which strings were filled.
struct World {
    std::map<std::string, std::string> env = lumenpost::testing::read_server_env();
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    commands::Dispatcher dispatcher;
    std::filesystem::path dir;
    std::unique_ptr<app::AppState> state;
    std::vector<std::thread> threads;
    std::string account;
    accounts::AccountView view;
    std::string folder;
    std::string gpg_home;
    std::map<std::string, std::uint32_t> uids;
    bool ready = false;

    World()
        : work(asio::make_work_guard(io))
        , dispatcher(io.get_executor())
    {
        // Without a server port nothing is created: no directory, no threads and no folder, so the
        // destructor has next to nothing to undo.
        if (!env.contains("LP_IMAP_PORT"))
            return;
        dir = std::filesystem::temp_directory_path() / ("lp-msgget-bench-" + core::uuid_v4());
        std::filesystem::create_directories(dir);
        auto db = store::database_open_with_db_key(dir, crypto::Key32::random());
        auto built = app::app_state_build(dir, *db, crypto::Key32::random(),
            credentials::CredentialStore(std::make_shared<credentials::testing::FaultyBackend>()), { "argon2id", 1, 8192, 1, 1 });
        if (!built)
            return;
        state = std::move(*built);
        dispatcher.register_state(state.get());
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([this] { io.run(); });

        store::Account a;
        a.id = core::uuid_v4_bytes();
        a.display_name = "Lumen";
        a.email_address = core::mailbox_address_new(std::nullopt, "lumen", "example.org");
        a.imap = { "127.0.0.1", static_cast<std::uint16_t>(std::stoi(env.at("LP_IMAP_PORT"))),
            store::TlsMode::PlaintextLocalhostOnly, "lumen", store::AuthMethod::Password };
        // Nothing in this benchmark sends mail, so the SMTP side is filled in just to complete the
        // record.
        a.smtp = { "127.0.0.1", 1, store::TlsMode::PlaintextLocalhostOnly, "lumen", store::AuthMethod::Password };
        // The same id text serves as the credential reference, the key under which the password is
        // stored, and the accountId in the message_get payload.
        a.credential_reference = store::uuid_text(a.id);
        if (!state->accounts->insert(a))
            return;
        account = store::uuid_text(a.id);
        (void)credentials::credential_set(state->pgp->credentials(), account, core::SecretString("lumen-pass"));
        view = accounts::account_view_from_record(a);
        // The identity must exist before the gpg steps, because its public key is exported and
        // imported into gpg as the recipient of the encrypted message.
        auto engine = accounts::pgp_identity_ensure(*state->pgp, view);
        if (!engine || !engine->engine.identity)
            return;
        auto armored = openpgp::armored_public(*engine->engine.identity);
        if (!armored)
            return;

        // The path is kept short because gpg-agent may put its socket here, and a Unix socket path
        // on Linux is limited to 108 bytes. The random number keeps runs apart.
        gpg_home = "/tmp/lp-bgpg-" + std::to_string(std::random_device {}() % 100000000);
        std::filesystem::create_directories(gpg_home);
        // gpg expects its home directory to be closed to other users and warns when it is not.
        std::filesystem::permissions(gpg_home, std::filesystem::perms::owner_all);
        // Batch mode and loopback pinentry keep gpg from opening a prompt, which would leave sh
        // waiting.
        const std::string gpg = "gpg --homedir " + gpg_home + " --batch --yes --pinentry-mode loopback --passphrase '' ";
        sh(gpg + "--quick-gen-key 'Peer <peer@example.org>' ed25519 sign,cert never 2>/dev/null");
        // The temporary stream is closed at the end of this statement, so the key is fully on disk
        // before the import reads it.
        std::ofstream(gpg_home + "/account.asc") << *armored;
        sh(gpg + "--import " + gpg_home + "/account.asc 2>/dev/null");
        std::string listed = sh(gpg + "--with-colons --list-keys lumen@example.org 2>/dev/null");
        // Picks the first fingerprint record, which belongs to the primary key. From
        // "fpr:::::::::ABCD:" the code first cuts the last colon and what follows, then keeps the
        // text after the colon that is now last, giving "ABCD".
        auto at = listed.find("\nfpr:");
        std::string fpr = listed.substr(at + 1, listed.find('\n', at + 1) - at - 1);
        fpr = fpr.substr(0, fpr.rfind(':'));
        fpr = fpr.substr(fpr.rfind(':') + 1);

        // A fresh random name gives the run a folder of its own, which the UID prediction below
        // relies on and which the destructor can delete whole.
        folder = "lp-bench-get-" + std::to_string(std::random_device {}() % 1000000000);
        const std::string doveadm = "doveadm -c " + env.at("LP_DOVECOT_CONF") + " ";
        sh(doveadm + "mailbox create -u lumen " + folder);
        const std::string head = "From: Peer <peer@example.org>\r\nTo: lumen@example.org\r\nDate: Tue, 15 Dec 2026 "
                                 "10:00:00 +0000\r\nMIME-Version: 1.0\r\n";
        // Two bodies of about 50 KiB, text and HTML, together give this message the size of the
        // other two.
        const std::string text = filler(50 * 1024, "plain");
        std::string html = "<html><body><p>" + filler(50 * 1024, "<b>html</b>") + "</p></body></html>\r\n";
        std::map<std::string, std::string> messages;
        messages["plain"] = head + "Subject: plain\r\nMessage-ID: <bench-plain@lp>\r\nContent-Type: multipart/alternative; "
                                   "boundary=\"alt\"\r\n\r\n--alt\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
            + text + "\r\n--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html + "\r\n--alt--\r\n";
        // The encrypted content is a complete MIME entity with its own Content-Type header, since
        // that is what a PGP/MIME reader parses after decryption.
        const std::string inner = "Content-Type: text/plain; charset=utf-8\r\n\r\n" + filler(100 * 1024, "secret");
        std::ofstream(gpg_home + "/inner", std::ios::binary) << inner;
        // The imported account key carries no certification in this keyring, so without the trust
        // model option batch mode would refuse to encrypt to it. Signing and encrypting happen in
        // one step, which leaves the signature inside the encrypted data.
        sh(gpg + "--trust-model always --armor -u peer@example.org -r " + fpr + " -s -e -o " + gpg_home + "/inner.asc "
            + gpg_home + "/inner 2>/dev/null");
        messages["encrypted"] = head
            + "Subject: encrypted\r\nMessage-ID: <bench-enc@lp>\r\nContent-Type: multipart/encrypted; "
              "protocol=\"application/pgp-encrypted\"; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: "
              "application/pgp-encrypted\r\n\r\nVersion: 1\r\n\r\n--b1\r\nContent-Type: application/octet-stream\r\n\r\n"
            + slurp(gpg_home + "/inner.asc") + "\r\n--b1--\r\n";
        // These exact bytes are signed and later placed unchanged between the boundaries. The CRLF
        // added before the closing boundary belongs to the delimiter and is not signed, so any
        // change to part after signing would break the signature.
        const std::string part = "Content-Type: text/plain; charset=utf-8\r\n\r\n" + filler(100 * 1024, "signed");
        std::ofstream(gpg_home + "/part", std::ios::binary) << part;
        // The digest must match the micalg value pgp-sha256 declared in the message header.
        sh(gpg + "--armor --digest-algo SHA256 -u peer@example.org --detach-sign -o " + gpg_home + "/part.asc "
            + gpg_home + "/part 2>/dev/null");
        messages["signed"] = head
            + "Subject: signed\r\nMessage-ID: <bench-sig@lp>\r\nContent-Type: multipart/signed; micalg=pgp-sha256; "
              "protocol=\"application/pgp-signature\"; boundary=\"s1\"\r\n\r\n--s1\r\n"
            + part + "\r\n--s1\r\nContent-Type: application/pgp-signature\r\n\r\n" + slurp(gpg_home + "/part.asc")
            + "\r\n--s1--\r\n";
        // The UID is read from the folder's uidnext just before each save, which holds as long as
        // nothing else delivers there. The map is walked in key order, so if uidnext starts at 1,
        // encrypted gets 1, plain 2 and signed 3.
        for (const auto& [kind, bytes] : messages) {
            std::string status = sh(doveadm + "mailbox status -u lumen uidnext " + folder);
            // The 8 is the length of "uidnext="; stoul then reads the digits and stops at the
            // first other character.
            uids[kind] = static_cast<std::uint32_t>(std::stoul(status.substr(status.find("uidnext=") + 8)));
            std::ofstream(gpg_home + "/msg", std::ios::binary) << bytes;
            sh(doveadm + "save -u lumen -m " + folder + " < " + gpg_home + "/msg");
        }
        // The folder is stored, as a listing leaves it, so each opening also writes the cache.
        store::Mailbox m;
        m.id = core::uuid_v4_bytes();
        m.account_id = a.id;
        m.display_name = folder;
        m.remote_identifier = folder;
        (void)state->mailboxes->upsert(m);
        // Set last, so true means that the account, the keys, the messages and the folder steps
        // have all been gone through.
        ready = true;
    }

    ~World()
    {
        // The threads must end before state is released, because handlers running on them may
        // still use it. Dropping the guard is what lets run() return, so it has to come before the
        // joins.
        work.reset();
        for (auto& t : threads)
            t.join();
        if (!folder.empty())
            sh("doveadm -c " + env.at("LP_DOVECOT_CONF") + " mailbox delete -u lumen " + folder + " 2>&1");
        if (!gpg_home.empty()) {
            // The agent gpg started for this home outlives the gpg commands, so it is told to stop
            // before its directory is removed.
            sh("gpgconf --homedir " + gpg_home + " --kill gpg-agent 2>&1");
            std::filesystem::remove_all(gpg_home);
        }
        state.reset();
        // The error_code overload reports a failed removal instead of throwing, which matters in a
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    /// One call through the dispatcher; true when it resolved.
    bool call(const std::string& name, std::string payload)
    {
        // The promise is shared with the responder, which runs it from whichever thread delivers
        // the reply, while the caller blocks on the future. The reply text is dropped; just the
        // success flag comes back.
        auto promise = std::make_shared<std::promise<bool>>();
        auto future = promise->get_future();
        auto responder = std::make_shared<commands::Responder>(
            [promise](bool ok, std::string) { promise->set_value(ok); });
        dispatcher.command_dispatch(commands::Invocation { name, commands::Payload(std::move(payload)), responder });
        return future.get();
    }
};

World& world()
{
    static World s_world;
    return s_world;
}

// Used on both sides: ours_p95 loops this many times, and peer_p95 passes the same number to the
// Python script.
constexpr int k_calls_per_run = 40;
constexpr int k_runs = 5;

/// p95 in seconds of k_calls_per_run message_get calls through the dispatcher.
double ours_p95(World& w, const std::string& kind)
{
    // The values are joined without JSON escaping, which works because they are a UUID, a name of
    // letters, digits and hyphens, and a number.
    const std::string payload = "{\"accountId\":\"" + w.account + "\",\"mailbox\":\"" + w.folder
        + "\",\"uid\":" + std::to_string(w.uids.at(kind)) + "}";
    std::vector<double> seconds;
    for (int i = 0; i < k_calls_per_run; ++i) {
        // The interval covers the whole round trip: dispatch, the work on an io thread and the
        // wake-up of this waiting thread.
        auto start = Clock::now();
        // A failed call ends the run with an exception, since a quick error would otherwise pull
        // the percentile down.
        if (!w.call("message_get", payload))
            throw std::runtime_error("message_get failed");
        seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    return bench_support::percentile(seconds, 0.95);
}

/// p95 in seconds of the same number of imaplib fetches with the email package's parse.
double peer_p95(World& w, const std::string& kind)
{
    // One Python process makes all the calls of a run and prints two numbers, p50 and p95.
    // MAIL_SOURCE_DIR is a string literal set by the build and is joined to the path at compile
    // time.
    std::string out = sh("/usr/bin/python3 " MAIL_SOURCE_DIR "/bench/commands/message_get_peer.py 127.0.0.1 "
        + w.env.at("LP_IMAP_PORT") + " lumen lumen-pass " + w.folder + " " + std::to_string(w.uids.at(kind)) + " "
        + std::to_string(k_calls_per_run));
    double p50 = 0, p95 = 0;
    if (std::sscanf(out.c_str(), "%lf %lf", &p50, &p95) != 2)
        throw std::runtime_error("imaplib peer failed");
    // The script's figure is in milliseconds and ours in seconds, so 25 becomes 0.025 before the
    // two are compared.
    return p95 / 1000.0;
}

/// The same road, stage by stage, timed in one coroutine per call; means over 200 calls.
void stages(benchmark::State& state, const char* kind)
{
    World& w = world();
    if (!w.ready) {
        state.SkipWithError("not ready");
        return;
    }
    std::map<std::string, double> total;
    int calls = 0;
    for (auto _ : state) {
        for (int i = 0; i < 200; ++i, ++calls) {
            // Each pass gets its own io_context, driven by this thread. The coroutine captures
            // locals by reference, which holds because io.run() doesn't return until the coroutine
            // has finished.
            asio::io_context io;
            asio::co_spawn(io, [&]() -> asio::awaitable<void> {
                auto t = Clock::now();
                // Charges the time since the previous lap to the named stage and restarts the
                // clock, so laps at 3 ms and 10 ms record 3 and 7. Each call must directly follow
                // its stage, or the next one is billed for the difference.
                auto lap = [&](const char* name) {
                    auto now = Clock::now();
                    total[name] += std::chrono::duration<double, std::milli>(now - t).count();
                    t = now;
                };
                auto engine = accounts::pgp_identity_ensure(*w.state->pgp, w.view);
                lap("engine");
                // Opens a new connection for each pass and hands over the password directly, so
                // reading the credential store is not part of this stage.
                auto session = co_await mailops::open_imap_session(mailops::imap_target_from_account(w.view, core::SecretString("lumen-pass"), w.state->tls));
                lap("connect_login");
                if (!session)
                    co_return;
                (void)co_await imap::imap_select(*session, w.folder);
                lap("select");
                auto raw = co_await imap::imap_fetch_body(*session, w.uids.at(kind));
                lap("fetch");
                if (!raw || !engine)
                    co_return;
                auto opened = pgpmime::open_message(engine->engine, *raw, 0);
                lap("open_parse_sanitise_decrypt");
                (void)co_await imap::imap_fetch_metadata(*session, w.uids.at(kind), w.uids.at(kind));
                lap("metadata");
                (void)co_await imap::imap_logout(*session);
                lap("logout");
                // The cache is written after the logout, and just for a message that opened. The
                // folder lookup finds the mailbox record that World stored under the same name.
                if (opened) {
                    auto folder = mailops::mailbox_cache_lookup(*w.state->mailboxes, *core::try_parse_uuid(w.account), w.folder);
                    core::Flags seen;
                    seen.seen = true;
                    if (folder)
                        (void)mailops::message_cache_remember(*w.state->messages, *core::try_parse_uuid(w.account), *folder,
                            w.uids.at(kind), opened->message, seen, opened->summary.body_encrypted, 0);
                }
                lap("cache");
            }, asio::detached);
            io.run();
        }
    }
    // Total milliseconds divided by the number of passes: 500 ms over 200 passes is reported as
    // 2.5.
    for (const auto& [name, sum] : total)
        state.counters[name + "_ms"] = sum / calls;
}

} // namespace

// One iteration is enough because stages itself makes 200 passes within it. The time the library
// prints is therefore for all 200, while the counters are per pass.
BENCHMARK_CAPTURE(stages, plain, "plain")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(stages, encrypted, "encrypted")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(stages, signed, "signed")->Iterations(1)->Unit(benchmark::kMillisecond);

// Side by side first (p95 of each run; ours and imaplib + email alternating run by run), then the
// stage breakdown.
int main(int argc, char** argv)
{
    World& w = world();
    if (!w.ready) {
        std::printf("message_get: Dovecot, gpg or the account are not ready (scripts/test-servers start)\n");
        // Returns success, so a machine without the test servers doesn't turn up as a failed run.
        return 0;
    }
    for (const char* kind : { "plain", "encrypted", "signed" }) {
        // One opening first, so the account's identity is unlocked once as in a running app.
        (void)ours_p95(w, kind);
        bench_support::side_by_side(std::string("message_get p95, ") + kind, "imaplib+email", k_runs,
            [&] { return ours_p95(w, kind); }, [&] { return peer_p95(w, kind); }, 1.1);
    }
    // The library reads its flags only now, so options such as a benchmark filter affect the stage
    // breakdown and not the side by side comparison above.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
