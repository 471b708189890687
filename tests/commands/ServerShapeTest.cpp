// Written forms of the server commands (MessageView with its 19 members, SendReport, the
// key-change text) byte for byte, and the arguments they refuse before any server is asked.
#include "Harness.h"
#include "commands/ServerCommands.h"
#include "core/Json.h"

namespace commands::testing {
namespace {

using server::key_change_text;
using server::message_view_json;
using server::MessageView;
using server::send_report_json;

// Compares whole texts, so member order and spacing count as much as the values. Three states of a
// view are covered: nearly full, the same one after its text is cleared, and one with nothing but
// a uid. Members left unset are still written, as null, an empty list or false, so a reader finds
// the same set in each of them.
TEST(ServerShape, MessageViewGoldenBytes)
{
    MessageView view;
    view.uid = 42;
    view.message.subject = "Hi \"you\"";
    view.message.sender = core::mailbox_address_new(std::nullopt, "s", "example.org");
    view.message.to = { core::mailbox_address_new("Bob", "bob", "example.org") };
    view.message.cc = { core::mailbox_address_new(std::nullopt, "c", "example.org"),
        core::mailbox_address_new(std::nullopt, "d", "example.org") };
    // The last value is the zone offset in seconds and is taken off the local time: 10:00:00 at
    // 3600 is 09:00:00 UTC on 15 December 2026, which is the date_unix 1797325200 expected below.
    view.message.date = mime::MessageDate { 2026, 12, 15, 10, 0, 0, 3600 };
    view.message.text = "line\n";
    // The count itself is not written. One remote reference turns blocked_remote_images to true,
    // while the view further down that leaves the count alone gets false.
    view.message.remote_reference_count = 1;
    // The rows differ in the two members that are easy to mix up: the first has no content id and
    // is not inline, the second has both. The third value of each row, "1" and "2", does not
    // appear in the JSON.
    view.message.attachments = { { "a.pdf", "application/pdf", "1", std::nullopt, 10, false },
        { "i.png", "image/png", "2", std::string("cid1"), 5, true } };
    view.encryption.signature = openpgp::SignatureState::Absent;
    view.uid_validity = 7;
    view.flagged = true;
    EXPECT_EQ(message_view_json(view),
        R"({"uid":42,"subject":"Hi \"you\"","from":"s@example.org","to":["Bob <bob@example.org>"],)"
        R"("cc":["c@example.org","d@example.org"],"bcc":[],"date_unix":1797325200,"text":"line\n",)"
        R"("sanitized_html":null,"attachments":[{"filename":"a.pdf","mime_type":"application/pdf","size_bytes":10,)"
        R"("inline":false,"content_id":null},{"filename":"i.png","mime_type":"image/png","size_bytes":5,)"
        R"("inline":true,"content_id":"cid1"}],"blocked_remote_images":true,"encryption":{"scheme":"None",)"
        R"("body_encrypted":false,"subject_encrypted":false,"attachments_encrypted":false,"signature":"Absent",)"
        R"("signing_key_fingerprint":null,"algorithm_detail":null,"signature_created":null,"warnings":[]},"learned_pgp_key":null,)"
        R"("pgp_key_change":null,"uid_validity":7,"flagged":true,"has_unsupported_content":false,)"
        R"("unsupported_content_reason":null,"look_alikes":[]})");
    // Attachments without a text or HTML body cannot be edited as a draft.
    view.message.text.reset();
    // Clearing the text leaves two attachments with no body, which sets the flag and its reason.
    // The tail is enough to compare, since the full text was checked above. The next view has no
    // body either, but no attachments, and stays false.
    EXPECT_TRUE(message_view_json(view).ends_with(R"("has_unsupported_content":true,)"
        R"("unsupported_content_reason":"Draft contains content that cannot be safely reconstructed in the editor.",)"
        R"("look_alikes":[]})"));

