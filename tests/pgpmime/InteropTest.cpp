// Interop with GnuPG and Sequoia's sqop: what we seal they open and verify, and what they
// produce opens with us.
#include "GpgScratch.h"
#include "Support.h"

#include "core/Base64.h"
#include "pgpmime/Entity.h"
#include "pgpmime/Open.h"
#include "pgpmime/Seal.h"


using namespace pgpmime;
using namespace pgpmime::test;
using core::TrustState;
using openpgp::SignatureState;

namespace {

std::vector<std::string> parts_of(const std::string& message)
{
    auto split = split_header_body(message).value();
    auto fields = parse_header_block(split.first).value();
    auto boundary = multipart_boundary(fields).value();
    auto parts = split_multipart_body(split.second, boundary).value();
    return { parts.begin(), parts.end() };
}

std::string body_of(const std::string& part)
{
    return std::string(split_header_body(part).value().second);
}

std::string text_of(const OpenedMessage& opened)
{
    return opened.message.text.value_or("");
}

} // namespace

class PgpMimeInterop : public testing::Test {
protected:
    Scratch scratch;
};

TEST_F(PgpMimeInterop, OurEncryptedAndSignedMessageOpensWithGpgAndSqop)
{
    REQUIRE_TOOL("gpg");
    REQUIRE_TOOL("sqop");
    auto alice = engine_for("alice", { { "bob", TrustState::VerifiedKey } });
    openpgp::PlannedRecipient bob { addresses().at("bob"),
        { public_cert("bob").fingerprint(), openpgp::KeySource::ManualImport, TrustState::VerifiedKey } };
    auto sealed = seal_message(alice, sample_message(), openpgp::EncryptSigned { { bob } });
    ASSERT_TRUE(sealed.has_value()) << diagnostic_of(sealed.error());
    auto parts = parts_of(*sealed);
    ASSERT_EQ(parts.size(), 2u);
    scratch.write("payload.asc", body_of(parts[1]));

    scratch.gpg_import("bob.sec.asc alice.pub.asc");
    ASSERT_TRUE(
        scratch.run(scratch.gpg() + " --status-file gpg.status --output gpg.out --decrypt payload.asc 2>/dev/null"));
    EXPECT_NE(scratch.read("gpg.status").find("[GNUPG:] GOODSIG 71D807EB0EFB7E0D"), std::string::npos);
    EXPECT_NE(scratch.read("gpg.out").find("the figures are attached"), std::string::npos);

    ASSERT_TRUE(scratch.run("sqop decrypt --verify-with alice.pub.asc --verifications-out sqop.ver bob.sec.asc "
                            "< payload.asc > sqop.out 2>/dev/null"));
    EXPECT_NE(scratch.read("sqop.ver").find("C0AA3F62DEF9A99FFBE5716471D807EB0EFB7E0D"), std::string::npos);
    EXPECT_EQ(scratch.read("sqop.out"), scratch.read("gpg.out"));
}

TEST_F(PgpMimeInterop, OurSignedMessageVerifiesWithGpgAndSqop)
{
    REQUIRE_TOOL("gpg");
    REQUIRE_TOOL("sqop");
    auto alice = engine_for("alice");
    auto sealed = seal_message(alice, sample_message(), openpgp::SignedClear { {} });
    ASSERT_TRUE(sealed.has_value()) << diagnostic_of(sealed.error());
    auto parts = parts_of(*sealed);
    ASSERT_EQ(parts.size(), 2u);
    scratch.write("content.eml", canonicalize_line_endings(parts[0]));
    scratch.write("signature.asc", body_of(parts[1]));
    scratch.gpg_import("alice.pub.asc");
    ASSERT_TRUE(
        scratch.run(scratch.gpg() + " --status-file gpg.status --verify signature.asc content.eml 2>/dev/null"));
    EXPECT_NE(scratch.read("gpg.status").find("GOODSIG"), std::string::npos);
    EXPECT_TRUE(scratch.run("sqop verify signature.asc alice.pub.asc < content.eml > /dev/null 2>&1"));
    scratch.write("tampered.eml", canonicalize_line_endings(parts[0]) + "x");
    EXPECT_FALSE(scratch.run("sqop verify signature.asc alice.pub.asc < tampered.eml > /dev/null 2>&1"));
}

