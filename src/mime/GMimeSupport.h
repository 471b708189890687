// GMime set-up and owning handles for its GObject values, used only inside the MIME package.
#pragma once

#include <gmime/gmime.h>

#include <memory>
#include <string>
#include <string_view>

namespace mime::gm {

/// Initialises GMime once per process (g_mime_init is not thread-safe on its own).
void ensure_init();

struct ObjectUnref {
    void operator()(void* object) const noexcept
    {
        if (object)
            g_object_unref(object);
    }
};
template<typename T> using Ref = std::unique_ptr<T, ObjectUnref>;

struct GFreeDeleter {
    void operator()(void* p) const noexcept { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFreeDeleter>;

/// Copies a GMime text that may be null.
inline std::string copy(const char* text)
{
    return text ? std::string(text) : std::string();
}

/// Releases a parsed message without one recursion per nesting level: inner messages are detached
/// from their parts and released one after another.
void release_message(GMimeMessage* top);

} // namespace mime::gm
