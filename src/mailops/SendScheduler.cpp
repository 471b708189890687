// Module send_scheduler.
#include "mailops/SendScheduler.h"

#include "accounts/Accounts.h"
#include "core/Log.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace mailops {

namespace {

// Wakes at a fixed interval and delivers due outbox entries account by account. start() spawns
// loop() on a strand; loop() sleeps, then awaits tick(), which hands each account that is not
// resting to drain_outbox. The quiet map has no lock, so a tick() awaited from elsewhere must not
// overlap the loop's own. stop() sets m_stopping, which the loop, the account walk and the
// delivery callback read.
constexpr std::string_view k_scheduler_target = "penumbrix_mail_desktop::send_scheduler";

} // namespace

SendScheduler::SendScheduler(asio::any_io_executor executor, LoopHandles handles, SchedulerTiming timing)
    : m_strand(asio::make_strand(executor))
    , m_timer(m_strand)
    , m_handles(std::move(handles))
    , m_timing(std::move(timing))
    , m_finished(m_done.get_future().share())
{
}

void SendScheduler::start()
{
    if (m_started.exchange(true))
        return;
    // The captured pointer keeps the scheduler alive until the loop ends, so the object must be
    // owned by a shared_ptr.
    auto self = shared_from_this();
    asio::co_spawn(m_strand, [self]() -> asio::awaitable<void> { co_await self->loop(); }, asio::detached);
}

void SendScheduler::stop()
{
    m_stopping = true;
    auto self = shared_from_this();
    // The timer is not thread-safe, so the cancel runs on the strand. The flag is set first, so
    // the woken loop sees it.
    asio::post(m_strand, [self] { self->m_timer.cancel(); });
    // Claiming the start flag makes a later start() do nothing and keeps a second stop() from
    // fulfilling the promise twice.
    if (!m_started.exchange(true))
        m_done.set_value();
}

bool SendScheduler::quiet(const std::string& account_id) const
{
    auto found = m_quiet_accounts.find(account_id);
    return found != m_quiet_accounts.end() && std::chrono::steady_clock::now() - found->second < m_timing.quiet;
}

asio::awaitable<void> SendScheduler::loop()
{
    while (!m_stopping) {
        // The sleep is armed after the previous tick has finished, so runs never overlap.
        m_timer.expires_after(m_timing.tick);
        std::error_code ec;
        co_await m_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (m_stopping)
            break;
        co_await tick();
    }
    m_done.set_value();
}

asio::awaitable<void> SendScheduler::tick()
{
    if (m_handles.applock && !accounts::applock_is_unlocked(*m_handles.applock))
        co_return;
    auto now_unix = [this] {
        return m_timing.unix_clock ? m_timing.unix_clock() : static_cast<std::int64_t>(unix_now_secs());
    };
    auto due = m_handles.outbox->due_accounts(now_unix());
    if (!due) {
        core::log_warn(k_scheduler_target, "send_scheduler.due_query_failed", { { "error", core::mail_error_debug(due.error()) } });
        co_return;
    }
    for (const auto& id : *due) {
        if (m_stopping)
            break;
        std::string id_text = store::uuid_text(id);
        if (quiet(id_text))
            continue;
        auto record = m_handles.accounts->get(id);
        if (!record) {
            core::log_warn(
                k_scheduler_target, "send_scheduler.account_missing", { { "error", core::mail_error_debug(record.error()) } });
            continue;
        }
        accounts::AccountView view = accounts::account_view_from_record(*record);
        auto secret = credentials::credential_get(*m_handles.credentials, view.id);
        if (!secret) {
            core::log_warn(k_scheduler_target, "send_scheduler.credential_unavailable");
            // Without this mark a missing secret would be looked up again on every tick while mail
            // is due.
            m_quiet_accounts[id_text] = std::chrono::steady_clock::now();
            continue;
        }
        DeliveryContext context;
        context.outbox = m_handles.outbox;
        context.prefs = m_handles.prefs;
        context.clock = now_unix;
        context.tls = m_handles.tls;
        // Lets stop() reach a run that is already under way.
        context.keep_going = [this] { return !m_stopping.load(); };
        std::string password(secret->view());
        std::uint32_t sent = co_await drain_outbox(std::move(context), std::move(view), std::move(password));
        core::log_info(k_scheduler_target, "send_scheduler.scheduled_sends_processed", { { "sent", std::to_string(sent) } });
        if (sent != 0)
            m_quiet_accounts.erase(id_text);
        else
            m_quiet_accounts[id_text] = std::chrono::steady_clock::now();
        // Sent even after a run that delivered nothing; a UUID needs no JSON escaping.
        if (m_handles.events)
            m_handles.events->emit(k_outbox_changed_event, "\"" + id_text + "\"");
    }
}

} // namespace mailops
