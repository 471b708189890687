// validate_endpoint: trim, length 1..253 bytes, no white space or control characters, port not 0,
// then the loopback rule for plaintext and the advisory IP and port warnings for TLS modes.
#include "policy/Hostname.h"
#include "policy/Texts.h"

#include "core/Ascii.h"
#include "core/Utf8.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace policy {

namespace {

constexpr std::size_t k_max_host_bytes = 253;

bool parse_ipv4(std::string_view text, in_addr& out)
{
    if (text.empty() || text.size() > 15)
        return false;
    std::string copy(text);
    return inet_pton(AF_INET, copy.c_str(), &out) == 1;
}

bool parse_ipv6(std::string_view text, in6_addr& out)
{
    if (text.empty() || text.size() > 45)
        return false;
    std::string copy(text);
    return inet_pton(AF_INET6, copy.c_str(), &out) == 1;
}

bool contains_white_space_or_control(std::string_view host)
{
    std::size_t offset = 0;
    while (offset < host.size()) {
        auto c = core::utf8_decode(host, offset);
        // Bytes that are not UTF-8 cannot name a host; they are refused like control characters.
        if (!c || core::is_unicode_white_space(*c) || core::is_control_character(*c))
            return true;
    }
    return false;
}

std::optional<std::string> port_warning(TlsMode tls, std::uint16_t port)
{
    if (tls == TlsMode::StartTlsRequired && (port == 465 || port == 993))
        return "Port " + std::to_string(port)
            + " normally uses TLS from the first byte. STARTTLS is still required; if the server does not offer it, "
              "the connection will be refused.";
    if (tls == TlsMode::Implicit && (port == 25 || port == 110 || port == 143 || port == 587))
        return "Port " + std::to_string(port)
            + " is normally a plaintext-greeting port. Implicit TLS is still enforced; if the server does not expect "
              "it, the connection will fail rather than downgrade.";
    return std::nullopt;
}

} // namespace

std::string_view tls_mode_name(TlsMode mode)
{
    switch (mode) {
    case TlsMode::Implicit:
        return "Implicit";
    case TlsMode::StartTlsRequired:
        return "StartTlsRequired";
    case TlsMode::PlaintextLocalhostOnly:
        return "PlaintextLocalhostOnly";
    }
    return "Implicit";
}

std::optional<TlsMode> tls_mode_from_name(std::string_view name)
{
    for (auto mode : { TlsMode::Implicit, TlsMode::StartTlsRequired, TlsMode::PlaintextLocalhostOnly })
        if (tls_mode_name(mode) == name)
            return mode;
    return std::nullopt;
}

std::string_view strip_brackets(std::string_view host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

bool is_local_host(std::string_view host)
{
    if (host == "localhost")
        return true;
    std::string_view bare = strip_brackets(host);
    in_addr v4 {};
    if (parse_ipv4(bare, v4))
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6 {};
    if (parse_ipv6(bare, v6))
        return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    return false;
}

bool is_ip_literal(std::string_view host)
{
    std::string_view bare = strip_brackets(host);
    in_addr v4 {};
    in6_addr v6 {};
    return parse_ipv4(bare, v4) || parse_ipv6(bare, v6);
}

core::Result<CheckedEndpoint> validate_endpoint(std::string_view host, std::uint16_t port, TlsMode tls)
{
    std::string_view trimmed = core::trim_unicode_white_space(host);
    if (trimmed.empty() || trimmed.size() > k_max_host_bytes)
        return std::unexpected(
            policy::refusal(core::ErrorCode::AccountConfigurationInvalid, "transport.host_length_invalid"));
    if (contains_white_space_or_control(trimmed))
        return std::unexpected(policy::refusal(core::ErrorCode::AccountConfigurationInvalid, "transport.host_contains_whitespace_or_control"));
    if (port == 0)
        return std::unexpected(policy::refusal(core::ErrorCode::AccountConfigurationInvalid, "transport.port_zero"));

    CheckedEndpoint endpoint;
    endpoint.host = core::ascii_lowered(trimmed);
    endpoint.port = port;
    endpoint.tls = tls;
    bool local = is_local_host(endpoint.host);
    switch (tls) {
    case TlsMode::PlaintextLocalhostOnly:
        if (!local)
            return std::unexpected(core::mail_error_with_message(
                core::mail_error(core::ErrorCode::TlsDowngradeRefused, "transport.plaintext_to_non_loopback"),
                "Unencrypted mail connections are only permitted to this computer. This server is not on this "
                "computer, so the connection was refused."));
        endpoint.security = ConnectionSecurity::LocalPlaintext;
        return endpoint;
    case TlsMode::Implicit:
        endpoint.security = ConnectionSecurity::ImplicitTls;
        break;
    case TlsMode::StartTlsRequired:
        endpoint.security = ConnectionSecurity::StartTls;
        break;
    }
    if (!local && is_ip_literal(endpoint.host))
        endpoint.warnings.emplace_back("This server is configured by IP address. Certificate validation will require "
                                       "the certificate to name that IP, which most mail providers do not issue.");
    if (auto warning = port_warning(tls, port))
        endpoint.warnings.push_back(std::move(*warning));
    return endpoint;
}

} // namespace policy
