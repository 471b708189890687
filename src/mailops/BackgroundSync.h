// Module background_sync: every tick (15 s by default) reads the settings and the app lock; once
// the configured interval has built up, one pass over all accounts synchronises the inbox, replays
// queued changes, delivers the outbox and lists the inbox to find new mail, shown through the
// Notifier. New mail is counted as the listed UIDs above the highest UID of the previous listing
// of the same UIDVALIDITY. stop() cancels the sleep and any IMAP step in flight at once; an outbox
// delivery in flight finishes the entry it claimed.
#pragma once

#include "mailops/Caches.h"
#include "mailops/Notifier.h"
#include "mailops/SendScheduler.h"
#include "settings/Settings.h"

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace mailops {

/// What an account's last successful inbox listing held.
struct KnownInbox {
    std::uint32_t uid_validity = 0;
    std::set<std::uint32_t> uids;
};

/// Listed UIDs above the highest known one (every one when the known set is empty); none for a
/// first listing or one under another UIDVALIDITY.
std::size_t count_new_mail(const std::optional<KnownInbox>& known, const KnownInbox& listed);
/// "New mail" or "<n> new messages", and "For <address>" or "Open LumenPost to read it.".
std::pair<std::string, std::string> new_mail_notice(std::size_t count, bool show_account, std::string_view address);

struct BackgroundTiming {
    std::chrono::milliseconds tick { 15000 };
    /// The seconds one tick adds towards the sync interval.
    std::uint64_t tick_seconds = 15;
    std::function<std::int64_t()> unix_clock;
};

class BackgroundSync : public std::enable_shared_from_this<BackgroundSync> {
public:
    BackgroundSync(asio::any_io_executor executor, LoopHandles handles, MailStores stores,
        std::shared_ptr<const settings::SettingsStore> settings, std::shared_ptr<Notifier> notifier,
        BackgroundTiming timing = {});
    BackgroundSync(const BackgroundSync&) = delete;
    BackgroundSync& operator=(const BackgroundSync&) = delete;

    void start();
    void stop();
    std::shared_future<void> finished() const { return m_finished; }

    /// One pass over all accounts (also used by the loop).
    asio::awaitable<void> pass();
    std::uint64_t elapsed_since_pass() const { return m_elapsed; }

private:
    asio::awaitable<void> loop();
    asio::awaitable<void> account_steps(const accounts::AccountView& view, const settings::DesktopSettings& snapshot);
    asio::awaitable<void> stop_signal();

    asio::strand<asio::any_io_executor> m_strand;
    asio::steady_timer m_timer;
    asio::steady_timer m_stop_timer;
    LoopHandles m_handles;
    MailStores m_stores;
    std::shared_ptr<const settings::SettingsStore> m_settings;
    std::shared_ptr<Notifier> m_notifier;
    BackgroundTiming m_timing;
    std::atomic<bool> m_stopping { false };
    std::atomic<bool> m_started { false };
    std::atomic<std::uint64_t> m_elapsed { 0 };
    std::map<std::string, KnownInbox> m_known_inbox_uids;
    std::promise<void> m_done;
    std::shared_future<void> m_finished;
};

} // namespace mailops
