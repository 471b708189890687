// Runtime pieces of the transport shared by the IMAP and SMTP clients: the byte-stream seam, the
// TLS client context factory (built-in web roots only; no operating-system store), TCP connect
// under the transport policy, the STARTTLS upgrade and per-step deadlines.
//
// Threading: a stream is used by one task at a time. A deadline's expiry may run on another
// thread of a shared io_context; it only cancels the stream's pending operations. Running each
// connection's task on a strand keeps all of its handlers in order.
//
// STARTTLS: the stream keeps no read buffer of its own. A protocol reader that read ahead must
// discard (or refuse) whatever it buffered before calling start_tls, so nothing received before
// the handshake is ever read as protocol data after it (RFC 3207 section 6).
#pragma once

#include "core/Error.h"
#include "policy/Hostname.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/ssl/context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace policy {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

/// Used in place of a deadline whose addition to now cannot be represented.
inline constexpr std::chrono::seconds k_far_deadline_offset { 946'080'000 };

/// Now plus the limit, or now plus 946,080,000 seconds when that cannot be represented.
Clock::time_point deadline_after(Duration limit);

/// Converts seconds and nanoseconds (a stored duration) into a Duration, saturating.
Duration duration_from(std::uint64_t seconds, std::uint32_t nanos);

/// The name of an I/O failure's kind, one of the fixed names ("ConnectionRefused", "UnexpectedEof",
/// "TimedOut", ..., "Other", "Uncategorized").
std::string_view io_kind_name(const std::error_code& error);

/// Why a server certificate was rejected; None for a TLS failure that is no certificate verdict
/// (protocol error, alert, no common cipher).
enum class CertificateProblem : std::uint8_t {
    None,
    Expired,
    NotYetValid,
    Revoked,
    UntrustedRoot,
    HostnameMismatch,
    Other
};

/// Why the TLS layer refused a handshake when it was no certificate verdict.
enum class HandshakeProblem : std::uint8_t {
    None,
    NotTls, ///< the peer's bytes are no TLS record (a plaintext answer, bytes before the handshake)
    ProtocolVersion, ///< no TLS version in common: the server offers only versions below TLS 1.2
    Other ///< another protocol failure, an alert, no common cipher
};

struct TlsFailure {
    enum class Kind : std::uint8_t {
        InvalidServerName, ///< host neither a DNS name nor an address literal; nothing was sent
        ProviderUnusable, ///< no client context could be built
        Timeout, ///< the handshake's deadline passed
        Io, ///< the stream failed during the handshake (io holds the error)
        Rejected, ///< the TLS layer refused: certificate verdict or protocol failure
    };
    Kind kind {};
    std::error_code io;
    CertificateProblem certificate = CertificateProblem::None;
    HandshakeProblem handshake = HandshakeProblem::None; ///< Rejected without a certificate verdict
};

/// The error of a TLS-layer refusal (Kind::Rejected), one form for every mail client: a
/// certificate verdict gives TlsValidationFailed with its reason's key ("tls.expired",
/// "tls.untrusted_root", ...); a refusal that is no certificate verdict gives TlsDowngradeRefused
/// with a key and a message naming its cause ("tls.not_tls", "tls.protocol_version_refused",
/// "tls.handshake_failed").
core::MailError tls_refusal_error(const TlsFailure& failure);

/// PEM text of trust anchors given to the factory in place of the built-in roots (tests only).
struct TrustAnchors {
    std::string pem;
};

/// Builds TLS client contexts: TLS 1.2 and 1.3, peer verification on, the trust anchors copied
/// into a fresh store for every context. Cheap to copy (the parsed anchors are shared).
class TlsContextFactory {
public:
    /// Trusts only the built-in web roots (Debian's CA bundle, embedded at build time).
    TlsContextFactory();
    /// Trusts only the given anchors (a test CA); unparsable PEM leaves no anchor at all.
    explicit TlsContextFactory(TrustAnchors anchors);

    /// A new client context, or nothing when OpenSSL cannot build one.
    std::shared_ptr<asio::ssl::context> make_client_context() const;
    std::size_t anchor_count() const;

    struct Anchors;

private:
    std::shared_ptr<const Anchors> m_anchors;
};

