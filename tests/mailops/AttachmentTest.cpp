// Attachment fetch: the bytes returned equal what munpack (base64 parts) and Python's email
// package extract from the same message; refusals for nested protection, a missing identity and an
// index past the listing; and the fetch over IMAP from the shared Dovecot.
#include "Support.h"

#include "mailops/Attachments.h"
#include "openpgp/Cert.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace mailops::testing {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string rather than an error, so a tool that
// extracted nothing shows up in the caller as a failed comparison.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Replaces any earlier content. The stream closes when the function returns, so an external tool
// started on the next line sees all the bytes.
void write_file(const fs::path& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string pgp_data(const std::string& name)
{
    return read_file(fs::path(MAIL_SOURCE_DIR) / "tests/data/pgp" / name);
}

// Owns one temporary directory, and its destructor deletes the whole tree. Paths built from dir()
// are usable only while the object lives, so tests keep it in scope until the last external tool
// has run.
class Scratch {
public:
    Scratch()
    {
        // mkdtemp writes the unique name over the six X characters, so the template has to be a
        // writable array and not a string literal. The path member copies the result before the
        // array goes out of scope.
        char pattern[] = "/tmp/lp-attach-XXXXXX";
        m_dir = mkdtemp(pattern);
    }
    ~Scratch()
    {
        // gpg-agent may remove its own sockets while the tree is being removed.
        std::error_code ignored;
        // The overload taking an error code is needed here: the throwing one would end the test
        // program if a removal failed inside this destructor.
        fs::remove_all(m_dir, ignored);
    }
    const fs::path& dir() const { return m_dir; }

private:
    fs::path m_dir;
};

// Python's email package: the decoded payload of the first part with that file name; text parts
// decoded by their charset and written as UTF-8.
std::string python_extract(const fs::path& message, const std::string& filename)
{
    // The else belongs to the for loop and runs only when no part matched, giving exit status 3.
    // Output goes through sys.stdout.buffer because the payload is raw bytes, which the text layer
    // of stdout would not accept.
    const std::string script
        = "import sys, email, email.policy\n"
          "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.compat32)\n"
          "for p in m.walk():\n"
          "    if p.get_filename() == sys.argv[2]:\n"
          "        b = p.get_payload(decode=True)\n"
          "        if p.get_content_maintype() == 'text':\n"
          "            b = b.decode(p.get_content_charset() or 'us-ascii').encode('utf-8')\n"
          "        sys.stdout.buffer.write(b)\n"
          "        break\n"
          "else:\n"
          "    sys.exit(3)\n";
    // The script lands beside the message, so the scratch directory that holds the message also
    // cleans up the script.
    const fs::path program = message.parent_path() / "extract.py";
    write_file(program, script);
    // The single quotes keep spaces intact, but a path or file name that itself holds a single
    // quote would break the command.
    return shell("/usr/bin/python3 '" + program.string() + "' '" + message.string() + "' '" + filename + "'");
}

// munpack writes the parts as files into its own subdirectory, and the wanted one is then read
// back by name. Its printed listing is dropped, since the bytes come from the file and not from
// standard output.
std::string munpack_extract(const Scratch& scratch, const fs::path& message, const std::string& filename)
{
    const fs::path out = scratch.dir() / "munpack";
    fs::create_directories(out);
    shell("munpack -q -C '" + out.string() + "' '" + message.string() + "' >/dev/null");
    return read_file(out / filename);
}

// Puts a CR before every LF, so "a\nb" becomes "a\r\nb". The input must have bare LF line ends:
// text already in CRLF form would come out with two CRs per line.
std::string crlf(std::string_view lf)
{
    std::string out;
    for (char c : lf) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// Deliberately stops before the blank line that ends a header block, so each message can add its
// own Content-Type first. A message with no further headers must add that "\n" itself.
const char* k_head = "From: a@example.org\nTo: b@example.org\nSubject: files\nMIME-Version: 1.0\n";

// Two attachments after an unnamed text body. The body takes no place in the numbering, so
// report.pdf is index 0 and data.bin is index 1, while index 2 is the first one out of range.
std::string mixed_message()
{
    return crlf(std::string(k_head)
        + "Content-Type: multipart/mixed; boundary=\"b1\"\n\n"
          "--b1\nContent-Type: text/plain; charset=utf-8\n\nSee the files.\n"
          "--b1\nContent-Type: application/pdf; name=\"report.pdf\"\nContent-Disposition: attachment; "
          "filename=\"report.pdf\"\n"
          "Content-Transfer-Encoding: "
          "base64\n\nJVBERi0xLjQKJeLjz9MKMSAwIG9iago8PD4+CmVuZG9iagp0cmFpbGVyCjw8Pj4KJSVFT0YK\n"
          "--b1\nContent-Type: application/octet-stream\nContent-Disposition: attachment; filename=\"data.bin\"\n"
          "Content-Transfer-Encoding: base64\n\nAAECAwQFBgcICf/+/fz7+g==\n"
          "--b1--\n");
}

// The image is marked inline and the HTML refers to it by Content-ID, yet it is still expected in
// the listing, at index 0 and with the inline flag set.
std::string inline_image_message()
{
    return crlf(std::string(k_head)
        + "Content-Type: multipart/related; boundary=\"r\"\n\n"
          "--r\nContent-Type: text/html; charset=utf-8\n\n<p>logo <img src=\"cid:logo@x\"></p>\n"
          "--r\nContent-Type: image/png; name=\"logo.png\"\nContent-Disposition: inline; filename=\"logo.png\"\n"
          "Content-ID: <logo@x>\nContent-Transfer-Encoding: base64\n\n"
          "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==\n"
          "--r--\n");
}

// Neither named part has a Content-Disposition header; the name parameter of Content-Type alone
// makes them attachments. In notes.txt, =E9 is one ISO-8859-1 byte that must come out as the two
// UTF-8 bytes C3 A9, and the "=" at a line end is a soft break, so "continue " and "ici" join into
// one line.
std::string named_text_message()
{
    return crlf(std::string(k_head)
        + "Content-Type: multipart/mixed; boundary=\"t\"\n\n"
          "--t\nContent-Type: text/plain\n\nbody text\n"
          "--t\nContent-Type: text/plain; charset=iso-8859-1; name=\"notes.txt\"\n"
          "Content-Transfer-Encoding: quoted-printable\n\ncaf=E9 au lait, une tr=E8s longue ligne qui continue "
          "=\nici\nfin\n"
          "--t\nContent-Type: text/csv; charset=utf-8; name=\"table.csv\"\nContent-Transfer-Encoding: base64\n\n"
          "YSxiCjEsMgo=\n"
          "--t--\n");
}

// Written with CRLF already in place, so it must not pass through crlf() again. It is shared by
// nested_message() and by the test that compares the forwarded attachment with it.
const char* k_inner
    = "From: c@example.org\r\nSubject: inner\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"in\"\r\n\r\n"
      "--in\r\nContent-Type: text/plain\r\n\r\ninner body\r\n"
      "--in\r\nContent-Type: application/zip; name=\"inner.zip\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "UEsFBgAAAAAAAAAAAAAAAAAAAAAAAA==\r\n"
      "--in--\r\n";

// The numbering follows the order of the parts and goes down into the forwarded message: 0 is the
// message/rfc822 part itself, 1 is inner.zip inside it, and 2 is after.bin behind it. The line
// break in front of the next boundary belongs to the boundary, so k_inner keeps its own final line
// end.
std::string nested_message()
{
    return crlf(std::string(k_head)
               + "Content-Type: multipart/mixed; boundary=\"n\"\n\n--n\nContent-Type: text/plain\n\nforwarded\n"
               + "--n\nContent-Type: message/rfc822\n\n")
        + k_inner
        + crlf("\n--n\nContent-Type: application/octet-stream; name=\"after.bin\"\n"
               "Content-Transfer-Encoding: base64\n\n3q2+7w==\n--n--\n");
}

// Serves both case structs, since it needs only a name member. googletest accepts letters, digits
// and underscores in these names and requires them to be unique within a suite.
template<typename C> std::string case_name(const ::testing::TestParamInfo<C>& param)
{
    return param.param.name;
}

// One extraction and what it must return. The message is held as a function pointer, so its text
// is built only when the case runs.
struct ExtractCase {
    const char* name;
    std::string (*message)();
    // Zero-based position among the attachments, not among all MIME parts.
    std::uint32_t index;
    const char* filename;
    const char* mime_type;
    bool inline_;
    bool munpack; // munpack decodes base64 parts faithfully (its quoted-printable reading of CRLF text is not)
    bool lf_text = false;
};

class AttachmentExtractInterop : public ::testing::TestWithParam<ExtractCase> { };

// The same raw bytes go to the code under test and, through message.eml, to the external tools, so
// any difference comes from the decoding. No engine is passed because none of these messages is
// encrypted or signed.
TEST_P(AttachmentExtractInterop, bytes_equal_python_and_munpack)
{
    const auto& c = GetParam();
    Scratch scratch;
    const std::string raw = c.message();
    const fs::path file = scratch.dir() / "message.eml";
    write_file(file, raw);
    auto payload = attachment_from_message(raw, c.index, nullptr);
    // Has to be an ASSERT: the lines below dereference the payload, which exists only on success.
    ASSERT_TRUE(payload) << key_of(payload.error());
    EXPECT_EQ(payload->filename, c.filename);
    EXPECT_EQ(payload->mime_type, c.mime_type);
    EXPECT_EQ(payload->inline_, c.inline_);
    const std::string got(payload->bytes.begin(), payload->bytes.end());
    if (c.lf_text) {
        // Python's email package decodes quoted-printable line breaks as LF; the message's CRLF is kept here.
        std::string lf = got;
        // Works on a copy, so the munpack comparison further down would still see the exact bytes.
        std::erase(lf, '\r');
        EXPECT_EQ(lf, python_extract(file, c.filename));
    } else {
        EXPECT_EQ(got, python_extract(file, c.filename));
    }
    if (c.munpack) {
        EXPECT_EQ(got, munpack_extract(scratch, file, c.filename));
    }
}

// The flags after the MIME type are inline, munpack and, where given, lf_text. Only notes.txt sets
// lf_text. Its munpack flag is off, as is that of inner.zip, so those two are checked against
// Python alone; Python's walk() also goes down into the forwarded message.
INSTANTIATE_TEST_SUITE_P(Messages, AttachmentExtractInterop,
    ::testing::Values(ExtractCase { "mixed_first", mixed_message, 0, "report.pdf", "application/pdf", false, true },
        ExtractCase { "mixed_second", mixed_message, 1, "data.bin", "application/octet-stream", false, true },
        ExtractCase { "inline_image", inline_image_message, 0, "logo.png", "image/png", true, true },
        ExtractCase { "named_text_qp_latin1", named_text_message, 0, "notes.txt", "text/plain", false, false, true },
        ExtractCase { "named_text_base64", named_text_message, 1, "table.csv", "text/csv", false, true },
        ExtractCase { "inside_forwarded", nested_message, 1, "inner.zip", "application/zip", false, false },
        ExtractCase { "after_forwarded", nested_message, 2, "after.bin", "application/octet-stream", false, true }),
    case_name<ExtractCase>);

// Index 0 of the nested message is the forwarded mail as a whole, headers and inner parts
// included, rather than something taken out of it.
TEST(AttachmentFetch, forwarded_message_is_one_attachment_holding_its_bytes)
{
    auto payload = attachment_from_message(nested_message(), 0, nullptr);
    ASSERT_TRUE(payload) << key_of(payload.error());
    EXPECT_EQ(payload->mime_type, "message/rfc822");
    // GMime writes the parsed message back with LF line ends; the listing measures that form.
    std::string lf = k_inner;
    std::erase(lf, '\r');
    EXPECT_EQ(std::string(payload->bytes.begin(), payload->bytes.end()), lf);
}

// One message that must be refused. Both the code and the diagnostic text are checked because
// several cases share a code and differ only in the text, or the reverse.
struct RefusalCase {
    const char* name;
    // Held by value, unlike in ExtractCase, so every message, including the one of more than 64
    // MiB, is built when the parameters are created.
    std::string message;
    std::uint32_t index;
    core::ErrorCode code;
    const char* diagnostic;
};

class AttachmentRefusal : public ::testing::TestWithParam<RefusalCase> { };

TEST_P(AttachmentRefusal, gives_the_clear_error)
{
    auto payload = attachment_from_message(GetParam().message, GetParam().index, nullptr);
    ASSERT_FALSE(payload);
    EXPECT_EQ(payload.error().code, GetParam().code);
    EXPECT_EQ(key_of(payload.error()), GetParam().diagnostic);
}

// The signature part holds only the text "sig". That is enough, because with no engine the refusal
// is expected from the multipart/signed structure and not from checking a signature.
const std::string k_signed = crlf(std::string(k_head)
    + "Content-Type: multipart/signed; protocol=\"application/pgp-signature\"; micalg=pgp-sha256; boundary=\"s\"\n\n"
      "--s\nContent-Type: text/plain\n\nhi\n--s\nContent-Type: application/pgp-signature\n\nsig\n--s--\n");

// The first two cases probe the edge of the listing: index 2 with two attachments, and index 0
// with none. In the size case the body alone is 64 * 1024 * 1024 = 67,108,864 bytes, and the
// headers carry the total past that.
INSTANTIATE_TEST_SUITE_P(Messages, AttachmentRefusal,
    ::testing::Values(RefusalCase { "index_equal_to_count", mixed_message(), 2, core::ErrorCode::MailboxStateInvalid,
                          "attachment.index_out_of_range" },
        RefusalCase { "no_attachments", crlf(std::string(k_head) + "\nplain\n"), 0,
            core::ErrorCode::MailboxStateInvalid, "attachment.index_out_of_range" },
        RefusalCase { "no_header_body_separator", "From: a@example.org\r\nSubject: header only\r\n", 0,
            core::ErrorCode::MessageParseFailed, "message has no header/body separator" },
        RefusalCase {
            "pgp_mime_without_engine", k_signed, 0, core::ErrorCode::PolicyViolation, "attachment.inside_pgp_mime" },
        RefusalCase { "over_64_mib", std::string(k_head) + "\n" + std::string(64u * 1024u * 1024u, 'a'), 0,
            core::ErrorCode::MimeLimitExceeded, "message exceeds the maximum size" }),
    case_name<RefusalCase>);

// An engine without an identity is not the same as no engine. With nullptr this very message opens
// in the extraction cases; with an empty engine it is refused before the index matters.
TEST(AttachmentFetch, an_engine_without_identity_refuses_even_plain_mail)
{
    openpgp::PgpEngine engine;
    auto payload = attachment_from_message(mixed_message(), 0, &engine);
    ASSERT_FALSE(payload);
    EXPECT_EQ(payload.error().code, core::ErrorCode::PolicyViolation);
    EXPECT_EQ(key_of(payload.error()), "no identity is installed; cannot open mail");
}

// gpg encrypts the entity to alice's committed key; the engine holds alice's secret key.
class AttachmentPgpInterop : public ::testing::Test {
protected:
    // Writes the entity to a file, lets gpg encrypt it and wraps the armored result as
    // multipart/encrypted: first the control part with "Version: 1", then the data. It can be
    // called more than once in a test, since the directory may already exist and the entity file
    // is overwritten.
    std::string encrypted_to_alice(const std::string& entity)
    {
        const fs::path home = m_scratch.dir() / "gnupg";
        fs::create_directories(home);
        // gpg warns about a home directory that other users can access, so it is limited to the
        // owner.
        fs::permissions(home, fs::perms::owner_all);
        write_file(m_scratch.dir() / "alice.pub.asc", pgp_data("alice.pub.asc"));
        write_file(m_scratch.dir() / "entity", entity);
        // A private home directory keeps the keyring of whoever runs the tests out of the result.
        const std::string gpg = "gpg --batch --quiet --homedir '" + home.string() + "' ";
        shell(gpg + "--import '" + (m_scratch.dir() / "alice.pub.asc").string() + "' 2>/dev/null");
        // The key was only just imported and has no trust assigned. In batch mode gpg cannot ask
        // about that and would refuse to encrypt without the always trust model.
        const std::string armored = shell(gpg + "--trust-model always --armor --encrypt -r alice@example.org -o - '"
            + (m_scratch.dir() / "entity").string() + "'");
        return crlf(std::string(k_head)
                   + "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"e\"\n\n"
                     "--e\nContent-Type: application/pgp-encrypted\n\nVersion: 1\n\n"
                     "--e\nContent-Type: application/octet-stream; name=\"encrypted.asc\"\n\n")
            + crlf(armored) + "\r\n--e--\r\n";
    }
    // Builds an engine whose identity carries the same address that gpg encrypts to, using the
    // secret counterpart of the public key imported above.
    openpgp::PgpEngine alice()
    {
        openpgp::PgpEngine engine;
        openpgp::install_identity(engine, openpgp::import_secret_cert(pgp_data("alice.sec.asc")).value(),
            core::mailbox_address_new(std::nullopt, "alice", "example.org"));
        return engine;
    }
    Scratch m_scratch;
};

TEST_F(AttachmentPgpInterop, encrypted_message_opens_with_the_account_key_and_matches_python)
{
    // Ends its lines with CRLF before encryption, so what the engine decrypts is byte for byte
    // what the external tools read from the clear copy.
    const std::string entity = crlf("MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"p\"\n\n"
                                    "--p\nContent-Type: text/plain\n\nsecret body\n"
                                    "--p\nContent-Type: application/octet-stream; name=\"key.bin\"\n"
                                    "Content-Transfer-Encoding: base64\n\nAQIDBAUGBwg=\n--p--\n");
    const std::string message = encrypted_to_alice(entity);
    const fs::path file = m_scratch.dir() / "entity.eml";
    // Python and munpack cannot decrypt, so they get the entity in the clear while the code under
    // test gets the encrypted message.
    write_file(file, entity);
    const auto engine = alice();
    auto payload = attachment_from_message(message, 0, &engine);
    ASSERT_TRUE(payload) << key_of(payload.error());
    EXPECT_EQ(payload->filename, "key.bin");
    const std::string got(payload->bytes.begin(), payload->bytes.end());
    EXPECT_EQ(got, python_extract(file, "key.bin"));
    EXPECT_EQ(got, munpack_extract(m_scratch, file, "key.bin"));

    // Without an engine the same message is refused, as is one whose decrypted entity is signed.
    auto bare = attachment_from_message(message, 0, nullptr);
    ASSERT_FALSE(bare);
    EXPECT_EQ(key_of(bare.error()), "attachment.inside_pgp_mime");
    // A signed entity inside the encrypted one is RFC 3156's combined form, which the opener
    // unwraps as one layer; an encrypted message inside the decrypted one is a second layer.
    auto nested = attachment_from_message(encrypted_to_alice(message), 0, &engine);
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().code, core::ErrorCode::PolicyViolation);
    EXPECT_EQ(key_of(nested.error()), "attachment.inside_pgp_mime");
}

// ----- over IMAP -----

class AttachmentIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_env = server_env();
        MAILOPS_REQUIRE_SERVERS(m_env);
        m_dove.emplace(m_env["LP_DOVECOT_CONF"]);
        m_folder = unique_name("attach");
        m_dove->create(m_folder);
    }
    void TearDown() override
    {
        // googletest calls TearDown even when SetUp stopped early, in which case there may be no
        // Doveadm object and no folder to remove.
        if (m_dove && !m_folder.empty())
            m_dove->remove(m_folder);
    }
    std::map<std::string, std::string> m_env;
    // Optional because its configuration path comes from the environment map, which is filled only
    // in SetUp.
    std::optional<Doveadm> m_dove;
    std::string m_folder;
};

