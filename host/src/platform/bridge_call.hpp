#pragma once
// What crosses between the page's carrier (the window, or the headless bridge)
// and whoever answers the page's calls: a call's arguments, its answer, the
// carrier's own plugin operations and the lanes that keep calls in order. The
// carrier knows no command; it is handed a CallHandler.
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/app_handle.hpp"

namespace nalvo {

// The arguments of a call: a JSON value (the page sends an object) or a raw
// byte buffer.
struct RawBytes {
  std::string bytes;
};
using CallArgs = std::variant<nlohmann::json, RawBytes>;

// One answer: on success `body` is the compact JSON text of the value; on
// failure it is the error string itself (not JSON-encoded).
struct Answer {
  bool ok = false;
  std::string body;

  static Answer success(std::string json_text) { return {true, std::move(json_text)}; }
  static Answer failure(std::string message) { return {false, std::move(message)}; }
};

// The plugin operations whose work depends on the carrier (a native dialog
// needs the window).
class PluginHost {
 public:
  virtual ~PluginHost() = default;
  // "plugin:dialog|open": {directory?, multiple?, title?, defaultPath?, filters?}.
  virtual Answer dialog_open(const nlohmann::json& args) = 0;
};

// The names whose calls have a lane (calls of one lane are answered in the
// order made): it is `family` followed by the text argument `key`, or `family`
// alone when `key` is null.
struct LaneRule {
  std::string_view name;
  std::string_view family;
  const char* key = nullptr;
};

// How the window has the page's calls answered, and what it tells the
// application. Every function is set.
struct CallHandler {
  // Every name whose calls have a lane; the page is told them too.
  std::span<const LaneRule> lanes;
  // The part of a call's lane that its name alone decides; empty for a name
  // whose calls never have a lane.
  std::function<std::string_view(std::string_view name)> lane_family;
  // Whether a call's lane depends on its arguments, not on its name alone.
  std::function<bool(std::string_view name)> lane_needs_arguments;
  // The lane told from the start of the arguments' JSON text (`whole` false:
  // only the start); none when the text ends before the lane can be told.
  std::function<std::optional<std::string>(std::string_view name, std::string_view text, bool whole)> lane_of_text;
  // The lane of a call whose arguments are parsed.
  std::function<std::string(std::string_view name, const CallArgs& args)> call_lane;
  // Runs one call in its lane; `done` gets the answer, on any thread.
  std::function<void(std::string name, CallArgs args, PluginHost& plugins, std::function<void(Answer)> done)> run;
  // The page was replaced by a new one (a reload): what the old page started
  // is let go. Called on the window's thread; must not wait.
  std::function<void()> page_replaced;
  // The window closed and its page has flushed: `closing` before the window
  // is torn down, `closed` after, just before the process ends.
  std::function<void()> closing;
  std::function<void()> closed;
  // A web address the user clicked in the page, for the user's browser.
  // Called on the window's thread; must not wait.
  std::function<void(std::string url)> open_url;
  // Takes the window's event sink, before the page loads: every host event
  // goes there.
  std::function<void(std::shared_ptr<EventSink> events)> take_events;
};

}  // namespace nalvo
