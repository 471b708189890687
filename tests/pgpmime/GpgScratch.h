// A scratch directory with the test keys and a private GnuPG home, the tool checks and the
// envelopes the interop tests wrap gpg's and sqop's output in.
#pragma once

#include "Support.h"

#include "pgpmime/Entity.h"

#include <filesystem>
#include <unistd.h>

namespace pgpmime::test {

// Asks the shell to look the tool up and relies on its exit status. The name is placed in the
// command line unchanged, so pass a plain command name.
inline bool have_tool(const char* tool)
{
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Has to be a macro: FAIL and GTEST_SKIP return from the enclosing function, so they must expand
// in the test body itself. A missing tool skips the test, unless CI is exactly "true", when it
// fails so that the interop tests cannot silently drop out.
#define REQUIRE_TOOL(tool)                                                                                             \
    do {                                                                                                               \
        if (!have_tool(tool)) {                                                                                        \
            const char* ci = std::getenv("CI");                                                                        \
            if (ci != nullptr && std::string(ci) == "true")                                                            \
                FAIL() << tool << " is required under CI";                                                             \
            GTEST_SKIP() << tool << " not installed";                                                                  \
        }                                                                                                              \
    } while (false)

// A scratch directory with the test keys and a private GnuPG home holding them.
class Scratch {
public:
    Scratch()
    {
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/lp-pgp-interop-XXXXXX";
        m_dir = mkdtemp(pattern);
        for (const char* who : { "alice", "bob" }) {
            write(std::string(who) + ".pub.asc", read_data(std::string(who) + ".pub.asc"));
            write(std::string(who) + ".sec.asc", read_data(std::string(who) + ".sec.asc"));
        }
        // The home starts without keys; the files written above enter it through gpg_import.
        // Owner-only permissions matter because gpg warns about a home directory that others can
        // access.
        std::filesystem::create_directory(m_dir + "/gnupg");
        std::filesystem::permissions(m_dir + "/gnupg", std::filesystem::perms::owner_all);
    }
    ~Scratch()
    {
        // Stops gpg's background daemons for this home before the directory that holds their files
        // is removed.
        run("gpgconf --homedir " + m_dir + "/gnupg --kill all >/dev/null 2>&1");
        // Selects the overload of remove_all that reports errors instead of throwing, as an
        // exception leaving a destructor would end the program.
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    std::string path(const std::string& name) const { return m_dir + "/" + name; }

    void write(const std::string& name, std::string_view bytes) const
    {
        std::ofstream out(path(name), std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    std::string read(const std::string& name) const
    {
        std::ifstream in(path(name), std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        return buffer.str();
    }

    /// Runs a shell command in the scratch directory; true on exit status 0.
    bool run(const std::string& command) const
    {
        std::string line = "cd " + m_dir + " && " + command;
        return std::system(line.c_str()) == 0;
    }

    // Returns only the start of a command, so callers append a space and their options. Trusting
    // all keys lets gpg use imported ones without an ownertrust setting, and batch mode rules out
    // prompts.
    std::string gpg() const
    {
        return "gpg --batch --quiet --no-tty --homedir " + m_dir + "/gnupg --trust-model always";
    }

    // Takes several file names separated by spaces. A failed assertion returns from this helper
    // only, so the calling test carries on, marked as failed.
    void gpg_import(const std::string& files) const { ASSERT_TRUE(run(gpg() + " --import " + files + " 2>/dev/null")); }

private:
    std::string m_dir;
};

inline const std::string k_inner = "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
                            "Greetings from the other side.\r\n";

// Ends after the last field without a blank line, so that the envelope functions can add their
// MIME fields to the same header.
inline std::string outer_header(const std::string& from)
{
    return "From: " + from
        + "\r\nTo: alice@example.org\r\nSubject: interop\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\n"
          "Message-ID: <interop@example.net>\r\n";
}

inline std::string encrypted_envelope(const std::string& header, const std::string& armour)
{
    return header
        + "MIME-Version: 1.0\r\nContent-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; "
          "boundary=\"xyz\"\r\n\r\n--xyz\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n--xyz\r\n"
          "Content-Type: application/octet-stream\r\n\r\n"
        + canonicalize_line_endings(armour) + "\r\n--xyz--\r\n";
}

// k_inner goes in unchanged, so the signature must cover exactly those bytes. The extra CRLF after
// it belongs to the delimiter, which leaves the part its own final line break.
inline std::string signed_envelope(const std::string& header, const std::string& signature)
{
    return header
        + "MIME-Version: 1.0\r\nContent-Type: multipart/signed; micalg=pgp-sha512; "
          "protocol=\"application/pgp-signature\"; boundary=\"xyz\"\r\n\r\n--xyz\r\n"
        + k_inner + "\r\n--xyz\r\nContent-Type: application/pgp-signature\r\n\r\n"
        + canonicalize_line_endings(signature) + "\r\n--xyz--\r\n";
}

} // namespace pgpmime::test
