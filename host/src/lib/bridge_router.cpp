#include "lib/bridge_router.hpp"

#include "lib/manifest.hpp"
#include "platform/paths.hpp"

namespace nalvo {

using nlohmann::json;

namespace {

// The framework's code for the home folder in path|resolve_directory.
constexpr int kHomeDirectory = 21;

Answer plugin_call(std::string_view key, const CallArgs& args, PluginHost& plugins) {
  const json empty = json::object();
  const json& a = std::holds_alternative<json>(args) ? std::get<json>(args) : empty;
  if (key == "plugin:event|listen") {
    // The page keeps its own listeners; every event reaches all of them. The
    // host only acknowledges with the handler id it was given.
    if (!a.is_object() || !a.contains("event") || !a["event"].is_string())
      return Answer::failure("invalid args `event` for command `listen`: missing required key event");
    return Answer::success(a.value("handler", json(0)).dump());
  }
  if (key == "plugin:event|unlisten") return Answer::success("null");
  if (key == "plugin:dialog|open") return plugins.dialog_open(a.is_object() ? a : empty);
  if (key == "plugin:path|resolve_directory") {
    if (!a.is_object() || !a.contains("directory") || !a["directory"].is_number_integer())
      return Answer::failure("invalid args `directory` for command `resolve_directory`: missing required key directory");
    if (a["directory"].get<int>() != kHomeDirectory) return Answer::failure("unsupported base directory");
    std::string home = home_dir();
    if (home.empty()) return Answer::failure("unknown path");
    return Answer::success(json(home).dump());
  }
  return Answer::failure(std::string(key) + " is unsupported by this application");
}

}  // namespace

Answer route_call(std::string_view name, const CallArgs& args, AppState& state, PluginHost& plugins,
                  std::string_view window_label) {
  if (name.rfind("plugin:", 0) == 0) {
    if (!page_capability().allows(name, window_label))
      return Answer::failure(std::string(name) + " not allowed by the page capability");
    return plugin_call(name, args, plugins);
  }
  if (auto a = dispatch_command(name, args, state)) return std::move(*a);
  return Answer::failure(not_found_text(name));
}

}  // namespace nalvo
