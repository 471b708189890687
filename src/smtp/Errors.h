// The vocabulary of SMTP failures: dialogue phases with their diagnostic key prefixes, the failure
// kinds of one client step, and their mapping to MailError. Also the envelope address check and
// the cleaning of a server's reply text for display. Pure.
#pragma once

#include "core/Error.h"
#include "policy/Transport.h"
#include "smtp/Reply.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace smtp {

inline constexpr std::string_view k_log_target = "penumbrix_mail_smtp::transport";

/// A step's deadline passed (the server took the connection and then said nothing in time).
inline constexpr std::string_view k_timeout_message = "The outgoing mail server did not answer in time.";
/// The whole message went out and the connection ended before the server's reply to it.
inline constexpr std::string_view k_may_have_been_delivered_message
    = "The connection to the outgoing mail server ended after the message was handed over, before the server "
      "confirmed it, so it may have been delivered. Check with the recipients before sending it again.";
/// Keys of a DATA phase that ended before the final "." was written: nothing can have been accepted.
inline constexpr std::string_view k_before_final_dot_prefix = "smtp.data.before_final_dot";

enum class SmtpPhase : std::uint8_t {
    Greeting = 0,
    Ehlo = 1,
    StartTls = 2,
    Auth = 3,
    Envelope = 4,
    Data = 5,
    Quit = 6
};

/// "smtp.greeting", "smtp.ehlo", "smtp.auth", "smtp.envelope", "smtp.data", "smtp.quit"; empty for
/// StartTls, whose failures have fixed keys.
std::string_view phase_prefix(SmtpPhase phase);

struct SmtpFailure {
    enum class Kind : std::uint8_t {
        Io,
        Tls,
        BadChallengeEncoding,
        BadChallenge,
        UnparseableReply,
        UnexpectedReply,
        AuthRejected,
        InvalidServerName,
        MissingCredentials,
        MissingSender,
        MissingRecipients,
        NoSupportedMechanism,
        Timeout,
        StartTlsNotOffered,
    };
    Kind kind {};
    std::error_code io; ///< Io
    policy::TlsFailure tls; ///< Tls
    SmtpReply reply; ///< UnexpectedReply, AuthRejected

    static SmtpFailure of(Kind kind) { return SmtpFailure { kind, {}, {}, {} }; }
    static SmtpFailure with_reply(Kind kind, SmtpReply reply) { return SmtpFailure { kind, {}, {}, std::move(reply) }; }
};

/// SmtpUnavailable with k_timeout_message and the key.
core::MailError smtp_timeout_error(std::string key);
/// SmtpUnavailable with k_may_have_been_delivered_message and the key.
core::MailError smtp_data_unconfirmed_error(std::string key);

/// The one mapping from a failure in a phase to a MailError; no reply text is copied into it.
core::MailError smtp_error_for_phase(SmtpPhase phase, SmtpFailure failure);
/// Submission-side name of the same mapping.
inline core::MailError smtp_failure_to_error(SmtpPhase phase, SmtpFailure failure)
{
    return smtp_error_for_phase(phase, std::move(failure));
}

/// TLS handshake failures: a TLS-layer refusal gives the "tls." key shared with the IMAP client
/// (policy::tls_refusal_error); everything else gives "smtp.tls.handshake_incomplete".
core::MailError smtp_tls_error(const policy::TlsFailure& failure);

core::MailError tls_validation_error(std::string key);
core::MailError smtp_unavailable_error(std::string key);
core::MailError smtp_too_large_error(std::string key);
core::MailError smtp_unexpected_reply_error(std::string_view prefix);
/// 500..599 -> AccountConfigurationInvalid "smtp.mail_from.rejected_permanently"; else temporary.
core::MailError smtp_mail_from_rejected_error(std::uint16_t code);
inline core::MailError mail_from_rejection_error(std::uint16_t code)
{
    return smtp_mail_from_rejected_error(code);
}

/// True for reply code 552 or enhanced status 5.2.3 / 5.3.4.
bool is_too_large_reply(const SmtpReply& reply);

/// Checks one bare envelope address (no angle brackets); the sender may be empty.
[[nodiscard]] core::Result<void> smtp_check_envelope_address(std::string_view address, bool empty_allowed);
[[nodiscard]] inline core::Result<void> validate_envelope_address(std::string_view address, bool empty_allowed)
{
    return smtp_check_envelope_address(address, empty_allowed);
}

/// White space runs collapsed to one blank, control and invisible formatting characters dropped,
/// at most 200 kept characters; nothing when no visible character remains.
std::optional<std::string> smtp_reply_detail(std::string_view text);
inline std::optional<std::string> clean_reply_detail(std::string_view text)
{
    return smtp_reply_detail(text);
}

} // namespace smtp
