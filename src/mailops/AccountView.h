// The mail operations over the account view of the accounts package: its IMAP fields become the
// operations' MailAccount, and the stale-server hint reads the provider table itself.
#pragma once

#include "accounts/Accounts.h"
#include "mailops/ChangeStore.h"
#include "mailops/MailOps.h"

namespace mailops {

/// The view's IMAP fields with the trust anchors the application state gives.
MailAccount mail_account_from_view(const accounts::AccountView& view, policy::TlsContextFactory tls);
/// Copies the view's IMAP host, user name, port and TLS mode, the trust anchors and the secret.
ImapTarget imap_target_from_account(
    const accounts::AccountView& view, core::SecretString secret, policy::TlsContextFactory tls);
/// The hint with the provider table's IMAP host for the account's address.
core::MailError explain_stale_server_settings(const accounts::AccountView& view, core::MailError error);
/// sync_mailbox for the account view (the stale-server hint from the provider table).
asio::awaitable<core::Result<SyncReport>> sync_mailbox(std::string password, MailStores stores,
    accounts::AccountView account, std::string mailbox, std::uint32_t limit, policy::TlsContextFactory tls);
asio::awaitable<std::uint32_t> replay_pending_changes(
    MailStores stores, accounts::AccountView account, std::string password, policy::TlsContextFactory tls,
    std::shared_ptr<EventSink> events = {});

} // namespace mailops
