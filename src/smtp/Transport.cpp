// SMTP connection and submission over policy::ByteStream. Each network step runs under its own
// deadline (policy::StepDeadline); no deadline spans several steps.
#include "smtp/Transport.h"
#include "smtp/Texts.h"

#include "core/Ascii.h"
#include "core/Base64.h"
#include "core/Log.h"
#include "core/Try.h"
#include "core/Wipe.h"
#include "policy/TransportPolicy.h"

#include <asio/buffer.hpp>
#include <asio/ssl/error.hpp>
#include <asio/this_coro.hpp>

#include <array>

namespace smtp {

namespace {

using Kind = SmtpFailure::Kind;
template<typename T> using Step = std::expected<T, SmtpFailure>;

constexpr std::size_t k_read_chunk = 1024;
constexpr std::size_t k_max_ehlo_bytes = 4095;
constexpr int k_max_auth_challenges = 3;
constexpr std::size_t k_write_batch = 256;

// A text that holds secrets (AUTH lines): overwritten over its whole capacity when dropped.
class WipedText {
public:
    WipedText() = default;
    explicit WipedText(std::size_t reserve) { m_text.reserve(reserve); }
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
    ~WipedText() { wipe(); }

    std::string& text() { return m_text; }
    void wipe() { core::secure_wipe(m_text); }

private:
    std::string m_text;
};

int base64_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Strict standard base64 (padding required, no white space); nothing when invalid.
std::optional<std::string> base64_decode(std::string_view in)
{
    if (in.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(in.size() / 4 * 3);
    for (std::size_t i = 0; i < in.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = in[i + static_cast<std::size_t>(k)];
            if (c == '=' && i + 4 == in.size() && k >= 2) {
                v[k] = 0;
                ++pad;
            } else if (pad > 0 || (v[k] = base64_value(c)) < 0) {
                return std::nullopt;
            }
        }
        unsigned n = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12)
            | (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
        out.push_back(static_cast<char>((n >> 16) & 0xFF));
        if (pad < 2)
            out.push_back(static_cast<char>((n >> 8) & 0xFF));
        if (pad < 1)
            out.push_back(static_cast<char>(n & 0xFF));
    }
    return out;
}

// Base64 of a secret raw text, built in wiped buffers only.
std::string encode_secret(std::string_view raw)
{
    std::string out;
    out.reserve(core::base64_encoded_size(raw.size()));
    core::base64_append(raw, out);
    return out;
}

// ---- reading and exchanging ----

bool is_end_of_stream(const std::error_code& error)
{
    return error == asio::error::eof || error == asio::ssl::error::stream_truncated;
}

asio::awaitable<Step<SmtpReply>> read_reply(
    SmtpSession& session, std::size_t max_raw, const policy::StepDeadline& deadline)
{
    std::array<char, k_read_chunk> chunk {};
    while (true) {
        ParseResult parsed = parse_reply(session.pending, max_raw);
        if (parsed.status == ParseStatus::Complete) {
            session.pending.erase(0, parsed.consumed);
            co_return std::move(parsed.reply);
        }
        if (parsed.status == ParseStatus::Invalid)
            co_return std::unexpected(SmtpFailure::of(Kind::UnparseableReply));
        policy::IoResult io = co_await session.stream->read_some(asio::buffer(chunk));
        session.pending.append(chunk.data(), io.bytes);
        if (deadline.expired())
            co_return std::unexpected(SmtpFailure::of(Kind::Timeout));
        if (io.error) {
            if (is_end_of_stream(io.error))
                co_return std::unexpected(SmtpFailure::of(Kind::UnparseableReply));
            co_return std::unexpected(SmtpFailure { Kind::Io, io.error, {}, {} });
        }
    }
}

// Writes the buffers (if any) and reads one reply, all under one deadline of the session's limit.
asio::awaitable<Step<SmtpReply>> exchange(
    SmtpSession& session, std::span<const asio::const_buffer> out, std::size_t max_raw = 2 * k_max_reply_text)
{
    policy::StepDeadline deadline(*session.stream, session.command_timeout);
    if (!out.empty()) {
        policy::IoResult io = co_await session.stream->write_all(out);
        if (deadline.expired())
            co_return std::unexpected(SmtpFailure::of(Kind::Timeout));
        if (io.error)
            co_return std::unexpected(SmtpFailure { Kind::Io, io.error, {}, {} });
    }
    co_return co_await read_reply(session, max_raw, deadline);
}

asio::awaitable<Step<SmtpReply>> exchange_text(
    SmtpSession& session, std::string_view text, std::size_t max_raw = 2 * k_max_reply_text)
{
    std::array<asio::const_buffer, 1> one { asio::buffer(text) };
    co_return co_await exchange(session, one, max_raw);
}

// ---- connection steps ----

asio::awaitable<core::Result<void>> read_greeting(SmtpSession& session)
{
    auto reply = co_await exchange(session, {});
    if (!reply)
        co_return std::unexpected(smtp_error_for_phase(SmtpPhase::Greeting, std::move(reply).error()));
    // RFC 5321 §4.2: a server ready for mail greets with 220; 554 and every other code refuse.
    if (reply->code != 220)
        co_return std::unexpected(smtp_unavailable_error("smtp.greeting.not_positive"));
    co_return core::Result<void> {};
}

asio::awaitable<core::Result<EhloExtensions>> send_ehlo(SmtpSession& session, const std::string& ehlo_name)
{
    std::string command = "EHLO " + ehlo_name + "\r\n";
    auto reply = co_await exchange_text(session, command, k_max_ehlo_bytes);
    if (!reply)
        co_return std::unexpected(smtp_error_for_phase(SmtpPhase::Ehlo, std::move(reply).error()));
    if (reply->code != 250)
        co_return std::unexpected(
            smtp_error_for_phase(SmtpPhase::Ehlo, SmtpFailure::with_reply(Kind::UnexpectedReply, std::move(*reply))));
    co_return parse_ehlo_extensions(*reply);
}

std::string_view mechanism_name(AuthMechanism mechanism)
{
    switch (mechanism) {
    case AuthMechanism::Plain:
        return "PLAIN";
    case AuthMechanism::Login:
        return "LOGIN";
    case AuthMechanism::XOAuth2:
        return "XOAUTH2";
    case AuthMechanism::OAuthBearer:
        return "OAUTHBEARER";
    }
    return "";
}

std::vector<AuthMechanism> allowed_mechanisms(const SmtpCredentials& credentials)
{
    if (std::holds_alternative<PasswordCredentials>(credentials))
        return { AuthMechanism::Plain, AuthMechanism::Login };
    if (std::holds_alternative<XOAuth2Credentials>(credentials))
        return { AuthMechanism::XOAuth2 };
    return { AuthMechanism::OAuthBearer };
}

// One AUTH attempt: a rejected reply, or nothing when authenticated.
asio::awaitable<Step<std::optional<SmtpReply>>> auth_attempt(
    SmtpSession& session, AuthMechanism mechanism, const SmtpCredentials& credentials)
{
    WipedText command(256);
    command.text().append("AUTH ").append(mechanism_name(mechanism));
    if (mechanism != AuthMechanism::Login) {
        auto initial = smtp_auth_response(mechanism, credentials, {});
        if (!initial)
            co_return std::unexpected(SmtpFailure::of(Kind::BadChallenge));
        command.text().reserve(command.text().size() + initial->size() + 3);
        command.text().append(" ").append(*initial);
        core::secure_wipe(*initial);
    }
    command.text().append("\r\n");
    auto reply = co_await exchange_text(session, command.text());
    command.wipe();
    for (int challenges = 0;; ++challenges) {
        if (!reply)
            co_return std::unexpected(std::move(reply).error());
        if (reply->code == 235)
            co_return std::optional<SmtpReply> {};
        if (reply->code != 334 || challenges == k_max_auth_challenges)
            co_return std::optional<SmtpReply> { std::move(*reply) };
        auto answer = smtp_auth_response(mechanism, credentials, reply->text);
        if (!answer)
            co_return std::unexpected(
                SmtpFailure::of(base64_decode(reply->text) ? Kind::BadChallenge : Kind::BadChallengeEncoding));
        WipedText line(answer->size() + 2);
        line.text().append(*answer).append("\r\n");
        core::secure_wipe(*answer);
        reply = co_await exchange_text(session, line.text());
    }
}

asio::awaitable<core::Result<void>> authenticate(
    SmtpSession& session, const SmtpClientConfig& config, const EhloExtensions& ehlo, policy::TransportStage stage)
{
    if (!config.credentials)
        co_return core::Result<void> {};
    if (auto permitted = policy::transport_permit_action(stage, policy::TransportAction::Authenticate); !permitted)
        co_return std::unexpected(std::move(permitted).error());
    std::optional<SmtpReply> remembered;
    for (AuthMechanism mechanism : allowed_mechanisms(*config.credentials)) {
        if (!ehlo.auth_mechanisms.contains(std::string(mechanism_name(mechanism))))
            continue;
        auto outcome = co_await auth_attempt(session, mechanism, *config.credentials);
        if (!outcome)
            co_return std::unexpected(smtp_error_for_phase(SmtpPhase::Auth, std::move(outcome).error()));
        if (!*outcome)
            co_return core::Result<void> {};
        remembered = std::move(**outcome);
        if (remembered->code == 535)
            break;
    }
    if (remembered)
        co_return std::unexpected(
            smtp_error_for_phase(SmtpPhase::Auth, SmtpFailure::with_reply(Kind::AuthRejected, std::move(*remembered))));
    co_return std::unexpected(smtp_error_for_phase(SmtpPhase::Auth, SmtpFailure::of(Kind::NoSupportedMechanism)));
}

core::MailError connect_error(const policy::ConnectFailure& failure)
{
    using CK = policy::ConnectFailure::Kind;
    switch (failure.kind) {
    case CK::Timeout:
        return smtp_timeout_error("smtp.connect.timeout");
    case CK::NotLoopback:
        return core::mail_error_with_message(
            core::mail_error(core::ErrorCode::TlsDowngradeRefused, "smtp.connect.cleartext_peer_not_loopback"),
            "This server was configured as being on this computer, but the connection reached somewhere else. "
            "Nothing was sent.");
    case CK::PeerUnavailable:
        return smtp_unavailable_error("smtp.connect.peer_address_unavailable");
    case CK::Io:
    case CK::NoAddress:
        break;
    }
    return smtp_unavailable_error("smtp.connect.failed");
}

asio::awaitable<core::Result<void>> starttls_upgrade(
    SmtpSession& session, const SmtpClientConfig& config, const EhloExtensions& ehlo, policy::TransportStage& stage)
{
    const auto& endpoint = config.endpoint;
    auto security = policy::transport_require_starttls_offer(endpoint.tls, endpoint.security, ehlo.starttls);
    if (!security)
        co_return std::unexpected(std::move(security).error());
    if (auto permitted = policy::transport_permit_action(stage, policy::TransportAction::StartTls); !permitted)
        co_return std::unexpected(std::move(permitted).error());
    auto pending = policy::transport_begin_starttls(stage);
    if (!pending)
        co_return std::unexpected(std::move(pending).error());
    stage = *pending;
    auto reply = co_await exchange_text(session, "STARTTLS\r\n");
    if (!reply)
        co_return std::unexpected(smtp_error_for_phase(SmtpPhase::StartTls, std::move(reply).error()));
    // RFC 3207 §4: only 220 is the go-ahead; any other reply (a 2xx among them) is a refusal.
    if (reply->code != 220) {
        core::log_warn(k_log_target, "smtp.starttls.refused_by_server", { { "code", std::to_string(reply->code) } });
        co_return std::unexpected(core::mail_error_with_message(
            core::mail_error(core::ErrorCode::TlsDowngradeRefused, "smtp.starttls.advertised_but_refused"),
            "The server advertised an encrypted connection and then refused to start one. The connection was "
            "closed without sending anything."));
    }
    // Anything the server sent after its STARTTLS reply arrived before encryption and is dropped
    // unread, so it can never be taken for a reply on the encrypted stream (RFC 3207 section 6).
    session.pending.clear();
    auto tls = co_await session.stream->start_tls(config.tls_factory, endpoint.host, config.timeout);
    if (!tls)
        co_return std::unexpected(smtp_tls_error(tls.error()));
    session.stream = std::move(*tls);
    auto encrypted = policy::transport_complete_starttls(stage, core::Result<void> {});
    if (!encrypted)
        co_return std::unexpected(std::move(encrypted).error());
    stage = *encrypted;
    co_return core::Result<void> {};
}

asio::awaitable<core::Result<SmtpSession>> open_session(const SmtpClientConfig& config)
{
    const auto& endpoint = config.endpoint;
    policy::TransportStage stage = policy::initial_stage(endpoint.security);
    auto executor = co_await asio::this_coro::executor;
    auto scope = endpoint.security == policy::ConnectionSecurity::LocalPlaintext ? policy::AddressScope::LoopbackOnly
                                                                                 : policy::AddressScope::Any;
    auto socket = co_await policy::connect_tcp(executor, endpoint.host, endpoint.port, config.timeout, scope);
    if (!socket)
        co_return std::unexpected(connect_error(socket.error()));
    SmtpSession session;
    session.command_timeout = config.timeout;
    session.stream = policy::make_plain_stream(std::move(*socket));
    session.transport = SmtpSession::Transport::Plain;

    if (endpoint.security == policy::ConnectionSecurity::ImplicitTls) {
        auto tls = co_await session.stream->start_tls(config.tls_factory, endpoint.host, config.timeout);
        if (!tls)
            co_return std::unexpected(smtp_tls_error(tls.error()));
        session.stream = std::move(*tls);
        session.transport = SmtpSession::Transport::Tls;
    }
    if (auto greeting = co_await read_greeting(session); !greeting)
        co_return std::unexpected(std::move(greeting).error());
    bool starttls = endpoint.security == policy::ConnectionSecurity::StartTls;
    if (starttls) {
        if (auto permitted = policy::transport_permit_action(stage, policy::TransportAction::Capability); !permitted)
            co_return std::unexpected(std::move(permitted).error());
    }
    auto ehlo = co_await send_ehlo(session, config.ehlo_name);
    if (!ehlo)
        co_return std::unexpected(std::move(ehlo).error());
    if (starttls) {
        if (auto upgraded = co_await starttls_upgrade(session, config, *ehlo, stage); !upgraded)
            co_return std::unexpected(std::move(upgraded).error());
        session.transport = SmtpSession::Transport::Tls;
        // Everything learnt from the first EHLO is discarded; the second reply counts.
        ehlo = co_await send_ehlo(session, config.ehlo_name);
        if (!ehlo)
            co_return std::unexpected(std::move(ehlo).error());
    }
    if (auto authenticated = co_await authenticate(session, config, *ehlo, stage); !authenticated)
        co_return std::unexpected(std::move(authenticated).error());
    session.size_limit = ehlo->size_limit;
    co_return std::move(session);
}

void close_session(SmtpClientConfig& config)
{
    if (config.session && config.session->stream)
        config.session->stream->close();
    config.session.reset();
}

// ---- submission steps ----

asio::awaitable<void> reset_or_close(SmtpClientConfig& config)
{
    bool kept = co_await smtp_reset(*config.session);
    if (!kept)
        close_session(config);
}

// The caller could not record the hand-over: nothing was delivered, so the failure may be retried.
core::MailError handover_error(core::MailError cause)
{
    core::log_warn(k_log_target, "smtp.handover.mark_failed", { { "error", core::mail_error_display(cause) } });
    core::MailError error = core::mail_error(core::ErrorCode::StorageFailure, "smtp.handover.mark_failed");
    error.retryable = core::RetryClass::Transient;
    return error;
}

// Writes the message with dot-stuffing (RFC 5321 section 4.5.2) straight from the caller's buffer
// in slices cut at the doubled full stops, then the end-of-data line.
// `end_started` turns true just before the end-of-data line is written: until then a failure
// leaves the server without a complete message, so nothing can have been accepted.
asio::awaitable<policy::IoResult> write_message(policy::ByteStream& stream, std::span<const char> message,
    const BeforeFinalDot& before_final_dot, std::optional<core::MailError>& hook_failure, bool& end_started)
{
    static constexpr char k_dot = '.';
    static constexpr std::string_view k_end_after_crlf = ".\r\n";
    static constexpr std::string_view k_end = "\r\n.\r\n";
    std::vector<asio::const_buffer> batch;
    batch.reserve(k_write_batch + 4);
    policy::IoResult total;
    auto flush = [&]() -> asio::awaitable<bool> {
        policy::IoResult io = co_await stream.write_all(std::span<const asio::const_buffer>(batch));
        total.bytes += io.bytes;
        total.error = io.error;
        batch.clear();
        co_return !io.error;
    };
    bool line_start = true;
    std::size_t cut = 0;
    for (std::size_t i = 0; i < message.size(); ++i) {
        char c = message[i];
        if (line_start && c == '.') {
            batch.emplace_back(message.data() + cut, i - cut);
            batch.emplace_back(&k_dot, 1);
            cut = i;
            line_start = false;
            if (batch.size() >= k_write_batch) {
                bool written = co_await flush();
                if (!written)
                    co_return total;
            }
            continue;
        }
        line_start = c == '\r' || c == '\n';
    }
    batch.emplace_back(message.data() + cut, message.size() - cut);
    // Everything but the end-of-data line is on the wire before the caller is told (and before the
    // dot is written at all); when the caller refuses, the dot is never sent and the server
    // discards the message.
    bool written = co_await flush();
    if (!written)
        co_return total;
    if (before_final_dot) {
        auto marked = before_final_dot();
        if (!marked) {
            hook_failure = handover_error(std::move(marked).error());
            co_return total;
        }
    }
    // A message that already ends its last line needs only the dot line; otherwise the line is
    // ended first. Either way the server receives the message bytes unchanged.
    bool ends_with_crlf = message.size() >= 2 && message[message.size() - 2] == '\r' && message.back() == '\n';
    std::string_view end = ends_with_crlf ? k_end_after_crlf : k_end;
    batch.emplace_back(end.data(), end.size());
    end_started = true;
    co_await flush();
    co_return total;
}

// A DATA phase that ended before the end-of-data line was written: the server cannot have
// accepted anything, so the message may be sent again.
core::MailError before_final_dot_error(SmtpFailure failure)
{
    std::string key(k_before_final_dot_prefix);
    switch (failure.kind) {
    case Kind::Timeout:
        return smtp_timeout_error(key + ".timeout");
    case Kind::Io:
        return smtp_unavailable_error(key + ".io");
    case Kind::UnparseableReply:
        return smtp_unavailable_error(key + ".unparseable_reply");
    default:
        return smtp_failure_to_error(SmtpPhase::Data, std::move(failure));
    }
}

asio::awaitable<core::Result<SmtpSubmitReport>> refused_message(
    SmtpClientConfig& config, SmtpSubmitReport report, const SmtpReply& reply)
{
    core::log_warn(k_log_target, "smtp.data.rejected", { { "code", std::to_string(reply.code) } });
    co_await reset_or_close(config);
    if (is_too_large_reply(reply))
        co_return std::unexpected(smtp_too_large_error("smtp.data.rejected_for_size"));
    report.data_accepted = false;
    report.data_refusal = SmtpDataRefusal { reply.code, reply.status, smtp_reply_detail(reply.text) };
    co_return std::move(report);
}

asio::awaitable<core::Result<SmtpSubmitReport>> send_data(SmtpClientConfig& config, SmtpSubmitReport report,
    std::span<const char> message, const BeforeFinalDot& before_final_dot)
{
    SmtpSession& session = *config.session;
    auto reply = co_await exchange_text(session, "DATA\r\n");
    if (!reply) {
        close_session(config);
        co_return std::unexpected(before_final_dot_error(std::move(reply).error()));
    }
    if (reply->code != 354)
        co_return co_await refused_message(config, std::move(report), *reply);

    Step<SmtpReply> final_reply = std::unexpected(SmtpFailure::of(Kind::Timeout));
    {
        policy::StepDeadline deadline(*session.stream, session.command_timeout);
        std::optional<core::MailError> hook_failure;
        bool end_started = false;
        policy::IoResult io
            = co_await write_message(*session.stream, message, before_final_dot, hook_failure, end_started);
        if (hook_failure) {
            close_session(config);
            co_return std::unexpected(std::move(*hook_failure));
        }
        if (!end_started) {
            // The stream failed or the deadline passed while the content was being written.
            close_session(config);
            co_return std::unexpected(before_final_dot_error(
                deadline.expired() ? SmtpFailure::of(Kind::Timeout) : SmtpFailure { Kind::Io, io.error, {}, {} }));
        }
        if (deadline.expired())
            final_reply = std::unexpected(SmtpFailure::of(Kind::Timeout));
        else if (io.error)
            final_reply = std::unexpected(SmtpFailure { Kind::Io, io.error, {}, {} });
        else
            final_reply = co_await read_reply(session, 2 * k_max_reply_text, deadline);
    }
    if (!final_reply) {
        // The end-of-data line went (or may have gone) out: the server may have the message.
        close_session(config);
        core::MailError error = smtp_failure_to_error(SmtpPhase::Data, std::move(final_reply).error());
        if (error.code == core::ErrorCode::SmtpUnavailable)
            error = smtp_data_unconfirmed_error(error.diagnostic.value_or("smtp.data.io"));
        co_return std::unexpected(std::move(error));
    }
    if (!final_reply->positive())
        co_return co_await refused_message(config, std::move(report), *final_reply);
    report.data_accepted = true;
    co_return std::move(report);
}

core::Result<void> check_submission(
    const std::string& sender, const std::vector<std::string>& recipients, std::span<const char> message)
{
    TRY(smtp_check_envelope_address(sender, true));
    if (recipients.empty())
        return std::unexpected(core::policy_violation_error(
            "A message cannot be submitted without a recipient address.", "smtp.envelope.no_recipients"));
    for (const auto& recipient : recipients)
        TRY(smtp_check_envelope_address(recipient, false));
    if (message.empty())
        return std::unexpected(smtp::refusal(core::ErrorCode::PolicyViolation, "smtp.submit.empty_message"));
    if (message.size() > k_max_message_bytes)
        return std::unexpected(
            core::mail_error(core::ErrorCode::MimeLimitExceeded, "smtp.submit.exceeds_local_message_limit"));
    return {};
}

} // namespace

std::optional<std::string> smtp_auth_response(
    AuthMechanism mechanism, const SmtpCredentials& credentials, std::string_view challenge_base64)
{
    WipedText raw(1024);
    switch (mechanism) {
    case AuthMechanism::Plain: {
        const auto* password = std::get_if<PasswordCredentials>(&credentials);
        if (!password)
            return std::nullopt;
        raw.text().reserve(password->username.size() + password->password.size() + 2);
        raw.text().push_back('\0');
        raw.text().append(password->username).push_back('\0');
        raw.text().append(password->password);
        return encode_secret(raw.text());
    }
    case AuthMechanism::Login: {
        const auto* password = std::get_if<PasswordCredentials>(&credentials);
        if (!password)
            return std::nullopt;
        auto challenge = base64_decode(challenge_base64);
        if (!challenge || challenge->size() < 9)
            return std::nullopt;
        if (core::ascii_istarts_with(*challenge, "username") || core::ascii_istarts_with(*challenge, "user name"))
            return encode_secret(password->username);
        if (core::ascii_istarts_with(*challenge, "password"))
            return encode_secret(password->password);
        return std::nullopt;
    }
    case AuthMechanism::XOAuth2: {
        const auto* oauth = std::get_if<XOAuth2Credentials>(&credentials);
        if (!oauth)
            return std::nullopt;
        raw.text().reserve(oauth->username.size() + oauth->token.size() + 20);
        raw.text()
            .append("user=")
            .append(oauth->username)
            .append("\x01"
                    "auth=Bearer ");
        raw.text().append(oauth->token).append("\x01\x01");
        return encode_secret(raw.text());
    }
    case AuthMechanism::OAuthBearer: {
        const auto* bearer = std::get_if<OAuthBearerCredentials>(&credentials);
        if (!bearer)
            return std::nullopt;
        // RFC 7628 initial response with no authorisation identity.
        raw.text().reserve(bearer->token.size() + 20);
        raw.text()
            .append("n,,\x01"
                    "auth=Bearer ")
            .append(bearer->token)
            .append("\x01\x01");
        return encode_secret(raw.text());
    }
    }
    return std::nullopt;
}

asio::awaitable<core::Result<SmtpReply>> smtp_command(SmtpSession& session, std::string command, SmtpPhase phase)
{
    auto reply = co_await exchange_text(session, command);
    core::secure_wipe(command);
    if (!reply)
        co_return std::unexpected(smtp_error_for_phase(phase, std::move(reply).error()));
    co_return std::move(*reply);
}

asio::awaitable<bool> smtp_reset(SmtpSession& session)
{
    if (!session.stream)
        co_return false;
    auto reply = co_await exchange_text(session, "RSET\r\n");
    co_return reply && reply->positive();
}

asio::awaitable<core::Result<void>> smtp_connect(SmtpClientConfig& config)
{
    if (config.session)
        co_return core::Result<void> {};
    auto session = co_await open_session(config);
    if (!session)
        co_return std::unexpected(std::move(session).error());
    config.session = std::move(*session);
    co_return core::Result<void> {};
}

asio::awaitable<core::Result<SmtpSubmitReport>> smtp_submit(SmtpClientConfig& config, std::string sender,
    std::vector<std::string> recipients, std::span<const char> message, BeforeFinalDot before_final_dot)
{
    if (auto checked = check_submission(sender, recipients, message); !checked)
        co_return std::unexpected(std::move(checked).error());
    if (auto connected = co_await smtp_connect(config); !connected)
        co_return std::unexpected(std::move(connected).error());
    if (!config.session || !config.session->stream) {
        close_session(config);
        co_return std::unexpected(core::mail_error(core::ErrorCode::Internal, "smtp.submit.session_missing"));
    }
    SmtpSession& session = *config.session;
    if (session.size_limit != 0 && message.size() > session.size_limit)
        co_return std::unexpected(smtp_too_large_error("smtp.size.exceeds_advertised_limit"));

    auto mail_from = co_await exchange_text(session, "MAIL FROM:<" + sender + ">\r\n");
    if (!mail_from) {
        close_session(config);
        co_return std::unexpected(smtp_failure_to_error(SmtpPhase::Envelope, std::move(mail_from).error()));
    }
    if (!mail_from->positive()) {
        core::log_warn(k_log_target, "smtp.mail_from.rejected", { { "code", std::to_string(mail_from->code) } });
        co_await reset_or_close(config);
        co_return std::unexpected(smtp_mail_from_rejected_error(mail_from->code));
    }

    SmtpSubmitReport report;
    report.recipients.reserve(recipients.size());
    std::size_t accepted = 0;
    for (const auto& recipient : recipients) {
        auto reply = co_await exchange_text(session, "RCPT TO:<" + recipient + ">\r\n");
        if (!reply) {
            close_session(config);
            co_return std::unexpected(smtp_failure_to_error(SmtpPhase::Envelope, std::move(reply).error()));
        }
        bool ok = reply->positive();
        accepted += ok ? 1 : 0;
        report.recipients.push_back(SmtpRecipientResult { recipient, ok, reply->code, smtp_reply_detail(reply->text) });
    }
    core::log_debug(k_log_target, "smtp.rcpt_phase_complete",
        { { "recipients", std::to_string(report.recipients.size()) }, { "accepted", std::to_string(accepted) } });
    if (accepted == 0) {
        co_await reset_or_close(config);
        report.data_accepted = false;
        co_return std::move(report);
    }
    co_return co_await send_data(config, std::move(report), message, before_final_dot);
}

asio::awaitable<core::Result<void>> smtp_quit(SmtpClientConfig& config)
{
    std::optional<SmtpSession> session = std::move(config.session);
    config.session.reset();
    if (!session || !session->stream)
        co_return core::Result<void> {};
    auto reply = co_await exchange_text(*session, "QUIT\r\n");
    session->stream->close();
    if (!reply)
        co_return std::unexpected(smtp_failure_to_error(SmtpPhase::Quit, std::move(reply).error()));
    if (!reply->positive())
        co_return std::unexpected(
            smtp_failure_to_error(SmtpPhase::Quit, SmtpFailure::with_reply(Kind::UnexpectedReply, std::move(*reply))));
    co_return core::Result<void> {};
}

} // namespace smtp