    MessageView empty;
    empty.uid = 1;
    EXPECT_EQ(message_view_json(empty),
        R"({"uid":1,"subject":null,"from":null,"to":[],"cc":[],"bcc":[],"date_unix":null,"text":null,)"
        R"("sanitized_html":null,"attachments":[],"blocked_remote_images":false,"encryption":{"scheme":"None",)"
        R"("body_encrypted":false,"subject_encrypted":false,"attachments_encrypted":false,"signature":"Absent",)"
        R"("signing_key_fingerprint":null,"algorithm_detail":null,"signature_created":null,"warnings":[]},"learned_pgp_key":null,)"
        R"("pgp_key_change":null,"uid_validity":null,"flagged":false,"has_unsupported_content":false,)"
        R"("unsupported_content_reason":null,"look_alikes":[]})");
    // Counts top-level members after parsing, so those nested in encryption or attachments do not
    // add to the number. A member added to the writer changes this count as well as the golden
    // texts.
    auto members = core::json::parse(message_view_json(view));
    ASSERT_TRUE(members);
    EXPECT_EQ(members->members().size(), 19U);
}

// A sender that reads like a known address: the reader gets the note, naming it.
TEST(ServerShape, MessageViewNamesLookAlikeSenders)
{
    KnownAddresses known;
    known.all = { "bob@example.org", "ann@example.org" };
    known.vouched_keys = { core::address_key("ann@example.org") };
    // Four senders must give one note. The first has a Cyrillic letter in place of the o of bob,
    // the second is a known address with its domain in capitals, the third repeats the first
    // without a display name, and the fourth adds a zero-width space. Each literal is split before
    // the last b because b is a hex digit and would otherwise be read into the \xBE escape.
    const std::vector<core::MailboxAddress> senders { core::mailbox_address_new("Bob", "b\xD0\xBE" "b", "example.org"),
        core::mailbox_address_new(std::nullopt, "ann", "EXAMPLE.org"),
        core::mailbox_address_new(std::nullopt, "b\xD0\xBE" "b", "example.org"),
        core::mailbox_address_new(std::nullopt, "b\xE2\x80\x8B\xD0\xBE" "b", "example.org") };
    MessageView view;
    view.uid = 3;
    view.look_alikes = look_alike_notes(senders, known);
    ASSERT_EQ(view.look_alikes.size(), 1U);
    const std::string cyrillic = "b\xD0\xBE" "b@example.org";
    // The address in the note has neither the display name of the first sender nor the zero-width
    // space of the fourth. The failure message prints the full text, as ends_with alone would not
    // show where it differs.
    EXPECT_TRUE(message_view_json(view).ends_with(R"("look_alikes":[{"address":")" + cyrillic
        + R"(","looks_like":"bob@example.org","mixed_scripts":true,"warning":"The address )" + cyrillic
        + R"( looks like bob@example.org, an address you know, but it is a different address."}]})"))
        << message_view_json(view);
}

// Covers the three outcomes of a key comparison: a bare word, one record, and two records with the
// decision flags. Strings are quoted, while enum names, numbers and booleans stand bare.
TEST(ServerShape, KeyChangeText)
{
    openpgp::KeyRecord old_key { "AB\"C\\D\n", openpgp::KeySource::ManualImport, core::TrustState::VerifiedKey, 5 };
    openpgp::KeyRecord new_key { "EF01", openpgp::KeySource::Autocrypt, core::TrustState::KeyChanged, 1797325200 };
    EXPECT_EQ(key_change_text(openpgp::KeyUnchanged {}), "Unchanged");
    // The text has names of its own: KeyFirst is written FirstKey with the record under offered,
    // and KeyChanged is written Changed. Renaming the C++ types must leave these words alone.
    EXPECT_EQ(key_change_text(openpgp::KeyFirst { new_key }),
        R"(FirstKey { offered: KeyRecord { fingerprint: "EF01", source: Autocrypt, trust: KeyChanged, first_seen: 1797325200 } })");
    EXPECT_EQ(key_change_text(openpgp::KeyChanged { old_key, new_key, true, false, openpgp::KeySource::Wkd }),
        R"(Changed { old: KeyRecord { fingerprint: "AB\"C\\D\n", source: ManualImport, trust: VerifiedKey, )"
        R"(first_seen: 5 }, new: KeyRecord { fingerprint: "EF01", source: Autocrypt, trust: KeyChanged, )"
        R"(first_seen: 1797325200 }, blocks_automatic_encryption: true, requires_user_decision: false, )"
        R"(discovery_source: Wkd })");
}

// A report can say that the data was accepted although some recipients were refused, so the
// overall flag and the flag of each recipient are set to different values here.
TEST(ServerShape, SendReportGoldenBytes)
{
    mailops::SendReport report;
    report.data_accepted = true;
    // The third recipient has no code and no detail, which must come out as null and not as 0 or
    // an empty string.
    report.recipients = { { "bob@example.org", true, 250, std::string("OK") },
        { "x@example.org", false, 550, std::string("5.1.1 Mailbox unavailable") }, { "y@example.org", false, {}, {} } };
    report.encryption.scheme = openpgp::ProtectionScheme::OpenPgp;
    report.encryption.signature = openpgp::SignatureState::Valid;
    report.encryption.signing_key_fingerprint = "ABCD";
    report.warnings = { "Mail was accepted, but no Sent mailbox was advertised." };
    EXPECT_EQ(send_report_json(report),
        R"({"data_accepted":true,"sent_copy_saved":false,"recipients":[{"recipient":"bob@example.org",)"
        R"("accepted":true,"code":250,"detail":"OK"},{"recipient":"x@example.org","accepted":false,"code":550,)"
        R"("detail":"5.1.1 Mailbox unavailable"},{"recipient":"y@example.org","accepted":false,"code":null,)"
        R"("detail":null}],"encryption":{"scheme":"OpenPgp","body_encrypted":false,"subject_encrypted":false,)"
        R"("attachments_encrypted":false,"signature":"Valid","signing_key_fingerprint":"ABCD",)"
        R"("algorithm_detail":null,"signature_created":null,"warnings":[]},"warnings":["Mail was accepted, but no Sent mailbox was advertised."]})");
}

