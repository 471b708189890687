/*
 * Carries out the page's requests for native services and answers through the Reply passed in.
 * Identity, event and opener requests are answered before Facilities::call returns, while a dialog
 * shown on screen answers later from its response handler. A DialogCall on the heap carries the
 * reply across that gap and is freed by the handler. The listener ids that call hands out are the
 * ones emit sends back to the page with an event. Scripted answers, once set, replace the file
 * dialogs but not the message boxes.
 */
#include "shell/Facilities.h"

#include "core/Log.h"
#include "shell/Bridge.h"
#include "shell/Permissions.h"
#include "shell/ShellConfig.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace shell {
namespace {

constexpr std::string_view k_facilities_log_target = "penumbrix_mail_desktop::shell::facilities";

// Does not throw on bad text: what fails to parse, or parses to an array, a number or null,
// becomes an empty object, so the readers below find no keys and take their defaults.
nlohmann::json parse_args(const std::string& text)
{
    auto value = nlohmann::json::parse(text, nullptr, false);
    return value.is_object() ? value : nlohmann::json::object();
}

// A missing key and a value of another type are treated alike: {"title": 5} gives the fallback.
std::string text_arg(const nlohmann::json& args, const char* name, std::string fallback = {})
{
    auto it = args.find(name);
    return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// The dialog's options: the page sends them under "options"; plain top-level keys are read too.
nlohmann::json dialog_options(const nlohmann::json& args)
{
    auto it = args.find("options");
    return it != args.end() && it->is_object() ? *it : args;
}

// Only a JSON true counts; the text "true" and the number 1 read as false.
bool flag_arg(const nlohmann::json& args, const char* name)
{
    auto it = args.find(name);
    return it != args.end() && it->is_boolean() && it->get<bool>();
}

// What a response handler needs once the function that opened the dialog has returned. File
// dialogs use multiple, message boxes use confirm.
struct DialogCall {
    Facilities::Reply reply;
    bool confirm = false;
    bool multiple = false;
};

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data)
{
    // Takes over the object allocated in file_dialog and frees it when this handler ends.
    std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
    std::string value = "null";
    if (response == GTK_RESPONSE_ACCEPT) {
        // The shape follows the request, not the number of files picked: with multiple, a single
        // file still gives an array such as ["/tmp/a.txt"]; without it the answer is a plain
        // string.
        if (call->multiple) {
            nlohmann::json paths = nlohmann::json::array();
            GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
            for (GSList* item = names; item != nullptr; item = item->next)
                paths.push_back(static_cast<const char*>(item->data));
            // The list and its names belong to the caller. They can go now, because the array
            // holds copies.
            g_slist_free_full(names, g_free);
            value = paths.dump();
        } else {
            g_autofree char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
            // A choice without a local path gives a null pointer, and the answer then stays null,
            // as for a cancelled dialog.
            if (path)
                value = json_string(path);
        }
    }
    call->reply(envelope_ok(value));
    // A native chooser is an object and not a widget, so the reference from its creation is
    // dropped here where the message boxes are destroyed.
    g_object_unref(dialog);
}

void on_script_dialog_response(GtkDialog* box, gint response, gpointer data)
{
    auto* dialog = static_cast<WebKitScriptDialog*>(data);
    // Only a confirm has a result to set, and it must be set before the close, which lets the
    // waiting page script go on. Anything but OK, closing the box included, counts as no.
    if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
        webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
    webkit_script_dialog_close(dialog);
    // Pairs with the reference taken in script_dialog.
    webkit_script_dialog_unref(dialog);
    gtk_widget_destroy(GTK_WIDGET(box));
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data)
{
    std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
    // Closing the window gives neither response, so a confirm then answers false. A plain message
    // answers null whatever the response was.
    bool yes = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
    call->reply(envelope_ok(call->confirm ? (yes ? "true" : "false") : "null"));
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

} // namespace

Facilities::Facilities(GtkWindow* window, WebKitWebView* view, bool automation)
    : m_window(window)
    , m_view(view)
    , m_automation(automation)
{
}

// An empty list switches scripting on too; each file dialog then answers null without appearing.
void Facilities::set_dialog_answers(std::vector<std::optional<std::string>> answers)
{
    m_answers = std::move(answers);
    m_scripted = true;
}

// The reply may run before this returns or later from a dialog's handler, so a caller must be
// ready for both.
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
    if (key == "plugin:event|listen") {
        std::string event = text_arg(args, "event");
        if (event.empty())
            return reply(envelope_error(json_string("an event name is required")));
        // Ids count up from 1 and do not restart when the listeners are cleared, so an id held
        // over from an earlier page does not name a listener of the new one.
        std::uint64_t id = m_next_listener++;
        m_listeners.emplace(id, std::move(event));
        return reply(envelope_ok(std::to_string(id)));
    }
    if (key == "plugin:event|unlisten") {
        auto it = args.find("eventId");
        // An unknown id, or one of the wrong type, is not an error: nothing is erased and the
        // answer is still null.
        if (it != args.end() && it->is_number_unsigned())
            m_listeners.erase(it->get<std::uint64_t>());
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
        core::log_warn(k_facilities_log_target, "opener.refused");
        return false;
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        core::log_warn(k_facilities_log_target, "opener.launch_failed", { { "error", error ? error->message : "" } });
        // GLib allocates the error for the caller, so it is freed here, after its text has been
        // logged.
        g_clear_error(&error);
        return false;
    }
    return true;
}

