#pragma once
// The window "main" and its webview: serves the embedded page, carries the
// page's calls to the command threads and host events back to the page.
#include "lib/run.hpp"
#include "lib/state.hpp"
#include "platform/result.hpp"

namespace nalvo {

// The framework plugins, registered in this order at start.
enum class PluginKind { Shell, FileSystem, Dialog };

struct WindowRunOptions {
  PluginKind plugins[3] = {PluginKind::Shell, PluginKind::FileSystem, PluginKind::Dialog};
};

// Creates the window from the context and runs the event loop. When the window
// closes (or the process is asked to end) it lets the page flush its state, then
// ends the process with status 0. Returns only when the window or its webview
// cannot be created, with the reason.
Error run_main_window(const AppContext& context, AppState& state, const WindowRunOptions& options);

// Prepares the process before anything else runs: ignores SIGPIPE, reopens
// /dev/null on closed standard descriptors and sets the environment the
// toolkit reads.
void prepare_process_for_window();

}  // namespace nalvo
