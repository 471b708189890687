// Byte streams over sockets, the TLS client handshake, TCP connect under the transport policy and
// per-step deadlines. Certificate rejections are read back from OpenSSL's verify result.
#include "policy/Transport.h"

#include "policy/BuiltinRoots.h"
#include "policy/Texts.h"

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

namespace policy {

namespace detail {
extern const char k_builtin_roots_pem[];
extern const std::size_t k_builtin_roots_pem_size;
} // namespace detail

// ---- time ----

Clock::time_point deadline_after(Duration limit)
{
    auto now = Clock::now();
    if (limit < Duration::zero())
        limit = Duration::zero();
    if (limit > Clock::time_point::max() - now)
        return now + std::chrono::duration_cast<Duration>(k_far_deadline_offset);
    return now + limit;
}

Duration duration_from(std::uint64_t seconds, std::uint32_t nanos)
{
    using Sec = std::chrono::duration<std::uint64_t>;
    constexpr auto max_seconds
        = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count() - 1);
    if (seconds >= max_seconds)
        return Duration::max();
    return std::chrono::duration_cast<Duration>(std::chrono::seconds(static_cast<std::int64_t>(Sec(seconds).count())))
        + std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(nanos));
}

// ---- I/O failure kinds ----

std::string_view io_kind_name(const std::error_code& error)
{
    if (error == asio::error::eof || error == asio::ssl::error::stream_truncated)
        return "UnexpectedEof";
    if (error.category() == asio::error::get_netdb_category()
        || error.category() == asio::error::get_addrinfo_category())
        return "Uncategorized";
    if (error.category() != asio::error::get_system_category() && error.category() != std::system_category()
        && error.category() != std::generic_category())
        return "Other";
    switch (error.value()) {
    case ENOENT:
        return "NotFound";
    case EACCES:
    case EPERM:
        return "PermissionDenied";
    case ECONNREFUSED:
        return "ConnectionRefused";
    case ECONNRESET:
        return "ConnectionReset";
    case EHOSTUNREACH:
        return "HostUnreachable";
    case ENETUNREACH:
        return "NetworkUnreachable";
    case ECONNABORTED:
        return "ConnectionAborted";
    case ENOTCONN:
        return "NotConnected";
    case EADDRINUSE:
        return "AddrInUse";
    case EADDRNOTAVAIL:
        return "AddrNotAvailable";
    case ENETDOWN:
        return "NetworkDown";
    case EPIPE:
        return "BrokenPipe";
    case EEXIST:
        return "AlreadyExists";
    case EAGAIN:
        return "WouldBlock";
    case ENOTDIR:
        return "NotADirectory";
    case EISDIR:
        return "IsADirectory";
    case ENOTEMPTY:
        return "DirectoryNotEmpty";
    case EROFS:
        return "ReadOnlyFilesystem";
    case ELOOP:
        return "FilesystemLoop";
    case ESTALE:
        return "StaleNetworkFileHandle";
    case EINVAL:
        return "InvalidInput";
    case ETIMEDOUT:
        return "TimedOut";
    case ENOSPC:
        return "StorageFull";
    case ESPIPE:
        return "NotSeekable";
    case EDQUOT:
        return "QuotaExceeded";
    case EFBIG:
        return "FileTooLarge";
    case EBUSY:
        return "ResourceBusy";
    case ETXTBSY:
        return "ExecutableFileBusy";
    case EDEADLK:
        return "Deadlock";
    case EXDEV:
        return "CrossesDevices";
    case EMLINK:
        return "TooManyLinks";
    case ENAMETOOLONG:
        return "InvalidFilename";
    case E2BIG:
        return "ArgumentListTooLong";
    case EINTR:
        return "Interrupted";
    case ENOSYS:
    case EOPNOTSUPP:
        return "Unsupported";
    case ENOMEM:
        return "OutOfMemory";
    case EINPROGRESS:
        return "InProgress";
    case EMFILE:
        return "TooManyOpenFiles";
    case EIO:
        return "InputOutputError";
    default:
        return "Other";
    }
}

// ---- trust anchors and contexts ----

struct TlsContextFactory::Anchors {
    std::vector<X509*> certificates;

    Anchors() = default;
    Anchors(const Anchors&) = delete;
    Anchors& operator=(const Anchors&) = delete;
    ~Anchors()
    {
        for (X509* c : certificates)
            X509_free(c);
    }

