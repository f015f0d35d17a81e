#pragma once
// What test builds add to the window so that the end-to-end tests can drive
// and measure it: the automation session WebKitWebDriver asks for, the
// "nalvo_test" call, queued answers for native dialogs and the start-up
// timings. Compiled into test builds only; the window calls none of it
// otherwise.
#include <glib.h>
#include <webkit2/webkit2.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/app_handle.hpp"
#include "platform/bridge_call.hpp"

namespace nalvo {

// Start-up milestones, in ms from the process's start (-1: not yet).
struct StartTimes {
  double toolkit_ready_ms = -1, view_created_ms = -1, load_started_ms = -1, load_finished_ms = -1,
         first_paint_ms = -1;
};

// Whether WebKitWebDriver launched this process: the driver asks for an
// inspector server through the environment (or --automation is given).
bool launched_for_automation();

// Lets an automation session drive `context`; it is told `app_name` and
// drives the view that `view` gives when the session starts.
void allow_automation(WebKitWebContext* context, std::string app_name, std::function<WebKitWebView*()> view);

// How long each paint of the view is made to take (NALVO_TEST_FRAME_COST_MS,
// as on an overloaded machine), in µs; 0 for none.
long test_frame_cost_us();
// The event batch size asked for (NALVO_TEST_EVENT_BATCH_BYTES), else `fallback`.
std::size_t test_event_batch_bytes(std::size_t fallback);
// The bridge key a window test gives (NALVO_TEST_BRIDGE_KEY), so that its
// scripts can post messages as the page's bridge does; none when it gives
// none, and the key is new at each start.
std::optional<std::string> test_bridge_key();
// Writes the start-up timings to the file NALVO_TEST_TIMINGS names, if any.
void write_test_timings(const StartTimes& times);

// The answer queued for the next native dialog (NALVO_TEST_DIALOG_ANSWERS);
// none when no answers are queued, so the real dialog opens.
std::optional<Answer> queued_dialog_answer();

// The "nalvo_test" call. {op: "emit", event, payload?, count?, padding?} emits
// `count` events from a worker thread, each {seq, data}, and answers {emitted,
// seconds} when all are queued. {op: "timings"} answers the process id and
// the start-up times. {op: "watch_main"} starts timing the main loop with a
// 5 ms timer; {op: "main_stall"} stops it and answers {longest_ms}, the
// longest time the loop went without running that timer: how long the window
// could neither paint nor take input. {op: "in_bridge_world", body} runs
// `body` (the body of an async function) in `view`'s top frame, in the script
// world of the bridge's gate (`world`), where the host's handler is, and
// answers the JSON of what it returns: a window test posts there as the gate
// does, which no script of the page can. Runs on the main loop; `answer` may
// be called from any thread, once.
class TestSeam {
 public:
  static constexpr const char* kCommand = "nalvo_test";

  void call(const CallArgs& args, const std::shared_ptr<EventSink>& events, const StartTimes& times,
            WebKitWebView* view, const char* world, std::function<void(Answer)> answer);

 private:
  guint watch_source_ = 0;
  gint64 watch_last_us_ = 0, watch_longest_us_ = 0;
};

}  // namespace nalvo
