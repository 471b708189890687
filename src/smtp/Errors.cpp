// SMTP failure keys. Every key begins with the phase in which the failure happened, which is what
// outbox delivery reads to decide whether a retry is safe.
#include "smtp/Errors.h"

#include "core/Utf8.h"

namespace smtp {

namespace {

using core::ErrorCode;

constexpr std::string_view k_not_encrypted_message
    = "The connection could not be encrypted, so it was closed. Nothing was sent.";
constexpr std::string_view k_too_large_message = "The outgoing server refused this message as too large.";

core::MailError with_message(ErrorCode code, std::string key, std::string_view message)
{
    return core::mail_error_with_message(core::mail_error(code, std::move(key)), std::string(message));
}

std::string key(SmtpPhase phase, std::string_view suffix)
{
    std::string out(phase_prefix(phase));
    out.push_back('.');
    out.append(suffix);
    return out;
}

core::MailError auth_rejected(const SmtpReply& reply)
{
    ErrorCode code = ErrorCode::AuthenticationFailed;
    if (reply.status.is(5, 7, 9) || reply.code == 534)
        code = ErrorCode::AppPasswordRequired;
    else if (reply.code == 538 || reply.status.is(5, 7, 11))
        code = ErrorCode::PasswordSignInDisabled;
    return core::mail_error(code, "smtp.auth.rejected");
}

bool is_invisible_format(char32_t c)
{
    return c == 0xAD || c == 0x61C || c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E)
        || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

} // namespace

std::string_view phase_prefix(SmtpPhase phase)
{
    switch (phase) {
    case SmtpPhase::Greeting:
        return "smtp.greeting";
    case SmtpPhase::Ehlo:
        return "smtp.ehlo";
    case SmtpPhase::StartTls:
        return "";
    case SmtpPhase::Auth:
        return "smtp.auth";
    case SmtpPhase::Envelope:
        return "smtp.envelope";
    case SmtpPhase::Data:
        return "smtp.data";
    case SmtpPhase::Quit:
        return "smtp.quit";
    }
    return "";
}

bool is_too_large_reply(const SmtpReply& reply)
{
    return reply.code == 552 || reply.status.is(5, 2, 3) || reply.status.is(5, 3, 4);
}

core::MailError tls_validation_error(std::string key)
{
    return core::mail_error(ErrorCode::TlsValidationFailed, std::move(key));
}

core::MailError smtp_unavailable_error(std::string key)
{
    return core::mail_error(ErrorCode::SmtpUnavailable, std::move(key));
}

core::MailError smtp_timeout_error(std::string key)
{
    return with_message(ErrorCode::SmtpUnavailable, std::move(key), k_timeout_message);
}

core::MailError smtp_data_unconfirmed_error(std::string key)
{
    return with_message(ErrorCode::SmtpUnavailable, std::move(key), k_may_have_been_delivered_message);
}

core::MailError smtp_too_large_error(std::string key)
{
    return with_message(ErrorCode::MimeLimitExceeded, std::move(key), k_too_large_message);
}

core::MailError smtp_unexpected_reply_error(std::string_view prefix)
{
    std::string k(prefix);
    k.append(".unexpected_reply");
    return smtp_unavailable_error(std::move(k));
}

core::MailError smtp_mail_from_rejected_error(std::uint16_t code)
{
    if (code >= 500 && code <= 599)
        return with_message(ErrorCode::AccountConfigurationInvalid, "smtp.mail_from.rejected_permanently",
            "The server refused this account's sending address. Check the address configured for this account.");
    return smtp_unavailable_error("smtp.mail_from.rejected_temporarily");
}

core::MailError smtp_tls_error(const policy::TlsFailure& failure)
{
    if (failure.kind != policy::TlsFailure::Kind::Rejected)
        return with_message(ErrorCode::TlsDowngradeRefused, "smtp.tls.handshake_incomplete", k_not_encrypted_message);
    return policy::tls_refusal_error(failure);
}

core::MailError smtp_error_for_phase(SmtpPhase phase, SmtpFailure failure)
{
    using Kind = SmtpFailure::Kind;
    bool starttls = phase == SmtpPhase::StartTls;
    switch (failure.kind) {
    case Kind::Io:
    case Kind::UnparseableReply:
    case Kind::Timeout:
        if (starttls)
            return with_message(
                ErrorCode::TlsDowngradeRefused, "smtp.starttls.upgrade_incomplete", k_not_encrypted_message);
        if (failure.kind == Kind::Timeout)
            return smtp_timeout_error(key(phase, "timeout"));
        return smtp_unavailable_error(key(phase, failure.kind == Kind::Io ? "io" : "unparseable_reply"));
    case Kind::Tls:
        return smtp_tls_error(failure.tls);
    case Kind::BadChallengeEncoding:
    case Kind::BadChallenge:
        return core::mail_error(ErrorCode::AuthenticationFailed, "smtp.auth.rejected");
    case Kind::UnexpectedReply:
        if (starttls)
            return core::mail_error(ErrorCode::TlsDowngradeRefused, "smtp.starttls.advertised_but_refused");
        if (phase == SmtpPhase::Auth)
            return core::mail_error(ErrorCode::AuthenticationFailed, "smtp.auth.rejected");
        if (is_too_large_reply(failure.reply))
            return smtp_too_large_error("smtp.reply.too_large");
        return smtp_unexpected_reply_error(phase_prefix(phase));
    case Kind::AuthRejected:
        return auth_rejected(failure.reply);
    case Kind::InvalidServerName:
        return with_message(ErrorCode::AccountConfigurationInvalid, "smtp.tls.invalid_server_name",
            "The outgoing server name is not a valid name for a TLS certificate.");
    case Kind::MissingCredentials:
        return core::mail_error(ErrorCode::AuthenticationFailed, "smtp.auth.missing_credentials");
    case Kind::MissingSender:
        return core::mail_error(ErrorCode::Internal, "smtp.envelope.missing_mail_from");
    case Kind::MissingRecipients:
        return core::mail_error(ErrorCode::Internal, "smtp.envelope.missing_rcpt_to");
    case Kind::NoSupportedMechanism:
        return core::mail_error(ErrorCode::PasswordSignInDisabled, "smtp.auth.no_supported_mechanism");
    case Kind::StartTlsNotOffered:
        return with_message(ErrorCode::TlsDowngradeRefused, "smtp.starttls.not_offered",
            "This account requires an encrypted connection, and the server did not offer one.");
    }
    return core::mail_error(ErrorCode::Internal, "smtp.failure.unknown");
}

core::Result<void> smtp_check_envelope_address(std::string_view address, bool empty_allowed)
{
    if (address.empty()) {
        if (empty_allowed)
            return {};
        return std::unexpected(core::policy_violation_error(
            "A message cannot be submitted without a recipient address.", "smtp.envelope.recipient_empty"));
    }
    if (address.size() > 254)
        return std::unexpected(core::policy_violation_error(
            "A recipient address is longer than the mail standard allows.", "smtp.envelope.address_too_long"));
    std::size_t offset = 0;
    while (offset < address.size()) {
        auto c = core::utf8_decode(address, offset);
        // Bytes that are not UTF-8 are refused with the command characters: they cannot be
        // placed in a command line safely.
        if (!c || core::is_control_character(*c) || core::is_unicode_white_space(*c) || *c == '<' || *c == '>')
            return std::unexpected(core::policy_violation_error(
                "An address contains characters that are not valid in an address. Nothing was sent to the server.",
                "smtp.envelope.address_contains_command_characters"));
    }
    if (address.find('@') == std::string_view::npos)
        return std::unexpected(core::policy_violation_error(
            "An address is not a complete mailbox address.", "smtp.envelope.address_not_a_mailbox"));
    return {};
}

std::optional<std::string> smtp_reply_detail(std::string_view text)
{
    std::string out;
    std::size_t kept = 0;
    bool pending_blank = false;
    std::size_t offset = 0;
    while (offset < text.size()) {
        std::size_t start = offset;
        auto c = core::utf8_decode(text, offset);
        if (!c) {
            ++offset; // a byte that is not UTF-8 is dropped like a control character
            continue;
        }
        if (core::is_unicode_white_space(*c)) {
            if (kept > 0)
                pending_blank = true;
            continue;
        }
        if (core::is_control_character(*c) || is_invisible_format(*c))
            continue;
        if (kept == 200)
            break;
        if (pending_blank) {
            out.push_back(' ');
            pending_blank = false;
        }
        out.append(text.substr(start, offset - start));
        ++kept;
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

} // namespace smtp