    static std::shared_ptr<const Anchors> parse(std::string_view pem)
    {
        auto anchors = std::make_shared<Anchors>();
        if (pem.empty() || pem.size() > static_cast<std::size_t>(INT32_MAX))
            return anchors;
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        if (bio == nullptr)
            return anchors;
        while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr))
            anchors->certificates.push_back(cert);
        BIO_free(bio);
        ERR_clear_error(); // the end of the input reads as "no start line"
        return anchors;
    }
};

namespace {

std::atomic<bool> g_builtin_decoded = false;

// Decoded on the first call, once, whichever thread makes it (a function-local static).
const TlsContextFactory::Anchors& builtin_anchors()
{
    static const std::shared_ptr<const TlsContextFactory::Anchors> anchors = [] {
        auto parsed = TlsContextFactory::Anchors::parse(
            std::string_view(detail::k_builtin_roots_pem, detail::k_builtin_roots_pem_size));
        g_builtin_decoded.store(true, std::memory_order_release);
        return parsed;
    }();
    return *anchors;
}

} // namespace

bool builtin_roots_decoded()
{
    return g_builtin_decoded.load(std::memory_order_acquire);
}

// Start-up makes no connection, so the roots are left for the first context: a null pointer
// stands for the built-in roots.
TlsContextFactory::TlsContextFactory() = default;

TlsContextFactory::TlsContextFactory(TrustAnchors anchors)
    : m_anchors(Anchors::parse(anchors.pem))
{
}

std::size_t TlsContextFactory::anchor_count() const
{
    return (m_anchors ? *m_anchors : builtin_anchors()).certificates.size();
}

std::shared_ptr<asio::ssl::context> TlsContextFactory::make_client_context() const
{
    std::shared_ptr<asio::ssl::context> context;
    try {
        context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    } catch (...) {
        ERR_clear_error();
        return nullptr;
    }
    SSL_CTX* handle = context->native_handle();
    if (SSL_CTX_set_min_proto_version(handle, TLS1_2_VERSION) != 1
        || SSL_CTX_set_max_proto_version(handle, TLS1_3_VERSION) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    SSL_CTX_set_options(handle, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // A fresh store holding only our anchors: the system's default paths are never loaded.
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr)
        return nullptr;
    for (X509* cert : (m_anchors ? *m_anchors : builtin_anchors()).certificates)
        X509_STORE_add_cert(store, cert);
    ERR_clear_error(); // duplicates in a bundle are reported but harmless
    SSL_CTX_set_cert_store(handle, store);
    SSL_CTX_set_verify(handle, SSL_VERIFY_PEER, nullptr);
    return context;
}

// ---- deadlines ----

struct StepDeadline::State {
    explicit State(asio::any_io_executor executor)
        : timer(std::move(executor))
    {
    }
    asio::steady_timer timer;
    // The timer's handler may run on another thread of a shared io_context than the step it
    // guards; the mutex orders expiry against disarming.
    std::mutex mutex;
    std::function<void()> on_expiry;
    std::atomic<bool> fired = false;
};

StepDeadline::StepDeadline(asio::any_io_executor executor, Duration limit, std::function<void()> on_expiry)
    : m_state(std::make_shared<State>(std::move(executor)))
{
    m_state->on_expiry = std::move(on_expiry);
    m_state->timer.expires_at(deadline_after(limit));
    m_state->timer.async_wait([weak = std::weak_ptr<State>(m_state)](const std::error_code& error) {
        if (error)
            return;
        auto state = weak.lock();
        if (!state)
            return;
        std::lock_guard lock(state->mutex);
        if (!state->on_expiry || state->fired)
            return;
        state->fired = true;
        state->on_expiry();
    });
}

StepDeadline::StepDeadline(ByteStream& stream, Duration limit)
    : StepDeadline(stream.get_executor(), limit, [&stream] { stream.cancel(); })
{
}

StepDeadline::~StepDeadline()
{
    std::lock_guard lock(m_state->mutex);
    m_state->on_expiry = nullptr;
    m_state->timer.cancel();
}

bool StepDeadline::expired() const noexcept
{
    return m_state->fired;
}

// ---- streams ----

asio::awaitable<IoResult> ByteStream::write_all(asio::const_buffer buffer)
{
    std::array<asio::const_buffer, 1> one { buffer };
    co_return co_await write_all(std::span<const asio::const_buffer>(one));
}

namespace {

bool is_dns_label_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A syntactically valid DNS host name: labels of 1 to 63 letters, digits, hyphens or underscores,
// not starting or ending with a hyphen, 253 bytes at most, one optional trailing dot.
bool is_valid_dns_name(std::string_view name)
{
    if (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    if (name.empty() || name.size() > 253)
        return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('.', start);
        if (end == std::string_view::npos)
            end = name.size();
        std::string_view label = name.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label)
            if (!is_dns_label_char(c))
                return false;
        start = end + 1;
    }
    return true;
}

CertificateProblem certificate_problem(long verify_result)
{
    switch (verify_result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return CertificateProblem::Expired;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return CertificateProblem::NotYetValid;
    case X509_V_ERR_CERT_REVOKED:
        return CertificateProblem::Revoked;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
        return CertificateProblem::UntrustedRoot;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return CertificateProblem::HostnameMismatch;
    default:
        return CertificateProblem::Other;
    }
}

// The cause of a handshake the TLS layer refused without a certificate verdict, from the
// reason of OpenSSL's error (asio carries the packed error code in the ssl category).
HandshakeProblem handshake_problem(const std::error_code& error)
{
    switch (ERR_GET_REASON(static_cast<unsigned long>(error.value()))) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
    case SSL_R_UNKNOWN_PROTOCOL:
    case SSL_R_RECORD_LENGTH_MISMATCH:
    case SSL_R_WRONG_SSL_VERSION:
        return HandshakeProblem::NotTls;
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_UNSUPPORTED_SSL_VERSION:
    case SSL_R_VERSION_TOO_LOW:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
        return HandshakeProblem::ProtocolVersion;
    default:
        return HandshakeProblem::Other;
    }
}

