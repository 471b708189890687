#include "shell/Facilities.h"

#include "core/Log.h"
#include "shell/Bridge.h"
#include "shell/Permissions.h"
#include "shell/ShellConfig.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace shell {
namespace {

constexpr std::string_view k_log_target = "penumbrix_mail_desktop::shell::facilities";

nlohmann::json parse_args(const std::string& text)
{
    auto value = nlohmann::json::parse(text, nullptr, false);
    return value.is_object() ? value : nlohmann::json::object();
}

std::string text_arg(const nlohmann::json& args, const char* name, std::string fallback = {})
{
    auto it = args.find(name);
    return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

struct DialogCall {
    Facilities::Reply reply;
    bool confirm = false;
};

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data)
{
    std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
    std::string value = "null";
    if (response == GTK_RESPONSE_ACCEPT) {
        g_autofree char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        if (path)
            value = json_string(path);
    }
    call->reply(envelope_ok(value));
    g_object_unref(dialog);
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data)
{
    std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
    bool yes = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
    call->reply(envelope_ok(call->confirm ? (yes ? "true" : "false") : "null"));
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

} // namespace

Facilities::Facilities(GtkWindow* window, WebKitWebView* view)
    : m_window(window)
    , m_view(view)
{
}

void Facilities::set_dialog_answers(std::vector<std::optional<std::string>> answers)
{
    m_answers = std::move(answers);
    m_scripted = true;
}

void Facilities::call(const std::string& key, const std::string& args_json, Reply reply)
{
    auto args = parse_args(args_json);
    if (key == "plugin:app|name")
        return reply(envelope_ok(json_string(k_product_name)));
    if (key == "plugin:app|version")
        return reply(envelope_ok(json_string(k_version)));
    if (key == "plugin:app|identifier")
        return reply(envelope_ok(json_string(k_identifier)));
    if (key == "plugin:dialog|open" || key == "plugin:dialog|save")
        return file_dialog(key == "plugin:dialog|save", args_json, std::move(reply));
    if (key == "plugin:dialog|message" || key == "plugin:dialog|confirm")
        return message_dialog(key == "plugin:dialog|confirm", args_json, std::move(reply));
    if (key == "plugin:event|listen" || key == "plugin:event|unlisten") {
        std::string event = text_arg(args, "event");
        if (key == "plugin:event|listen")
            m_listened.insert(event);
        else
            m_listened.erase(event);
        return reply(envelope_ok("null"));
    }
    if (key == "plugin:opener|open_url") {
        std::string url = text_arg(args, "url");
        if (!open_url(url))
            return reply(envelope_error(json_string("the address is outside the opener's scope")));
        return reply(envelope_ok("null"));
    }
    reply(envelope_error(json_string(key + " not found")));
}

bool Facilities::open_url(const std::string& url)
{
    if (!opener_url_allowed(url)) {
        core::log_warn(k_log_target, "opener.refused");
        return false;
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        core::log_warn(k_log_target, "opener.launch_failed", { { "error", error ? error->message : "" } });
        g_clear_error(&error);
        return false;
    }
    return true;
}

void Facilities::emit(const std::string& event, const std::string& payload_json)
{
    if (!m_listened.contains(event))
        return;
    std::string script = "window.__LUMENPOST_EVENT__ && window.__LUMENPOST_EVENT__(" + json_string(event) + ", "
        + payload_json + ");";
    webkit_web_view_evaluate_javascript(m_view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void Facilities::file_dialog(bool save, const std::string& args_json, Reply reply)
{
    if (m_scripted) {
        if (m_next_answer >= m_answers.size())
            return reply(envelope_ok("null"));
        const auto& answer = m_answers[m_next_answer++];
        return reply(envelope_ok(answer ? json_string(*answer) : "null"));
    }
    auto args = parse_args(args_json);
    std::string title = text_arg(args, "title", save ? "Save" : "Open");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), m_window,
        save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    if (save) {
        gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
        std::string name = text_arg(args, "defaultPath");
        if (!name.empty())
            gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name.c_str());
    }
    auto* call = new DialogCall { std::move(reply), false };
    g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), call);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void Facilities::message_dialog(bool confirm, const std::string& args_json, Reply reply)
{
    auto args = parse_args(args_json);
    std::string text = text_arg(args, "message");
    GtkWidget* dialog = gtk_message_dialog_new(m_window, GTK_DIALOG_MODAL,
        confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
        text.c_str());
    std::string title = text_arg(args, "title");
    if (!title.empty())
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    auto* call = new DialogCall { std::move(reply), confirm };
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), call);
    gtk_widget_show(dialog);
}

} // namespace shell
