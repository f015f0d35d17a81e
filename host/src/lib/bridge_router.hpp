#pragma once
// Routing of one page call, shared by the window's carrier and the headless
// bridge tool: "plugin:" operations are checked against the page capability and
// go to the plugins; every other name goes to its row of the command table.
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

// Answers one call; `done` gets the answer once, at once or later on another
// thread. A name that is neither a plugin operation nor a command is not found.
void route_call(std::string_view name, const CallArgs& args, AppState& state, PluginHost& plugins,
                std::function<void(Answer)> done, std::string_view window_label = kMainWindowLabel);

// Queues one call of page number `page` in `lane` (told by the carrier, once,
// from lane_rules()) and hands its answer to `done`, on the thread that ran it.
// What the command's row says must not wait behind the lane runs at once, on
// the calling thread. A call whose page has been replaced by the time it runs
// is refused, unless its row says otherwise.
void schedule_call(CommandScheduler& scheduler, std::string name, CallArgs args, std::string lane, AppState& state,
                   PluginHost& plugins, std::function<void(Answer)> done, std::uint64_t page);

}  // namespace nalvo
