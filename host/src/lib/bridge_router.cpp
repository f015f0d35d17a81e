#include "lib/bridge_router.hpp"

#include <atomic>

#include "lib/manifest.hpp"
#include "platform/paths.hpp"
#include "platform/session_registry.hpp"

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

// route_call, for a name whose row (or none) has been looked up.
void answer_call(const Command* command, std::string_view name, const CallArgs& args, AppState& state,
                 PluginHost& plugins, std::function<void(Answer)> done, std::string_view window_label) {
  if (command) return run_command(*command, args, state, std::move(done));
  if (name.rfind("plugin:", 0) != 0) return done(Answer::failure(not_found_text(name)));
  if (!page_capability().allows(name, window_label))
    return done(Answer::failure(std::string(name) + " not allowed by the page capability"));
  done(plugin_call(name, args, plugins));
}

}  // namespace

void route_call(std::string_view name, const CallArgs& args, AppState& state, PluginHost& plugins,
                std::function<void(Answer)> done, std::string_view window_label) {
  answer_call(find_command(name), name, args, state, plugins, std::move(done), window_label);
}

void schedule_call(CommandScheduler& scheduler, std::string name, CallArgs args, std::string lane, AppState& state,
                   PluginHost& plugins, std::function<void(Answer)> done, std::uint64_t page) {
  const Command* command = find_command(name);  // null for the plugins' operations and unknown names
  if (command) before_queueing(*command, args, state);
  // A call's lane is held until it is answered; a call that waits on a child
  // (a send to an agent that is slow to read) holds no thread meanwhile.
  scheduler.post_later(lane, [name = std::move(name), args = std::move(args), command, &state, &plugins,
                              done = std::move(done), page](CommandScheduler::Finish finish) {
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto answer = [done, finish, answered](Answer a) {
      if (answered->exchange(true)) return;
      done(std::move(a));
      finish();
    };
    if (page != state.page->load() && !(command && runs_for_replaced_page(*command)))
      return answer(Answer::failure(kPageReplaced));
    const CallingPage calling(page);
    try {
      answer_call(command, name, args, state, plugins, answer, kMainWindowLabel);
    } catch (const std::exception& e) {
      answer(Answer::failure(e.what()));
    }
  });
}

}  // namespace nalvo
