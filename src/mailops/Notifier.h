// Desktop notifications behind a small interface; the libnotify one calls notify_init("LumenPost")
// once and shows one notification per notice. libnotify belongs to the thread of the event loop:
// the program hands each notice there, and only a caller without an event loop shows it directly.
#pragma once

#include "core/Error.h"

#include <functional>
#include <memory>
#include <string_view>

namespace mailops {

class Notifier {
public:
    virtual ~Notifier() = default;
    /// Shows one notice; the failure says why it could not be shown.
    [[nodiscard]] virtual core::Result<void> show(std::string_view title, std::string_view body) = 0;
};

/// Runs a piece of work on the thread that owns the event loop (queued, never inline).
using MainThreadPost = std::function<void(std::function<void()>)>;

/// libnotify over the session bus, shown on the calling thread and its outcome returned.
std::shared_ptr<Notifier> make_libnotify_notifier();

/// libnotify over the session bus, each notice handed to `post`; `show` answers once the notice
/// is handed over, and a failure to show it is logged on the event loop's thread.
std::shared_ptr<Notifier> make_libnotify_notifier(MainThreadPost post);

} // namespace mailops