TEST_F(PgpMimeInterop, MessagesFromGpgAndSqopOpenWithUs)
{
    REQUIRE_TOOL("gpg");
    REQUIRE_TOOL("sqop");
    scratch.write("inner.eml", k_inner);
    scratch.gpg_import("bob.sec.asc alice.pub.asc");
    ASSERT_TRUE(scratch.run("sqop encrypt --sign-with bob.sec.asc alice.pub.asc < inner.eml > sqop-signed.asc"));
    ASSERT_TRUE(scratch.run("sqop encrypt alice.pub.asc < inner.eml > sqop-plain.asc"));
    ASSERT_TRUE(scratch.run(scratch.gpg()
        + " --armor --local-user bob@example.net --recipient alice@example.org --sign --encrypt"
          " --output gpg-signed.asc inner.eml 2>/dev/null"));
    ASSERT_TRUE(scratch.run("sqop sign bob.sec.asc < inner.eml > sqop-detached.asc"));
    ASSERT_TRUE(scratch.run(scratch.gpg()
        + " --armor --local-user bob@example.net --detach-sign --output gpg-detached.asc inner.eml 2>/dev/null"));

    struct Case {
        const char* name;
        std::string message;
        SignatureState expected;
        bool encrypted;
    };
    const std::string header = outer_header("Bob Peer <bob@example.net>");
    for (const Case& c :
        std::vector<Case> {
            { "sqop_signed_encrypted", encrypted_envelope(header, scratch.read("sqop-signed.asc")),
                SignatureState::Valid, true },
            { "sqop_encrypted", encrypted_envelope(header, scratch.read("sqop-plain.asc")), SignatureState::Absent,
                true },
            { "gpg_signed_encrypted", encrypted_envelope(header, scratch.read("gpg-signed.asc")), SignatureState::Valid,
                true },
            { "sqop_detached", signed_envelope(header, scratch.read("sqop-detached.asc")), SignatureState::Valid,
                false },
            { "gpg_detached", signed_envelope(header, scratch.read("gpg-detached.asc")), SignatureState::Valid, false },
        }) {
        SCOPED_TRACE(c.name);
        auto alice = engine_for("alice", { { "bob", TrustState::VerifiedKey } });
        auto opened = open_message(alice, c.message, 1);
        ASSERT_TRUE(opened.has_value()) << diagnostic_of(opened.error());
        EXPECT_EQ(opened->summary.signature, c.expected);
        EXPECT_EQ(opened->summary.body_encrypted, c.encrypted);
        EXPECT_EQ(opened->message.subject, "interop");
        EXPECT_NE(text_of(*opened).find("Greetings from the other side."), std::string::npos);
    }
}

TEST_F(PgpMimeInterop, AutocryptKeyFromTheSameMessageVerifiesItsSignature)
{
    REQUIRE_TOOL("sqop");
    scratch.write("inner.eml", k_inner);
    ASSERT_TRUE(scratch.run("sqop sign bob.sec.asc < inner.eml > detached.asc"));
    ASSERT_TRUE(scratch.run("sqop extract-cert --no-armor < bob.sec.asc > bob.pgp"));
    std::string cert = scratch.read("bob.pgp");
    std::string keydata = core::base64_encode(std::string_view(cert));
    std::string header
        = outer_header("bob@example.net") + "Autocrypt: addr=bob@example.net; keydata=" + keydata + "\r\n";
    auto alice = engine_for("alice");
    auto opened = open_message(alice, signed_envelope(header, scratch.read("detached.asc")), 77);
    ASSERT_TRUE(opened.has_value()) << diagnostic_of(opened.error());
    ASSERT_TRUE(opened->pgp_key_change.has_value());
    EXPECT_TRUE(std::holds_alternative<openpgp::KeyFirst>(*opened->pgp_key_change));
    EXPECT_EQ(opened->summary.signature, SignatureState::ValidUnverifiedKey);
    EXPECT_EQ(opened->summary.signing_key_fingerprint, public_cert("bob").fingerprint());
}

