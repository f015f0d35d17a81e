/*
 * Lets WebDriver sessions and test calls drive a WebKitGTK window, steered by environment
 * variables. allow_automation hooks the context; when a session starts, its create-web-view signal
 * is answered with the view the caller's function gives. TestSeam::call branches on the op and
 * answers directly, from a script's completion callback or from a worker thread. watch_main and
 * main_stall share the seam's timer fields: the second reports what the first began to measure.
 */
#include "platform/gtk/automation.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

namespace nalvo {

using nlohmann::json;

bool launched_for_automation() {
  if (const char* server = std::getenv("WEBKIT_INSPECTOR_SERVER"); server && *server) return true;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t end = all.find('\0', pos);
    if (end == std::string::npos) end = all.size();
    // Arguments in cmdline are separated by NUL bytes, and a whole argument must match. For
    // "app\0--automation\0" the first pass ends at 3, and the next starts at 4 and compares 12
    // characters.
    if (all.compare(pos, end - pos, "--automation") == 0) return true;
    pos = end + 1;
  }
  return false;
}

namespace {

// Passed as user data to both signal handlers below, which are plain functions and cannot capture
// anything.
struct AutomationTarget {
  std::string app_name;
  std::function<WebKitWebView*()> view;
};

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer target) {
  return static_cast<AutomationTarget*>(target)->view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer target) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, static_cast<AutomationTarget*>(target)->app_name.c_str());
  webkit_application_info_set_version(info, 0, 2, 3);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The session's handler only borrows target; the handler on the context owns it.
  g_signal_connect(session, "create-web-view", G_CALLBACK(&on_automation_create_view), target);
}

// Unset, non-numeric, zero and negative values all give 0, which callers take as "not asked for".
long positive_env(const char* name) {
  const char* v = std::getenv(name);
  return v && std::atol(v) > 0 ? std::atol(v) : 0;
}

}  // namespace

void allow_automation(WebKitWebContext* context, std::string app_name, std::function<WebKitWebView*()> view) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  auto* target = new AutomationTarget{std::move(app_name), std::move(view)};  // lives as long as the context
  // The closure's destroy notify deletes target when the handler is dropped, so no other code has
  // to free it.
  g_signal_connect_data(
      context, "automation-started", G_CALLBACK(&on_automation_started), target,
      [](gpointer p, GClosure*) { delete static_cast<AutomationTarget*>(p); }, GConnectFlags(0));
}

long test_frame_cost_us() { return 1000L * positive_env("NALVO_TEST_FRAME_COST_MS"); }

std::size_t test_event_batch_bytes(std::size_t fallback) {
  long bytes = positive_env("NALVO_TEST_EVENT_BATCH_BYTES");
  return bytes > 0 ? static_cast<std::size_t>(bytes) : fallback;
}

std::optional<std::string> test_bridge_key() {
  const char* key = std::getenv("NALVO_TEST_BRIDGE_KEY");
  if (!key || !*key) return std::nullopt;
  return std::string(key);
}

void write_test_timings(const StartTimes& t) {
  // An unset or empty variable writes nothing. Truncating means a later call replaces the earlier
  // timings.
  const char* path = std::getenv("NALVO_TEST_TIMINGS");
  if (!path || !*path) return;
  std::ofstream out(path, std::ios::trunc);
  out << json{{"pid", getpid()},
              {"toolkit_ready_ms", t.toolkit_ready_ms},
              {"view_created_ms", t.view_created_ms},
              {"load_started_ms", t.load_started_ms},
              {"load_finished_ms", t.load_finished_ms},
              {"first_paint_ms", t.first_paint_ms}}
             .dump()
      << "\n";
}

// Native dialogs cannot be driven through WebDriver: answers are queued in the
// file one JSON value a line (a path, a list of paths, or null for
// "cancelled"); each dialog takes the first line.
std::optional<Answer> queued_dialog_answer() {
  const char* file = std::getenv("NALVO_TEST_DIALOG_ANSWERS");
  if (!file || !*file) return std::nullopt;
  std::ifstream in(file);
  std::string first, line, rest;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // With lines A, B and C, A is the answer and B and C are kept for later dialogs; blank lines
    // are dropped.
    if (first.empty()) first = line;
    else rest += line + "\n";
  }
  in.close();
  if (first.empty()) return Answer::failure("no queued dialog answer left");
  // Written back before the line is parsed, so a malformed answer is used up as well and the next
  // dialog gets the next line.
  std::ofstream(file, std::ios::trunc) << rest;
  try {
    // Parsing and dumping again checks the line and gives the compact JSON text that a successful
    // Answer holds.
    return Answer::success(json::parse(first).dump());
  } catch (const std::exception& e) {
    return Answer::failure(std::string("bad queued dialog answer: ") + e.what());
  }
}

