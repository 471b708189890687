// Module send_scheduler: every tick (2 s by default) while the app lock is open, runs the outbox
// delivery for each account with a due entry and tells the front end through the event sink that
// the account's outbox may have changed. An account whose run delivered nothing, or whose secret
// could not be read, rests for a quiet period (60 s). stop() cancels the sleep; a run in progress
// finishes the entry it claimed and claims no other.
#pragma once

#include "accounts/AppLock.h"
#include "credentials/Credentials.h"
#include "mailops/Events.h"
#include "mailops/OutboxDelivery.h"
#include "store/Accounts.h"

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace mailops {

/// The handles the outgoing loops read; every pointer outlives the loop.
struct LoopHandles {
    std::shared_ptr<accounts::AppLockState> applock;
    store::AccountStore* accounts = nullptr;
    std::optional<credentials::CredentialStore> credentials;
    store::OutboxStore* outbox = nullptr;
    const store::PrefsStore* prefs = nullptr;
    std::shared_ptr<EventSink> events;
    /// Trust anchors for SMTP and IMAP: the application state's factory.
    policy::TlsContextFactory tls;
};

struct SchedulerTiming {
    std::chrono::milliseconds tick { 2000 };
    std::chrono::milliseconds quiet { 60000 };
    /// Unix seconds for the due query and the run; the system clock when empty.
    std::function<std::int64_t()> unix_clock;
};

class SendScheduler : public std::enable_shared_from_this<SendScheduler> {
public:
    SendScheduler(asio::any_io_executor executor, LoopHandles handles, SchedulerTiming timing = {});
    SendScheduler(const SendScheduler&) = delete;
    SendScheduler& operator=(const SendScheduler&) = delete;

    /// Starts the loop (once); the first tick comes one tick length after the start.
    void start();
    /// Cancels the sleep at once; the loop ends after the entry in flight, if any.
    void stop();
    /// Ready once the loop has ended (also when it was never started and stop() was called).
    std::shared_future<void> finished() const { return m_finished; }

    /// One tick's work (also used by the loop).
    asio::awaitable<void> tick();

private:
    asio::awaitable<void> loop();
    bool quiet(const std::string& account_id) const;

    asio::strand<asio::any_io_executor> m_strand;
    asio::steady_timer m_timer;
    LoopHandles m_handles;
    SchedulerTiming m_timing;
    std::atomic<bool> m_stopping { false };
    std::atomic<bool> m_started { false };
    std::map<std::string, std::chrono::steady_clock::time_point> m_quiet_accounts;
    std::promise<void> m_done;
    std::shared_future<void> m_finished;
};

} // namespace mailops
