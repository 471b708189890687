#include "mime/GMimeSupport.h"

#include <mutex>
#include <vector>

namespace mime::gm {

void ensure_init()
{
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

void release_message(GMimeMessage* top)
{
    std::vector<GMimeMessage*> pending { top };
    while (!pending.empty()) {
        GMimeMessage* message = pending.back();
        pending.pop_back();
        std::vector<GMimeObject*> parts;
        if (GMimeObject* root = g_mime_message_get_mime_part(message))
            parts.push_back(root);
        while (!parts.empty()) {
            GMimeObject* part = parts.back();
            parts.pop_back();
            if (GMIME_IS_MULTIPART(part)) {
                const int n = g_mime_multipart_get_count(GMIME_MULTIPART(part));
                for (int i = 0; i < n; ++i)
                    parts.push_back(g_mime_multipart_get_part(GMIME_MULTIPART(part), i));
            } else if (GMIME_IS_MESSAGE_PART(part)) {
                if (GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part))) {
                    g_object_ref(inner);
                    g_mime_message_part_set_message(GMIME_MESSAGE_PART(part), nullptr);
                    pending.push_back(inner);
                }
            }
        }
        g_object_unref(message);
    }
}

} // namespace mime::gm