// Adds the connection kind as a parameter on top of the plain fixture, so tests that need just one
// kind can use the base class with the same folder handling.
class AttachmentWireIntegration : public AttachmentIntegration, public ::testing::WithParamInterface<Wire> { };

TEST_P(AttachmentWireIntegration, fetches_the_listed_part_and_refuses_a_stale_folder_or_index)
{
    const auto uid = m_dove->save(m_folder, mixed_message());
    const auto validity = m_dove->uid_validity(m_folder);
    // Folder and UID stay fixed; only the expected UIDVALIDITY and the index vary, so each refusal
    // below has a single cause.
    auto fetch = [&](std::uint32_t expected, std::uint32_t index) {
        return run_io(
            [&]() { return fetch_attachment(target_over(GetParam(), m_env), m_folder, expected, uid, index, nullptr); });
    };
    auto payload = fetch(validity, 1);
    ASSERT_TRUE(payload) << key_of(payload.error());
    EXPECT_EQ(payload->filename, "data.bin");
    // The decoded content of data.bin, the second attachment, written out so that this test needs
    // no external decoder.
    const std::vector<std::uint8_t> expected { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xff, 0xfe, 0xfd, 0xfc, 0xfb, 0xfa };
    EXPECT_EQ(payload->bytes, expected);

    // IMAP never uses 0 as a UIDVALIDITY, so this also checks that 0 is not taken to mean "any".
    // Index 0 is valid here, which leaves the mismatch as the only reason to refuse.
    for (std::uint32_t stale : { 0u, validity + 1 }) {
        auto refused = fetch(stale, 0);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, core::ErrorCode::MailboxStateInvalid);
        EXPECT_EQ(key_of(refused.error()), "attachment.uid_validity_mismatch");
    }
    auto past = fetch(validity, 2);
    ASSERT_FALSE(past);
    EXPECT_EQ(key_of(past.error()), "attachment.index_out_of_range");
    // Neither the successful fetch nor the refused ones may add or remove mail in the folder.
    EXPECT_EQ(m_dove->messages(m_folder), 1u);
}

