/*
 * Gathers what a server command needs to know about its account and settles the mailbox and limit
 * arguments that may be left out. The resulting context holds its own copies, which a command can
 * keep using across its suspensions.
 */
#include "commands/ServerFrame.h"

#include "core/Try.h"

#include "credentials/Credentials.h"
#include "mailops/AccountView.h"

#include <algorithm>

namespace commands {

// TRY returns the first error, so a bad id or unknown account ends here before the credentials are
// read.
core::Result<AccountContext> account_preamble(CommandContext& c, std::string_view id_text, StaleHint hint)
{
    AccountContext context;
    context.id_text = std::string(id_text);
    context.id = TRY(accounts::parse_account_id(id_text));
    context.account = TRY(c.state->accounts->get(context.id));
    context.view = accounts::account_view_from_record(context.account);
    // The entry is written under the canonical id; the text as received may be braced or upper-case.
    auto password = credentials::credential_get(c.state->pgp->credentials(), store::account_password_entry(context.account));
    if (!password) {
        // The hint needs the view, which is why the view is built before the password is read.
        if (hint == StaleHint::OnPassword)
            return std::unexpected(mailops::explain_stale_server_settings(context.view, std::move(password.error())));
        return std::unexpected(std::move(password.error()));
    }
    context.password = std::move(*password);
    context.tls = c.state->tls;
    return context;
}

std::string mailbox_or_inbox(const std::optional<std::string>& mailbox)
{
    return mailbox ? *mailbox : std::string(k_default_mailbox);
}

std::uint32_t clamped_limit(std::optional<std::uint32_t> limit, std::uint32_t fallback)
{
    // The fallback is filled in before the clamp, so it is held to the same range: 0 gives 1, 900
    // gives 500.
    return std::clamp(limit.value_or(fallback), std::uint32_t { 1 }, k_max_limit);
}

} // namespace commands
