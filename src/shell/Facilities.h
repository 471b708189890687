// The page's facility operations: dialogs (GtkFileChooserNative, GtkMessageDialog), the opener
// (the system's default handler after the address scope check), event listening and the
// application's identity. Every call has passed the grant's access check first.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace shell {

class Facilities {
public:
    using Reply = std::function<void(std::string envelope)>;

    Facilities(GtkWindow* window, WebKitWebView* view);

    /// Scripted file-dialog answers (automation only): each entry a path or null, used in order.
    void set_dialog_answers(std::vector<std::optional<std::string>> answers);

    /// Runs the operation of an allowed key; unknown operations answer "not found".
    void call(const std::string& key, const std::string& args_json, Reply reply);

    /// Hands an address to the system's default handler when the opener's scope allows it.
    bool open_url(const std::string& url);

    /// Dispatches an event to the page's listeners (main thread).
    void emit(const std::string& event, const std::string& payload_json);

private:
    void file_dialog(bool save, const std::string& args_json, Reply reply);
    void message_dialog(bool confirm, const std::string& args_json, Reply reply);

    GtkWindow* m_window;
    WebKitWebView* m_view;
    std::vector<std::optional<std::string>> m_answers;
    bool m_scripted = false;
    std::size_t m_next_answer = 0;
    std::set<std::string> m_listened;
};

} // namespace shell
