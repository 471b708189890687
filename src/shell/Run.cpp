/*
 * Brings the desktop program up, runs the GTK main loop and takes everything down again. Start-up
 * loads the embedded assets, claims the single instance, starts a pool of asio threads, builds the
 * window with its bridge, sets up the application state, starts the two core loops and last of all
 * loads the page. One `Shell` on the stack of `run` ties these together and is handed to the
 * callbacks as a raw pointer, so it must stay in place until the main loop has ended. Core events
 * cross from the pool to the page through `PageEvents`. Shutdown depends on its order: loops, pool
 * threads, then state.
 */
#include "shell/Run.h"

#include "app/Setup.h"
#include "commands/Dispatcher.h"
#include "core/Log.h"
#include "mailops/BackgroundSync.h"
#include "mailops/Notifier.h"
#include "mailops/SendScheduler.h"
#include "shell/Assets.h"
#include "shell/Bridge.h"
#include "shell/Facilities.h"
#include "shell/MainContext.h"
#include "shell/Permissions.h"
#include "shell/ShellConfig.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <nlohmann/json.hpp>
#include <pthread.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace shell {
namespace {

constexpr std::string_view k_run_log_target = "penumbrix_mail_desktop::shell";
// 8 * 1024 * 1024 is 8388608 bytes. The failure text in `build_context` names this size as well,
// so change both together.
constexpr std::size_t k_context_stack_bytes = std::size_t { 8 } * 1024 * 1024;

struct ShellContext {
    // Borrowed, not owned. It stays null until the context thread has run, and `build_context`
    // reads a null here as failure.
    const EmbeddedAssets* assets = nullptr;
};

struct Options {
    bool automation = false;
    // Set but empty when the option is given without a path. `run` refuses it unless automation is
    // on.
    std::optional<std::string> dialog_answers_file;
};

// Events of the core towards the page: handed to the main thread, dispatched there to the
// page's listeners. Emitting after the window is gone does nothing.
class PageEvents final : public mailops::EventSink {
public:
    // Owns copies of both strings, because the views given to `emit` need not outlive the call
    // while the closure runs later on another thread.
    struct Pending {
        std::weak_ptr<Facilities*> target;
        std::string name;
        std::string payload;
    };

    explicit PageEvents(std::shared_ptr<Facilities*> target)
        : m_target(std::move(target))
    {
    }

    void emit(std::string_view name, std::string_view json_payload) override
    {
        // Two checks guard the late run: the weak pointer fails once the shared slot is gone, and
        // the slot itself holds null after `stop_loops`. Both happen on the main thread, as does
        // this closure, so the target cannot vanish between check and use.
        run_on_main([pending = Pending { m_target, std::string(name), std::string(json_payload) }] {
            if (auto target = pending.target.lock(); target && *target)
                (*target)->emit(pending.name, pending.payload);
        });
    }

private:

