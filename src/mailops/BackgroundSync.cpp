// Module background_sync.
#include "mailops/BackgroundSync.h"

#include "accounts/Accounts.h"
#include "core/Log.h"
#include "mailops/AccountView.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace mailops {

namespace {

constexpr std::string_view k_background_sync_target = "penumbrix_mail_desktop::background_sync";
constexpr std::string_view k_inbox = "INBOX";

} // namespace

std::size_t count_new_mail(const std::optional<KnownInbox>& known, const KnownInbox& listed)
{
    // Under another UIDVALIDITY the old and new UIDs cannot be compared, so nothing counts as new.
    if (!known || known->uid_validity != listed.uid_validity)
        return 0;
    // This must precede the look at the last element, which an empty set does not have.
    if (known->uids.empty())
        return listed.uids.size();
    // The set is ordered, so its last element is the highest UID. With 4 and 9 known and 5, 9, 10
    // and 12 listed, the result is 2: 10 and 12 count, while 5 lies below the highest and does
    // not.
    std::uint32_t highest = *known->uids.rbegin();
    return static_cast<std::size_t>(
        std::distance(listed.uids.upper_bound(highest), listed.uids.end()));
}

std::pair<std::string, std::string> new_mail_notice(std::size_t count, bool show_account, std::string_view address)
{
    std::string title = count == 1 ? "New mail" : std::to_string(count) + " new messages";
    std::string body = show_account ? "For " + std::string(address) : "Open LumenPost to read it.";
    return { std::move(title), std::move(body) };
}

// Both timers run on the strand that also runs the loop. The stop timer starts at the furthest
// possible time, so waits on it stay pending until stop() moves it. m_finished is taken from
// m_done and relies on m_done being declared before it.
BackgroundSync::BackgroundSync(asio::any_io_executor executor, LoopHandles handles, MailStores stores,
    std::shared_ptr<const settings::SettingsStore> settings_store, std::shared_ptr<Notifier> notifier,
    BackgroundTiming timing)
    : m_strand(asio::make_strand(executor))
    , m_timer(m_strand)
    , m_stop_timer(m_strand, std::chrono::steady_clock::time_point::max())
    , m_handles(std::move(handles))
    , m_stores(stores)
    , m_settings(std::move(settings_store))
    , m_notifier(std::move(notifier))
    , m_timing(std::move(timing))
    , m_finished(m_done.get_future().share())
{
}

void BackgroundSync::start()
{
    // A second start does nothing, and neither does a start after stop(), which sets the same
    // flag.
    if (m_started.exchange(true))
        return;
    // The object must be owned by a shared_ptr. The spawned lambda holds self, which keeps the
    // object alive until loop() ends.
    auto self = shared_from_this();
    asio::co_spawn(m_strand, [self]() -> asio::awaitable<void> { co_await self->loop(); }, asio::detached);
}

void BackgroundSync::stop()
{
    // Set before the timers are touched, so a coroutine they wake already sees the flag.
    m_stopping = true;
    auto self = shared_from_this();
    // An expiry in the past also completes waits that start after this point.
    asio::post(m_strand, [self] {
        self->m_timer.cancel();
        self->m_stop_timer.expires_at(std::chrono::steady_clock::time_point::min());
    });
    // If the loop was never started, nobody else would complete m_done and waiters on finished()
    // would hang. The exchange lets either this line or the loop set the promise, not both, since
    // setting it twice throws.
    if (!m_started.exchange(true))
        m_done.set_value();
}

