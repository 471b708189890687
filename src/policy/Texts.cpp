#include "policy/Texts.h"

#include <array>

namespace policy {

namespace {

constexpr std::array<core::KeyedText, 12> k_texts { {
    { "transport.action_not_permitted",
        "The connection to the server was used out of order, so nothing was sent. Try again." },
    { "transport.starttls_from_invalid_stage",
        "Encryption was asked for at the wrong moment of the connection, so it was closed. Try again." },
    { "transport.starttls_completed_from_invalid_stage",
        "The connection's encryption finished at the wrong moment, so it was closed. Try again." },
    { "transport.host_length_invalid",
        "A server name must be 1 to 253 characters long. Check the server names in the account's settings." },
    { "transport.host_contains_whitespace_or_control",
        "A server name can't contain spaces or control characters. Check the server names in the account's settings." },
    { "transport.port_zero",
        "A server port can't be 0. Check the ports in the account's settings." },
    { "tls.expired",
        "The server's TLS certificate has expired, so the connection was refused." },
    { "tls.not_yet_valid",
        "The server's TLS certificate is not valid yet, so the connection was refused. Check this computer's date and time." },
    { "tls.revoked",
        "The server's TLS certificate has been revoked, so the connection was refused." },
    { "tls.untrusted_root",
        "The server's TLS certificate is not signed by an authority LumenPost trusts, so the connection was refused." },
    { "tls.hostname_mismatch",
        "The server's TLS certificate was issued for another server name, so the connection was refused. Check the server name in the account's settings." },
    { "tls.other_failure",
        "The server's TLS certificate could not be checked, so the connection was refused." },
} };

} // namespace

std::span<const core::KeyedText> refusal_texts()
{
    return k_texts;
}

core::MailError refusal(core::ErrorCode code, std::string_view key)
{
    return core::keyed_error(code, key, k_texts);
}

} // namespace policy
