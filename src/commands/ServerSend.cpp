// Server commands that deliver mail: outbox_send_now runs the account's delivery run now.
#include "commands/ServerCommands.h"

#include "commands/ServerFrame.h"
#include "mailops/OutboxDelivery.h"

namespace commands::server {

asio::awaitable<BodyResult> outbox_send_now(CommandContext& c)
{
    auto account = account_preamble(c, c.text(0), StaleHint::OnPassword);
    if (!account)
        co_return std::unexpected(std::move(account.error()));
    mailops::DeliveryContext delivery;
    delivery.outbox = c.state->outbox.get();
    delivery.prefs = &c.state->prefs;
    std::uint32_t sent = co_await mailops::drain_outbox(std::move(delivery), account->view, account->password_copy());
    co_return std::to_string(sent);
}

} // namespace commands::server