// One refused call: a command, its payload and the argument that the error must name. Rows carry
// no expected reason, as the test compares the start of the message and leaves the rest open.
struct BadInput {
    // Used as the test's name suffix, so it must be unique among the rows and hold letters, digits
    // and underscores only.
    const char* name;
    const char* command;
    // ACC stands for the account id and is replaced before the call.
    const char* payload;
    const char* argument;
};

class ServerBadInput : public ::testing::TestWithParam<BadInput> { };

constexpr const char* k_account = "3f1c2f0e-8a6b-4c1d-9e2f-0123456789ab";

// Uses a fresh state in which no account was added, so an argument error also shows that decoding
// comes ahead of the account lookup.
TEST_P(ServerBadInput, RefusedBeforeAnythingChanges)
{
    Harness h(std::make_shared<credentials::testing::FaultyBackend>());
    h.register_state();
    const std::string before = h.snapshot();
    std::string payload = GetParam().payload;
    // Searches from the start after each replacement. This ends because k_account is written in
    // lower case and so never contains ACC itself.
    for (auto at = payload.find("ACC"); at != std::string::npos; at = payload.find("ACC"))
        payload.replace(at, 3, k_account);
    Reply r = h.call(GetParam().command, payload);
    ASSERT_FALSE(r.ok) << r;
    auto text = core::json::parse(r.json);
    // An argument error is a plain JSON string, whereas errors from the commands themselves are
    // objects with a code. The type tells which stage refused the call.
    ASSERT_TRUE(text && text->is_string()) << "not the shell's argument error: " << r;
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(text->as_string().rfind("invalid args `" + std::string(GetParam().argument) + "` for command `"
                      + GetParam().command + "`",
                  0),
        0U)
        << r;
    EXPECT_EQ(h.snapshot(), before);
}

// A macro, because adjacent string literals are joined at compile time and a constant could not be
// placed between them. It has no outer braces and leaves out smtp_tls, username and password, so
// each row adds these after a comma and can spoil one of them.
#define SETUP_OK                                                                                                       \
    R"("display_name":"A","email_address":"a@example.org","imap_host":"127.0.0.1","imap_port":1,"imap_tls":"implicit","smtp_host":"127.0.0.1","smtp_port":1)"

// The number rows sit just past the range: 4294967296 is one more than 32 bits hold, and port
// 65536 one more than 16 bits. For account_add the error names input whatever member inside it is
// at fault. The array with nine elements lacks the tenth, the password, and {"implicit":1} fails
// where {"implicit":null} is accepted by the next test.
INSTANTIATE_TEST_SUITE_P(Rows, ServerBadInput,
    ::testing::Values(
        BadInput { "seen_as_text", "message_set_flags",
            R"({"accountId":"ACC","mailbox":"INBOX","uid":1,"seen":"true","flagged":false,"answered":false})", "seen" },
        BadInput { "seen_absent", "message_set_flags",
            R"({"accountId":"ACC","mailbox":"INBOX","uid":1,"flagged":false,"answered":false})", "seen" },
        BadInput { "uid_negative", "message_get", R"({"accountId":"ACC","mailbox":"INBOX","uid":-1})", "uid" },
        BadInput { "uid_fraction", "message_get", R"({"accountId":"ACC","mailbox":"INBOX","uid":1.5})", "uid" },
        BadInput { "uid_too_big", "message_delete", R"({"accountId":"ACC","mailbox":"INBOX","uid":4294967296})", "uid" },
        BadInput { "mailbox_absent", "message_get", R"({"accountId":"ACC","uid":1})", "mailbox" },
        BadInput { "mailbox_null", "message_move", R"({"accountId":"ACC","mailbox":null,"uid":1,"toMailbox":"X"})",
            "mailbox" },
        BadInput { "validity_text", "message_get",
            R"({"accountId":"ACC","mailbox":"INBOX","uid":1,"expectedUidValidity":"5"})", "expectedUidValidity" },
        BadInput { "to_absent", "message_move", R"({"accountId":"ACC","mailbox":"INBOX","uid":1})", "toMailbox" },
        BadInput { "account_absent", "outbox_send_now", R"({})", "accountId" },
        BadInput { "compose_absent", "message_send", R"({})", "compose" },
        BadInput { "compose_text", "message_save_draft", R"({"compose":"x"})", "compose" },
        BadInput { "setup_repeated_key", "account_add",
            R"({"input":{)" SETUP_OK R"(,"smtp_tls":"implicit","username":"a","password":"p","username":"b"}})", "input" },
        BadInput { "setup_nine_elements", "account_add",
            R"({"input":["A","a@example.org","h",1,"implicit","h",1,"implicit","u"]})", "input" },
        BadInput { "setup_port_65536", "account_add",
            R"({"input":{"display_name":"A","email_address":"a@example.org","imap_host":"h","imap_port":65536,"imap_tls":"implicit","smtp_host":"h","smtp_port":1,"smtp_tls":"implicit","username":"a","password":"p"}})",
            "input" },
        BadInput { "setup_tls_capital", "account_add",
            R"({"input":{)" SETUP_OK R"(,"smtp_tls":"Implicit","username":"a","password":"p"}})", "input" },
        BadInput { "setup_tls_object_one", "account_add",
            R"({"input":{)" SETUP_OK R"(,"smtp_tls":{"implicit":1},"username":"a","password":"p"}})", "input" },
        BadInput { "setup_no_password", "account_add",
            R"({"input":{)" SETUP_OK R"(,"smtp_tls":"implicit","username":"a"}})", "input" }),
    [](const ::testing::TestParamInfo<BadInput>& p) { return std::string(p.param.name); });

