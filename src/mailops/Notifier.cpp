// libnotify notifier: the library is set up once per process; each notice is its own
// notification object, shown and released.
#include "mailops/Notifier.h"

#include <libnotify/notify.h>

#include <mutex>
#include <string>

namespace mailops {

namespace {

class LibnotifyNotifier : public Notifier {
public:
    core::Result<void> show(std::string_view title, std::string_view body) override
    {
        static std::once_flag s_init;
        static bool s_ready = false;
        std::call_once(s_init, [] { s_ready = notify_init("LumenPost") != FALSE; });
        if (!s_ready)
            return std::unexpected(core::mail_error(core::ErrorCode::Internal, "notification.init_failed"));
        std::string title_text(title);
        std::string body_text(body);
        NotifyNotification* notice = notify_notification_new(title_text.c_str(), body_text.c_str(), nullptr);
        if (!notice)
            return std::unexpected(core::mail_error(core::ErrorCode::Internal, "notification.create_failed"));
        GError* error = nullptr;
        gboolean shown = notify_notification_show(notice, &error);
        g_object_unref(G_OBJECT(notice));
        if (!shown || error) {
            std::string text = error && error->message ? error->message : "unknown";
            if (error)
                g_error_free(error);
            return std::unexpected(core::mail_error(core::ErrorCode::Internal, "notification.show_failed: " + text));
        }
        return {};
    }
};

} // namespace

std::shared_ptr<Notifier> make_libnotify_notifier()
{
    return std::make_shared<LibnotifyNotifier>();
}

} // namespace mailops
