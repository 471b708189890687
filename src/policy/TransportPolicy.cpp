// The stage gate: a table of permitted actions per stage and the two STARTTLS transitions.
#include "policy/TransportPolicy.h"
#include "policy/Texts.h"

namespace policy {

namespace {

core::MailError not_permitted()
{
    return policy::refusal(core::ErrorCode::PolicyViolation, "transport.action_not_permitted");
}

core::MailError before_tls()
{
    return core::mail_error_with_message(
        core::mail_error(core::ErrorCode::TlsDowngradeRefused, "transport.action_before_tls"),
        "The connection is not encrypted yet, so nothing was sent to the server.");
}

} // namespace

TransportStage initial_stage(ConnectionSecurity security)
{
    switch (security) {
    case ConnectionSecurity::ImplicitTls:
        return TransportStage::Encrypted;
    case ConnectionSecurity::StartTls:
        return TransportStage::PlaintextBeforeTls;
    case ConnectionSecurity::LocalPlaintext:
        return TransportStage::PlaintextPermitted;
    }
    return TransportStage::Terminal;
}

core::Result<void> transport_permit_action(TransportStage stage, TransportAction action)
{
    switch (stage) {
    case TransportStage::PlaintextBeforeTls:
        if (action == TransportAction::Authenticate)
            return std::unexpected(before_tls());
        return {};
    case TransportStage::StartTlsPending:
        if (action == TransportAction::Authenticate)
            return std::unexpected(before_tls());
        return std::unexpected(not_permitted());
    case TransportStage::Encrypted:
    case TransportStage::PlaintextPermitted:
        if (action == TransportAction::StartTls)
            return std::unexpected(not_permitted());
        return {};
    case TransportStage::Terminal:
        break;
    }
    return std::unexpected(not_permitted());
}

core::Result<TransportStage> transport_begin_starttls(TransportStage stage)
{
    if (stage != TransportStage::PlaintextBeforeTls)
        return std::unexpected(
            policy::refusal(core::ErrorCode::PolicyViolation, "transport.starttls_from_invalid_stage"));
    return TransportStage::StartTlsPending;
}

core::Result<TransportStage> transport_complete_starttls(TransportStage stage, core::Result<void> handshake)
{
    if (stage != TransportStage::StartTlsPending)
        return std::unexpected(
            policy::refusal(core::ErrorCode::PolicyViolation, "transport.starttls_completed_from_invalid_stage"));
    if (!handshake)
        return std::unexpected(std::move(handshake).error());
    return TransportStage::Encrypted;
}

core::Result<ConnectionSecurity> transport_require_starttls_offer(
    TlsMode tls, ConnectionSecurity security, bool starttls_offered)
{
    if (tls == TlsMode::StartTlsRequired && !starttls_offered)
        return std::unexpected(core::mail_error_with_message(
            core::mail_error(core::ErrorCode::TlsDowngradeRefused, "transport.starttls_not_advertised"),
            "This account requires an encrypted connection, and the server did not offer one. The connection was "
            "closed without sending anything."));
    return security;
}

} // namespace policy