asio::awaitable<void> BackgroundSync::stop_signal()
{
    std::error_code ec;
    // The error code takes the cancellation that arrives when the competing step wins the race;
    // without it the wait would throw.
    co_await m_stop_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> BackgroundSync::loop()
{
    while (!m_stopping) {
        m_timer.expires_after(m_timing.tick);
        std::error_code ec;
        co_await m_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // The wait also ends when stop() cancels the timer, so waking does not prove that a tick
        // has passed.
        if (m_stopping)
            break;
        // Read again on each tick, so changed settings apply without restarting the loop.
        settings::DesktopSettings snapshot = settings::settings_snapshot(*m_settings);
        // With no app lock handle the application counts as unlocked.
        bool unlocked = !m_handles.applock || accounts::applock_is_unlocked(*m_handles.applock);
        if (!unlocked || !snapshot.background_sync_enabled) {
            // Time spent locked or disabled does not count; a full interval has to build up again
            // afterwards.
            m_elapsed = 0;
            continue;
        }
        // With 15 seconds a tick and an interval of 60, the totals 15, 30 and 45 wait and the
        // fourth tick starts the pass. An interval of 50 also runs at 60, as time grows in whole
        // ticks.
        m_elapsed += m_timing.tick_seconds;
        if (m_elapsed < snapshot.sync_interval_secs)
            continue;
        m_elapsed = 0;
        // Awaited here, so the loop's passes do not overlap, and the time a pass takes is not
        // added to the next interval.
        co_await pass();
    }
    m_done.set_value();
}

asio::awaitable<void> BackgroundSync::pass()
{
    // One snapshot serves all accounts of the pass; a setting changed meanwhile takes effect in
    // the next one.
    settings::DesktopSettings snapshot = settings::settings_snapshot(*m_settings);
    std::vector<accounts::AccountView> views;
    // If the accounts cannot be listed, views stays empty and the pass ends without work. An
    // account whose id does not parse or whose record cannot be read is skipped alone.
    if (auto listed = accounts::list_account_views(*m_handles.accounts)) {
        for (const auto& listed_view : *listed) {
            auto id = accounts::parse_account_id(listed_view.id);
            if (!id)
                continue;
            auto record = m_handles.accounts->get(*id);
            if (!record)
                continue;
            views.push_back(accounts::account_view_from_record(*record));
        }
    }
    // Accounts are handled one after another. views and snapshot live in this coroutine's frame,
    // so the references given to account_steps stay valid across its awaits.
    for (const auto& view : views) {
        if (m_stopping)
            break;
        co_await account_steps(view, snapshot);
    }
}

asio::awaitable<void> BackgroundSync::account_steps(
    const accounts::AccountView& view, const settings::DesktopSettings& snapshot)
{
    using namespace asio::experimental::awaitable_operators;
    auto secret = credentials::credential_get(*m_handles.credentials, view.id);
    // Without the credential no step can log in, so this account is left until the next pass.
    if (!secret) {
        core::log_warn(k_background_sync_target, "background_sync.credential_unavailable");
        co_return;
    }
    const std::uint32_t limit = snapshot.message_fetch_limit;

    // IMAP steps race the stop signal: stop() cancels them at once (the connection is dropped).
    {
        // Named arguments, not temporaries, go into co_await expressions (g++ 12 destroys those twice).
        std::string password(secret->view());
        std::string mailbox(k_inbox);
        accounts::AccountView account = view;
        auto step
            = sync_mailbox(std::move(password), m_stores, std::move(account), std::move(mailbox), limit, m_handles.tls);
        // The result holds index 0 when the step finished first and index 1 when the stop signal
        // did.
        auto synced = co_await (std::move(step) || stop_signal());
        if (m_stopping)
            co_return;
        // A failed sync is only logged; the replay, the outbox and the listing still get their
        // turn.
        if (synced.index() == 0 && !std::get<0>(synced))
            core::log_warn(k_background_sync_target, "background_sync.store_sync_failed",
                { { "error", core::mail_error_debug(std::get<0>(synced).error()) } });
    }
    {
        std::string password(secret->view());
        accounts::AccountView account = view;
        auto step = replay_pending_changes(
            m_stores, std::move(account), std::move(password), m_handles.tls, m_handles.events);
        auto replayed = co_await (std::move(step) || stop_signal());
        if (m_stopping)
            co_return;
        if (replayed.index() == 0 && std::get<0>(replayed) > 0)
            core::log_info(k_background_sync_target, "background_sync.offline_changes_replayed",
                { { "applied", std::to_string(std::get<0>(replayed)) } });
    }
    {
        // Not raced: a delivery in flight finishes the entry it claimed and then claims no other.
        DeliveryContext context;
        context.outbox = m_handles.outbox;
        context.prefs = m_handles.prefs;
        context.clock = m_timing.unix_clock;
        context.tls = m_handles.tls;
        // Captures a plain this, which is enough because the context is used up within the await
        // below, while the object is still held.
        context.keep_going = [this] { return !m_stopping.load(); };
        std::string password(secret->view());
        accounts::AccountView account = view;
        std::uint32_t sent = co_await drain_outbox(std::move(context), std::move(account), std::move(password));
        if (sent > 0)
            core::log_info(k_background_sync_target, "background_sync.outbox_drained", { { "sent", std::to_string(sent) } });
        if (m_stopping)
            co_return;
    }
    ImapTarget target = imap_target_from_account(view, *secret, m_handles.tls);
    std::string inbox(k_inbox);
    auto listing = list_folder_from_server(std::move(target), std::move(inbox), limit);
    auto listed = co_await (std::move(listing) || stop_signal());
    if (m_stopping)
        co_return;
    // The index is tested first because reading alternative 0 of another result would throw.
    // Returning here leaves the known listing untouched, so mail that arrives during an outage is
    // still counted at the next successful listing.
    if (listed.index() != 0 || !std::get<0>(listed)) {
        core::log_warn(k_background_sync_target, "background_sync.provider_unavailable");
        co_return;
    }
    // The UIDVALIDITY comes from the SELECT, so an empty INBOX has it too and its first mail is new.
    KnownInbox now_listed;
    now_listed.uid_validity = std::get<0>(listed)->uid_validity;
    for (const auto& summary : std::get<0>(listed)->messages)
        now_listed.uids.insert(summary.uid);
    std::optional<KnownInbox> known;
    if (auto found = m_known_inbox_uids.find(view.id); found != m_known_inbox_uids.end())
        known = found->second;
    std::size_t fresh = count_new_mail(known, now_listed);
    core::log_debug(k_background_sync_target, "background_sync.inbox_listed",
        { { "listed", std::to_string(now_listed.uids.size()) }, { "new", std::to_string(fresh) } });
    // Stored after the count and the log line, which both need the new listing, but before the
    // notification checks. Mail that arrives while notifications are off is therefore not
    // announced later, and a failed notice is not repeated.
    m_known_inbox_uids[view.id] = std::move(now_listed);
    if (fresh == 0 || !snapshot.new_mail_notifications || !m_notifier)
        co_return;
    auto [title, body] = new_mail_notice(fresh, snapshot.show_account_in_notifications, view.email_address);
    if (auto shown = m_notifier->show(title, body); !shown)
        core::log_warn(k_background_sync_target, "background_sync.notification_failed");
}

} // namespace mailops
