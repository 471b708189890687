// Work handed to the GTK main thread from any thread. The work is always queued on the default
// main context, never run on the calling thread, even when that thread could take the context for
// a moment (as `g_main_context_invoke` would before the event loop runs).
#pragma once

#include <functional>

namespace shell {

/// Queues `work` to run once on the main thread's event loop.
void run_on_main(std::function<void()> work);

} // namespace shell
