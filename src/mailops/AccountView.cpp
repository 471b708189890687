/*
 * Lets callers that hold an account view use the operations that work on a MailAccount.
 * mail_account_from_view is the shared step: the other public functions call it and hand its
 * result to the overload of the same name that takes a MailAccount. The sync and the stale-server
 * hint also look up the IMAP host preset for the email address, so the configured host can be
 * judged against it; the replay of queued changes needs no preset.
 */
#include "mailops/AccountView.h"


namespace mailops {

namespace {

policy::TlsMode tls_of(store::TlsMode mode)
{
    switch (mode) {
    case store::TlsMode::Implicit:
        return policy::TlsMode::Implicit;
    case store::TlsMode::StartTlsRequired:
        return policy::TlsMode::StartTlsRequired;
    case store::TlsMode::PlaintextLocalhostOnly:
        return policy::TlsMode::PlaintextLocalhostOnly;
    }
    // The switch has no default, so a compiler can warn about an unhandled enumerator. A value
    // outside the three cases ends here as Implicit, not as the plaintext mode.
    return policy::TlsMode::Implicit;
}

std::optional<std::string> preset_imap_host(const accounts::AccountView& view)
{
    auto preset = accounts::provider_preset_lookup(view.email_address);
    if (!preset || !preset->imap)
        return std::nullopt;
    return std::string(preset->imap->host);
}

} // namespace

MailAccount mail_account_from_view(const accounts::AccountView& view, policy::TlsContextFactory tls)
{
    return MailAccount { view.id, view.email_address, view.imap_host, view.imap_port, tls_of(view.imap_tls),
        view.username, std::move(tls) };
}

ImapTarget imap_target_from_account(
    const accounts::AccountView& view, core::SecretString secret, policy::TlsContextFactory tls)
{
    return imap_target_from_account(mail_account_from_view(view, std::move(tls)), std::move(secret));
}

core::MailError explain_stale_server_settings(const accounts::AccountView& view, core::MailError error)
{
    auto host = preset_imap_host(view);
    std::optional<std::string_view> preset;
    // The string_view points into host, which therefore has to stay alive until the call below
    // returns.
    if (host)
        preset = *host;
    return explain_stale_server_settings(mail_account_from_view(view, {}), std::move(error), preset);
}

asio::awaitable<core::Result<SyncReport>> sync_mailbox(std::string password, MailStores stores,
    accounts::AccountView account, std::string mailbox, std::uint32_t limit, policy::TlsContextFactory tls)
{
    auto host = preset_imap_host(account);
    auto mapped = mail_account_from_view(account, std::move(tls));
    auto report = co_await sync_mailbox(std::move(password), stores, std::move(mapped), std::move(mailbox), limit, host);
    co_return report;
}

asio::awaitable<std::uint32_t> replay_pending_changes(
    MailStores stores, accounts::AccountView account, std::string password, policy::TlsContextFactory tls,
    std::shared_ptr<EventSink> events)
{
    auto mapped = mail_account_from_view(account, std::move(tls));
    auto applied = co_await replay_pending_changes(stores, std::move(mapped), std::move(password), std::move(events));
    co_return applied;
}

} // namespace mailops
