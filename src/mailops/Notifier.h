// Desktop notifications behind a small interface; the libnotify one calls notify_init("LumenPost")
// once and shows one notification per notice.
#pragma once

#include "core/Error.h"

#include <memory>
#include <string_view>

namespace mailops {

class Notifier {
public:
    virtual ~Notifier() = default;
    /// Shows one notice; the failure says why it could not be shown.
    [[nodiscard]] virtual core::Result<void> show(std::string_view title, std::string_view body) = 0;
};

/// libnotify over the session bus.
std::shared_ptr<Notifier> make_libnotify_notifier();

} // namespace mailops