template<typename Socket>
asio::awaitable<TlsOutcome> tls_handshake(Socket socket, TlsContextFactory factory, std::string host, Duration limit);

// The reading, writing and peer address the plain and the TLS stream share; the error is a value.
template<typename AsyncStream>
asio::awaitable<IoResult> read_some_from(AsyncStream& stream, asio::mutable_buffer buffer)
{
    std::error_code error;
    std::size_t n = co_await stream.async_read_some(buffer, asio::redirect_error(asio::use_awaitable, error));
    co_return IoResult { error, n };
}

template<typename AsyncStream>
asio::awaitable<IoResult> write_all_to(AsyncStream& stream, std::span<const asio::const_buffer> buffers)
{
    std::error_code error;
    std::size_t n = co_await asio::async_write(stream, buffers, asio::redirect_error(asio::use_awaitable, error));
    co_return IoResult { error, n };
}

template<typename Socket> std::optional<asio::ip::address> remote_address_of(const Socket& socket)
{
    if constexpr (std::is_same_v<Socket, asio::ip::tcp::socket>) {
        std::error_code error;
        auto endpoint = socket.remote_endpoint(error);
        if (!error)
            return endpoint.address();
    }
    return std::nullopt;
}

template<typename Socket> class TlsSocketStream final : public ByteStream {
public:
    TlsSocketStream(Socket socket, std::shared_ptr<asio::ssl::context> context)
        : m_context(std::move(context))
        , m_stream(std::move(socket), *m_context)
    {
    }
    ~TlsSocketStream() override { close(); }

    asio::ssl::stream<Socket>& stream() { return m_stream; }

    asio::any_io_executor get_executor() override { return m_stream.get_executor(); }

    asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override
    {
        return read_some_from(m_stream, buffer);
    }

    asio::awaitable<IoResult> write_all(std::span<const asio::const_buffer> buffers) override
    {
        return write_all_to(m_stream, buffers);
    }

    void cancel() noexcept override
    {
        std::error_code ignored;
        m_stream.next_layer().cancel(ignored);
    }

    // Drops the connection without a close_notify: callers end the protocol themselves.
    void close() noexcept override
    {
        std::error_code ignored;
        m_stream.next_layer().close(ignored);
    }

    bool is_encrypted() const noexcept override { return true; }

    std::optional<asio::ip::address> peer_address() const override { return remote_address_of(m_stream.next_layer()); }

    asio::awaitable<TlsOutcome> start_tls(TlsContextFactory, std::string, Duration) override
    {
        close();
        co_return std::unexpected(
            TlsFailure { TlsFailure::Kind::Io, std::make_error_code(std::errc::operation_not_permitted) });
    }

private:
    std::shared_ptr<asio::ssl::context> m_context;
    asio::ssl::stream<Socket> m_stream;
};

