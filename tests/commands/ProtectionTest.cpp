// Golden bytes of the "encryption" member, checked again by Python's json module as an
// independent reader.
#include "commands/Protection.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace commands {
namespace {

// Compares the text json_protection_summary appends to a half-built object with exact expected
// bytes, once for an empty summary and once for a full one. The function adds just the member: the
// caller writes the braces and says through the second argument whether it comes first, which
// decides the comma before it. Absent texts and times appear as null, not as missing members.
TEST(ProtectionSummaryJson, EmptySummaryAsFirstMember)
{
    std::string out = "{";
    json_protection_summary(out, true, {});
    out += "}";
    EXPECT_EQ(out,
        R"({"encryption":{"scheme":"None","body_encrypted":false,"subject_encrypted":false,"attachments_encrypted":false,)"
        R"("signature":"Absent","signing_key_fingerprint":null,"algorithm_detail":null,"signature_created":null,"warnings":[]}})");
}

TEST(ProtectionSummaryJson, FullSummaryAfterAnotherMemberEscapesTextsAndKeepsWarnings)
{
    openpgp::ProtectionSummary s;
    s.scheme = openpgp::ProtectionScheme::PenumbrixSecureEnvelope;
    s.body_encrypted = true;
    s.attachments_encrypted = true;
    s.signature = openpgp::SignatureState::UnknownKey;
    s.signing_key_fingerprint = "ABCD";
    // Set here but absent from the expected text: the signer's user id must not reach the reply.
    s.signer_user_id = "not written";
    // Quote, backslash and control byte need escaping, while é must stay as plain UTF-8.
    s.algorithm_detail = "AES-256 \"q\" \\ \x01 é";
    // The repeated warning must come out twice; the list is neither sorted nor reduced.
    s.warnings = { "w", "w", "ü\n" };
    s.signature_created = 1'700'000'000;
    std::string out = R"({"a":1)";
    json_protection_summary(out, false, s);
    out += "}";
    std::string expected = R"({"a":1,"encryption":{"scheme":"PenumbrixSecureEnvelope","body_encrypted":true,)"
                           R"("subject_encrypted":false,"attachments_encrypted":true,"signature":"UnknownKey",)"
                           R"("signing_key_fingerprint":"ABCD","algorithm_detail":"AES-256 \"q\" \\ \u0001 é",)"
                           R"("signature_created":1700000000,"warnings":["w","w","ü\n"]}})";
    EXPECT_EQ(out, expected);

    // Python reads it back to the same values.
    auto path = std::filesystem::temp_directory_path() / "lp-protection-summary.json";
    // The unnamed stream is destroyed at the end of this statement, which closes the file before
    // Python opens it.
    std::ofstream(path, std::ios::binary) << out;
    // A failed assert makes Python exit with a nonzero status, which system returns. list(v) also
    // checks the order of the members, since Python keeps them as read. The backslashes are
    // doubled for C++, for the shell's double quotes and for Python in turn.
    std::string command = "python3 -c \"import json,sys; v=json.load(open(sys.argv[1],encoding='utf-8'))['encryption']; "
                          "assert list(v)==['scheme','body_encrypted','subject_encrypted','attachments_encrypted',"
                          "'signature','signing_key_fingerprint','algorithm_detail','signature_created','warnings']; "
                          "assert v['algorithm_detail']=='AES-256 \\\"q\\\" \\\\\\\\ \\x01 \\u00e9', v; "
                          "assert v['warnings']==['w','w','\\u00fc\\n']\" "
        + path.string();
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::filesystem::remove(path);
}

} // namespace
} // namespace commands
