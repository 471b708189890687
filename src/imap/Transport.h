// IMAP connection and command execution: TCP and TLS under the transport policy, the greeting,
// the raw CAPABILITY command, STARTTLS (RFC 3501 §6.2.1, RFC 2595), LOGIN and AUTHENTICATE XOAUTH2,
// ENABLE UTF8=ACCEPT (RFC 6855), and the runner that tags one command and collects its responses
// under one deadline. Every step reports a MailError whose key names the phase.
//
// A session is used by one task at a time. A command that ends without its tagged completion
// (time-out, I/O failure, unreadable or oversized response, abandonment by the caller) leaves
// the stream out of step, so the session is then closed and every later command refuses it.
#pragma once

#include "core/Error.h"
#include "imap/Session.h"
#include "imap/Store.h"
#include "policy/Transport.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace imap {

/// Bounds on what one command may collect from the server.
struct CommandLimits {
    /// Bytes of one response outside its literals.
    std::size_t max_line = 8u << 20;
    /// Size of any one literal.
    std::size_t max_literal = k_max_message_bytes;
    /// Bytes read from the stream while the command runs.
    std::size_t max_total = 256u << 20;
};

inline constexpr std::uint32_t k_max_responses_per_command = 1'000'000;

/// Checks the endpoint, connects, secures the stream, reads the greeting, logs in and learns the
/// capabilities. Trusts the built-in web roots.
asio::awaitable<core::Result<ImapSession>> imap_connect(ImapConfig config, ImapCredential credential);
/// The same with the trust anchors of the given factory (tests pass their own CA here).
asio::awaitable<core::Result<ImapSession>> imap_connect(
    ImapConfig config, ImapCredential credential, policy::TlsContextFactory tls);

/// The procedure after the TCP connection, over a stream the caller opened (plaintext stream for
/// StartTls and LocalPlaintext, already-secured stream for ImplicitTls).
asio::awaitable<core::Result<ImapSession>> imap_connect_stream(std::unique_ptr<policy::ByteStream> stream,
    policy::ConnectionSecurity security, ImapConfig config, ImapCredential credential, policy::TlsContextFactory tls);

asio::awaitable<core::Result<std::unique_ptr<policy::ByteStream>>> imap_connect_tcp(
    std::string host, std::uint16_t port, Duration limit, policy::AddressScope scope);
asio::awaitable<core::Result<std::unique_ptr<policy::ByteStream>>> imap_tls_handshake(
    std::unique_ptr<policy::ByteStream> stream, std::string host, Duration limit, policy::TlsContextFactory tls);

/// Reads the greeting: capabilities when its OK carried a CAPABILITY code, nothing otherwise.
asio::awaitable<core::Result<std::optional<ServerCapabilities>>> imap_read_greeting(Connection& c, Duration limit);
/// "PX0001 CAPABILITY" on the raw stream, collected to its completion.
asio::awaitable<core::Result<ServerCapabilities>> imap_raw_capability(Connection& c, Duration limit);

/// Tags and sends one command and collects its responses, all under one deadline.
asio::awaitable<core::Result<CommandResponses>> imap_run_command(ImapSession& session, std::string command,
    Duration limit, std::string_view phase, core::ErrorCode no_code, CommandLimits limits = {});

/// imap_run_command for a command that names a mailbox (SELECT, COPY, MOVE): a NO carrying
/// NONEXISTENT or TRYCREATE fails as imap_mailbox_gone_error of the phase.
asio::awaitable<core::Result<CommandResponses>> imap_run_mailbox_command(
    ImapSession& session, std::string command, Duration limit, std::string_view phase, core::ErrorCode no_code);

/// The same for a command that carries one synchronising literal (RFC 3501 §4.3, §7.5): sends
/// `head` and " {n}", waits for the continuation, then sends the literal's bytes and `tail`.
/// A completion instead of the continuation fails as a NO or BAD of the command would; untagged
/// data that arrives before the continuation is not the command's and is dropped.
asio::awaitable<core::Result<CommandResponses>> imap_run_command_with_literal(ImapSession& session,
    std::string head, std::string literal, std::string tail, Duration limit, std::string_view phase,
    core::ErrorCode no_code);

/// Reads to the completion tagged `tag`. A BAD completion is refused like a NO (".refused").
asio::awaitable<core::Result<CommandResponses>> collect_command_responses(
    Connection& c, std::string_view tag, std::string_view phase, core::ErrorCode no_code);

/// The next tag of the connection: "A" and the counter plus one, at least four digits. Tags never
/// repeat within a connection (after A9999 comes A10000).
std::string next_tag(Connection& c);

// ----- internals shared by the command modules -----

/// Marks the session closed unless dismissed: put on the stack of every exchange, so a command
/// that fails out of step or is abandoned leaves a session that refuses further use.
class ExchangeGuard {
public:
    explicit ExchangeGuard(ImapSession& session)
        : m_session(session)
    {
    }
    ExchangeGuard(const ExchangeGuard&) = delete;
    ExchangeGuard& operator=(const ExchangeGuard&) = delete;
    ~ExchangeGuard();
    /// The exchange ended with its tagged completion: the stream is in step.
    void in_step() { m_in_step = true; }

private:
    ImapSession& m_session;
    bool m_in_step = false;
};

/// The outcome of reading one response inside an exchange.
asio::awaitable<std::expected<Response, LibraryError>> read_response(Connection& c);
asio::awaitable<std::expected<void, LibraryError>> write_bytes(Connection& c, std::string_view bytes);

struct CollectOutcome {
    core::Result<CommandResponses> result;
    /// The tagged completion arrived (the stream is in step whatever its status).
    bool in_step = false;
};
/// collect_command_responses, also telling whether the completion arrived.
asio::awaitable<CollectOutcome> collect_to_completion(
    Connection& c, std::string_view tag, std::string_view phase, core::ErrorCode no_code);

/// Rejects command text that cannot be sent as one line (CR, LF or NUL in it).
bool command_text_sendable(std::string_view text);

} // namespace imap