    // Weak, so that an event sink still held somewhere does not keep the slot alive after the
    // shell.
    std::weak_ptr<Facilities*> m_target;
};

// Callbacks and the bridge keep the address of this struct or of its members, so it must not be
// moved or copied once the window is built. Several members point into others; `run` therefore
// takes the running parts down explicitly instead of leaving that to the destructors.
struct Shell {
    Options options;
    ShellContext context;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::unique_ptr<asio::io_context> runtime;
    // Keeps `io_context::run` from returning while nothing is queued; without it the pool threads
    // would end as soon as they found no work.
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work;
    // Each thread must be joined before the struct is destroyed, since destroying a joinable
    // `std::thread` terminates the program.
    std::vector<std::thread> runtime_threads;
    std::unique_ptr<commands::Dispatcher> dispatcher;
    std::unique_ptr<Facilities> facilities;
    // A shared slot around a raw pointer. The shell holds the owning reference and the event sinks
    // hold weak ones, so writing null here cuts off all of them at once.
    std::shared_ptr<Facilities*> event_target;
    BridgeContext bridge;
    std::unique_ptr<app::AppState> state;
    std::shared_ptr<mailops::BackgroundSync> background_sync;
    std::shared_ptr<mailops::SendScheduler> send_scheduler;
    // Makes `quit` take effect once, and keeps a later start from presenting a window that is
    // already closing.
    bool quitting = false;
    bool painted = false;
};

// GLib, GTK and WebKit records go through our filter under "glib::<domain>".
GLogWriterOutput log_writer(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer)
{
    // Records without a domain field stay under plain "glib".
    std::string domain = "glib", message;
    for (gsize i = 0; i < count; ++i) {
        // A negative length marks a null-terminated string; otherwise the value has exactly that
        // many bytes and may lack a terminator.
        auto text = [&] {
            return fields[i].length < 0 ? std::string(static_cast<const char*>(fields[i].value))
                                        : std::string(static_cast<const char*>(fields[i].value), static_cast<std::size_t>(fields[i].length));
        };
        if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0)
            domain = "glib::" + text();
        else if (std::strcmp(fields[i].key, "MESSAGE") == 0)
            message = text();
    }
    // Used for debug records and for levels that none of the tests below recognise.
    core::LogLevel mapped = core::LogLevel::Debug;
    // The level is a set of bits that can carry extra flags, so it is tested by mask rather than
    // equality, the most severe first.
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
        mapped = core::LogLevel::Error;
    else if (level & G_LOG_LEVEL_WARNING)
        mapped = core::LogLevel::Warn;
    else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO))
        mapped = core::LogLevel::Info;
    core::log_event(mapped, domain, message);
    return G_LOG_WRITER_HANDLED;
}

void* generate_context(void* data)
{
    // Linux allows 15 characters in a thread name; this one has 14.
    pthread_setname_np(pthread_self(), "lp-gen-context");
    static_cast<ShellContext*>(data)->assets = &embedded_assets();
    return nullptr;
}

// Leaves without running destructors or exit handlers, so it can be called while pool threads are
// still running. `_Exit` need not flush stdio, hence the explicit flush of stdout; stderr is
// unbuffered.
[[noreturn]] void fatal(const std::string& text, int status = 1)
{
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stdout);
    std::_Exit(status);
}

// Uses pthreads directly because `std::thread` offers no way to choose the stack size. The caller
// waits for the thread, so `context` may live on the caller's stack.
void build_context(ShellContext& context)
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, k_context_stack_bytes);
    pthread_t thread;
    if (pthread_create(&thread, &attributes, generate_context, &context) != 0)
        fatal("unable to create thread with 8MiB stack");
    // The attributes are read at creation, so destroying them does not affect the running thread.
    pthread_attr_destroy(&attributes);
    // The join also orders memory: the pointer written by the thread is visible to the test that
    // follows.
    pthread_join(thread, nullptr);
    if (context.assets == nullptr)
        fatal("the generated context failed during creation", 101);
}

