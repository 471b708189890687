// SMTP submission client: connection (implicit TLS, STARTTLS required, or plaintext to this
// computer), greeting, EHLO, AUTH PLAIN/LOGIN (RFC 4954; XOAUTH2/OAUTHBEARER carried), and
// MAIL FROM / RCPT TO / DATA with per-recipient outcomes (RFC 5321), then QUIT. No pipelining,
// no MAIL/RCPT parameters. Every failure's diagnostic begins with the phase it happened in.
#pragma once

#include "core/Error.h"
#include "policy/Hostname.h"
#include "policy/Transport.h"
#include "smtp/Errors.h"
#include "smtp/Reply.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace smtp {

struct PasswordCredentials {
    std::string username;
    std::string password;
};
struct XOAuth2Credentials {
    std::string username;
    std::string token;
};
struct OAuthBearerCredentials {
    std::string token;
};
using SmtpCredentials = std::variant<PasswordCredentials, XOAuth2Credentials, OAuthBearerCredentials>;

/// An open, authenticated connection; used by one task at a time. Holds no credentials.
struct SmtpSession {
    enum class Transport : std::uint8_t { Tls, Plain };
    Transport transport = Transport::Tls;
    std::unique_ptr<policy::ByteStream> stream;
    std::string pending; ///< bytes read past the last reply
    policy::Duration command_timeout {};
    std::uint64_t size_limit = 0; ///< SIZE of the last EHLO reply; 0 when none

    /// The SIZE value of the server's last EHLO reply.
    std::uint64_t advertised_size() const { return size_limit; }
};

struct SmtpClientConfig {
    std::optional<SmtpSession> session;
    std::optional<SmtpCredentials> credentials;
    std::string host;
    std::string ehlo_name;
    policy::Duration timeout {};
    std::uint16_t port = 0;
    policy::TlsMode tls {};
    policy::CheckedEndpoint endpoint;
    /// Trust anchors for the handshake; the built-in roots unless a test gives its own CA.
    policy::TlsContextFactory tls_factory;
};

struct SmtpRecipientResult {
    std::string recipient;
    bool accepted = false;
    std::optional<std::uint16_t> code;
    std::optional<std::string> detail;

    bool operator==(const SmtpRecipientResult&) const = default;
};

/// The reply with which the server refused DATA or the message, so that a temporary refusal (4xx)
/// can be told from a permanent one (5xx).
struct SmtpDataRefusal {
    std::uint16_t code = 0;
    EnhancedStatus status;
    std::optional<std::string> detail; ///< the reply text cleaned like a recipient detail

    bool operator==(const SmtpDataRefusal&) const = default;
};

struct SmtpSubmitReport {
    std::vector<SmtpRecipientResult> recipients;
    bool data_accepted = false;
    std::optional<SmtpDataRefusal> data_refusal; ///< set when DATA or the message was refused

    bool operator==(const SmtpSubmitReport&) const = default;
};

inline constexpr std::size_t k_max_message_bytes = 67'108'864;

/// Connects and authenticates unless the config already holds a session. On failure the session
/// stays empty and the connection is closed. Run it on the connection's strand.
asio::awaitable<core::Result<void>> smtp_connect(SmtpClientConfig& config);

/// Writes one command (ending in CRLF) and reads one reply within the session's command time-out.
/// Any well-formed reply is returned whatever its code. The command buffer is wiped afterwards.
asio::awaitable<core::Result<SmtpReply>> smtp_command(SmtpSession& session, std::string command, SmtpPhase phase);

/// RSET; true only for a 2xx reply in time. Failures are dropped.
asio::awaitable<bool> smtp_reset(SmtpSession& session);

/// The same exchange under its submission-side names.
inline asio::awaitable<core::Result<SmtpReply>> smtp_send_command(
    SmtpSession& session, std::string command, SmtpPhase phase)
{
    return smtp_command(session, std::move(command), phase);
}
inline asio::awaitable<bool> smtp_rset(SmtpSession& session)
{
    return smtp_reset(session);
}

/// Called once the message is written, just before the terminating "." of DATA. A failure keeps
/// the dot back, closes the connection and fails the submission retry-safely
/// ("smtp.handover.mark_failed").
using BeforeFinalDot = std::function<core::Result<void>()>;

/// Checks the envelope and size, connects if needed, and runs MAIL FROM, RCPT TO and DATA.
asio::awaitable<core::Result<SmtpSubmitReport>> smtp_submit(SmtpClientConfig& config, std::string sender,
    std::vector<std::string> recipients, std::span<const char> message, BeforeFinalDot before_final_dot = {});

/// Takes the session out of the config and sends QUIT (when there was one); closes in every case.
asio::awaitable<core::Result<void>> smtp_quit(SmtpClientConfig& config);

/// The base64 answer for one mechanism and (for LOGIN) a server challenge, or nothing when the
/// challenge cannot be answered. The result is meant for a wiped buffer; see the .cpp.
enum class AuthMechanism : std::uint8_t { Plain, Login, XOAuth2, OAuthBearer };
std::optional<std::string> smtp_auth_response(
    AuthMechanism mechanism, const SmtpCredentials& credentials, std::string_view challenge_base64);

} // namespace smtp