void Facilities::emit(const std::string& event, const std::string& payload_json)
{
    // The payload is JSON text built by the core; parsed and written again so that nothing but
    // a JSON value ever reaches the script.
    auto payload = nlohmann::json::parse(payload_json, nullptr, false);
    // Empty or broken text ends here, while the payload null is valid JSON and is sent on.
    if (payload.is_discarded()) {
        core::log_warn(k_facilities_log_target, "event.payload_invalid", { { "event", event } });
        return;
    }
    for (const auto& [id, name] : m_listeners) {
        if (name != event)
            continue;
        // For the event "sync", listener 3 and payload {"n":1} the page runs
        // window.__lumenpostDispatch("sync", 3, {"n":1}). The test in front makes the script do
        // nothing in a page that has not defined the function.
        std::string script = "window.__lumenpostDispatch && window.__lumenpostDispatch(" + json_string(event) + ", "
            + std::to_string(id) + ", " + payload.dump() + ");";
        webkit_web_view_evaluate_javascript(m_view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
}

bool Facilities::script_dialog(WebKitScriptDialog* dialog)
{
    auto type = webkit_script_dialog_get_dialog_type(dialog);
    // Prompts and questions on leaving a page return false as well, so WebKit handles them itself.
    if (m_automation || (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM))
        return false;
    bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
    // The page's text goes in through "%s", so a percent sign in it is shown and not read as a
    // format.
    GtkWidget* box = gtk_message_dialog_new(m_window, GTK_DIALOG_MODAL, confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
        confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(box), std::string(k_window_title).c_str());
    // The user answers after this function has returned; the extra reference keeps the dialog
    // alive until the response handler closes and releases it.
    webkit_script_dialog_ref(dialog);
    g_signal_connect(box, "response", G_CALLBACK(on_script_dialog_response), dialog);
    gtk_widget_show(box);
    return true;
}

void Facilities::file_dialog(bool save, const std::string& args_json, Reply reply)
{
    auto options = dialog_options(parse_args(args_json));
    // Saving yields one path, so "multiple" is ignored there.
    bool multiple = !save && flag_arg(options, "multiple");
    if (m_scripted) {
        // With the answers "/tmp/a" and null, the first call gives "/tmp/a" and the second null;
        // every later call gives null too, since the index stays at the end of the list.
        if (m_next_answer >= m_answers.size())
            return reply(envelope_ok("null"));
        const auto& answer = m_answers[m_next_answer++];
        if (!answer)
            return reply(envelope_ok("null"));
        // Keeps the shape of a real dialog's answer: an array of one path with multiple, a plain
        // string without.
        return reply(envelope_ok(multiple ? nlohmann::json::array({ *answer }).dump() : json_string(*answer)));
    }
    std::string title = text_arg(options, "title", save ? "Save" : "Open");
    // "directory" is read only when opening; a save ignores it.
    auto action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
        : flag_arg(options, "directory") ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), m_window, action, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple ? TRUE : FALSE);
    if (auto filters = options.find("filters"); filters != options.end() && filters->is_array()) {
        for (const auto& item : *filters) {
            if (!item.is_object())
                continue;
            // A new filter starts with a floating reference, which the chooser takes over when the
            // filter is added, so no unref follows.
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, text_arg(item, "name").c_str());
            // "pdf" becomes the pattern "*.pdf"; entries that are not text are passed over.
            if (auto extensions = item.find("extensions"); extensions != item.end() && extensions->is_array())
                for (const auto& extension : *extensions)
                    if (extension.is_string())
                        gtk_file_filter_add_pattern(filter, ("*." + extension.get<std::string>()).c_str());
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
        }
    }
    if (save) {
        gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
        std::string name = text_arg(options, "defaultPath");
        if (!name.empty())
            gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name.c_str());
    }
    // Ownership passes to on_file_response. The reply has been moved into the object and must not
    // be used in this function from here on.
    auto* call = new DialogCall { std::move(reply), false, multiple };
    g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), call);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// The text is read from the top level but the title from the options, which are the same object
// when the page sends no "options". Scripted answers are not consulted, so the box appears even
// when they are set.
void Facilities::message_dialog(bool confirm, const std::string& args_json, Reply reply)
{
    auto args = parse_args(args_json);
    auto options = dialog_options(args);
    std::string text = text_arg(args, "message");
    GtkWidget* dialog = gtk_message_dialog_new(m_window, GTK_DIALOG_MODAL,
        confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
        text.c_str());
    std::string title = text_arg(options, "title");
    if (!title.empty())
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    auto* call = new DialogCall { std::move(reply), confirm, false };
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), call);
    // Showing does not wait for the user: the main loop goes on, and on_message_response later
    // sends the answer and frees the call object.
    gtk_widget_show(dialog);
}

} // namespace shell