template<typename Socket> class SocketStream final : public ByteStream {
public:
    explicit SocketStream(Socket socket)
        : m_socket(std::move(socket))
    {
    }
    ~SocketStream() override { close(); }

    asio::any_io_executor get_executor() override { return m_socket.get_executor(); }

    asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override
    {
        return read_some_from(m_socket, buffer);
    }

    asio::awaitable<IoResult> write_all(std::span<const asio::const_buffer> buffers) override
    {
        return write_all_to(m_socket, buffers);
    }

    void cancel() noexcept override
    {
        std::error_code ignored;
        m_socket.cancel(ignored);
    }

    void close() noexcept override
    {
        std::error_code ignored;
        m_socket.close(ignored);
    }

    bool is_encrypted() const noexcept override { return false; }

    std::optional<asio::ip::address> peer_address() const override { return remote_address_of(m_socket); }

    asio::awaitable<TlsOutcome> start_tls(TlsContextFactory factory, std::string host, Duration limit) override
    {
        co_return co_await tls_handshake<Socket>(std::move(m_socket), std::move(factory), std::move(host), limit);
    }

private:
    Socket m_socket;
};

template<typename Socket>
asio::awaitable<TlsOutcome> tls_handshake(Socket socket, TlsContextFactory factory, std::string host, Duration limit)
{
    std::string name(strip_brackets(host));
    bool ip_literal = is_ip_literal(name);
    if (!ip_literal && !is_valid_dns_name(name)) {
        std::error_code ignored;
        socket.close(ignored);
        co_return std::unexpected(TlsFailure { TlsFailure::Kind::InvalidServerName, {} });
    }
    auto context = factory.make_client_context();
    if (!context) {
        std::error_code ignored;
        socket.close(ignored);
        co_return std::unexpected(TlsFailure { TlsFailure::Kind::ProviderUnusable, {} });
    }
    auto tls = std::make_unique<TlsSocketStream<Socket>>(std::move(socket), std::move(context));
    SSL* ssl = tls->stream().native_handle();
    bool named = false;
    if (ip_literal) {
        // An address is checked against the certificate's IP entries and never sent as SNI.
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
    } else {
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        named = SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, name.data()) == 1
            && SSL_set1_host(ssl, name.c_str()) == 1;
    }
    if (!named) {
        ERR_clear_error();
        co_return std::unexpected(TlsFailure { TlsFailure::Kind::InvalidServerName, {} });
    }

    std::error_code error;
    bool timed_out = false;
    {
        StepDeadline deadline(*tls, limit);
        co_await tls->stream().async_handshake(
            asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, error));
        timed_out = deadline.expired();
    }
    if (!error)
        co_return std::unique_ptr<ByteStream>(std::move(tls));
    long verify = SSL_get_verify_result(ssl);
    ERR_clear_error();
    tls->close();
    if (timed_out)
        co_return std::unexpected(TlsFailure { TlsFailure::Kind::Timeout, error });
    if (verify != X509_V_OK)
        co_return std::unexpected(TlsFailure { TlsFailure::Kind::Rejected, error, certificate_problem(verify) });
    if (error.category() == asio::error::get_ssl_category())
        co_return std::unexpected(
            TlsFailure { TlsFailure::Kind::Rejected, error, CertificateProblem::None, handshake_problem(error) });
    co_return std::unexpected(TlsFailure { TlsFailure::Kind::Io, error });
}

} // namespace

core::MailError tls_refusal_error(const TlsFailure& failure)
{
    using P = CertificateProblem;
    using core::ErrorCode;
    switch (failure.certificate) {
    case P::Expired:
        return policy::refusal(ErrorCode::TlsValidationFailed, "tls.expired");
    case P::NotYetValid:
        return policy::refusal(ErrorCode::TlsValidationFailed, "tls.not_yet_valid");
    case P::Revoked:
        return policy::refusal(ErrorCode::TlsValidationFailed, "tls.revoked");
    case P::UntrustedRoot:
        return policy::refusal(ErrorCode::TlsValidationFailed, "tls.untrusted_root");
    case P::HostnameMismatch:
        return policy::refusal(ErrorCode::TlsValidationFailed, "tls.hostname_mismatch");
    case P::Other:
        return policy::refusal(ErrorCode::TlsValidationFailed, "tls.other_failure");
    case P::None:
        break;
    }
    auto refused = [](std::string key, std::string message) {
        return core::mail_error_with_message(
            core::mail_error(ErrorCode::TlsDowngradeRefused, std::move(key)), std::move(message));
    };
    switch (failure.handshake) {
    case HandshakeProblem::NotTls:
        return refused("tls.not_tls",
            "The server did not answer with an encrypted connection, so it was closed. Nothing was sent. "
            "Check the port and the security setting of this account.");
    case HandshakeProblem::ProtocolVersion:
        return refused("tls.protocol_version_refused",
            "The server offers only an outdated encryption protocol (older than TLS 1.2), so the connection "
            "was refused. Nothing was sent.");
    case HandshakeProblem::None:
    case HandshakeProblem::Other:
        break;
    }
    return refused("tls.handshake_failed",
        "The encrypted connection to the server could not be set up (the TLS handshake failed), so it was "
        "closed. Nothing was sent.");
}

