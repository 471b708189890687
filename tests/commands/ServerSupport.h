// Helpers of the server command tests: an account added through account_add against the shared
// Dovecot and SMTP peer, a stored folder row, a private Dovecot that can be stopped, and gpg in a
// throw-away home for signed, encrypted and Autocrypt messages.
#pragma once

#include "../mailops/Support.h"
#include "Harness.h"
#include "accounts/PgpStore.h"
#include "openpgp/Cert.h"

#include <fstream>
#include <random>

namespace commands::testing {

using mailops::testing::Doveadm;
using mailops::testing::PrivateDovecot;
using mailops::testing::server_env;
using mailops::testing::shell;
using mailops::testing::simple_message;
using mailops::testing::unique_name;

// Values are spliced in as they are, so they must not hold characters that JSON would escape. The
// ports are passed as text but stand without quotes and so are read as numbers.
inline std::string setup_input(const std::map<std::string, std::string>& env, std::string_view imap_port,
    std::string_view smtp_port, std::string_view password = "lumen-pass", std::string_view username = "lumen",
    std::string_view imap_tls = "plaintext_localhost_only", std::string_view smtp_tls = "plaintext_localhost_only")
{
    return R"({"input":{"display_name":"Lumen","email_address":"lumen@example.org","imap_host":"127.0.0.1","imap_port":)"
        + std::string(imap_port) + R"(,"imap_tls":")" + std::string(imap_tls)
        + R"(","smtp_host":"127.0.0.1","smtp_port":)" + std::string(smtp_port) + R"(,"smtp_tls":")"
        + std::string(smtp_tls) + R"(","username":")" + std::string(username)
        + R"(","password":")" + std::string(password) + "\"}}";
    (void)env;
}

/// The id member of an account view reply.
inline std::string id_of(const Reply& reply)
{
    // The opening quote belongs to the pattern, so a member such as account_id does not match. The
    // first match wins.
    auto at = reply.json.find("\"id\":\"");
    if (at == std::string::npos)
        return "";
    // Skips the six characters of "id":" and takes the 36 of a UUID in text form.
    return reply.json.substr(at + 6, 36);
}

// rest must be empty or begin with its own comma, as it follows the account id directly.
inline std::string adder_payload(const std::string& account, const std::string& rest)
{
    return R"({"accountId":")" + account + "\"" + rest + "}";
}

/// A stored folder row, as a folder listing would have left it.
inline store::Mailbox plant_folder(app::AppState& state, const std::string& account_id, std::string name,
    store::SpecialUse use = store::SpecialUse::Custom, std::optional<std::uint32_t> uid_validity = std::nullopt)
{
    store::Mailbox m;
    m.id = core::uuid_v4_bytes();
    // The id is used without a check, so account_id must be valid UUID text.
    m.account_id = *core::try_parse_uuid(account_id);
    // The name is copied here and moved on the next line; the other order would leave the display
    // name without its text.
    m.display_name = name;
    m.remote_identifier = std::move(name);
    m.special_use = use;
    m.uid_validity = uid_validity;
    // The returned row carries the id that the store answered with, not the one made above, so
    // tests can refer to the stored row.
    auto id = state.mailboxes->upsert(m);
    EXPECT_TRUE(id.has_value());
    m.id = id.value_or(m.id);
    return m;
}

// Returns the first column of the first row as text and "NULL" for an SQL null. An empty result
// can mean no row, a failed statement or an empty value.
inline std::string scalar(app::AppState& state, const std::string& sql)
{
    auto lock = state.db.lock();
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(lock.handle(), sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(st, 0);
        // Copied before the statement is finalized, because SQLite frees the text then. Finalizing
        // a null statement, as after a failed prepare, does nothing.
        out = text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    sqlite3_finalize(st);
    return out;
}

// Matches do not overlap: "aa" in "aaaa" counts 2, at positions 0 and 2. The needle must not be
// empty, as the search advances by its length.
inline std::size_t count_of(const std::string& haystack, std::string_view needle)
{
    std::size_t n = 0;
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size()))
        ++n;
    return n;
}

// A file that cannot be opened reads as an empty string.
inline std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