void serve_request(WebKitURISchemeRequest* request, gpointer data)
{
    auto* shell = static_cast<Shell*>(data);
    auto response = serve_asset(*shell->context.assets, webkit_uri_scheme_request_get_uri(request), k_origin,
        k_content_security_policy);
    // The body moves to the heap because WebKit may read the stream after this function has
    // returned. The `GBytes` refers to the vector's storage without copying it, and its free
    // function deletes the vector when the last reference goes.
    auto* body = new std::vector<std::uint8_t>(std::move(response.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
        [](gpointer owned) { delete static_cast<std::vector<std::uint8_t>*>(owned); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
    webkit_uri_scheme_response_set_content_type(answer, response.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    // The response takes ownership of the headers, which is why they are not released below with
    // the other objects.
    webkit_uri_scheme_response_set_http_headers(answer, headers);
    webkit_uri_scheme_request_finish_with_response(request, answer);
    // These drop our own references; the request, the response and the stream keep what they still
    // need.
    g_object_unref(answer);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Only the app origin (and the reader frame's about:srcdoc / about:blank) is ever navigated to;
// new-window links go to the page, which hands allowed ones to the opener; nothing is downloaded.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    auto* shell = static_cast<Shell*>(data);
    // A response decision is a different object type from the other two, so it must be dealt with
    // before the navigation cast below.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        // Ignoring a type the engine cannot show leaves it neither displayed nor turned into a
        // download.
        if (!webkit_response_policy_decision_is_mime_type_supported(response))
            webkit_policy_decision_ignore(decision);
        else
            webkit_policy_decision_use(decision);
        return TRUE;
    }
    // The two remaining kinds, navigation and new window, share this decision class, so the cast
    // holds for both.
    WebKitNavigationAction* action
        = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A link clicked with Ctrl or Shift, or with the middle button, asks for a new window too.
    bool new_window_click = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED
        && ((webkit_navigation_action_get_modifiers(action) & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0
            || webkit_navigation_action_get_mouse_button(action) == 2);
    // The page decides where a clicked link goes, whichever way the engine delivered the click (a
    // sandboxed frame runs no listener in this engine): it gets the address and follows its own steps.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || new_window_click) {
        // The engine's own navigation is dropped first. A Ctrl-click on an outside link thus ends
        // here with an event to the page, while a plain click on the same link reaches the origin
        // test below and is ignored without one.
        webkit_policy_decision_ignore(decision);
        // Without a user gesture the request is dropped silently, so a script cannot raise link
        // events on its own.
        if (webkit_navigation_action_is_user_gesture(action))
            shell->facilities->emit(std::string(k_link_clicked_event), nlohmann::json { { "url", uri } }.dump());
        return TRUE;
    }
    if (is_app_origin(uri) || uri == "about:srcdoc" || uri == "about:blank")
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    // TRUE tells WebKit that the decision has been made; each path above has either used or
    // ignored it.
    return TRUE;
}

gboolean permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer)
{
    // The address of the view's page decides, and it is null before anything has been loaded.
    const char* uri = webkit_web_view_get_uri(view);
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) && uri != nullptr && is_app_origin(uri))
        webkit_permission_request_allow(request);
    else
        webkit_permission_request_deny(request);
    return TRUE;
}

gboolean show_notification(WebKitWebView*, WebKitNotification* notification, gpointer)
{
    // Needs the `notify_init` done in `run`. The null is the icon, so none is set.
    NotifyNotification* shown = notify_notification_new(
        webkit_notification_get_title(notification), webkit_notification_get_body(notification), nullptr);
    // The null error pointer means a failed display is not reported; the page sees no difference.
    notify_notification_show(shown, nullptr);
    g_object_unref(shown);
    // TRUE stops WebKit from showing a notification of its own as well.
    return TRUE;
}

// Null refuses the new view, so a script's request to open a window gets none.
GtkWidget* no_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The engine shows a hovered element's title as a GTK tooltip and keeps it drawn, at the pointer, when
// a click or key opens something over that element (the pointer has not moved, so nothing asks
// again). A press hides it; tooltips return with the next movement of the pointer.
gboolean hide_tooltip(GtkWidget* view, GdkEvent*, gpointer)
{
    gtk_widget_set_has_tooltip(view, FALSE);
    // FALSE passes the press on, so the view still handles the click or key.
    return FALSE;
}

gboolean allow_tooltip(GtkWidget* view, GdkEvent*, gpointer)
{
    // Motion events come in great numbers; the test avoids setting the property again on each of
    // them.
    if (!gtk_widget_get_has_tooltip(view))
        gtk_widget_set_has_tooltip(view, TRUE);
    return FALSE;
}

gboolean script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data)
{
    // FALSE leaves the dialog to WebKit's default handling.
    return static_cast<Shell*>(data)->facilities->script_dialog(dialog) ? TRUE : FALSE;
}

// Initialised with the file's other globals, before `main`, so times count from slightly after the
// real process start. The steady clock is unaffected by changes to the system time.
const std::chrono::steady_clock::time_point k_process_start = std::chrono::steady_clock::now();

std::string ms_since_start()
{
    // The duration is a double in milliseconds and `to_string` gives six decimals: 1.5 seconds
    // becomes "1500.000000".
    auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - k_process_start);
    return std::to_string(elapsed.count());
}

void painted(GObject* view, GAsyncResult* result, gpointer)
{
    // Finishing the call hands over a reference to the script's value, or null if the script
    // failed, so it is released only when present.
    if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr))
        g_object_unref(value);
    core::log_info(k_run_log_target, "shell.first_paint", { { "ms_since_start", ms_since_start() } });
}

