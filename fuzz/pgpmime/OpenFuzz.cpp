// Feeds arbitrary bytes to open_message as bob, holding alice's and carol's keys: Autocrypt
// intake, PGP/MIME detection, decryption and verification, the sender and display-name checks
// and the protected-header comparison.
#include "core/Address.h"
#include "openpgp/Cert.h"
#include "openpgp/Engine.h"
#include "pgpmime/Open.h"

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace {

std::string key_file(const std::string& name)
{
    std::ifstream in(std::string(MAIL_SOURCE_DIR) + "/tests/data/pgp/" + name, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

const openpgp::PgpEngine& base_engine()
{
    static const openpgp::PgpEngine engine = [] {
        openpgp::PgpEngine made;
        openpgp::install_identity(made, openpgp::import_secret_cert(key_file("bob.sec.asc")).value(),
            core::mailbox_address_new(std::nullopt, "bob", "example.net"));
        openpgp::insert_peer_entry(made, core::mailbox_address_new(std::nullopt, "alice", "example.org"),
            openpgp::import_public_cert(key_file("alice.pub.asc")).value(), core::TrustState::VerifiedKey,
            openpgp::KeySource::ManuallyVerified, 1, openpgp::PreferEncrypt::Mutual);
        openpgp::insert_peer_entry(made, core::mailbox_address_new(std::nullopt, "carol", "example.com"),
            openpgp::import_public_cert(key_file("carol.pub.asc")).value(), core::TrustState::UnverifiedKey,
            openpgp::KeySource::Autocrypt, 1, openpgp::PreferEncrypt::Mutual);
        return made;
    }();
    return engine;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    openpgp::PgpEngine engine = base_engine();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    (void)pgpmime::open_message(engine, input, 1);
    return 0;
}