struct IoResult {
    std::error_code error;
    std::size_t bytes = 0;
};

class ByteStream;
using TlsOutcome = std::expected<std::unique_ptr<ByteStream>, TlsFailure>;

/// The byte stream a protocol client speaks over. Tests swap in streams over local sockets.
/// Operations report errors as values; cancel() makes pending operations complete with
/// asio::error::operation_aborted.
class ByteStream {
public:
    virtual ~ByteStream() = default;

    virtual asio::any_io_executor get_executor() = 0;
    /// Reads at least one byte; 0 bytes with an error at the end of the stream.
    virtual asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) = 0;
    /// Writes every byte of every buffer, in order, or fails.
    virtual asio::awaitable<IoResult> write_all(std::span<const asio::const_buffer> buffers) = 0;
    asio::awaitable<IoResult> write_all(asio::const_buffer buffer);
    virtual void cancel() noexcept = 0;
    virtual void close() noexcept = 0;
    virtual bool is_encrypted() const noexcept = 0;
    /// The peer's IP address for TCP streams; nothing for other streams or when unavailable.
    virtual std::optional<asio::ip::address> peer_address() const = 0;
    /// Runs a TLS client handshake over this plaintext stream and returns the TLS stream; this
    /// stream is consumed in every case (left closed). The host's brackets are removed; an IP
    /// literal is verified as an address and sent without SNI, a DNS name with SNI and name check.
    virtual asio::awaitable<TlsOutcome> start_tls(TlsContextFactory factory, std::string host, Duration limit) = 0;
};

/// Plaintext streams over a connected TCP or local socket.
std::unique_ptr<ByteStream> make_plain_stream(asio::ip::tcp::socket socket);
std::unique_ptr<ByteStream> make_plain_stream(asio::local::stream_protocol::socket socket);

/// Arms a timer that runs on_expiry once when the limit passes (typically stream.cancel()).
/// Disarmed when destroyed. One per network step; construct it on the stream's executor.
class StepDeadline {
public:
    StepDeadline(asio::any_io_executor executor, Duration limit, std::function<void()> on_expiry);
    StepDeadline(ByteStream& stream, Duration limit);
    ~StepDeadline();
    StepDeadline(const StepDeadline&) = delete;
    StepDeadline& operator=(const StepDeadline&) = delete;

    bool expired() const noexcept;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

/// Which resolved addresses a connection may use. LoopbackOnly (plaintext mode) uses only
/// 127.0.0.0/8 and ::1 (never an IPv4-mapped address) and checks the connected peer again.
enum class AddressScope : std::uint8_t { Any, LoopbackOnly };

struct ConnectFailure {
    enum class Kind : std::uint8_t {
        Timeout, ///< the deadline passed
        Io, ///< resolution or every connection attempt failed (io: the last error)
        NoAddress, ///< the name resolved to no address
        NotLoopback, ///< LoopbackOnly: the name resolved, or the socket connected, to another computer
        PeerUnavailable, ///< LoopbackOnly: the connected socket's peer address could not be read
    };
    Kind kind {};
    std::error_code io;
};

/// True for IPv4 127.0.0.0/8 and IPv6 ::1 exactly.
bool is_loopback_address(const asio::ip::address& address);

/// Resolves (off the worker threads, by asio's resolver thread) and connects, trying addresses in
/// the resolver's order, all under one deadline. An address literal (brackets allowed) is used as is.
asio::awaitable<std::expected<asio::ip::tcp::socket, ConnectFailure>> connect_tcp(
    asio::any_io_executor executor, std::string host, std::uint16_t port, Duration limit, AddressScope scope);

using OpenFailure = std::variant<ConnectFailure, TlsFailure>;

/// TCP connect to the checked endpoint (LoopbackOnly for LocalPlaintext) under one deadline, then
/// for ImplicitTls the TLS handshake under a deadline of its own. StartTls and LocalPlaintext
/// return the plaintext stream.
asio::awaitable<std::expected<std::unique_ptr<ByteStream>, OpenFailure>> open_transport(
    asio::any_io_executor executor, CheckedEndpoint endpoint, TlsContextFactory factory, Duration limit);

} // namespace policy