/// gpg in its own short-lived home with one correspondent key, peer@example.org.
class Gpg {
public:
    Gpg()
        : m_home("/tmp/lp-gpg-" + std::to_string(std::random_device {}() % 100000000))
    {
        std::filesystem::create_directories(m_home);
        // gpg warns about a home that other users can enter.
        std::filesystem::permissions(m_home, std::filesystem::perms::owner_all);
        // The primary key signs and certifies; encryption needs the subkey added below, and adding
        // that takes the fingerprint, hence the lookup in between.
        run("--quick-gen-key 'Peer <peer@example.org>' ed25519 sign,cert never");
        m_fpr = fingerprint("peer@example.org");
        run("--quick-add-key " + m_fpr + " cv25519 encr never");
    }
    ~Gpg()
    {
        // The agent works on this home, so it is stopped before the directory goes.
        shell("gpgconf --homedir '" + m_home + "' --kill gpg-agent 2>&1", true);
        // With an error code, remove_all reports file errors instead of throwing out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(m_home, ec);
    }
    const std::string& peer_fingerprint() const { return m_fpr; }

    std::string run(const std::string& args)
    {
        // Batch mode, loopback and the empty passphrase keep gpg from prompting. Its messages are
        // dropped, so the result is standard output alone.
        return shell("gpg --homedir '" + m_home + "' --batch --yes --pinentry-mode loopback --passphrase '' " + args
            + " 2>/dev/null");
    }
    std::string fingerprint(const std::string& who)
    {
        auto out = run("--with-colons --list-keys '" + who + "'");
        // gpg lists the primary key before its subkeys, so the first fpr line is the primary's.
        auto at = out.find("\nfpr:");
        if (at == std::string::npos)
            return "";
        auto line = out.substr(at + 1, out.find('\n', at + 1) - at - 1);
        // fpr:::::::::FINGERPRINT:
        std::size_t field = 0, start = 0;
        // The fingerprint follows the ninth colon: in fpr:::::::::ABCD: that colon is at index 11,
        // so start is 12 and the value ends at the next colon.
        for (std::size_t i = 0; i < line.size(); ++i)
            if (line[i] == ':' && ++field == 9)
                start = i + 1;
        return line.substr(start, line.find(':', start) - start);
    }
    /// The folded Autocrypt header of the peer key (CRLF, ends with CRLF).
    std::string autocrypt_header()
    {
        std::string keydata = shell("gpg --homedir '" + m_home + "' --batch --export peer@example.org 2>/dev/null | base64 -w0");
        std::string out = "Autocrypt: addr=peer@example.org; prefer-encrypt=mutual; keydata=";
        // Each piece starts on a new line with a space, which marks a continued header. 150
        // characters give pieces of 72, 72 and 6.
        for (std::size_t i = 0; i < keydata.size(); i += 72)
            out += "\r\n " + keydata.substr(i, 72);
        return out + "\r\n";
    }
    std::string write(const std::string& name, const std::string& bytes)
    {
        std::string path = m_home + "/" + name;
        // The temporary stream closes at the end of the statement, so gpg finds the complete file.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    std::string detach_sign(const std::string& bytes)
    {
        auto in = write("part", bytes);
        run("--armor --digest-algo SHA256 -u peer@example.org --detach-sign -o '" + in + ".asc' '" + in + "'");
        return read_file(in + ".asc");
    }
    /// Imports the armoured key and encrypts the bytes to it (and signs with the peer key).
    std::string encrypt_to(const std::string& armored_key, const std::string& bytes)
    {
        auto key = write("recipient.asc", armored_key);
        run("--import '" + key + "'");
        auto in = write("plain", bytes);
        // Lists the key from the file rather than the keyring, which also holds the peer key.
        auto recipient = run("--with-colons --import-options show-only --import '" + key + "'");
        auto at = recipient.find("\nfpr:");
        std::string fpr = recipient.substr(at + 1);
        fpr = fpr.substr(0, fpr.find('\n'));
        // Works from the end: fpr:::::::::ABCD: loses its last colon, then what follows the
        // previous one is ABCD.
        fpr = fpr.substr(0, fpr.rfind(':'));
        fpr = fpr.substr(fpr.rfind(':') + 1);
        // The imported key has no trust assigned and batch mode cannot ask, so the trust model
        // lets gpg use it. The one operation requested is -e, encryption.
        run("--trust-model always --armor -r " + fpr + " -o '" + in + ".asc' -e '" + in + "'");
        return read_file(in + ".asc");
    }

private:
    std::string m_home;
    std::string m_fpr;
};

} // namespace commands::testing