// A new document has no listeners or open calls of the one before. After the first page's load, two animation
// frames later the page has been painted: logged with the time since the process started.
void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data)
{
    auto* shell = static_cast<Shell*>(data);
    // At commit the new document replaces the old one. Clearing at the start of the load would be
    // too early, as that load could still fail and leave the old page in use.
    if (event == WEBKIT_LOAD_COMMITTED) {
        shell->facilities->clear_listeners();
        bridge_page_replaced(shell->bridge);
    }
    if (event == WEBKIT_LOAD_FINISHED && !shell->painted) {
        // Set before the asynchronous call, so a second finished load cannot start another
        // measurement.
        shell->painted = true;
        // A frame callback runs before its frame is drawn. The second callback therefore belongs
        // to the next frame, by which time the first has been produced. The -1 says the script
        // text is null-terminated.
        webkit_web_view_call_async_javascript_function(view,
            "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;", -1, nullptr,
            nullptr, nullptr, nullptr, painted, nullptr);
    }
}

// Both loops of the core, on the shell's runtime: first the background sync, then the send
// scheduler.
void start_loops(Shell& shell)
{
    // Needs the facilities from `create_window` and the finished application state, both of which
    // are dereferenced here.
    app::AppState& state = *shell.state;
    shell.event_target = std::make_shared<Facilities*>(shell.facilities.get());
    state.events = std::make_shared<PageEvents>(shell.event_target);
    // Builds a separate set of handles for each loop, with its own credential store and event
    // sink. The raw pointers lead into the same state, so that state must outlive both loops.
    auto handles = [&] {
        return mailops::LoopHandles {
            .applock = state.applock,
            .accounts = state.accounts.get(),
            .credentials = credentials::CredentialStore(credentials::secret_service_backend()),
            .outbox = state.outbox.get(),
            .prefs = &state.prefs,
            .events = std::make_shared<PageEvents>(shell.event_target),
            .tls = state.tls,
        };
    };
    // The notifier receives `run_on_main` so that work from a pool thread can be passed to the
    // main thread.
    shell.background_sync = std::make_shared<mailops::BackgroundSync>(shell.runtime->get_executor(), handles(),
        mailops::MailStores { state.mailboxes.get(), state.messages.get(), &state.change_queue }, state.settings,
        mailops::make_libnotify_notifier(run_on_main));
    shell.send_scheduler = std::make_shared<mailops::SendScheduler>(shell.runtime->get_executor(), handles());
    // Started only after both have been constructed.
    shell.background_sync->start();
    shell.send_scheduler->start();
}

// Stops both loops and waits for their end; the runtime keeps running meanwhile.
void stop_loops(Shell& shell)
{
    // Both are told to stop before either is waited for, so they wind down side by side: if one
    // needs 2 seconds and the other 3, the wait is about 3 and not 5.
    if (shell.background_sync)
        shell.background_sync->stop();
    if (shell.send_scheduler)
        shell.send_scheduler->stop();
    // This blocks the main thread after its loop has ended, so work queued with `run_on_main` does
    // not run meanwhile. A loop that waited for such work before finishing would hang here.
    if (shell.background_sync)
        shell.background_sync->finished().wait();
    if (shell.send_scheduler)
        shell.send_scheduler->finished().wait();
    // Events still queued on the main context find null and do nothing, instead of reaching
    // facilities that are about to be destroyed.
    if (shell.event_target)
        *shell.event_target = nullptr;
    shell.background_sync.reset();
    shell.send_scheduler.reset();
}

void quit(Shell& shell)
{
    // The window, the view, a signal and the automation session can each ask to quit, and more
    // than one may do so.
    if (shell.quitting)
        return;
    shell.quitting = true;
    // Hidden at once, because waiting for the loops can take time. The widget still exists during
    // shutdown.
    gtk_widget_hide(shell.window);
    // Only ends `gtk_main`; the actual teardown follows in `run`.
    gtk_main_quit();
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data)
{
    quit(*static_cast<Shell*>(data));
    // TRUE prevents GTK's default of destroying the window, which would leave `shell.window` and
    // `shell.view` dangling during teardown.
    return TRUE;
}

// The page or an automation session closing the view ends the program like the window's close.
void on_view_close(WebKitWebView*, gpointer data) { quit(*static_cast<Shell*>(data)); }