// The setup may also come as an array, read by position: display name, address, IMAP host, port
// and TLS mode, the same three for SMTP, user name, password. A TLS mode may be a string or an
// object whose one member is null.
TEST(ServerShape, SetupInputAcceptsTheArrayAndTheUnitObjectForm)
{
    auto array = core::json::parse(
        R"(["A","a@example.org","h",993,{"implicit":null},"s",0,"plaintext_localhost_only","  ","pw",)"
        R"("ignored?"])");
    ASSERT_TRUE(array);
    // The length must be exactly ten: a surplus element is refused rather than ignored.
    EXPECT_FALSE(server::decode_account_setup(*array)) << "eleven elements";
    auto ten = core::json::parse(R"(["A","a@example.org","h",993,{"implicit":null},"s",0,"plaintext_localhost_only","  ","pw"])");
    ASSERT_TRUE(ten);
    auto decoded = server::decode_account_setup(*ten);
    ASSERT_TRUE(decoded) << decoded.error();
    // The cast returns a copy of the shared pointer that dies with this statement. The reference
    // stays valid because decoded still owns the object. A different stored type would throw here.
    const auto& input = *std::any_cast<std::shared_ptr<server::AccountSetupInput>>(*decoded);
    EXPECT_EQ(input.imap_tls, store::TlsMode::Implicit);
    EXPECT_EQ(input.smtp_tls, store::TlsMode::PlaintextLocalhostOnly);
    EXPECT_EQ(input.imap_port, 993);
    // Decoding keeps the blanks as they are and, in the same array, takes SMTP port 0. Neither is
    // rejected at this stage.
    EXPECT_EQ(input.username, "  ");
    EXPECT_EQ(input.password.view(), "pw");
    auto short_form = core::json::parse(R"(["A","a@example.org"])");
    auto too_few = server::decode_account_setup(*short_form);
    ASSERT_FALSE(too_few);
}

// Each payload would fail in another way if the lock were checked later: an unreachable server for
// account_add, an id that is no UUID for the other two.
TEST(ServerShape, LockedGateAnswersBeforeTheAccountOrAnyServer)
{
    Harness h(std::make_shared<credentials::testing::FaultyBackend>());
    h.register_state();
    ASSERT_TRUE(h.call("applock_arm", R"({"pin":"2468"})").ok);
    ASSERT_TRUE(h.call("applock_lock").ok);
    // Taken after arming and locking, so the changes made by those two calls are not held against
    // the refused commands.
    const std::string before = h.snapshot();
    // Port 1 on the loopback: a probe would fail with a connection error, not VaultLocked.
    for (const auto& [command, payload] : std::vector<std::pair<std::string, std::string>> {
             { "account_add", R"({"input":{)" SETUP_OK R"(,"smtp_tls":"implicit","username":"a","password":"p"}})" },
             { "message_get", R"({"accountId":"not-an-id","mailbox":"INBOX","uid":1})" },
             { "outbox_send_now", R"({"accountId":"not-an-id"})" } }) {
        Reply r = h.call(command, payload);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.json.find("\"code\":\"VaultLocked\""), std::string::npos) << command << ": " << r;
    }
    EXPECT_EQ(h.snapshot(), before);
}

} // namespace
} // namespace commands::testing
