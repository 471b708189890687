/*
 * Opens an IMAP session and runs commands on it, one at a time. Connecting goes from TCP through
 * TLS, either at once or after STARTTLS, to the greeting, the login, the capabilities and UTF-8
 * names, with a transport stage deciding which step is permitted. A command is tagged, written and
 * followed by reads until the completion with its tag arrives, under a deadline. The session's
 * Connection holds the stream, reader, tag counter and read budget that these steps share. An
 * ExchangeGuard closes the session whenever an exchange ends before its completion, since later
 * replies could no longer be matched to commands.
 */
#include "imap/Transport.h"

#include "core/Log.h"
#include "core/Try.h"
#include "core/Wipe.h"
#include "imap/Texts.h"
#include "policy/TransportPolicy.h"

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>
#include <asio/this_coro.hpp>

#include <openssl/evp.h>

#include <cstdio>

namespace imap {

namespace {

constexpr std::string_view k_log_target = "penumbrix_mail_imap::transport";
// 65536 bytes, the room asked of the reader before each read from the stream. It is no bound on a
// response, which may take many reads; the reader's limits and the read budget set those.
constexpr std::size_t k_read_chunk = 64u << 10;

// Chooses the key for a tagged answer that is neither OK nor NO: Refused gives ".refused" straight
// away, RejectedAsMalformed goes through map_imap_error as a Bad failure.
enum class BadAs : std::uint8_t { Refused, RejectedAsMalformed };

// Built on the first call and shared from then on; the language makes that first construction safe
// between threads. Callers take the factory by value, so they work on a copy.
const policy::TlsContextFactory& builtin_roots()
{
    static const policy::TlsContextFactory factory;
    return factory;
}

// Logs the diagnostic key, not the message, and wraps the error for returning. The inner helpers
// collect and await_continuation return their errors without logging, and the function that owns
// the exchange calls this once, so a failure passed further up must not go through it again.
std::unexpected<core::MailError> fail(core::MailError error)
{
    core::log_warn(k_log_target, error.diagnostic.value_or(""), {});
    return std::unexpected(std::move(error));
}

// Reads to the completion tagged `tag`; in_step tells whether that completion arrived.
struct Completion {
    // Starts out as a success with nothing collected, so each path that fails has to assign an
    // error here.
    core::Result<CommandResponses> result;
    // The completion's own code, kept for NO as well as OK: login reads a CAPABILITY list from it,
    // and a mailbox command reads from it why it was refused.
    std::optional<ResponseCode> code;
    // Says where the stream stands, not whether the command worked: a NO or BAD with the right tag
    // sets it too, and the connection can then carry the next command.
    bool in_step = false;
    /// The completion was a NO.
    bool refused = false;
};

// Reads until the tagged completion, gathering untagged data on the way. It sets no deadline and
// closes nothing; both are left to the caller, who learns from in_step whether the stream can
// still be used.
asio::awaitable<Completion> collect(
    Connection& c, std::string_view tag, std::string_view phase, core::ErrorCode no_code, BadAs bad)
{
    Completion done;
    CommandResponses out;
    std::uint32_t count = 0;
    for (;;) {
        auto r = co_await read_response(c);
        if (!r) {
            done.result = std::unexpected(map_imap_error(std::move(r.error()), phase, no_code));
            co_return done;
        }
        // Counts each response, those with a foreign tag and the completion included. Exactly
        // k_max_responses_per_command are accepted; one more ends the command even if it is the
        // completion, and in_step stays false.
        if (++count > k_max_responses_per_command) {
            done.result
                = std::unexpected(imap_key_error(core::ErrorCode::MailboxStateInvalid, phase, ".too_many_responses"));
            co_return done;
        }
        auto* status = std::get_if<StatusResponse>(&*r);
        if (status && status->tag) {
            // A completion with another tag does not belong to this command, so it neither ends
            // the wait nor adds to what is collected.
            if (*status->tag != tag)
                continue;
            done.in_step = true;
            done.code = status->code;
            if (status->status == Status::Ok) {
                // The completion's code can carry data, such as APPENDUID or COPYUID, so it has to
                // be applied before out is moved into the result.
                if (status->code)
                    apply_response_code(out, *status->code);
                done.result = std::move(out);
            } else if (status->status == Status::No) {
                done.refused = true;
                done.result = std::unexpected(map_imap_error(
                    LibraryError { LibraryError::Kind::No, {}, std::move(status->text) }, phase, no_code));
            } else if (bad == BadAs::Refused) {
                done.result = std::unexpected(imap_key_error(core::ErrorCode::MailboxStateInvalid, phase, ".refused"));
            } else {
                done.result
                    = std::unexpected(map_imap_error(LibraryError::of(LibraryError::Kind::Bad), phase, no_code));
            }
            co_return done;
        }
        collect_untagged(out, std::move(*r));
    }
}

// One tagged command under one deadline; the session is closed when it ends out of step.
asio::awaitable<Completion> run_exchange(ImapSession& session, std::string_view command, Duration limit,
    std::string_view phase, core::ErrorCode no_code, BadAs bad, CommandLimits limits)
{
    Completion done;
    // These first two checks come before the guard exists. A closed session has nothing left to
    // close, and a refused command text has sent nothing, so the session stays open and in step.
    if (session.closed || !session.connection.stream) {
        done.result = std::unexpected(refusal(core::ErrorCode::ImapUnavailable, "imap.session_closed"));
        co_return done;
    }
    if (!command_text_sendable(command)) {
        done.result
            = std::unexpected(map_imap_error(LibraryError::of(LibraryError::Kind::ArgumentRejected), phase, no_code));
        co_return done;
    }
    // From here on, every way out that does not reach in_step closes the session, including the
    // frame being destroyed while it waits.
    ExchangeGuard guard(session);
    auto& c = session.connection;
    // The limits hold for this command alone: line and literal size in the reader, and the total
    // of bytes read in read_budget. Both are put back after the exchange, so that a large fetch
    // does not widen the bounds of the next command.
    c.reader.set_limits(ResponseLimits { limits.max_line, limits.max_literal });
    c.read_budget = limits.max_total;
    {
        policy::StepDeadline deadline(*c.stream, limit);
        std::string tag = next_tag(c);
        std::string line;
        // The 3 is the blank after the tag and the final CR LF: "A0007" with "NOOP" makes 5 + 4 +
        // 3 = 12 bytes. The line goes out in one write.
        line.reserve(tag.size() + command.size() + 3);
        line.append(tag).append(" ").append(command).append("\r\n");
        auto written = co_await write_bytes(c, line);
        if (!written)
            done.result = std::unexpected(map_imap_error(std::move(written.error()), phase, no_code));
        else
            done = co_await collect(c, tag, phase, no_code, bad);
        // A passed deadline shows first as a failed read or write, so that error is replaced by
        // the time-out. Once the completion has arrived its result stands, even if the time ran
        // out just after.
        if (!done.in_step && deadline.expired())
            done.result = std::unexpected(imap_timeout_error(phase));
    }
    c.reader.set_limits(ResponseLimits {});
    c.read_budget = SIZE_MAX;
    if (done.in_step)
        guard.in_step();
    // Called for its log line only: the error is copied, the returned value dropped, and done
    // keeps the original. Callers of run_exchange therefore hand the error on without logging it.
    if (!done.result)
        fail(done.result.error());
    co_return done;
}

core::MailError connect_failure_error(const policy::ConnectFailure& f)
{
    using K = policy::ConnectFailure::Kind;
    // There is no default case, so a compiler that checks enum switches can point out a new kind.
    // The return after the switch catches values that match no case.
    switch (f.kind) {
    case K::Timeout:
        return core::mail_error_with_message(refusal(core::ErrorCode::NetworkUnavailable, "imap.connect.timeout"),
            "The mail server could not be reached in time.");
    case K::Io:
        return imap_io_error("connect", f.io);
    case K::NoAddress:
        return imap_io_kind_error("connect", "InvalidInput");
    case K::NotLoopback:
    case K::PeerUnavailable:
        // The resolver (or the connected socket) did not stay on this computer.
        return core::mail_error_with_message(
            core::mail_error(core::ErrorCode::TlsDowngradeRefused, "transport.plaintext_to_non_loopback"),
            "Unencrypted mail connections are only permitted to this computer. This server is not on this "
            "computer, so the connection was refused.");
    }
    return core::mail_error(core::ErrorCode::ImapUnavailable, "imap.connect.io.Uncategorized");
}

// TLS-layer refusals share their keys and texts with the SMTP client; the I/O, time-out and
// configuration cases keep IMAP's own keys and codes (their retry classes differ by protocol).
core::MailError tls_failure_error(const policy::TlsFailure& f)
{
    using K = policy::TlsFailure::Kind;
    switch (f.kind) {
    case K::InvalidServerName:
        return refusal(core::ErrorCode::AccountConfigurationInvalid, "imap.tls.server_name_invalid");
    case K::ProviderUnusable:
        return refusal(core::ErrorCode::TlsValidationFailed, "imap.tls.provider_unusable");
    case K::Timeout:
        return core::mail_error_with_message(
            refusal(core::ErrorCode::NetworkUnavailable, "imap.tls.handshake_timeout"),
            std::string(k_timeout_message));
    case K::Io:
        return core::mail_error(core::ErrorCode::ImapUnavailable,
            std::string("imap.tls.handshake_io.") + std::string(policy::io_kind_name(f.io)));
    // Leaves the switch for the shared mapping below, which needs the whole failure and not just
    // its kind.
    case K::Rejected:
        break;
    }
    return policy::tls_refusal_error(f);
}

// Bytes that cannot be parsed, or exceed the limits, this early mean that the peer did not open as
// an IMAP server does, so both get the key of a wrong greeting. Lost connections and I/O errors
// keep their own.
core::MailError greeting_read_error(LibraryError e, std::string_view phase)
{
    if (e.kind == LibraryError::Kind::Unparseable || e.kind == LibraryError::Kind::TooLarge)
        return refusal(core::ErrorCode::ImapUnavailable, "imap.greeting.not_a_greeting");
    return map_imap_error(std::move(e), phase, core::ErrorCode::ImapUnavailable);
}

// Two quotes, the text, and one backslash for each character that needs escaping: a"b gives 2 + 3
// + 1 = 6. It must count exactly what append_quoted writes, because the buffer sized from it
// cannot grow.
std::size_t quoted_size(std::string_view text)
{
    std::size_t n = 2 + text.size();
    for (char c : text)
        n += (c == '\\' || c == '"') ? 1 : 0;
    return n;
}

// Writes straight into the wiped buffer, byte by byte, so no plain string with the quoted password
// is ever made. On false the buffer holds an unfinished text and must not be sent.
bool append_quoted(SecretBytes& out, std::string_view text)
{
    if (!out.append("\""))
        return false;
    for (char c : text) {
        if ((c == '\\' || c == '"') && !out.append("\\"))
            return false;
        if (!out.append(std::string_view(&c, 1)))
            return false;
    }
    return out.append("\"");
}

bool login_argument_sendable(std::string_view text)
{
    // The length 3 is needed: without it the view would end at the NUL and only CR and LF would be
    // looked for. Any of the three could end or break the command line; other bytes, non-ASCII
    // ones included, pass.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// LOGIN: the line holding the password lives in a buffer that is wiped once written.
asio::awaitable<core::Result<std::optional<ResponseCode>>> login_password(
    ImapSession& session, std::string_view user, std::string_view password)
{
    constexpr std::string_view phase = "login";
    if (!login_argument_sendable(user) || !login_argument_sendable(password))
        co_return fail(map_imap_error(
            LibraryError::of(LibraryError::Kind::ArgumentRejected), phase, core::ErrorCode::AuthenticationFailed));
    // The exchange is written out here because run_exchange copies its command into an ordinary
    // string, which would leave the password in freed memory.
    ExchangeGuard guard(session);
    auto& c = session.connection;
    policy::StepDeadline deadline(*c.stream, session.connect_timeout);
    std::string tag = next_tag(c);
    // The exact length, since append fails instead of growing: tag, " LOGIN " (7), user, blank
    // (1), password, CR LF (2). With tag A0003, user ann and password p"w that is 5 + 7 + 5 + 1 +
    // 6 + 2 = 26.
    SecretBytes line(tag.size() + 7 + quoted_size(user) + 1 + quoted_size(password) + 2);
    bool built = line.append(tag) && line.append(" LOGIN ") && append_quoted(line, user) && line.append(" ")
        && append_quoted(line, password) && line.append("\r\n");
    if (!built)
        co_return fail(refusal(core::ErrorCode::Internal, "imap.login.line_overflow"));
    auto written = co_await write_bytes(c, line.view());
    // Wiped only after the write has ended, because the write reads from this buffer, but before
    // the wait for the answer, so the password does not lie there while the server thinks.
    line.wipe();
    Completion done;
    if (!written)
        done.result
            = std::unexpected(map_imap_error(std::move(written.error()), phase, core::ErrorCode::AuthenticationFailed));
    else
        done = co_await collect(c, tag, phase, core::ErrorCode::AuthenticationFailed, BadAs::RejectedAsMalformed);
    if (!done.in_step && deadline.expired())
        done.result = std::unexpected(imap_timeout_error(phase));
    if (done.in_step)
        guard.in_step();
    if (!done.result)
        co_return fail(std::move(done.result.error()));
    // Handed back because many servers list their capabilities in the login's OK, which saves the
    // caller a CAPABILITY command.
    co_return done.code;
}

bool base64_text_valid(std::string_view text)
{
    if (text.size() % 4 != 0)
        return false;
    // Four characters decode to three bytes, so 8 characters need 6, plus one spare. The decoded
    // bytes are thrown away; only the negative result for invalid text matters.
    std::string out(text.size() / 4 * 3 + 1, '\0');
    return EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
               reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()))
        >= 0;
}

// The command goes out without the token, which follows only when the server sends a continuation.
// The response is taken by value, so its secret lives and ends with this frame.
asio::awaitable<core::Result<void>> authenticate_xoauth2(ImapSession& session, Xoauth2Response response)
{
    constexpr std::string_view phase = "authenticate";
    constexpr auto no_code = core::ErrorCode::OAuthFailed;
    ExchangeGuard guard(session);
    auto& c = session.connection;
    policy::StepDeadline deadline(*c.stream, session.connect_timeout);
    std::string tag = next_tag(c);
    // Success here means "no failure so far" and keeps the loop below running; any error assigned
    // to it ends the loop at the next test.
    core::Result<void> result;
    bool in_step = false;
    auto written = co_await write_bytes(c, tag + " AUTHENTICATE XOAUTH2\r\n");
    if (!written)
        result = std::unexpected(map_imap_error(std::move(written.error()), phase, no_code));
    while (result) {
        auto r = co_await read_response(c);
        if (!r) {
            result = std::unexpected(map_imap_error(std::move(r.error()), phase, no_code));
            break;
        }
        if (auto* cont = std::get_if<Continuation>(&*r)) {
            // An empty continuation is the usual invitation to send the token. One with text has
            // to be base64, as SASL challenges are; its content is not used beyond that check.
            if (!cont->text.empty() && !base64_text_valid(cont->text)) {
                result = std::unexpected(
                    map_imap_error(LibraryError::of(LibraryError::Kind::Unparseable), phase, no_code));
                break;
            }
            std::expected<void, LibraryError> sent;
            if (!response.sent) {
                auto raw = response.bytes.view();
                // Base64 takes 4 characters for each started group of 3 bytes; the 3 more are the
                // NUL that EVP_EncodeBlock writes and the CR LF, which together need one byte less
                // than that. For 20 bytes: 28 encoded, 31 reserved, 29 extended, cut back to 28,
                // then 30 with the line end.
                SecretBytes encoded((raw.size() + 2) / 3 * 4 + 3);
                char* at = encoded.extend((raw.size() + 2) / 3 * 4 + 1);
                int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(at),
                    reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
                // EVP_EncodeBlock returns the length without its NUL, so this drops the
                // terminator, which would otherwise be sent in front of the CR LF.
                encoded.shrink(static_cast<std::size_t>(n));
                (void)encoded.append("\r\n");
                sent = co_await write_bytes(c, encoded.view());
                // Marks the token as used, so that a second continuation gets the empty answer
                // instead of the token again, and the raw bytes can be wiped now.
                response.sent = true;
                response.bytes.wipe();
            } else {
                // A server reporting an error in a continuation gets an empty answer and then completes.
                sent = co_await write_bytes(c, "\r\n");
            }
            if (!sent)
                result = std::unexpected(map_imap_error(std::move(sent.error()), phase, no_code));
            continue;
        }
        auto* status = std::get_if<StatusResponse>(&*r);
        // Untagged data and foreign tags are passed over; only the completion with this tag
        // decides the login.
        if (!status || !status->tag || *status->tag != tag)
            continue;
        in_step = true;
        if (status->status == Status::No)
            result = std::unexpected(
                map_imap_error({ LibraryError::Kind::No, {}, std::move(status->text) }, phase, no_code));
        else if (status->status != Status::Ok)
            result = std::unexpected(map_imap_error(LibraryError::of(LibraryError::Kind::Bad), phase, no_code));
        break;
    }
    if (!in_step && deadline.expired())
        result = std::unexpected(imap_timeout_error(phase));
    if (in_step)
        guard.in_step();
    if (!result)
        co_return fail(std::move(result.error()));
    co_return core::Result<void> {};
}

// STARTTLS (RFC 3501 §6.2.1): the only acceptable answer is its tagged completion. NO and BAD are
// both the server declining the upgrade; a continuation, untagged data or another tag fails at
// once rather than waiting out the deadline. Nothing else is read before the handshake.
asio::awaitable<core::Result<void>> starttls_exchange(ImapSession& session, Duration limit)
{
    constexpr std::string_view phase = "starttls";
    // Any failure to upgrade counts as a refused downgrade and not as a mailbox fault, because the
    // account asked for encryption and the connection must not go on without it.
    constexpr auto no_code = core::ErrorCode::TlsDowngradeRefused;
    ExchangeGuard guard(session);
    auto& c = session.connection;
    policy::StepDeadline deadline(*c.stream, limit);
    std::string tag = next_tag(c);
    core::Result<void> result;
    bool in_step = false;
    auto written = co_await write_bytes(c, tag + " STARTTLS\r\n");
    if (!written) {
        result = std::unexpected(map_imap_error(std::move(written.error()), phase, no_code));
    } else if (auto r = co_await read_response(c); !r) {
        // An answer that is no response at all ("A0001 OKbegin") is no upgrade either, not a
        // mailbox fault.
        bool garbled
            = r.error().kind == LibraryError::Kind::Unparseable || r.error().kind == LibraryError::Kind::TooLarge;
        result = std::unexpected(garbled ? imap_key_error(no_code, phase, ".unexpected_response")
                                         : map_imap_error(std::move(r.error()), phase, no_code));
    } else {
        auto* status = std::get_if<StatusResponse>(&*r);
        // The status must be one that can complete a command: a tagged line of another kind does
        // not count. NO and BAD leave the stream in step, though the caller gives up the
        // connection all the same.
        bool completion = status && status->tag && *status->tag == tag
            && (status->status == Status::Ok || status->status == Status::No || status->status == Status::Bad);
        if (!completion) {
            result = std::unexpected(imap_key_error(no_code, phase, ".unexpected_response"));
        } else {
            in_step = true;
            if (status->status != Status::Ok)
                result = std::unexpected(imap_key_error(no_code, phase, ".refused"));
        }
    }
    if (!in_step && !result && deadline.expired())
        result = std::unexpected(imap_timeout_error(phase));
    if (in_step)
        guard.in_step();
    if (!result)
        co_return fail(std::move(result.error()));
    co_return result;
}

// RFC 6855: UTF-8 mailbox names are used only once the server confirmed ENABLE UTF8=ACCEPT.
asio::awaitable<core::Result<void>> enable_utf8(ImapSession& session)
{
    if (!session.capabilities.utf8_accept)
        co_return core::Result<void> {};
    // Until now the flag meant "offered"; from here it means "confirmed". Clearing it first
    // ensures that a refusal, or an OK that enables nothing, leaves the session on ASCII names.
    session.capabilities.utf8_accept = false;
    auto done = co_await run_exchange(session, "ENABLE UTF8=ACCEPT", session.connect_timeout, "enable",
        core::ErrorCode::MailboxStateInvalid, BadAs::Refused, {});
    if (!done.result) {
        // A NO or BAD is tolerated, as the session works without UTF-8 names. If the exchange
        // ended out of step the guard has closed the session, and that has to fail the connect.
        if (session.closed)
            co_return std::unexpected(std::move(done.result.error()));
        co_return core::Result<void> {};
    }
    for (const auto& name : done.result->enabled) {
        // "UTF8=ACCEPT" has 11 characters. The conversion ignores case but also trims, so the
        // length check keeps out a padded name, or a different one that might set the same flag.
        if (name.size() == 11 && capabilities_from_list({ name }).utf8_accept)
            session.capabilities.utf8_accept = true;
    }
    co_return core::Result<void> {};
}

// Wipes a credential's secret when the frame that holds it ends: a moved-from short string keeps
// its bytes in place, so every coroutine that takes the credential by value wipes its own copy.
class CredentialWipe {
public:
    // Keeps a reference, so it has to be declared in the function that owns the credential: locals
    // are destroyed before the parameters, and the secret is still there to be wiped.
    explicit CredentialWipe(ImapCredential& credential)
        : m_credential(credential)
    {
    }
    CredentialWipe(const CredentialWipe&) = delete;
    CredentialWipe& operator=(const CredentialWipe&) = delete;
    ~CredentialWipe()
    {
        // The overload is chosen by the kind of credential held. A new kind in the variant does
        // not compile until it gets a wipe of its own.
        std::visit([](auto& c) { wipe(c); }, m_credential);
    }

private:
    static void wipe(PasswordCredential& c) { core::secure_wipe(c.password); }
    static void wipe(OAuth2Credential& c) { core::secure_wipe(c.token); }
    ImapCredential& m_credential;
};

asio::awaitable<core::Result<ImapSession>> connect_after_tcp(std::unique_ptr<policy::ByteStream> stream,
    policy::CheckedEndpoint endpoint, ImapConfig config, ImapCredential credential, policy::TlsContextFactory tls)
{
    CredentialWipe wipe(credential);
    using policy::TransportAction;
    // Tracks how far the connection has come. Each step below asks permission with the current
    // stage, so credentials cannot be sent before the security the endpoint calls for is in place.
    auto stage = policy::initial_stage(endpoint.security);
    ImapSession session;
    session.connect_timeout = config.connect_timeout;
    session.command_timeout = config.command_timeout;
    session.connection.stream = std::move(stream);
    // Stays valid when the connection is replaced after STARTTLS, because the assignment changes
    // the same object.
    auto& c = session.connection;

    CO_TRY(policy::transport_permit_action(stage, TransportAction::Greeting));
    auto r1_ = co_await imap_read_greeting(c, config.connect_timeout);
    if (!r1_)
        co_return std::unexpected(std::move(r1_.error()));
    auto greeting = std::move(*r1_);
    if (endpoint.security == policy::ConnectionSecurity::StartTls) {
        // No list in the greeting, so the server has to be asked whether it offers STARTTLS. With
        // the other kinds of security the greeting's list is not used.
        if (!greeting) {
            CO_TRY(policy::transport_permit_action(stage, TransportAction::Capability));
            auto r2_ = co_await imap_raw_capability(c, config.connect_timeout);
            if (!r2_)
                co_return std::unexpected(std::move(r2_.error()));
            greeting = std::move(*r2_);
        }
        CO_TRY(policy::transport_require_starttls_offer(endpoint.tls, endpoint.security, greeting->starttls));
        CO_TRY(policy::transport_permit_action(stage, TransportAction::StartTls));
        auto started = co_await starttls_exchange(session, config.connect_timeout);
        if (!started)
            co_return std::unexpected(std::move(started.error()));
        stage = CO_TRY(policy::transport_begin_starttls(stage));
        // Nothing the server sent before the handshake is ever read as IMAP data after it.
        c.reader.discard();
        // The connection has no stream during the handshake, as it is moved out. A read or write
        // in that time would report a lost connection.
        auto secured = co_await imap_tls_handshake(std::move(c.stream), endpoint.host, config.connect_timeout, tls);
        core::Result<void> handshake;
        if (!secured)
            handshake = std::unexpected(secured.error());
        // A failed handshake is passed in to come back as this step's error. The use of *secured
        // just below relies on that return.
        stage = CO_TRY(policy::transport_complete_starttls(stage, std::move(handshake)));
        // A new Connection drops the reader, tag counter and budget of the plaintext phase; only
        // the encrypted stream is put into it.
        session.connection = Connection();
        session.connection.stream = std::move(*secured);
        // Asked again because what was said before encryption could have been altered on the way.
        // Only a failure counts here: the list is dropped, and the session takes its capabilities
        // after the login.
        auto r3_ = co_await imap_raw_capability(c, config.connect_timeout);
        if (!r3_)
            co_return std::unexpected(std::move(r3_.error()));
    }

    CO_TRY(policy::transport_permit_action(stage, TransportAction::Authenticate));
    // A copy in this frame, because login_password takes views and goes on reading them while it
    // waits.
    std::string user = config.username;
    std::optional<ResponseCode> login_code;
    if (auto* password = std::get_if<PasswordCredential>(&credential)) {
        auto r4_ = co_await login_password(session, user, password->password);
        if (!r4_)
            co_return std::unexpected(std::move(r4_.error()));
        login_code = std::move(*r4_);
    } else {
        auto& token = std::get<OAuth2Credential>(credential).token;
        auto r5_ = co_await authenticate_xoauth2(session, xoauth2_initial_response(user, token));
        if (!r5_)
            co_return std::unexpected(std::move(r5_.error()));
    }
    // Capabilities can change with the login, so only a list given in its OK or asked for
    // afterwards is kept. The token login returns no code and so always leads to the CAPABILITY
    // command.
    if (login_code && login_code->kind == CodeKind::Capability) {
        session.capabilities = capabilities_from_list(capability_names(login_code->capabilities));
    } else {
        auto done = co_await run_exchange(session, "CAPABILITY", config.connect_timeout, "capability",
            core::ErrorCode::MailboxStateInvalid, BadAs::RejectedAsMalformed, {});
        if (!done.result)
            co_return std::unexpected(std::move(done.result.error()));
        session.capabilities = capabilities_from_list(std::move(done.result->capability_names));
    }
    // Comes last because it reads the capabilities just stored, and it must precede any use of
    // mailbox names.
    auto r6_ = co_await enable_utf8(session);
    if (!r6_)
        co_return std::unexpected(std::move(r6_.error()));
    co_return session;
}

} // namespace