std::unique_ptr<ByteStream> make_plain_stream(asio::ip::tcp::socket socket)
{
    return std::make_unique<SocketStream<asio::ip::tcp::socket>>(std::move(socket));
}

std::unique_ptr<ByteStream> make_plain_stream(asio::local::stream_protocol::socket socket)
{
    return std::make_unique<SocketStream<asio::local::stream_protocol::socket>>(std::move(socket));
}

// ---- connecting ----

bool is_loopback_address(const asio::ip::address& address)
{
    if (address.is_v4())
        return (address.to_v4().to_uint() >> 24) == 127;
    return address.is_v6() && address.to_v6() == asio::ip::address_v6::loopback();
}

asio::awaitable<std::expected<asio::ip::tcp::socket, ConnectFailure>> connect_tcp(
    asio::any_io_executor executor, std::string host, std::uint16_t port, Duration limit, AddressScope scope)
{
    using asio::ip::tcp;
    std::string bare(strip_brackets(host));
    tcp::resolver resolver(executor);
    tcp::socket socket(executor);
    StepDeadline deadline(executor, limit, [&resolver, &socket] {
        resolver.cancel();
        std::error_code ignored;
        socket.cancel(ignored);
    });

    std::vector<tcp::endpoint> candidates;
    std::error_code error;
    asio::ip::address literal = asio::ip::make_address(bare, error);
    if (!error) {
        candidates.emplace_back(literal, port);
    } else {
        error.clear();
        auto results = co_await resolver.async_resolve(bare, std::to_string(port), tcp::resolver::numeric_service,
            asio::redirect_error(asio::use_awaitable, error));
        if (deadline.expired())
            co_return std::unexpected(ConnectFailure { ConnectFailure::Kind::Timeout, error });
        if (error)
            co_return std::unexpected(ConnectFailure { ConnectFailure::Kind::Io, error });
        for (const auto& entry : results)
            candidates.push_back(entry.endpoint());
    }
    if (candidates.empty())
        co_return std::unexpected(ConnectFailure { ConnectFailure::Kind::NoAddress, {} });
    if (scope == AddressScope::LoopbackOnly) {
        // Plaintext never leaves this computer, whatever the resolver says about the name.
        std::erase_if(candidates, [](const tcp::endpoint& e) { return !is_loopback_address(e.address()); });
        if (candidates.empty())
            co_return std::unexpected(ConnectFailure { ConnectFailure::Kind::NotLoopback, {} });
    }

    std::error_code last;
    bool connected = false;
    for (const auto& candidate : candidates) {
        std::error_code ignored;
        socket.close(ignored);
        co_await socket.async_connect(candidate, asio::redirect_error(asio::use_awaitable, last));
        if (deadline.expired())
            co_return std::unexpected(ConnectFailure { ConnectFailure::Kind::Timeout, last });
        if (!last) {
            connected = true;
            break;
        }
        if (last == asio::error::operation_aborted)
            break;
    }
    if (!connected) {
        socket.close(error);
        co_return std::unexpected(ConnectFailure { ConnectFailure::Kind::Io, last });
    }
    if (scope == AddressScope::LoopbackOnly) {
        std::error_code peer_error;
        auto peer = socket.remote_endpoint(peer_error);
        if (peer_error)
            co_return std::unexpected(ConnectFailure { ConnectFailure::Kind::PeerUnavailable, peer_error });
        if (!is_loopback_address(peer.address()))
            co_return std::unexpected(ConnectFailure { ConnectFailure::Kind::NotLoopback, {} });
    }
    co_return std::move(socket);
}

asio::awaitable<std::expected<std::unique_ptr<ByteStream>, OpenFailure>> open_transport(
    asio::any_io_executor executor, CheckedEndpoint endpoint, TlsContextFactory factory, Duration limit)
{
    AddressScope scope
        = endpoint.security == ConnectionSecurity::LocalPlaintext ? AddressScope::LoopbackOnly : AddressScope::Any;
    auto socket = co_await connect_tcp(executor, endpoint.host, endpoint.port, limit, scope);
    if (!socket)
        co_return std::unexpected(OpenFailure { socket.error() });
    auto plain = make_plain_stream(std::move(*socket));
    if (endpoint.security != ConnectionSecurity::ImplicitTls)
        co_return std::move(plain);
    auto tls = co_await plain->start_tls(std::move(factory), endpoint.host, limit);
    if (!tls)
        co_return std::unexpected(OpenFailure { tls.error() });
    co_return std::move(*tls);
}

} // namespace policy
