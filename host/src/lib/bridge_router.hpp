#pragma once
// Routing of one page call, shared by the window's carrier and the headless
// bridge tool: "plugin:" operations are checked against the page capability and
// go to the plugins; every other name goes to dispatch_command.
#include <string_view>

#include "lib/dispatch.hpp"

namespace nalvo {

// The plugin operations whose work depends on the carrier (a native dialog
// needs the window). Everything else the router answers itself.
class PluginHost {
 public:
  virtual ~PluginHost() = default;
  // "plugin:dialog|open": {directory?, multiple?, title?, defaultPath?, filters?}.
  virtual Answer dialog_open(const nlohmann::json& args) = 0;
};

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

}  // namespace nalvo