// Without in_step, part of an answer may still be on its way and would be taken for the next
// command's. The session is marked closed, its selection dropped and the stream closed; the stream
// object stays, so the closed flag is what later commands go by.
ExchangeGuard::~ExchangeGuard()
{
    if (m_in_step)
        return;
    m_session.closed = true;
    m_session.selected.reset();
    if (m_session.connection.stream)
        m_session.connection.stream->close();
}

bool command_text_sendable(std::string_view text)
{
    // A CR or LF inside the text would end the line early and turn the rest into a second command.
    // The explicit length keeps the NUL in the set.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string next_tag(Connection& c)
{
    ++c.tag_counter;
    char buf[32];
    // Four digits at least, more when needed: A0001, then A9999, then A10000. Tags stay distinct
    // within a connection; the largest 64-bit counter takes 22 bytes with its NUL, so 32 suffice.
    std::snprintf(buf, sizeof buf, "A%04llu", static_cast<unsigned long long>(c.tag_counter));
    return buf;
}

asio::awaitable<std::expected<Response, LibraryError>> read_response(Connection& c)
{
    for (;;) {
        // What is already buffered comes first, as one read can bring several responses. The
        // stream is read only when the reader has no complete one to give.
        if (auto out = c.reader.next()) {
            if (out->kind == ParseOutcome::Kind::Complete)
                co_return std::move(out->response);
            auto kind = out->error.kind == ParseErrorKind::Malformed ? LibraryError::Kind::Unparseable
                                                                     : LibraryError::Kind::TooLarge;
            co_return std::unexpected(LibraryError::of(kind));
        }
        if (!c.stream)
            co_return std::unexpected(LibraryError::of(LibraryError::Kind::ConnectionLost));
        char* at = c.reader.prepare(k_read_chunk);
        // Reads as much as the reader has room for, which need not be the size just asked for.
        auto r = co_await c.stream->read_some(asio::buffer(at, c.reader.room()));
        // Bytes are taken before the error is looked at, so data that arrives together with an end
        // of stream is still parsed; the next read then meets the end.
        if (r.bytes > 0) {
            // Checked before the bytes are committed. With 100 left, a read of 64 leaves 36 and
            // one of 40 then fails, while one of exactly 36 passes.
            if (r.bytes > c.read_budget)
                co_return std::unexpected(LibraryError::of(LibraryError::Kind::TooLarge));
            c.read_budget -= r.bytes;
            c.reader.commit(r.bytes);
            continue;
        }
        // A clean end, a TLS stream cut off without its closing notice and an empty read without
        // an error all mean that the server is gone. Other errors keep their code.
        if (!r.error || r.error == asio::error::eof || r.error == asio::ssl::error::stream_truncated)
            co_return std::unexpected(LibraryError::of(LibraryError::Kind::ConnectionLost));
        co_return std::unexpected(LibraryError::of(LibraryError::Kind::Io, r.error));
    }
}

asio::awaitable<std::expected<void, LibraryError>> write_bytes(Connection& c, std::string_view bytes)
{
    if (!c.stream)
        co_return std::unexpected(LibraryError::of(LibraryError::Kind::ConnectionLost));
    // The bytes are not copied, so the caller's buffer has to stay alive and unchanged until this
    // has been awaited.
    auto r = co_await c.stream->write_all(asio::buffer(bytes.data(), bytes.size()));
    if (r.error)
        co_return std::unexpected(LibraryError::of(LibraryError::Kind::Io, r.error));
    co_return std::expected<void, LibraryError> {};
}

asio::awaitable<core::Result<std::unique_ptr<policy::ByteStream>>> imap_connect_tcp(
    std::string host, std::uint16_t port, Duration limit, policy::AddressScope scope)
{
    auto executor = co_await asio::this_coro::executor;
    // An IPv6 address may be written as "[::1]", but the resolver needs "::1". The scope goes
    // along so that a loopback-only connection is checked against the addresses really used.
    auto socket = co_await policy::connect_tcp(executor, std::string(policy::strip_brackets(host)), port, limit, scope);
    if (!socket)
        co_return fail(connect_failure_error(socket.error()));
    co_return policy::make_plain_stream(std::move(*socket));
}

asio::awaitable<core::Result<std::unique_ptr<policy::ByteStream>>> imap_tls_handshake(
    std::unique_ptr<policy::ByteStream> stream, std::string host, Duration limit, policy::TlsContextFactory tls)
{
    // The old stream is kept alive by this frame until the handshake is over; the caller goes on
    // with the one returned.
    auto secured = co_await stream->start_tls(std::move(tls), std::move(host), limit);
    if (!secured)
        co_return fail(tls_failure_error(secured.error()));
    co_return std::move(*secured);
}

asio::awaitable<core::Result<std::optional<ServerCapabilities>>> imap_read_greeting(Connection& c, Duration limit)
{
    constexpr std::string_view phase = "greeting";
    policy::StepDeadline deadline(*c.stream, limit);
    auto r = co_await read_response(c);
    if (!r) {
        if (deadline.expired())
            co_return fail(imap_timeout_error(phase));
        co_return fail(greeting_read_error(std::move(r.error()), phase));
    }
    auto* status = std::get_if<StatusResponse>(&*r);
    // Only an untagged OK is a greeting that leads on to a login. An empty optional is a success
    // too: the server was polite but listed no capabilities. A BYE falls through to the last line.
    if (status && !status->tag && status->status == Status::Ok) {
        if (status->code && status->code->kind == CodeKind::Capability)
            co_return capabilities_from_list(capability_names(status->code->capabilities));
        co_return std::nullopt;
    }
    if (status && !status->tag && status->status == Status::Preauth)
        co_return fail(
            refusal(core::ErrorCode::AccountConfigurationInvalid, "imap.greeting.preauth_unsupported"));
    co_return fail(refusal(core::ErrorCode::ImapUnavailable, "imap.greeting.not_a_greeting"));
}

// Works on a bare connection with a fixed tag, apart from the session's tag counter and guard.
// After a failure nothing has closed the stream, so the caller must give the connection up.
asio::awaitable<core::Result<ServerCapabilities>> imap_raw_capability(Connection& c, Duration limit)
{
    constexpr std::string_view phase = "capability";
    policy::StepDeadline deadline(*c.stream, limit);
    // Starts as a failure, so that only a completion with the right tag can make it a success.
    core::Result<ServerCapabilities> result = std::unexpected(core::MailError {});
    std::vector<std::string> names;
    auto add = [&](const std::vector<CapabilityItem>& items) {
        for (auto& name : capability_names(items)) {
            // The cap counts over the whole exchange, so a server repeating its CAPABILITY line
            // cannot make the list grow without end. Surplus names are dropped without an error.
            if (names.size() < k_max_capability_names)
                names.push_back(std::move(name));
        }
    };
    auto written = co_await write_bytes(c, "PX0001 CAPABILITY\r\n");
    if (!written) {
        result = std::unexpected(map_imap_error(std::move(written.error()), phase, core::ErrorCode::ImapUnavailable));
    } else {
        for (;;) {
            auto r = co_await read_response(c);
            if (!r) {
                result = std::unexpected(map_imap_error(std::move(r.error()), phase, core::ErrorCode::ImapUnavailable));
                break;
            }
            if (auto* caps = std::get_if<CapabilityData>(&*r)) {
                add(caps->items);
                continue;
            }
            auto* status = std::get_if<StatusResponse>(&*r);
            if (!status)
                continue;
            if (!status->tag) {
                if (status->status == Status::Ok && status->code && status->code->kind == CodeKind::Capability)
                    add(status->code->capabilities);
                continue;
            }
            if (*status->tag != "PX0001")
                continue;
            if (status->status == Status::Ok)
                result = capabilities_from_list(std::move(names));
            else
                result = std::unexpected(refusal(core::ErrorCode::ImapUnavailable, "imap.capability.refused"));
            // Returns at once, so an answer that came in is not replaced by a time-out. The lines
            // after the loop are reached only when the write or a read failed.
            co_return result ? std::move(result) : fail(std::move(result.error()));
        }
    }
    if (deadline.expired())
        result = std::unexpected(imap_timeout_error(phase));
    co_return fail(std::move(result.error()));
}

asio::awaitable<core::Result<CommandResponses>> imap_run_command(ImapSession& session, std::string command,
    Duration limit, std::string_view phase, core::ErrorCode no_code, CommandLimits limits)
{
    auto done = co_await run_exchange(session, command, limit, phase, no_code, BadAs::Refused, limits);
    co_return std::move(done.result);
}

asio::awaitable<core::Result<CommandResponses>> imap_run_mailbox_command(
    ImapSession& session, std::string command, Duration limit, std::string_view phase, core::ErrorCode no_code)
{
    auto done = co_await run_exchange(session, command, limit, phase, no_code, BadAs::Refused, {});
    // Only a NO whose code names a missing mailbox becomes the "folder gone" error. A BAD, or a NO
    // without a code, keeps the general one. The log already holds the original failure.
    if (!done.result && done.refused && done.code && names_missing_mailbox(*done.code))
        co_return std::unexpected(imap_mailbox_gone_error(phase));
    co_return std::move(done.result);
}

namespace {

// The wait for the continuation of a command's literal: true when it came; a completion or a
// BYE instead is a failure (with in_step telling whether that was the command's completion).
asio::awaitable<core::Result<void>> await_continuation(
    Connection& c, std::string_view tag, std::string_view phase, core::ErrorCode no_code, bool& in_step)
{
    std::uint32_t count = 0;
    for (;;) {
        auto r = co_await read_response(c);
        if (!r)
            co_return std::unexpected(map_imap_error(std::move(r.error()), phase, no_code));
        if (++count > k_max_responses_per_command)
            co_return std::unexpected(
                imap_key_error(core::ErrorCode::MailboxStateInvalid, phase, ".too_many_responses"));
        // The server is ready for the literal. Untagged data that came before this was passed over
        // and does not reach the command's result.
        if (std::holds_alternative<Continuation>(*r))
            co_return core::Result<void> {};
        auto* status = std::get_if<StatusResponse>(&*r);
        if (status && status->tag && *status->tag == tag) {
            // The command was completed before its literal was sent, so nothing is owed and the
            // session can go on. Even an OK counts as refused here, as the content never went out.
            in_step = true;
            if (status->status == Status::No)
                co_return std::unexpected(map_imap_error(
                    LibraryError { LibraryError::Kind::No, {}, std::move(status->text) }, phase, no_code));
            co_return std::unexpected(imap_key_error(core::ErrorCode::MailboxStateInvalid, phase, ".refused"));
        }
        if (status && !status->tag && status->status == Status::Bye)
            co_return std::unexpected(imap_connection_lost_error(phase));
    }
}

} // namespace

asio::awaitable<core::Result<CommandResponses>> imap_run_command_with_literal(ImapSession& session,
    std::string head, std::string literal, std::string tail, Duration limit, std::string_view phase,
    core::ErrorCode no_code)
{
    if (session.closed || !session.connection.stream)
        co_return std::unexpected(refusal(core::ErrorCode::ImapUnavailable, "imap.session_closed"));
    // The literal is not checked: its length is announced, so it may hold line breaks and NULs,
    // whereas the parts around it are ordinary command text.
    if (!command_text_sendable(head) || !command_text_sendable(tail))
        co_return fail(map_imap_error(LibraryError::of(LibraryError::Kind::ArgumentRejected), phase, no_code));
    ExchangeGuard guard(session);
    auto& c = session.connection;
    Completion done;
    {
        policy::StepDeadline deadline(*c.stream, limit);
        std::string tag = next_tag(c);
        // The size must be taken before the tail is added, as it covers the literal alone: 310
        // bytes are announced as "{310}". The server then waits for exactly that many before it
        // reads on as a command.
        auto written = co_await write_bytes(c, tag + " " + head + " {" + std::to_string(literal.size()) + "}\r\n");
        core::Result<void> step = written ? core::Result<void> {}
                                          : core::Result<void>(std::unexpected(
                                              map_imap_error(std::move(written.error()), phase, no_code)));
        if (step)
            step = co_await await_continuation(c, tag, phase, no_code, done.in_step);
        if (step) {
            // The tail continues the command line directly after the last literal byte, so it has
            // to bring its own leading blank if it needs one. The CR LF ends the whole command.
            literal += tail;
            literal += "\r\n";
            auto sent = co_await write_bytes(c, literal);
            if (!sent)
                step = std::unexpected(map_imap_error(std::move(sent.error()), phase, no_code));
        }
        if (step)
            done = co_await collect(c, tag, phase, no_code, BadAs::Refused);
        else
            done.result = std::unexpected(std::move(step.error()));
        if (!done.in_step && deadline.expired())
            done.result = std::unexpected(imap_timeout_error(phase));
    }
    if (done.in_step)
        guard.in_step();
    if (!done.result)
        co_return fail(std::move(done.result.error()));
    co_return std::move(done.result);
}

// For callers that wrote the command themselves: the deadline, the tag and the closing after a
// failure are theirs. The result does not tell a refusal from a broken exchange;
// collect_to_completion does.
asio::awaitable<core::Result<CommandResponses>> collect_command_responses(
    Connection& c, std::string_view tag, std::string_view phase, core::ErrorCode no_code)
{
    auto done = co_await collect(c, tag, phase, no_code, BadAs::Refused);
    co_return std::move(done.result);
}

asio::awaitable<CollectOutcome> collect_to_completion(
    Connection& c, std::string_view tag, std::string_view phase, core::ErrorCode no_code)
{
    auto done = co_await collect(c, tag, phase, no_code, BadAs::Refused);
    co_return CollectOutcome { std::move(done.result), done.in_step };
}

asio::awaitable<core::Result<ImapSession>> imap_connect_stream(std::unique_ptr<policy::ByteStream> stream,
    policy::ConnectionSecurity security, ImapConfig config, ImapCredential credential, policy::TlsContextFactory tls)
{
    CredentialWipe wipe(credential);
    auto endpoint = CO_TRY(policy::validate_endpoint(config.host, config.port, config.tls));
    // The given security replaces the one derived from the settings. No handshake is made here for
    // ImplicitTls, so such a stream has to be encrypted already.
    endpoint.security = security;
    co_return co_await connect_after_tcp(
        std::move(stream), std::move(endpoint), std::move(config), std::move(credential), std::move(tls));
}

asio::awaitable<core::Result<ImapSession>> imap_connect(
    ImapConfig config, ImapCredential credential, policy::TlsContextFactory tls)
{
    CredentialWipe wipe(credential);
    auto endpoint = policy::validate_endpoint(config.host, config.port, config.tls);
    if (!endpoint)
        co_return fail(std::move(endpoint.error()));
    // Without encryption only addresses of this computer are allowed, and that is enforced during
    // the connect, when the name has been resolved.
    auto scope = endpoint->security == policy::ConnectionSecurity::LocalPlaintext ? policy::AddressScope::LoopbackOnly
                                                                                  : policy::AddressScope::Any;
    auto r7_ = co_await imap_connect_tcp(endpoint->host, endpoint->port, config.connect_timeout, scope);
    if (!r7_)
        co_return std::unexpected(std::move(r7_.error()));
    auto stream = std::move(*r7_);
    // With ImplicitTls the handshake comes before any IMAP byte. For StartTls the plain stream
    // goes on, and connect_after_tcp upgrades it after the greeting.
    if (endpoint->security == policy::ConnectionSecurity::ImplicitTls) {
        auto r8_ = co_await imap_tls_handshake(std::move(stream), endpoint->host, config.connect_timeout, tls);
        if (!r8_)
            co_return std::unexpected(std::move(r8_.error()));
        stream = std::move(*r8_);
    }
    co_return co_await connect_after_tcp(
        std::move(stream), std::move(*endpoint), std::move(config), std::move(credential), std::move(tls));
}

asio::awaitable<core::Result<ImapSession>> imap_connect(ImapConfig config, ImapCredential credential)
{
    CredentialWipe wipe(credential);
    co_return co_await imap_connect(std::move(config), std::move(credential), builtin_roots());
}

} // namespace imap
