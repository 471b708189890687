// The yardstick of the start-up benchmark: a bare WebKitGTK window that loads the same built page
// from the same embedded scheme, with nothing else (no start-up hook, no bridge, no loops). It
// prints "first_paint ms_since_start=<ms>" two animation frames after the page's load, then runs
// until SIGTERM.
#include "shell/Assets.h"
#include "shell/ShellConfig.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Shows one WebKit view in a GTK window, answers its requests from the embedded assets and prints
// the time of the first paint. main registers the scheme handler and the load signal before it
// requests the page, then leaves control to the GTK loop. From there load_changed starts a script
// that waits for the frames, and painted prints once that script has ended. The clock is read
// during static initialisation, before main, so gtk_init is included in the time.
const std::chrono::steady_clock::time_point k_process_start = std::chrono::steady_clock::now();
// Set by the first finished load, so a later one cannot print a second line.
bool g_painted = false;

void serve(WebKitURISchemeRequest* request, gpointer)
{
    auto response = shell::serve_asset(shell::embedded_assets(), webkit_uri_scheme_request_get_uri(request),
        shell::k_origin, shell::k_content_security_policy);
    // The bytes move to the heap because the stream may be read after this function has returned.
    // The GBytes frees the vector when its last reference goes.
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
    // The response takes ownership of the headers, so they are not released below with the other
    // objects.
    webkit_uri_scheme_response_set_http_headers(answer, headers);
    webkit_uri_scheme_request_finish_with_response(request, answer);
    g_object_unref(answer);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void painted(GObject* view, GAsyncResult* result, gpointer)
{
    if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr))
        g_object_unref(value);
    auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - k_process_start);
    std::printf("first_paint ms_since_start=%f\n", elapsed.count());
    // Output to a pipe is fully buffered; without the flush a waiting reader would see the line
    // only at exit.
    std::fflush(stdout);
}

void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer)
{
    if (event != WEBKIT_LOAD_FINISHED || g_painted)
        return;
    g_painted = true;
    // A frame callback runs before its frame is drawn, so the second callback shows that the first
    // frame has passed. The -1 marks the script as null-terminated.
    webkit_web_view_call_async_javascript_function(view,
        "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;", -1, nullptr,
        nullptr, nullptr, nullptr, painted, nullptr);
}

gboolean on_signal(gpointer)
{
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

} // namespace

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_get_default();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    std::string scheme(shell::k_scheme);
    // Without these two registrations WebKit would not treat the custom scheme as a secure origin
    // or allow CORS requests to it.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), shell::k_window_width, shell::k_window_height);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), std::string(shell::k_start_page).c_str());
    // GLib calls the handler from the main loop, not inside the signal itself, so it may call GTK.
    g_unix_signal_add(SIGTERM, on_signal, nullptr);
    gtk_main();
    return 0;
}
