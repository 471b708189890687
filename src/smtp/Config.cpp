#include "smtp/Config.h"

#include <array>

namespace smtp {

core::Result<SmtpClientConfig> smtp_config_from_account(const SmtpServerSettings& server, std::string password)
{
    auto endpoint = policy::validate_endpoint(server.host, server.port, server.tls);
    if (!endpoint)
        return std::unexpected(std::move(endpoint).error());
    SmtpClientConfig config;
    config.credentials = PasswordCredentials { server.username, std::move(password) };
    config.host = server.host;
    config.ehlo_name = std::string(k_ehlo_name);
    config.timeout = k_smtp_timeout;
    config.port = server.port;
    config.tls = server.tls;
    config.endpoint = std::move(*endpoint);
    return config;
}

bool is_retry_safe_failure(const core::MailError& error)
{
    if (error.retryable != core::RetryClass::Transient && error.retryable != core::RetryClass::AfterDelay)
        return false;
    if (!error.diagnostic)
        return false;
    // The DATA phase is safe only where it ended before the final "." was written.
    static constexpr std::array<std::string_view, 10> k_phases { "smtp.connect", "smtp.greeting", "smtp.ehlo",
        "smtp.starttls", "smtp.auth", "smtp.envelope", "smtp.mail_from", "smtp.rcpt_to", "smtp.handover",
        k_before_final_dot_prefix };
    std::string_view key = *error.diagnostic;
    for (std::string_view phase : k_phases) {
        if (key == phase)
            return true;
        if (key.size() > phase.size() && key.starts_with(phase) && key[phase.size()] == '.')
            return true;
    }
    return false;
}

} // namespace smtp