// Repeats the test for each entry of k_all_wires, with wire_name giving the suffix of the test
// name.
INSTANTIATE_TEST_SUITE_P(Wires, AttachmentWireIntegration, ::testing::ValuesIn(k_all_wires),
    [](const ::testing::TestParamInfo<Wire>& p) { return wire_name(p.param); });

TEST_F(AttachmentIntegration, a_message_over_64_mib_is_refused_before_download)
{
    // Only the header goes through crlf(), as the filler has no line breaks. The body alone is 16
    // bytes over 64 MiB, so the message is too large whatever the headers add.
    const std::string big = crlf(std::string(k_head) + "\n") + std::string(64u * 1024u * 1024u + 16u, 'a');
    const auto uid = m_dove->save(m_folder, big);
    const auto validity = m_dove->uid_validity(m_folder);
    auto refused
        = run_io([&]() { return fetch_attachment(plaintext_target(m_env), m_folder, validity, uid, 0, nullptr); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, core::ErrorCode::MimeLimitExceeded);
    // This text differs from the "message exceeds the maximum size" of the in-memory case, which
    // shows that the fetch step refused the message and not the parser.
    EXPECT_EQ(key_of(refused.error()), "imap.fetch_body.over_max_message_bytes");
}

} // namespace
} // namespace mailops::testing