void TestSeam::call(const CallArgs& args, const std::shared_ptr<EventSink>& events, const StartTimes& times,
                    WebKitWebView* view, const char* world, std::function<void(Answer)> answer) {
  const json* a = std::get_if<json>(&args);
  // Raw bytes or a non-object leave op empty, which matches no branch and ends at the unknown op
  // answer. Past that check, a is therefore known to point to an object.
  std::string op = a && a->is_object() ? a->value("op", "") : "";
  if (op == "in_bridge_world") {
    const std::string body = a->value("body", "");
    // The C callback takes a single pointer, so the answer function moves to the heap; the
    // unique_ptr in the callback frees it on both the failure and the success path.
    auto* done = new std::function<void(Answer)>(std::move(answer));
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, world, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(Answer)>> answer(static_cast<std::function<void(Answer)>*>(data));
          GError* error = nullptr;
          JSCValue* v =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!v) {
            (*answer)(Answer::failure(error && error->message ? error->message : "the script failed"));
            if (error) g_error_free(error);
            return;
          }
          char* text = jsc_value_to_json(v, 0);
          (*answer)(Answer::success(text ? text : "null"));
          g_free(text);
          g_object_unref(v);
        },
        done);
    return;
  }
  if (op == "watch_main") {
    // A repeated watch_main replaces the running timer, so two never update the same fields, and
    // the measurement starts afresh.
    if (watch_source_) g_source_remove(watch_source_);
    watch_last_us_ = g_get_monotonic_time();
    watch_longest_us_ = 0;
    watch_source_ = g_timeout_add(
        5,
        [](gpointer p) -> gboolean {
          auto* seam = static_cast<TestSeam*>(p);
          gint64 now = g_get_monotonic_time();
          // The timer runs on the main loop, so a blocked loop delays it: ticks come about 5 ms
          // apart when idle, but a 200 ms block shows as a gap of at least 200 ms.
          seam->watch_longest_us_ = std::max(seam->watch_longest_us_, now - seam->watch_last_us_);
          seam->watch_last_us_ = now;
          return G_SOURCE_CONTINUE;
        },
        this);
    answer(Answer::success("null"));
    return;
  }
  if (op == "main_stall") {
    if (watch_source_) g_source_remove(watch_source_);
    // Cleared so that a later watch_main or main_stall does not remove a source that is already
    // gone.
    watch_source_ = 0;
    gint64 now = g_get_monotonic_time();
    // The time since the last tick counts too, since a stall just before this call may not have
    // reached the timer yet. Microseconds become milliseconds: 212500 gives 212.5.
    double longest = std::max(watch_longest_us_, now - watch_last_us_) / 1000.0;
    answer(Answer::success(json{{"longest_ms", longest}}.dump()));
    return;
  }
  if (op == "timings") {
    answer(Answer::success(json{{"pid", getpid()},
                                {"load_finished_ms", times.load_finished_ms},
                                {"first_paint_ms", times.first_paint_ms}}
                               .dump()));
    return;
  }
  if (op != "emit") {
    answer(Answer::failure("nalvo_test: unknown op"));
    return;
  }
  std::string event = a->value("event", "test:event");
  long count = a->value("count", 1L);
  std::size_t padding = a->value("padding", std::size_t{0});
  // A given payload wins over padding; without one, data is a string of that many x characters.
  json data = a->contains("payload") ? (*a)["payload"] : json(std::string(padding, 'x'));
  // Each payload is {"data":…,"seq":i}, written as the compact text dump()
  // gives, without building a JSON value per event.
  std::string head = "{\"data\":" + data.dump() + ",\"seq\":";
  // The thread is detached and outlives this call, so it captures copies and its own share of the
  // sink, and nothing of the seam. The answer is given on this thread.
  std::thread([answer = std::move(answer), events, event, count, head] {
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
      std::string payload;
      // The 24 spare bytes hold the at most 19 digits of a 64-bit index and the closing brace, so
      // appending does not reallocate.
      payload.reserve(head.size() + 24);
      payload.append(head).append(std::to_string(i)).push_back('}');
      events->emit(event, std::move(payload));
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    answer(Answer::success(json{{"emitted", count}, {"seconds", seconds}}.dump()));
  }).detach();
}

}  // namespace nalvo
