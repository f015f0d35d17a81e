#pragma once
// The window "main" and its webview: serves the embedded page, carries the
// page's calls to the call handler and host events back to the page.
#include <cstdint>
#include <string>

#include "platform/bridge_call.hpp"
#include "platform/embedded_assets.hpp"
#include "platform/result.hpp"

namespace nalvo {

// What the window shows and where the page keeps its storage.
struct WindowSetup {
  std::string title;
  int width = 0, height = 0, min_width = 0, min_height = 0;
  bool resizable = true, decorations = true;
  // The page's address in development builds.
  std::string dev_url;
  // The name an automation session is told (test builds).
  std::string app_name;
  // The page's storage lives in <data_dir>/webview.
  std::string data_dir;
  AssetTable assets;
  // The window icon: icon_size × icon_size straight RGBA pixels, or none.
  const std::uint8_t* icon_rgba = nullptr;
  int icon_size = 0;
};

// Creates the window, hands its event sink to `handler.take_events` before the
// page loads, and runs the event loop; the page's calls go to `handler`. When
// the window closes (or the process is asked to end) it lets the page flush
// its state, tells the handler, then ends the process with status 0. Returns
// only when the window or its webview cannot be created, with the reason.
Error run_main_window(const WindowSetup& setup, CallHandler handler);

// Prepares the process before anything else runs: ignores SIGPIPE and SIGXFSZ, reopens
// /dev/null on closed standard descriptors and sets the environment the
// toolkit reads.
void prepare_process_for_window();

}  // namespace nalvo
