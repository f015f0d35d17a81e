#include "lib/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/handoffs.hpp"
#include "lib/bridge_router.hpp"
#include "lib/stop_sessions.hpp"
#include "platform/gtk/main_window.hpp"
#include "platform/gtk/product_mark.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "platform/thread.hpp"

namespace nalvo {

namespace {

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
// At most 15 characters, the kernel's limit for a thread name.
constexpr const char* kContextThreadName = "gen-app-context";

constexpr int kStartupFailureStatus = 101;

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "fatal: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(kStartupFailureStatus);
}

struct ContextThreadResult {
  std::optional<AppContext> context;
  std::string failure;
};

void* context_thread_main(void* data) {
  auto* result = static_cast<ContextThreadResult*>(data);
  pthread_setname_np(pthread_self(), kContextThreadName);
  try {
    result->context = build_context_on_thread();
  } catch (const std::exception& e) {
    result->failure = e.what();
  } catch (...) {
    result->failure = "unknown failure";
  }
  return nullptr;
}

WindowSetup window_setup(const AppContext& context, const AppState& state) {
  const Manifest& m = *context.manifest;
  const WindowConfig& wc = m.main_window;
  WindowSetup setup;
  setup.title = wc.title;
  setup.width = wc.width;
  setup.height = wc.height;
  setup.min_width = wc.min_width;
  setup.min_height = wc.min_height;
  setup.resizable = wc.resizable;
  setup.decorations = wc.decorations;
  setup.dev_url = m.dev_url;
  setup.app_name = m.package_name;
  setup.data_dir = state.app.data_dir;
  setup.assets = context.assets;
  setup.icon_rgba = context.window_icon_rgba;
  setup.icon_size = kWindowIconSize;
  return setup;
}

// The window's calls go through the one router to the command threads; the
// window's events reach the command bodies through the application handle.
CallHandler window_calls(AppState& state) {
  auto* commands = new CommandScheduler();  // lives until the process ends
  auto at_close = std::make_shared<std::optional<SessionStop>>();
  CallHandler h;
  h.lanes = LaneTable(lane_rules());
  h.longest_call_text = &longest_call_text;
  h.run = [&state, commands](std::string name, CallArgs args, std::string lane, std::uint64_t page,
                              PluginHost& plugins, std::function<void(Answer)> done) {
    schedule_call(*commands, std::move(name), std::move(args), std::move(lane), state, plugins, std::move(done),
                  page);
  };
  h.page_replaced = [&state](std::uint64_t page) { replace_page(state, page); };
  // Every agent and terminal ends before the process does.
  h.closing = [&state, at_close] {
    at_close->emplace(state, true);
    (*at_close)->ask_to_end();
  };
  h.closed = [at_close] {
    if (*at_close) (*at_close)->finish();
  };
  // The same hand-off as the page's open_url command; its failure has nowhere
  // to go, as there.
  h.open_url = [commands](std::string url) { commands->post("", [url] { (void)open_url(url); }); };
  h.take_events = [&state](std::shared_ptr<EventSink> events) { state.app.sink = std::move(events); };
  return h;
}

}  // namespace

AppContext generated_context(AssetTable assets) {
#ifdef NALVO_TEST_BUILD
  if (const char* fail = std::getenv("NALVO_TEST_FAIL_CONTEXT"); fail && *fail)
    throw std::runtime_error("context build failure requested by NALVO_TEST_FAIL_CONTEXT");
#endif
  static const std::vector<std::uint8_t> icon = draw_product_mark(kWindowIconSize);
  AppContext ctx;
  ctx.manifest = &manifest();
  ctx.assets = assets;
  ctx.window_icon_rgba = icon.data();
  return ctx;
}

AppContext build_context_on_thread() { return generated_context(embedded_asset_table()); }

void run() {
  // Before anything starts a thread or a child.
  adopt_orphans();
  prepare_process_for_window();

  // The managed states (terminals, agents, graph sidecar, in that order, as
  // AppState declares them), then the one command handler: schedule_call runs
  // every application command by its row of the command table.
  AppState state;
  state.app.data_dir = app_data_dir();
  state.app.legacy_data_dir = legacy_app_data_dir();

  // The context is built on a thread of its own with a large stack; nothing
  // else runs meanwhile.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextThreadStack);
  ContextThreadResult result;
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, &context_thread_main, &result);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack: " + os_error_text(rc));
  pthread_join(thread, nullptr);
  if (!result.context) {
    std::fprintf(stderr, "thread '%s' failed: %s\n", kContextThreadName, result.failure.c_str());
    std::fprintf(stderr, "the generated application context failed during its creation\n");
    std::fflush(stderr);
    std::_Exit(kStartupFailureStatus);
  }

  Error failure = run_main_window(window_setup(*result.context, state), window_calls(state));
  fatal("running the application failed: " + failure.message);
}

}  // namespace nalvo
