#pragma once
// Routing of one page call, shared by the window's carrier and the headless
// bridge tool: "plugin:" operations are checked against the page capability and
// go to the plugins; every other name goes to dispatch_command.
#include <functional>
#include <optional>
#include <string>
#include <span>
#include <string_view>

#include "lib/dispatch.hpp"
#include "platform/bridge_call.hpp"
#include "platform/scheduler.hpp"

namespace nalvo {

// For runs without a window: dialogs cannot be shown.
class HeadlessPlugins : public PluginHost {
 public:
  Answer dialog_open(const nlohmann::json&) override {
    return Answer::failure("dialogs are not available without a window");
  }
};

// The label of the only window the page runs in.
inline constexpr std::string_view kMainWindowLabel = "main";

Answer route_call(std::string_view name, const CallArgs& args, AppState& state, PluginHost& plugins,
                  std::string_view window_label = kMainWindowLabel);

// The lane of a call (see CommandScheduler): one per agent id for its sends
// and kill, one per terminal id, one for the state file, one per file path
// (its writes and reads), one for the sign-in and one for the graph sidecar's
// single slot; every other call runs in none.
std::string call_lane(std::string_view name, const CallArgs& args);

// The names whose calls have a lane (see LaneRule).
std::span<const LaneRule> lane_rules();

// The part of a call's lane that its name alone decides ("agent ", "state",
// …): two calls that can share a lane share this. A carrier that must parse
// arguments before it can schedule a call keeps every lane's order by handling
// the calls of one family in the order they came. Empty for a name whose calls
// never have a lane.
std::string_view lane_family(std::string_view name);

// Whether a call's lane depends on its arguments, not on its name alone.
bool lane_needs_arguments(std::string_view name);

// The lane of a call told from its arguments' JSON text, read only as far as
// the key the lane depends on (JSON.stringify writes an agent's id before the
// payload). The same lane as call_lane gives for the parsed text, unless the
// text repeats that key. When `text` is only the start of the arguments
// (`whole` false), none when it ends before the lane can be told.
std::optional<std::string> lane_of_text(std::string_view name, std::string_view text, bool whole = true);

// Queues one call and hands its answer to `done`, on the thread that ran it.
// What must not wait behind the call's lane runs at once, on the calling
// thread: an acp_kill first ends its agent's pending sends.
void schedule_call(CommandScheduler& scheduler, std::string name, CallArgs args, AppState& state,
                   PluginHost& plugins, std::function<void(Answer)> done);

}  // namespace nalvo
