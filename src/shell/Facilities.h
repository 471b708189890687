// The page's facility operations: dialogs (GtkFileChooserNative, GtkMessageDialog), the opener
// (the system's default handler after the address scope check), event listening and the
// application's identity. Every call has passed the grant's access check first.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace shell {

class Facilities {
public:
    using Reply = std::function<void(std::string envelope)>;

    Facilities(GtkWindow* window, WebKitWebView* view, bool automation);

    /// Scripted file-dialog answers (automation only): each entry a path or null, used in order.
    void set_dialog_answers(std::vector<std::optional<std::string>> answers);

    /// Runs the operation of an allowed key; unknown operations answer "not found".
    void call(const std::string& key, const std::string& args_json, Reply reply);

    /// Hands an address to the system's default handler when the opener's scope allows it.
    bool open_url(const std::string& url);

    /// Dispatches an event to each of the page's listeners of it (main thread):
    /// `window.__lumenpostDispatch(event, listenerId, payload)`.
    void emit(const std::string& event, const std::string& payload_json);

    /// The page's alert and confirm as native message boxes; false leaves them to WebKit (under
    /// automation, so WebDriver's alert calls reach them).
    bool script_dialog(WebKitScriptDialog* dialog);

    /// Forgets every listener (the page was loaded anew).
    void clear_listeners() { m_listeners.clear(); }

private:
    void file_dialog(bool save, const std::string& args_json, Reply reply);
    void message_dialog(bool confirm, const std::string& args_json, Reply reply);

    GtkWindow* m_window;
    WebKitWebView* m_view;
    std::vector<std::optional<std::string>> m_answers;
    bool m_scripted = false;
    std::size_t m_next_answer = 0;
    bool m_automation = false;
    std::map<std::uint64_t, std::string> m_listeners;
    std::uint64_t m_next_listener = 1;
};

} // namespace shell
