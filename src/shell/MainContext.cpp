/*
 * Wraps each closure in a one-shot GLib source that owns the heap copy and frees it through its
 * destroy callback, whether or not the closure ran.
 */
#include "shell/MainContext.h"

#include <glib.h>

#include <memory>

namespace shell {
namespace {

gboolean run_once(gpointer data)
{
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void release(gpointer data) { delete static_cast<std::function<void()>*>(data); }

} // namespace

void run_on_main(std::function<void()> work)
{
    GSource* source = g_idle_source_new();
    // Idle sources start at a lower priority, which would leave the work waiting behind ordinary
    // events.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_once, new std::function<void()>(std::move(work)), release);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

} // namespace shell
