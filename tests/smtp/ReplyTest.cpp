// Reply parsing, EHLO extensions, detail cleaning, envelope checks, failure mapping and the retry
// classifier: pure functions, tables of cases.
#include "smtp/Reply.h"
#include "smtp/Config.h"
#include "smtp/Errors.h"
#include "smtp/Transport.h"

#include "FakePeer.h"

#include <gtest/gtest.h>

namespace {

using smtp::ParseStatus;

// One row of the parser table. Only the first three fields are required, so rows that expect
// NeedMore or Invalid stop after the status; the remaining defaults are then never compared,
// because the test returns early for them.
struct ReplyCase {
    const char* name;
    std::string input;
    ParseStatus status;
    std::uint16_t code = 0;
    smtp::EnhancedStatus enhanced {};
    std::string text {};
    std::size_t consumed = 0;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as ReplyCase. Without it a failing case would be printed as a dump of the struct's
// bytes instead of its name.
void PrintTo(const ReplyCase& c, std::ostream* os)
{
    *os << c.name;
}

// Each row is a complete parser call on its own; no row depends on another, so rows can be added
// or reordered freely as long as the names stay unique.
std::vector<ReplyCase> reply_cases()
{
    return {
        { "single_line", "250 OK\r\n", ParseStatus::Complete, 250, {}, "OK", 8 },
        { "bare_code", "250\r\n", ParseStatus::Complete, 250, {}, "", 5 },
        { "enhanced", "550 5.1.1 No such user\r\n", ParseStatus::Complete, 550, { 5, 1, 1 }, "No such user", 24 },
        { "multi_line_enhanced_each_line", "550-5.1.1 Mailbox unavailable\r\n550 5.1.1 no such user\r\n",
            ParseStatus::Complete, 550, { 5, 1, 1 }, "Mailbox unavailable\nno such user", 55 },
        { "enhanced_three_digit_parts", "534 5.7.14 see url\r\n", ParseStatus::Complete, 534, { 5, 7, 14 }, "see url",
            20 },
        { "not_enhanced_version", "220 2.0 ready\r\n", ParseStatus::Complete, 220, {}, "2.0 ready", 15 },
        { "bare_lf", "250 OK\n", ParseStatus::Complete, 250, {}, "OK", 7 },
        { "leaves_rest", "250 OK\r\n250 next\r\n", ParseStatus::Complete, 250, {}, "OK", 8 },
        { "partial_line", "250 O", ParseStatus::NeedMore },
        { "partial_multi", "250-one\r\n250", ParseStatus::NeedMore },
        { "empty", "", ParseStatus::NeedMore },
        { "mixed_codes", "250-one\r\n251 two\r\n", ParseStatus::Invalid },
        { "no_code", "hello\r\n", ParseStatus::Invalid },
        { "code_1xx", "150 what\r\n", ParseStatus::Invalid },
        { "bad_separator", "250xOK\r\n", ParseStatus::Invalid },
        { "nul_in_text", std::string("250 a\0b\r\n", 9), ParseStatus::Invalid },
        { "text_over_limit", "250 " + std::string(4097, 'a') + "\r\n", ParseStatus::Invalid },
        { "endless_line", "250 " + std::string(9000, 'a'), ParseStatus::Invalid },
    };
}

class ReplyParseTest : public testing::TestWithParam<ReplyCase> { };

// Runs parse_reply once per row on the whole input. How the parser behaves when the same reply
// arrives in several pieces is covered only through the NeedMore rows, which hold a prefix of a
// reply.
TEST_P(ReplyParseTest, Parses)
{
    const auto& c = GetParam();
    auto result = smtp::parse_reply(c.input);
    // A fatal assertion, since the reply fields below mean nothing if the parser reached a
    // different verdict.
    ASSERT_EQ(result.status, c.status);
    // For NeedMore and Invalid the status is the whole contract under test; the contents of reply
    // and consumed are deliberately left unchecked.
    if (c.status != ParseStatus::Complete)
        return;
    EXPECT_EQ(result.reply.code, c.code);
    EXPECT_EQ(result.reply.status, c.enhanced);
    EXPECT_EQ(result.reply.text, c.text);
    // The consumed count tells a caller where the next reply starts. In leaves_rest the input is
    // 18 bytes and 8 are consumed, so the remaining 10 are exactly "250 next\r\n".
    EXPECT_EQ(result.consumed, c.consumed);
}

// The lambda turns the row name into the test name, for example
// Table/ReplyParseTest.Parses/bare_lf. GoogleTest accepts only letters, digits and underscores
// there and requires each name to be unique within the table.
INSTANTIATE_TEST_SUITE_P(Table, ReplyParseTest, testing::ValuesIn(reply_cases()),
    [](const testing::TestParamInfo<ReplyCase>& param_info) { return std::string(param_info.param.name); });

TEST(EhloTest, ReadsStartTlsAuthAndSize)
{
    // The keyword case is mixed on purpose: "starttls" and "login Plain" must be recognised just
    // like their upper-case forms. PIPELINING and 8BITMIME are present as extensions the checks
    // below do not ask about.
    auto parsed = smtp::parse_reply("250-mx.test greets you\r\n250-PIPELINING\r\n250-SIZE 35882577\r\n"
                                    "250-starttls\r\n250-AUTH login Plain XOAUTH2\r\n250 8BITMIME\r\n");
    // The extension reader works on the parsed reply, not on raw bytes, so a failed parse has to
    // stop the test here.
    ASSERT_EQ(parsed.status, ParseStatus::Complete);
    auto ext = smtp::parse_ehlo_extensions(parsed.reply);
    EXPECT_TRUE(ext.starttls);
    EXPECT_EQ(ext.size_limit, 35882577u);
    // Mechanism names come out in upper case whatever the server sent. The comparison is between
    // sets, so the order in the AUTH line does not matter.
    EXPECT_EQ(ext.auth_mechanisms, (std::set<std::string> { "LOGIN", "PLAIN", "XOAUTH2" }));
    // SIZE without a number is legal and must give a limit of 0 rather than an error or a leftover
    // value. The same reply shows that starttls stays false when the keyword is absent.
    auto bare = smtp::parse_ehlo_extensions(smtp::parse_reply("250-x\r\n250 SIZE\r\n").reply);
    EXPECT_EQ(bare.size_limit, 0u);
    EXPECT_FALSE(bare.starttls);
}

// A row pairs raw server text with the cleaned detail. An empty optional means that nothing worth
// showing was left after cleaning.
struct DetailCase {
    const char* name;
    std::string text;
    std::optional<std::string> detail;
};

void PrintTo(const DetailCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<DetailCase> detail_cases()
{
    // Line breaks, tabs and blanks collapse to a single blank and are trimmed at both ends,
    // whereas control and invisible format characters vanish without leaving a gap, so "ab", the
    // override and "cd" join to "abcd". That literal is split in two because a hex escape takes in
    // every hex digit after it, and "\xAE" directly followed by "cd" would be read as one
    // oversized escape. Text is cut at 200 characters: 300 letters in, 200 out.
    return {
        { "two_lines", "Mailbox unavailable\nno such user", "Mailbox unavailable no such user" },
        { "only_blanks", "   \t ", std::nullopt },
        { "empty", "", std::nullopt },
        { "controls_only", "\x01\x02\x7F", std::nullopt },
        { "runs_collapsed", "  a \t\r\n b  ", "a b" },
        { "rtl_override_inside_word",
            "ab\xE2\x80\xAE"
            "cd",
            "abcd" },
        { "zero_width_and_bom", "\xEF\xBB\xBFx\xE2\x80\x8By", "xy" },
        { "three_hundred_letters", std::string(300, 'a'), std::string(200, 'a') },
        { "blanks_not_counted",
            [] {
                // Builds 150 letters, each followed by a blank: 300 characters in all, with a
                // trailing blank that has to be trimmed.
                std::string s;
                for (int i = 0; i < 150; ++i)
                    s += "a ";
                return s;
            }(),
            [] {
                // The expected value has 150 letters and 149 blanks between them. At 299
                // characters it is longer than 200 and still uncut, which shows that the limit
                // counts only characters that are not blank.
                std::string s;
                for (int i = 0; i < 150; ++i)
                    s += (i ? " a" : "a");
                return s;
            }() },
        { "multibyte_counted_as_one",
            [] {
                // 201 two-byte characters make 402 bytes, one character over the limit.
                std::string s;
                for (int i = 0; i < 201; ++i)
                    s += "\xC3\xA9";
                return s;
            }(),
            [] {
                // 200 characters remain, which is 400 bytes. A limit applied to bytes would stop
                // after 100 of them, and a careless cut could split a character in half.
                std::string s;
                for (int i = 0; i < 200; ++i)
                    s += "\xC3\xA9";
                return s;
            }() },
    };
}

class DetailTest : public testing::TestWithParam<DetailCase> { };

TEST_P(DetailTest, Cleans)
{
    // Both sides are optionals, so a result holding an empty string does not pass for a missing
    // one: the rows that expect nullopt fail if the function returns "".
    EXPECT_EQ(smtp::smtp_reply_detail(GetParam().text), GetParam().detail);
}

INSTANTIATE_TEST_SUITE_P(Table, DetailTest, testing::ValuesIn(detail_cases()),
    [](const testing::TestParamInfo<DetailCase>& param_info) { return std::string(param_info.param.name); });

// One address with the verdict expected for it. The same address can be right or wrong depending
// on empty_allowed, as the first two rows show.
struct AddressCase {
    const char* name;
    std::string address;
    // True for a sender, where SMTP allows the empty path "<>" used by bounce messages; a
    // recipient must never be empty.
    bool empty_allowed;
    const char* key; ///< nullptr: accepted
};

void PrintTo(const AddressCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<AddressCase> address_cases()
{
    // 249 letters plus the 5 bytes of "@b.cd" give exactly 254, the longest address accepted;
    // adding one byte gives the 255 that is refused.
    std::string at254 = std::string(249, 'a') + "@b.cd";
    return {
        { "empty_sender", "", true, nullptr },
        { "empty_recipient", "", false, "smtp.envelope.recipient_empty" },
        { "exactly_254", at254, false, nullptr },
        { "255_bytes", at254 + "x", false, "smtp.envelope.address_too_long" },
        { "255_bytes_with_space", at254 + " ", false, "smtp.envelope.address_too_long" },
        { "closing_bracket", "a@b.c>", false, "smtp.envelope.address_contains_command_characters" },
        { "opening_bracket", "<a@b.c", false, "smtp.envelope.address_contains_command_characters" },
        { "blank", "a b@c.d", false, "smtp.envelope.address_contains_command_characters" },
        { "tab", "a\t@c.d", false, "smtp.envelope.address_contains_command_characters" },
        { "crlf_injection", "a@b.c>\r\nRCPT TO:<x@y.z", false, "smtp.envelope.address_contains_command_characters" },
        { "nbsp", "a\xC2\xA0@c.d", false, "smtp.envelope.address_contains_command_characters" },
        { "invalid_utf8", "a\xFF@c.d", false, "smtp.envelope.address_contains_command_characters" },
        { "no_at_sign", "alice.example.com", false, "smtp.envelope.address_not_a_mailbox" },
        { "only_at_sign", "@", false, nullptr },
        { "utf8_local_part", "j\xC3\xB6rg@example.test", false, nullptr },
    };
}

class EnvelopeAddressTest : public testing::TestWithParam<AddressCase> { };

TEST_P(EnvelopeAddressTest, Checks)
{
    const auto& c = GetParam();
    auto result = smtp::smtp_check_envelope_address(c.address, c.empty_allowed);
    // A row without a key expects success, so there is no error to look into and the test ends
    // inside this branch.
    if (!c.key) {
        // The streamed text is evaluated only when the assertion fails, so error() is not touched
        // on a result that holds success.
        EXPECT_TRUE(result) << result.error().diagnostic.value_or("");
        return;
    }
    // Has to be fatal, because error() below may only be read when the result really holds an
    // error.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().diagnostic, c.key);
    // All refusals share one code; only the diagnostic key tells them apart.
    EXPECT_EQ(result.error().code, core::ErrorCode::PolicyViolation);
}

INSTANTIATE_TEST_SUITE_P(Table, EnvelopeAddressTest, testing::ValuesIn(address_cases()),
    [](const testing::TestParamInfo<AddressCase>& param_info) { return std::string(param_info.param.name); });

using Kind = smtp::SmtpFailure::Kind;
using smtp::SmtpPhase;

// Builds a server reply for the mapping table. The fixed text is a marker: FailureMappingTest
// searches the user-facing message for it, so changing it here without changing it there would
// make that check pass without testing anything.
smtp::SmtpReply reply(std::uint16_t code, smtp::EnhancedStatus status = {})
{
    return smtp::SmtpReply { code, status, "server text" };
}

// The phase is an input of its own because the same failure maps differently depending on where in
// the conversation it happened.
struct MappingCase {
    const char* name;
    SmtpPhase phase;
    smtp::SmtpFailure failure;
    core::ErrorCode code;
    const char* key;
};

void PrintTo(const MappingCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<MappingCase> mapping_cases()
{
    using core::ErrorCode;
    using smtp::SmtpFailure;
    // A timeout gives SmtpUnavailable with the phase in the key, except during STARTTLS, where an
    // unfinished upgrade counts as TlsDowngradeRefused. In the Data phase the enhanced status can
    // decide: 554 with 5.3.4 means the message is too large, while 554 with 5.7.1 stays an
    // ordinary unexpected reply; a bare 552 is enough by itself. The rejected sign-ins all share
    // the key smtp.auth.rejected, and the error code carries the difference, for example 5.7.9 for
    // an app password and 5.7.11 for disabled password sign-in.
    return {
        { "io_envelope", SmtpPhase::Envelope, SmtpFailure::of(Kind::Io), ErrorCode::SmtpUnavailable,
            "smtp.envelope.io" },
        { "timeout_envelope", SmtpPhase::Envelope, SmtpFailure::of(Kind::Timeout), ErrorCode::SmtpUnavailable,
            "smtp.envelope.timeout" },
        { "timeout_data", SmtpPhase::Data, SmtpFailure::of(Kind::Timeout), ErrorCode::SmtpUnavailable,
            "smtp.data.timeout" },
        { "unparseable_greeting", SmtpPhase::Greeting, SmtpFailure::of(Kind::UnparseableReply),
            ErrorCode::SmtpUnavailable, "smtp.greeting.unparseable_reply" },
        { "timeout_starttls", SmtpPhase::StartTls, SmtpFailure::of(Kind::Timeout), ErrorCode::TlsDowngradeRefused,
            "smtp.starttls.upgrade_incomplete" },
        { "io_starttls", SmtpPhase::StartTls, SmtpFailure::of(Kind::Io), ErrorCode::TlsDowngradeRefused,
            "smtp.starttls.upgrade_incomplete" },
        { "unexpected_starttls", SmtpPhase::StartTls, SmtpFailure::with_reply(Kind::UnexpectedReply, reply(454)),
            ErrorCode::TlsDowngradeRefused, "smtp.starttls.advertised_but_refused" },
        { "unexpected_data_552", SmtpPhase::Data, SmtpFailure::with_reply(Kind::UnexpectedReply, reply(552)),
            ErrorCode::MimeLimitExceeded, "smtp.reply.too_large" },
        { "unexpected_data_554_534", SmtpPhase::Data,
            SmtpFailure::with_reply(Kind::UnexpectedReply, reply(554, { 5, 3, 4 })), ErrorCode::MimeLimitExceeded,
            "smtp.reply.too_large" },
        { "unexpected_data_554_571", SmtpPhase::Data,
            SmtpFailure::with_reply(Kind::UnexpectedReply, reply(554, { 5, 7, 1 })), ErrorCode::SmtpUnavailable,
            "smtp.data.unexpected_reply" },
        { "unexpected_auth", SmtpPhase::Auth, SmtpFailure::with_reply(Kind::UnexpectedReply, reply(500)),
            ErrorCode::AuthenticationFailed, "smtp.auth.rejected" },
        { "auth_534_579", SmtpPhase::Auth, SmtpFailure::with_reply(Kind::AuthRejected, reply(534, { 5, 7, 9 })),
            ErrorCode::AppPasswordRequired, "smtp.auth.rejected" },
        { "auth_535_578", SmtpPhase::Auth, SmtpFailure::with_reply(Kind::AuthRejected, reply(535, { 5, 7, 8 })),
            ErrorCode::AuthenticationFailed, "smtp.auth.rejected" },
        { "auth_538_5711", SmtpPhase::Auth, SmtpFailure::with_reply(Kind::AuthRejected, reply(538, { 5, 7, 11 })),
            ErrorCode::PasswordSignInDisabled, "smtp.auth.rejected" },
        { "bad_challenge", SmtpPhase::Auth, SmtpFailure::of(Kind::BadChallengeEncoding),
            ErrorCode::AuthenticationFailed, "smtp.auth.rejected" },
        { "invalid_server_name", SmtpPhase::Ehlo, SmtpFailure::of(Kind::InvalidServerName),
            ErrorCode::AccountConfigurationInvalid, "smtp.tls.invalid_server_name" },
        { "missing_credentials", SmtpPhase::Auth, SmtpFailure::of(Kind::MissingCredentials),
            ErrorCode::AuthenticationFailed, "smtp.auth.missing_credentials" },
        { "missing_sender", SmtpPhase::Envelope, SmtpFailure::of(Kind::MissingSender), ErrorCode::Internal,
            "smtp.envelope.missing_mail_from" },
        { "missing_recipients", SmtpPhase::Envelope, SmtpFailure::of(Kind::MissingRecipients), ErrorCode::Internal,
            "smtp.envelope.missing_rcpt_to" },
        { "no_mechanism", SmtpPhase::Auth, SmtpFailure::of(Kind::NoSupportedMechanism),
            ErrorCode::PasswordSignInDisabled, "smtp.auth.no_supported_mechanism" },
        { "starttls_not_offered", SmtpPhase::Ehlo, SmtpFailure::of(Kind::StartTlsNotOffered),
            ErrorCode::TlsDowngradeRefused, "smtp.starttls.not_offered" },
        { "quit_refused", SmtpPhase::Quit, SmtpFailure::with_reply(Kind::UnexpectedReply, reply(500)),
            ErrorCode::SmtpUnavailable, "smtp.quit.unexpected_reply" },
    };
}

class FailureMappingTest : public testing::TestWithParam<MappingCase> { };

TEST_P(FailureMappingTest, Maps)
{
    const auto& c = GetParam();
    auto error = smtp::smtp_error_for_phase(c.phase, c.failure);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.diagnostic, c.key);
    // What the server wrote must not leak into the message. This has force for the rows built with
    // reply(), whose text is the marker; the other rows carry no server text.
    EXPECT_EQ(error.message.find("server text"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Table, FailureMappingTest, testing::ValuesIn(mapping_cases()),
    [](const testing::TestParamInfo<MappingCase>& param_info) { return std::string(param_info.param.name); });

TEST(TlsErrorTest, CertificateVerdictsAndOtherFailures)
{
    using policy::CertificateProblem;
    using policy::TlsFailure;
    // Rejects with a certificate problem and leaves the later handshake field at its default, so
    // the certificate verdict alone picks the key.
    auto rejected = [](CertificateProblem p) {
        // A missing diagnostic becomes "", which matches none of the expected keys and therefore
        // fails the comparison instead of throwing.
        return smtp::smtp_tls_error(TlsFailure { TlsFailure::Kind::Rejected, {}, p }).diagnostic.value_or("");
    };
    EXPECT_EQ(rejected(CertificateProblem::Expired), "tls.expired");
    EXPECT_EQ(rejected(CertificateProblem::NotYetValid), "tls.not_yet_valid");
    EXPECT_EQ(rejected(CertificateProblem::Revoked), "tls.revoked");
    EXPECT_EQ(rejected(CertificateProblem::UntrustedRoot), "tls.untrusted_root");
    EXPECT_EQ(rejected(CertificateProblem::HostnameMismatch), "tls.hostname_mismatch");
    EXPECT_EQ(rejected(CertificateProblem::Other), "tls.other_failure");
    // The counterpart of the lambda above: the kind is still Rejected, but with no certificate
    // problem the handshake problem has to decide. It returns the whole error so that the code can
    // be checked as well.
    auto refused = [](policy::HandshakeProblem p) {
        return smtp::smtp_tls_error(TlsFailure { TlsFailure::Kind::Rejected, {}, CertificateProblem::None, p });
    };
    EXPECT_EQ(refused(policy::HandshakeProblem::NotTls).diagnostic, "tls.not_tls");
    EXPECT_EQ(refused(policy::HandshakeProblem::ProtocolVersion).diagnostic, "tls.protocol_version_refused");
    EXPECT_EQ(refused(policy::HandshakeProblem::Other).diagnostic, "tls.handshake_failed");
    EXPECT_EQ(refused(policy::HandshakeProblem::Other).code, core::ErrorCode::TlsDowngradeRefused);
    // A timeout is not a verdict by the peer, so it gets a key of its own, yet it ends with the
    // same code as a refused handshake: in both cases no encrypted connection exists.
    auto timeout = smtp::smtp_tls_error(TlsFailure { TlsFailure::Kind::Timeout, {}, {} });
    EXPECT_EQ(timeout.diagnostic, "smtp.tls.handshake_incomplete");
    EXPECT_EQ(timeout.code, core::ErrorCode::TlsDowngradeRefused);
}

// Code and key are separate inputs because the classifier needs both: a suitable key under the
// wrong code must not be retried.
struct RetryCase {
    const char* name;
    core::ErrorCode code;
    std::optional<std::string> key;
    bool retry;
};

void PrintTo(const RetryCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<RetryCase> retry_cases()
{
    using core::ErrorCode;
    // Only SmtpUnavailable with a key from the steps before the message is sent may be retried;
    // once the data phase is reached, a second attempt could deliver the mail twice. A prefix must
    // match a whole part of the key: "smtp.greeting" alone and "smtp.rcpt_to.x" count, but
    // "smtp.connector" does not, although it begins with "smtp.connect". The last row has a
    // mail_from key like the retryable one and is turned down by its code alone.
    return {
        { "connect_timeout", ErrorCode::SmtpUnavailable, "smtp.connect.timeout", true },
        { "envelope_io", ErrorCode::SmtpUnavailable, "smtp.envelope.io", true },
        { "mail_from_temporary", ErrorCode::SmtpUnavailable, "smtp.mail_from.rejected_temporarily", true },
        { "bare_prefix", ErrorCode::SmtpUnavailable, "smtp.greeting", true },
        { "rcpt_to_prefix", ErrorCode::SmtpUnavailable, "smtp.rcpt_to.x", true },
        { "data_timeout", ErrorCode::SmtpUnavailable, "smtp.data.timeout", false },
        { "submit_key", ErrorCode::SmtpUnavailable, "smtp.submit.session_missing", false },
        { "prefix_without_dot", ErrorCode::SmtpUnavailable, "smtp.connector", false },
        { "no_diagnostic", ErrorCode::SmtpUnavailable, std::nullopt, false },
        { "never_class", ErrorCode::TlsDowngradeRefused, "smtp.starttls.upgrade_incomplete", false },
        { "after_user_action", ErrorCode::AccountConfigurationInvalid, "smtp.mail_from.rejected_permanently", false },
    };
}

class RetryClassifierTest : public testing::TestWithParam<RetryCase> { };

TEST_P(RetryClassifierTest, Classifies)
{
    const auto& c = GetParam();
    auto error = core::mail_error_new(c.code);
    // Assigned as an optional, so that the no_diagnostic row really leaves the error without a
    // key.
    error.diagnostic = c.key;
    EXPECT_EQ(smtp::is_retry_safe_failure(error), c.retry);
}

INSTANTIATE_TEST_SUITE_P(Table, RetryClassifierTest, testing::ValuesIn(retry_cases()),
    [](const testing::TestParamInfo<RetryCase>& param_info) { return std::string(param_info.param.name); });

TEST(SmtpConfigTest, FromAccount)
{
    // The blanks and capitals in the host are intentional; they separate the host as typed from
    // the normalised one checked below.
    auto config
        = smtp::smtp_config_from_account({ " Smtp.Example.Test ", 587, policy::TlsMode::StartTlsRequired, "u" }, "p");
    ASSERT_TRUE(config);
    EXPECT_FALSE(config->session);
    EXPECT_EQ(config->ehlo_name, "[127.0.0.1]");
    EXPECT_EQ(config->timeout, std::chrono::seconds(60));
    // The typed form is kept unchanged, while the endpoint holds the trimmed, lower-case name.
    EXPECT_EQ(config->host, " Smtp.Example.Test ");
    EXPECT_EQ(config->endpoint.host, "smtp.example.test");
    EXPECT_EQ(config->endpoint.security, policy::ConnectionSecurity::StartTls);
    // The next line dereferences the credentials, so a missing value has to end the test here.
    ASSERT_TRUE(config->credentials);
    EXPECT_EQ(std::get<smtp::PasswordCredentials>(*config->credentials).password, "p");
    // Plaintext is allowed only towards loopback. The refusal comes while the configuration is
    // built, before a connection is attempted.
    auto plain = smtp::smtp_config_from_account(
        { "mail.example.test", 25, policy::TlsMode::PlaintextLocalhostOnly, "u" }, "p");
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().diagnostic, "transport.plaintext_to_non_loopback");
}

TEST(AuthResponseTest, Mechanisms)
{
    // Declared as the variant type rather than the concrete one, since smtp_auth_response chooses
    // by mechanism and by the alternative held.
    smtp::SmtpCredentials password = smtp::PasswordCredentials { "user", "pw" };
    EXPECT_EQ(smtp::smtp_auth_response(smtp::AuthMechanism::Plain, password, {}), "AHVzZXIAcHc=");
    // With LOGIN the answer depends on the challenge: the first two prompts ask for the same value
    // in different spellings and get the same answer, the third gets the other one. A prompt that
    // is not recognised, or is not base64, yields no answer, so credentials are not sent in reply
    // to an unknown question.
    EXPECT_EQ(smtp::smtp_auth_response(smtp::AuthMechanism::Login, password, "VXNlcm5hbWU6"), "dXNlcg==");
    EXPECT_EQ(smtp::smtp_auth_response(smtp::AuthMechanism::Login, password, "VXNlciBOYW1lAA=="), "dXNlcg==");
    EXPECT_EQ(smtp::smtp_auth_response(smtp::AuthMechanism::Login, password, "UGFzc3dvcmQ6"), "cHc=");
    EXPECT_EQ(smtp::smtp_auth_response(smtp::AuthMechanism::Login, password, "UGFzc3dvcmQ="), std::nullopt);
    EXPECT_EQ(smtp::smtp_auth_response(smtp::AuthMechanism::Login, password, "not base64"), std::nullopt);
    // The mechanism needs a token and the credentials hold a password; the mismatch gives no
    // response instead of a malformed one.
    EXPECT_EQ(smtp::smtp_auth_response(smtp::AuthMechanism::XOAuth2, password, {}), std::nullopt);
    smtp::SmtpCredentials oauth = smtp::XOAuth2Credentials { "u@x", "tok" };
    // base64("user=u@x\x01auth=Bearer tok\x01\x01")
    EXPECT_EQ(
        smtp::smtp_auth_response(smtp::AuthMechanism::XOAuth2, oauth, {}), "dXNlcj11QHgBYXV0aD1CZWFyZXIgdG9rAQE=");
}

// Inputs for a whole smtp_submit call and the key it must fail with. There is no row for success,
// since nothing listens on the port used.
struct PreflightCase {
    const char* name;
    std::string sender;
    std::vector<std::string> recipients;
    std::size_t message_size;
    const char* key;
};

void PrintTo(const PreflightCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<PreflightCase> preflight_cases()
{
    // The sender has 251 + 4 = 255 bytes, one too many. In recipient_with_space the first
    // recipient is fine and the second is not, so checking just the first would miss it. The last
    // row sits exactly on the size limit: it passes every local check and fails only at
    // connecting, which shows that the limit is inclusive and that the other rows were stopped
    // earlier.
    return {
        { "sender_255", std::string(251, 'a') + "@b.c", { "a@b.c" }, 10, "smtp.envelope.address_too_long" },
        { "no_recipients", "a@b.c", {}, 10, "smtp.envelope.no_recipients" },
        { "recipient_with_space", "a@b.c", { "ok@b.c", "x y@b.c" }, 10,
            "smtp.envelope.address_contains_command_characters" },
        { "recipient_without_at", "a@b.c", { "nobody" }, 10, "smtp.envelope.address_not_a_mailbox" },
        { "empty_recipient", "a@b.c", { "" }, 10, "smtp.envelope.recipient_empty" },
        { "empty_message", "a@b.c", { "a@b.c" }, 0, "smtp.submit.empty_message" },
        { "one_byte_over_64_mib", "a@b.c", { "a@b.c" }, smtp::k_max_message_bytes + 1,
            "smtp.submit.exceeds_local_message_limit" },
        { "exactly_64_mib_reaches_connect", "a@b.c", { "a@b.c" }, smtp::k_max_message_bytes, "smtp.connect.failed" },
    };
}

class SubmitPreflightTest : public testing::TestWithParam<PreflightCase> { };

TEST_P(SubmitPreflightTest, RefusesBeforeConnecting)
{
    const auto& c = GetParam();
    asio::io_context io;
    // Port 0 lets the system choose a free port. The acceptor is closed at the end of the inner
    // scope, so a connection to that port is refused and any case that gets past the local checks
    // shows up as smtp.connect.failed.
    std::uint16_t closed_port = 0;
    {
        asio::ip::tcp::acceptor probe(io, { asio::ip::make_address("127.0.0.1"), 0 });
        closed_port = probe.local_endpoint().port();
    }
    // The loopback address matters here, because plaintext mode is refused for any other kind of
    // host before smtp_submit could run.
    auto config = smtp::smtp_config_from_account(
        { "127.0.0.1", closed_port, policy::TlsMode::PlaintextLocalhostOnly, "u" }, "p");
    ASSERT_TRUE(config);
    std::vector<char> message(c.message_size, 'x');
    auto result = fakepeer::drive(io, smtp::smtp_submit(*config, c.sender, c.recipients, message));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().diagnostic, c.key);
    // A refused submission must not leave a session in the configuration, or a later call could
    // take it for a usable connection.
    EXPECT_FALSE(config->session);
}

INSTANTIATE_TEST_SUITE_P(Table, SubmitPreflightTest, testing::ValuesIn(preflight_cases()),
    [](const testing::TestParamInfo<PreflightCase>& param_info) { return std::string(param_info.param.name); });

} // namespace