// GLib calls this from the main loop and not from inside the signal handler, so GTK calls are
// allowed here.
gboolean on_signal(gpointer data)
{
    quit(*static_cast<Shell*>(data));
    // Keeping the source keeps the handler installed: a second SIGTERM during shutdown does not
    // kill the process halfway through.
    return G_SOURCE_CONTINUE;
}

// Hands the session the existing view, which was created as controlled by automation; no second
// one is made.
WebKitWebView* automation_view(WebKitAutomationSession*, gpointer data) { return static_cast<Shell*>(data)->view; }

void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data)
{
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(k_product_name).c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The session gets the same shell pointer, which `automation_view` uses to find the view.
    g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), data);
}

// Arguments it does not know are skipped, which leaves GTK's own options for `gtk_init_check`. If
// the answers option is repeated, the last one wins.
Options parse_options(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (argument == "--automation")
            options.automation = true;
        else if (argument.starts_with("--dialog-answers="))
            options.dialog_answers_file = std::string(argument.substr(std::strlen("--dialog-answers=")));
    }
    return options;
}

// A JSON list of paths or nulls.
std::optional<std::vector<std::optional<std::string>>> read_dialog_answers(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // With exceptions turned off, bad JSON gives a discarded value, which is not an array. An
    // unreadable or empty file therefore ends in the same failure return.
    auto list = nlohmann::json::parse(text, nullptr, false);
    if (!in.is_open() || in.bad() || !list.is_array())
        return std::nullopt;
    std::vector<std::optional<std::string>> answers;
    // ["/a", null] gives two answers, the second without a path, and [] gives a valid empty list.
    // A single item of another type, as in ["/a", 3], rejects the whole list.
    for (const auto& item : list) {
        if (item.is_null())
            answers.emplace_back();
        else if (item.is_string())
            answers.emplace_back(item.get<std::string>());
        else
            return std::nullopt;
    }
    return answers;
}

void create_window(Shell& shell)
{
    WebKitWebContext* context = webkit_web_context_get_default();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // The constants are string views, which need not be null-terminated, so they are copied into
    // strings wherever a C function wants one.
    std::string scheme(k_scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    // Registered before the view loads its first page. No destroy function is given, because `run`
    // owns the shell.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_request, &shell, nullptr);
    if (shell.options.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(automation_started), &shell);
    }
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The automation property can be set only at construction, hence `g_object_new` in place of a
    // simpler constructor.
    shell.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
        content, "is-controlled-by-automation", shell.options.automation ? TRUE : FALSE, nullptr));
    // The view holds its own reference, which keeps `content` valid for `bridge_install` further
    // down.
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(shell.view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(shell.window), std::string(k_window_title).c_str());
    gtk_window_set_default_size(GTK_WINDOW(shell.window), k_window_width, k_window_height);
    GdkGeometry hints {};
    hints.min_width = k_window_min_width;
    hints.min_height = k_window_min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(shell.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_widget_set_name(shell.window, std::string(k_window_label).c_str());
    // From the first frame the window and the view have the page's own background, not the theme's grey.
    const auto [red, green, blue] = k_page_background_rgb;
    // Channels go from 0..255 to 0..1, so 51 becomes 0.2; the last value makes the colour opaque.
    GdkRGBA background { red / 255.0, green / 255.0, blue / 255.0, 1.0 };
    webkit_web_view_set_background_color(shell.view, &background);
    GtkCssProvider* css = gtk_css_provider_new();
    std::string window_css = "window { background-color: rgb(" + std::to_string(red) + "," + std::to_string(green) + ","
        + std::to_string(blue) + "); }";
    gtk_css_provider_load_from_data(css, window_css.c_str(), -1, nullptr);
    // Attached to this window's style context alone, so the rule does not reach other windows such
    // as dialogs.
    gtk_style_context_add_provider(gtk_widget_get_style_context(shell.window), GTK_STYLE_PROVIDER(css),
        GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));

    shell.facilities = std::make_unique<Facilities>(GTK_WINDOW(shell.window), shell.view, shell.options.automation);
    // Copies raw pointers, so the dispatcher must already exist and the facilities are created
    // just before.
    shell.bridge = BridgeContext { shell.view, shell.dispatcher.get(), shell.facilities.get() };
    bridge_install(content, &shell.bridge);
    // All handlers are connected before `run` loads the start page, so its first navigation
    // already passes through them.
    g_signal_connect(shell.view, "decide-policy", G_CALLBACK(decide_policy), &shell);
    g_signal_connect(shell.view, "permission-request", G_CALLBACK(permission_request), &shell);
    g_signal_connect(shell.view, "show-notification", G_CALLBACK(show_notification), &shell);
    g_signal_connect(shell.view, "create", G_CALLBACK(no_new_view), &shell);
    g_signal_connect(shell.view, "script-dialog", G_CALLBACK(script_dialog), &shell);
    g_signal_connect(shell.view, "load-changed", G_CALLBACK(load_changed), &shell);
    g_signal_connect(shell.view, "button-press-event", G_CALLBACK(hide_tooltip), nullptr);
    g_signal_connect(shell.view, "key-press-event", G_CALLBACK(hide_tooltip), nullptr);
    g_signal_connect(shell.view, "motion-notify-event", G_CALLBACK(allow_tooltip), nullptr);
    g_signal_connect(shell.window, "delete-event", G_CALLBACK(on_delete), &shell);
    g_signal_connect(shell.view, "close", G_CALLBACK(on_view_close), &shell);
    gtk_widget_show_all(shell.window);
}