TEST_F(PgpMimeInterop, SignedBodyLineFromSurvivesPythonsMboxAndVerifiesWithGpgAndSqop)
{
    REQUIRE_TOOL("gpg");
    REQUIRE_TOOL("sqop");
    REQUIRE_TOOL("python3");
    auto alice = engine_for("alice");
    auto message = sample_message();
    message.body_text = "From the desk of Alice:\nthe figures are attached.\n";
    auto sealed = seal_message(alice, message, openpgp::SignedClear { {} });
    ASSERT_TRUE(sealed.has_value()) << diagnostic_of(sealed.error());
    // Python's mbox writer quotes body lines that begin "From " (">From ").
    scratch.write("sealed.eml", *sealed);
    ASSERT_TRUE(scratch.run("python3 -c \"import mailbox; box = mailbox.mbox('box'); "
                            "box.add(open('sealed.eml', 'rb').read()); box.flush(); box.close(); "
                            "open('out.eml', 'wb').write(next(iter(mailbox.mbox('box'))).as_bytes())\""));
    auto parts = parts_of(scratch.read("out.eml"));
    ASSERT_EQ(parts.size(), 2u);
    scratch.write("content.eml", canonicalize_line_endings(parts[0]));
    scratch.write("signature.asc", body_of(parts[1]));
    scratch.gpg_import("alice.pub.asc");
    ASSERT_TRUE(
        scratch.run(scratch.gpg() + " --status-file gpg.status --verify signature.asc content.eml 2>/dev/null"));
    EXPECT_NE(scratch.read("gpg.status").find("GOODSIG"), std::string::npos);
    EXPECT_TRUE(scratch.run("sqop verify signature.asc alice.pub.asc < content.eml > /dev/null 2>&1"));
}

// Every encrypted message is also encrypted to its sender: the same bytes open with gpg holding
// only the recipient's secret key, with gpg holding only the sender's, and with sqop for each.
TEST_F(PgpMimeInterop, EncryptedMessagesOpenForTheRecipientAndForTheSenderAlone)
{
    REQUIRE_TOOL("gpg");
    REQUIRE_TOOL("sqop");
    openpgp::PlannedRecipient bob { addresses().at("bob"),
        { public_cert("bob").fingerprint(), openpgp::KeySource::ManualImport, TrustState::UnverifiedKey } };
    const openpgp::SendDecision decisions[] = { openpgp::EncryptSigned { { bob } }, openpgp::EncryptUnsigned { { bob } } };
    for (const openpgp::SendDecision& decision : decisions) {
        SCOPED_TRACE(std::holds_alternative<openpgp::EncryptSigned>(decision) ? "signed" : "unsigned");
        auto alice = engine_for("alice", { { "bob", TrustState::UnverifiedKey } });
        auto sealed = seal_message(alice, sample_message(), decision);
        ASSERT_TRUE(sealed.has_value()) << diagnostic_of(sealed.error());
        auto parts = parts_of(*sealed);
        ASSERT_EQ(parts.size(), 2u);
        scratch.write("payload.asc", body_of(parts[1]));
        for (const char* holder : { "bob", "alice" }) {
            SCOPED_TRACE(holder);
            Scratch alone;
            alone.write("payload.asc", body_of(parts[1]));
            alone.gpg_import(std::string(holder) + ".sec.asc");
            // (gpg ends with status 2 when it cannot check the signature of a sender it lacks.)
            alone.run(alone.gpg() + " --output gpg.out --decrypt payload.asc 2>/dev/null");
            EXPECT_NE(alone.read("gpg.out").find("the figures are attached"), std::string::npos);
            ASSERT_TRUE(alone.run("sqop decrypt " + std::string(holder) + ".sec.asc < payload.asc > sqop.out 2>/dev/null"));
            EXPECT_EQ(alone.read("sqop.out"), alone.read("gpg.out"));
        }
        // The sender's own copy (its Sent copy) opens in the sender's own engine.
        auto own_copy = open_message(alice, *sealed, 1000);
        ASSERT_TRUE(own_copy.has_value()) << diagnostic_of(own_copy.error());
        EXPECT_TRUE(own_copy->summary.body_encrypted);
        EXPECT_NE(text_of(*own_copy).find("the figures are attached"), std::string::npos);
        EXPECT_FALSE(own_copy->learned_pgp_key.has_value()) << "opening one's own mail learns nothing";
        EXPECT_FALSE(own_copy->pgp_key_change_text.has_value());
        EXPECT_TRUE(alice.peers.contains("bob@example.net"));
        EXPECT_FALSE(alice.peers.contains("alice@example.org"));
        if (std::holds_alternative<openpgp::EncryptSigned>(decision)) {
            EXPECT_EQ(own_copy->summary.signature, SignatureState::Valid) << "the own signature checks out";
        }
    }
}
