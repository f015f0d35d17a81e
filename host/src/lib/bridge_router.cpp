#include "lib/bridge_router.hpp"

#include <atomic>

#include "acp/acp.hpp"
#include "files/agent_guard.hpp"
#include "lib/manifest.hpp"
#include "platform/lanes.hpp"
#include "platform/paths.hpp"

namespace nalvo {

using nlohmann::json;

namespace {

// The framework's code for the home folder in path|resolve_directory.
constexpr int kHomeDirectory = 21;

// The text argument `key` of a JSON call, or null.
const std::string* text_arg(const CallArgs& args, const char* key) {
  const json* a = std::get_if<json>(&args);
  if (!a || !a->is_object()) return nullptr;
  auto it = a->find(key);
  return it != a->end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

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

std::span<const LaneRule> lane_rules() {
  static constexpr LaneRule rules[] = {
      {"acp_send", "agent ", "id"},
      {"acp_kill", "agent ", "id"},
      {"pty_write", "terminal ", "id"},
      {"pty_resize", "terminal ", "id"},
      {"pty_kill", "terminal ", "id"},
      // Reads share their file's lane so that a read sent after a write of the
      // same file sees it, whichever spelling of its path each uses; reads and
      // writes of other files run side by side.
      {"write_file_content", "file ", "path", &files::same_file_key},
      {"agent_write_file_content", "file ", "path", &files::same_file_key},
      {"read_file_content", "file ", "path", &files::same_file_key},
      {"agent_read_file_content", "file ", "path", &files::same_file_key},
      {"save_app_state", "state", nullptr},
      {"load_app_state", "state", nullptr},
      {"login", "sign-in", nullptr},
      {"quarn_ui_ensure", "graph ui", nullptr},
  };
  return rules;
}

std::string call_lane(std::string_view name, const CallArgs& args) {
  return LaneTable(lane_rules()).of_call(name, std::get_if<json>(&args));
}

void schedule_call(CommandScheduler& scheduler, std::string name, CallArgs args, AppState& state,
                   PluginHost& plugins, std::function<void(Answer)> done, std::uint64_t page) {
  if (name == "acp_kill")
    if (const std::string* id = text_arg(args, "id")) acp_interrupt(*state.acp, *id);
  std::string lane = call_lane(name, args);
  // A call's lane is held until it is answered; a call that waits on a child
  // (a send to an agent that is slow to read) holds no thread meanwhile.
  scheduler.post_later(lane, [name = std::move(name), args = std::move(args), &state, &plugins,
                              done = std::move(done), page](CommandScheduler::Finish finish) {
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto answer = [done, finish, answered](Answer a) {
      if (answered->exchange(true)) return;
      done(std::move(a));
      finish();
    };
    // The old page's last save still lands when it is replaced; nothing else
    // of a replaced page runs.
    if (page != state.page->load() && name != "save_app_state") return answer(Answer::failure(kPageReplaced));
    const CallingPage calling(page);
    try {
      if (dispatch_command_later(name, args, state, answer)) return;
    } catch (const std::exception& e) {
      return answer(Answer::failure(e.what()));
    }
    Answer a;
    try {
      a = route_call(name, args, state, plugins);
    } catch (const std::exception& e) {
      a = Answer::failure(e.what());
    }
    answer(std::move(a));
  });
}

}  // namespace nalvo