std::filesystem::path data_folder()
{
    std::filesystem::path base = g_get_user_data_dir();
    // A relative base would make the folder, and with it the instance name, depend on the working
    // directory.
    if (!base.is_absolute())
        fatal("app data dir must resolve");
    return base / std::string(k_identifier);
}

// Another start on the session's bus presents the running window.
void on_activate(GApplication*, gpointer data)
{
    auto* shell = static_cast<Shell*>(data);
    if (shell->window != nullptr && !shell->quitting) {
        gtk_window_present(GTK_WINDOW(shell->window));
        core::log_info(k_run_log_target, "shell.presented");
    }
}

// One instance per data folder: the application's name on the session bus is made from the
// folder, so the first start owns it and a later one asks that start to present its window. The
// data folder's lock (taken by the start-up hook) still guards the folder without a bus.
GApplication* register_instance(const std::filesystem::path& folder)
{
    // The digest has 64 hex digits and the first 16 are used. The "f" before them is needed
    // because a part of a bus name may not begin with a digit: "3a..." becomes "f3a...".
    gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, folder.c_str(), -1);
    std::string id = std::string(k_identifier) + ".f" + std::string(digest, 16);
    g_free(digest);
    GApplication* application = g_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
    // Failure is logged and start-up goes on, so the returned object may be unregistered. The
    // caller owns the reference.
    if (!g_application_register(application, nullptr, &error)) {
        core::log_warn(k_run_log_target, "shell.instance_not_registered", { { "error", error->message } });
        g_error_free(error);
    }
    return application;
}

// Without a GPU render node, GL is Mesa's software rasteriser, and the web view's GPU painting
// compiles shaders on the CPU for each new kind of content: a message body took hundreds of
// milliseconds to draw on a busy machine. Its CPU painting draws the same pixels without them;
// compositing stays on either way. A choice already made in the environment is kept. Runs before
// any thread starts (the environment is changed).
void choose_painting()
{
    constexpr const char* k_cpu_painting = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
    // A variable that is set counts as a choice, even when its value is empty.
    if (std::getenv(k_cpu_painting) != nullptr)
        return;
    const char* software = std::getenv("LIBGL_ALWAYS_SOFTWARE");
    // Unset, empty and "0" all mean that software GL is not forced; another value skips the device
    // search.
    bool gpu = software == nullptr || std::string_view(software) == "0" || std::string_view(software).empty();
    if (gpu) {
        gpu = false;
        std::error_code error;
        // With the error argument a missing folder gives an empty iteration instead of an
        // exception, so `gpu` stays false. An entry such as "renderD128" counts, while "card0"
        // does not.
        for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error))
            if (entry.path().filename().string().starts_with("renderD")) {
                gpu = true;
                break;
            }
    }
    if (gpu)
        return;
    ::setenv(k_cpu_painting, "1", 0);
    core::log_info(k_run_log_target, "shell.cpu_painting", { { "reason", "software GL" } });
}

} // namespace

