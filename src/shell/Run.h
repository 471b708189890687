// Process entry: the logger (GLib's records through the same filter), the generated context on
// its own thread, the window "main", the start-up hook, the page, the bridge, and the end on a
// window close or SIGTERM/SIGINT.
#pragma once

namespace shell {

/// Runs the program; the result is the process's exit status.
int run(int argc, char** argv);

} // namespace shell
