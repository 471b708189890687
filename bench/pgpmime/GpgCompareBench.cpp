// Open and seal (sign + encrypt) of a 10 KiB message with the engine's kept librnp context,
// side by side with `gpg --batch` doing the OpenPGP work on the same keys (one process per
// operation, as a mail client driving gpg would), for Ed25519 and RSA-3072 keys. The
// "fresh context" lines copy the engine first, so every operation builds its context and reloads
// its keys again: the cost the kept context removes. Ours and gpg alternate run by run (seven
// runs, each the mean of ten operations); min/median/max and the ratio of medians are printed.
#include "../support/SideBySide.h"
#include "core/Address.h"
#include "mime/Build.h"
#include "openpgp/Cert.h"
#include "openpgp/Engine.h"
#include "pgpmime/Entity.h"
#include "pgpmime/Open.h"
#include "pgpmime/Seal.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

std::string key_path(const std::string& name)
{
    return std::string(MAIL_SOURCE_DIR) + "/tests/data/pgp/" + name;
}

bool run(const std::string& command)
{
    return std::system(command.c_str()) == 0;
}

struct Pair {
    const char* sender;
    const char* sender_domain;
    const char* recipient;
    const char* recipient_domain;
};

// Sender and recipient engines, a 10 KiB message sealed once, and two gpg homes holding the same keys.
struct Side {
    openpgp::PgpEngine sender;
    openpgp::PgpEngine recipient;
    mime::OutgoingMessage message;
    openpgp::SendDecision decision;
    std::string sealed;
    std::string dir;
    std::string recipient_uid;
    bool gpg_ok = false;

    explicit Side(const Pair& pair)
    {
        auto from = core::mailbox_address_new(std::nullopt, pair.sender, pair.sender_domain);
        auto to = core::mailbox_address_new(std::nullopt, pair.recipient, pair.recipient_domain);
        std::string s = pair.sender;
        std::string r = pair.recipient;
        auto sender_pub = openpgp::import_public_cert(read_file(key_path(s + ".pub.asc"))).value();
        auto recipient_pub = openpgp::import_public_cert(read_file(key_path(r + ".pub.asc"))).value();
        openpgp::install_identity(
            sender, openpgp::import_secret_cert(read_file(key_path(s + ".sec.asc"))).value(), from);
        openpgp::install_identity(
            recipient, openpgp::import_secret_cert(read_file(key_path(r + ".sec.asc"))).value(), to);
        openpgp::insert_peer_entry(sender, to, recipient_pub, core::TrustState::VerifiedKey,
            openpgp::KeySource::ManualImport, 1, openpgp::PreferEncrypt::Mutual);
        openpgp::insert_peer_entry(recipient, from, sender_pub, core::TrustState::VerifiedKey,
            openpgp::KeySource::ManualImport, 1, openpgp::PreferEncrypt::Mutual);
        message.from = from;
        message.to = { to };
        message.subject = "benchmark";
        std::string body;
        for (std::size_t i = 0; body.size() < 10240; ++i)
            body += "Line " + std::to_string(i) + " of the ten kibibyte benchmark body.\n";
        body.resize(10240);
        message.body_text = body;
        decision = openpgp::EncryptSigned {
            { { to, { recipient_pub.fingerprint(), openpgp::KeySource::ManualImport, core::TrustState::VerifiedKey } } }
        };
        sealed = pgpmime::seal_message(sender, message, decision).value();
        recipient_uid = r + "@" + pair.recipient_domain;

        char pattern[] = "/tmp/lp-gpg-bench-XXXXXX";
        dir = mkdtemp(pattern);
        std::string quiet = " >/dev/null 2>&1";
        std::string gpg = "gpg --batch --quiet --homedir ";
        gpg_ok = run("mkdir -m 700 " + dir + "/send " + dir + "/recv")
            && run(gpg + dir + "/send --import " + key_path(s + ".sec.asc") + " " + key_path(r + ".pub.asc") + quiet)
            && run(gpg + dir + "/recv --import " + key_path(r + ".sec.asc") + " " + key_path(s + ".pub.asc") + quiet);
        write_file(dir + "/inner.eml", pgpmime::build_inner_entity(message).value().inner);
        gpg_ok = gpg_ok && run(seal_command() + " > " + dir + "/payload.asc");
    }

    std::string seal_command() const
    {
        return "gpg --batch --quiet --homedir " + dir + "/send --trust-model always --armor --sign --encrypt -r "
            + recipient_uid + " < " + dir + "/inner.eml";
    }

    std::string open_command() const
    {
        return "gpg --batch --quiet --homedir " + dir + "/recv --trust-model always --decrypt < " + dir
            + "/payload.asc > /dev/null 2>&1";
    }

    ~Side()
    {
        run("gpgconf --homedir " + dir + "/send --kill gpg-agent >/dev/null 2>&1");
        run("gpgconf --homedir " + dir + "/recv --kill gpg-agent >/dev/null 2>&1");
        run("rm -rf " + dir);
    }
};

// Each side is a static made on first use, after librnp's own statics, so it is destroyed
// before them at exit (a context destroyed after Botan's allocator would crash).
Side& side(const std::string& kind)
{
    if (kind == "ed25519") {
        static Side ed25519 { Pair { "alice", "example.org", "bob", "example.net" } };
        return ed25519;
    }
    static Side rsa3072 { Pair { "ruth", "example.org", "rolf", "example.net" } };
    return rsa3072;
}

// One seal or open with our engine (a copy of it when `fresh`); false on failure.
bool ours_once(Side& s, bool sealing, bool fresh)
{
    if (sealing) {
        openpgp::PgpEngine copy;
        const openpgp::PgpEngine* engine = &s.sender;
        if (fresh) {
            copy = s.sender;
            engine = &copy;
        }
        return pgpmime::seal_message(*engine, s.message, s.decision).has_value();
    }
    openpgp::PgpEngine copy;
    openpgp::PgpEngine* engine = &s.recipient;
    if (fresh) {
        copy = s.recipient;
        engine = &copy;
    }
    auto opened = pgpmime::open_message(*engine, s.sealed, 1);
    return opened && opened->summary.signature == openpgp::SignatureState::Valid;
}

constexpr int k_rounds = 7;
constexpr int k_operations_per_run = 10;

// Mean seconds of one operation over a run; a failure counts and is reported once.
template<typename F> double mean_of_run(F&& once, bool& failed)
{
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < k_operations_per_run; ++i)
        failed = !once() || failed;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / k_operations_per_run;
}

} // namespace

void gpg_compare_side_by_side()
{
    for (std::string kind : { "ed25519", "rsa3072" }) {
        Side& s = side(kind);
        if (!s.gpg_ok) {
            std::printf("10 KiB seal/open, %s: gpg not available\n", kind.c_str());
            continue;
        }
        for (bool sealing : { true, false }) {
            const std::string command = sealing ? s.seal_command() + " > /dev/null 2>&1" : s.open_command();
            for (bool fresh : { false, true }) {
                bool failed = false;
                const std::string name = std::string("10 KiB ") + (sealing ? "seal" : "open") + ", " + kind
                    + (fresh ? ", fresh context" : "");
                bench_support::side_by_side(name, "gpg", k_rounds,
                    [&] { return mean_of_run([&] { return ours_once(s, sealing, fresh); }, failed); },
                    [&] { return mean_of_run([&] { return run(command); }, failed); });
                if (failed)
                    std::printf("%s: an operation failed\n", name.c_str());
            }
        }
    }
}
