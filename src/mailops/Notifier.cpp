// libnotify notifier: the library is set up once per process; each notice is its own
// notification object, shown and released.
#include "mailops/Notifier.h"

#include "core/Log.h"

#include <libnotify/notify.h>

#include <mutex>
#include <string>

namespace mailops {

namespace {

// Turns a title and body into a desktop notification, either at once on the calling thread or
// through a poster supplied by the caller. Both factories build the same class, and whether its
// stored poster is empty decides which path show takes. The direct path returns the library's
// outcome to the caller, while the posted path can only log it.
constexpr std::string_view k_notifier_target = "penumbrix_mail_desktop::notifier";

core::Result<void> show_now(const std::string& title, const std::string& body)
{
    static std::once_flag s_init;
    static bool s_ready = false;
    // The outcome of this single attempt is kept for the life of the process: if it fails, later
    // calls return notification.init_failed without trying again.
    std::call_once(s_init, [] { s_ready = notify_init("LumenPost") != FALSE; });
    if (!s_ready)
        return std::unexpected(core::mail_error(core::ErrorCode::Internal, "notification.init_failed"));
    NotifyNotification* notice = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    if (!notice)
        return std::unexpected(core::mail_error(core::ErrorCode::Internal, "notification.create_failed"));
    GError* error = nullptr;
    gboolean shown = notify_notification_show(notice, &error);
    // The reference from notify_notification_new is dropped before the outcome is checked, so the
    // failure path releases it too.
    g_object_unref(G_OBJECT(notice));
    if (!shown || error) {
        // The message is copied out first because g_error_free destroys it.
        std::string text = error && error->message ? error->message : "unknown";
        if (error)
            g_error_free(error);
        return std::unexpected(core::mail_error(core::ErrorCode::Internal, "notification.show_failed: " + text));
    }
    return {};
}

class LibnotifyNotifier : public Notifier {
public:
    explicit LibnotifyNotifier(MainThreadPost post)
        : m_post(std::move(post))
    {
    }

    core::Result<void> show(std::string_view title, std::string_view body) override
    {
        if (!m_post)
            return show_now(std::string(title), std::string(body));
        // The closure owns copies of both strings, since the caller's views may be gone when it
        // runs.
        m_post([title = std::string(title), body = std::string(body)] {
            if (auto shown = show_now(title, body); !shown)
                core::log_warn(k_notifier_target, "notification.show_failed", { { "diagnostic", shown.error().diagnostic.value_or("") } });
        });
        return {};
    }

private:
    MainThreadPost m_post;
};

} // namespace

std::shared_ptr<Notifier> make_libnotify_notifier() { return std::make_shared<LibnotifyNotifier>(nullptr); }

std::shared_ptr<Notifier> make_libnotify_notifier(MainThreadPost post)
{
    return std::make_shared<LibnotifyNotifier>(std::move(post));
}

} // namespace mailops
