#pragma once
// What crosses between the page's carrier (the window, or the headless bridge)
// and whoever answers the page's calls: a call's arguments, its answer, the
// carrier's own plugin operations and the lanes that keep calls in order. The
// carrier knows no command; it is handed a CallHandler.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/app_handle.hpp"
#include "platform/lanes.hpp"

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

// The refusal of a call whose arguments' text is longer than its command
// takes: it names the command and its bound, so that the page can show it.
inline std::string call_too_long_text(std::string_view cmd, std::size_t bound) {
  return "bridge call refused: the arguments of " + std::string(cmd) + " are longer than its bound of " +
         std::to_string(bound) + " bytes";
}

// The plugin operations whose work depends on the carrier (a native dialog
// needs the window).
class PluginHost {
 public:
  virtual ~PluginHost() = default;
  // "plugin:dialog|open": {directory?, multiple?, title?, defaultPath?, filters?}.
  virtual Answer dialog_open(const nlohmann::json& args) = 0;
};

// The longest text of a call's arguments that a command takes, in bytes.
using CallBound = std::function<std::size_t(std::string_view cmd)>;

// How the window has the page's calls answered, and what it tells the
// application. Every function is set.
struct CallHandler {
  // The lanes of the calls, from the application's table of rules; the page
  // is told the rules too.
  LaneTable lanes;
  // The longest text of the arguments that a call of `name` takes (bytes,
  // from the application's command table); the carrier refuses a longer call
  // before it holds all of it, with call_too_long_text.
  CallBound longest_call_text;
  // Runs one call of page number `page` in `lane`, which the carrier told
  // from `lanes` (once: telling a file's lane looks at the file system, and a
  // second telling could differ from the first); `done` gets the answer, on
  // any thread. The pages are numbered from 0, one more at each replacement; a
  // call is numbered when it arrives.
  std::function<void(std::string name, CallArgs args, std::string lane, std::uint64_t page, PluginHost& plugins,
                     std::function<void(Answer)> done)>
      run;
  // The page was replaced by page number `page` (a reload): the old page's
  // calls are refused and what it started is let go. Called on the window's
  // thread; must not wait.
  std::function<void(std::uint64_t page)> page_replaced;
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