int run(int argc, char** argv)
{
    core::log_init_from_env();
    // Installed before GTK starts, so that its start-up messages are caught too. GLib allows the
    // writer to be set only once.
    g_log_set_writer_func(log_writer, nullptr, nullptr);
    choose_painting();
    Shell shell;
    shell.options = parse_options(argc, argv);
    if (shell.options.dialog_answers_file && !shell.options.automation)
        fatal("--dialog-answers needs --automation");
    build_context(shell.context);
    // The checking form returns false when no display opens, which lets the program print its own
    // message.
    if (!gtk_init_check(&argc, &argv))
        fatal("error while running Penumbrix Mail: the display cannot be opened");
    notify_init(std::string(k_product_name).c_str());
    const std::filesystem::path folder = data_folder();
    GApplication* instance = register_instance(folder);
    // The registration test comes first because asking whether an instance is remote is valid only
    // for a registered one. Remote means that another process already owns the name.
    if (g_application_get_is_registered(instance) && g_application_get_is_remote(instance)) {
        g_application_activate(instance);
        // The activation is only queued on the connection; without the flush the process could
        // exit before it was sent.
        if (GDBusConnection* bus = g_application_get_dbus_connection(instance))
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        core::log_info(k_run_log_target, "shell.already_running");
        g_object_unref(instance);
        notify_uninit();
        // Returns before any pool thread exists, so the shell can be destroyed without joining
        // anything.
        return 0;
    }

    shell.runtime = std::make_unique<asio::io_context>();
    // Must exist before the threads start, or their `run` calls could return at once.
    shell.work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(shell.runtime->get_executor());
    // The hardware count may be 0 when unknown: 0 and 1 both give 2 threads, 8 gives 8.
    unsigned threads = std::max(2U, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i)
        shell.runtime_threads.emplace_back([&runtime = *shell.runtime] { runtime.run(); });
    shell.dispatcher = std::make_unique<commands::Dispatcher>(shell.runtime->get_executor());

    create_window(shell);
    g_signal_connect(instance, "activate", G_CALLBACK(on_activate), &shell);
    if (shell.options.dialog_answers_file) {
        auto answers = read_dialog_answers(*shell.options.dialog_answers_file);
        if (!answers)
            fatal("--dialog-answers: the file must hold a JSON list of paths or null");
        shell.facilities->set_dialog_answers(std::move(*answers));
    }

    auto setup_start = std::chrono::steady_clock::now();
    // Runs on the main thread with the window already shown, so window events wait until
    // `gtk_main`. The time is logged before the result is checked, so a failed setup is measured
    // too.
    auto state = app::app_setup(folder, credentials::CredentialStore(credentials::secret_service_backend()));
    core::log_info(k_run_log_target, "shell.setup_finished",
        { { "ms", std::to_string(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - setup_start).count()) } });
    if (!state)
        fatal("Failed to setup app: error encountered during setup hook: " + state.error().text());
    shell.state = std::move(*state);
    // The state is registered before the page is loaded, so the page's first commands find it in
    // place.
    shell.dispatcher->register_state(shell.state.get());
    start_loops(shell);
    g_unix_signal_add(SIGTERM, on_signal, &shell);
    g_unix_signal_add(SIGINT, on_signal, &shell);
    webkit_web_view_load_uri(shell.view, std::string(k_start_page).c_str());
    core::log_info(k_run_log_target, "shell.started");

    gtk_main();

    bridge_detach(shell.bridge);
    // Must come while the pool still runs, because the loops need its threads to reach their end.
    stop_loops(shell);
    shell.work.reset();
    // Makes `run` return without working through what is still queued; releasing the guard alone
    // would wait for all of it.
    shell.runtime->stop();
    for (auto& thread : shell.runtime_threads)
        thread.join();
    // Dropped only after the joins, when no pool thread can still be using the stores inside it.
    app::app_state_drop(std::move(shell.state));
    g_object_unref(instance);
    notify_uninit();
    return 0;
}

} // namespace shell
