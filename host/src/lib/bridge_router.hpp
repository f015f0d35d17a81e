#pragma once
// Routing of one page call, shared by the window's carrier and the headless
// bridge tool: "plugin:" operations are checked against the page capability and
// go to the plugins; every other name goes to dispatch_command.
#include <functional>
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

// The names whose calls have a lane (see LaneTable): one per agent id for its
// sends and kill, one per terminal id, one for the state file, one per file
// path (its writes and reads), one for the sign-in and one for the graph
// sidecar's single slot; every other call runs in none.
std::span<const LaneRule> lane_rules();

// LaneTable(lane_rules()).of_call, for the command layer's own callers.
std::string call_lane(std::string_view name, const CallArgs& args);

// Queues one call of page number `page` and hands its answer to `done`, on the
// thread that ran it. What must not wait behind the call's lane runs at once,
// on the calling thread: an acp_kill first ends its agent's pending sends. A
// call whose page has been replaced by the time it runs is refused (all but a
// save of the state, which holds what the user did last).
void schedule_call(CommandScheduler& scheduler, std::string name, CallArgs args, AppState& state,
                   PluginHost& plugins, std::function<void(Answer)> done, std::uint64_t page);

}  // namespace nalvo
