#include "lib/bridge_router.hpp"

#include "acp/acp.hpp"
#include "lib/manifest.hpp"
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
      // same file sees it; reads and writes of other files run side by side.
      {"write_file_content", "file ", "path"},
      {"agent_write_file_content", "file ", "path"},
      {"read_file_content", "file ", "path"},
      {"agent_read_file_content", "file ", "path"},
      {"save_app_state", "state", nullptr},
      {"load_app_state", "state", nullptr},
      {"login", "sign-in", nullptr},
      {"quarn_ui_ensure", "graph ui", nullptr},
  };
  return rules;
}

namespace {

const LaneRule* lane_rule(std::string_view name) {
  for (const LaneRule& rule : lane_rules())
    if (rule.name == name) return &rule;
  return nullptr;
}

}  // namespace

std::string call_lane(std::string_view name, const CallArgs& args) {
  auto rule = lane_rule(name);
  if (!rule) return {};
  if (!rule->key) return std::string(rule->family);
  const std::string* v = text_arg(args, rule->key);
  return v ? std::string(rule->family) + *v : std::string();
}

std::string_view lane_family(std::string_view name) {
  auto rule = lane_rule(name);
  return rule ? rule->family : std::string_view();
}

bool lane_needs_arguments(std::string_view name) {
  auto rule = lane_rule(name);
  return rule && rule->key;
}

namespace {

// Reads a JSON text only until the top-level string under `wanted` is found,
// and stops there.
class LaneKeyScan : public nlohmann::json_sax<json> {
 public:
  enum class Outcome { Found, NoLane, RanOut };
  explicit LaneKeyScan(std::string_view wanted, std::size_t size) : wanted_(wanted), size_(size) {}

  Outcome outcome = Outcome::NoLane;
  std::string found;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool string(string_t& s) override {
    if (!at_wanted()) return true;
    outcome = Outcome::Found;
    found = std::move(s);
    return false;
  }
  bool key(string_t& k) override {
    wanted_next_ = depth_ == 1 && k == wanted_;
    return true;
  }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return depth_ > 0 && open(); }  // arguments that are a list have no keys
  bool end_object() override { return --depth_ > 0; }  // the arguments ended without the key
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    if (position >= size_) outcome = Outcome::RanOut;
    return false;
  }

 private:
  bool at_wanted() {
    bool at = wanted_next_;
    wanted_next_ = false;
    return at;
  }
  bool scalar() { return !at_wanted(); }  // the key holds no text: no lane
  bool open() {
    if (at_wanted()) return false;
    ++depth_;
    return true;
  }

  std::string_view wanted_;
  std::size_t size_;
  int depth_ = 0;
  bool wanted_next_ = false;
};

}  // namespace

std::optional<std::string> lane_of_text(std::string_view name, std::string_view text, bool whole) {
  auto rule = lane_rule(name);
  if (!rule) return std::string();
  if (!rule->key) return std::string(rule->family);
  LaneKeyScan scan(rule->key, text.size());
  json::sax_parse(text, &scan);
  switch (scan.outcome) {
    case LaneKeyScan::Outcome::Found:
      return std::string(rule->family) + scan.found;
    case LaneKeyScan::Outcome::RanOut:
      if (!whole) return std::nullopt;
      break;
    case LaneKeyScan::Outcome::NoLane:
      break;
  }
  return std::string();
}

void schedule_call(CommandScheduler& scheduler, std::string name, CallArgs args, AppState& state,
                   PluginHost& plugins, std::function<void(Answer)> done) {
  if (name == "acp_kill")
    if (const std::string* id = text_arg(args, "id")) acp_interrupt(*state.acp, *id);
  std::string lane = call_lane(name, args);
  scheduler.post(lane, [name = std::move(name), args = std::move(args), &state, &plugins, done = std::move(done)] {
    Answer a;
    try {
      a = route_call(name, args, state, plugins);
    } catch (const std::exception& e) {
      a = Answer::failure(e.what());
    }
    done(std::move(a));
  });
}

}  // namespace nalvo
