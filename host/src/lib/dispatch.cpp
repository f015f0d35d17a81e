#include "lib/dispatch.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <sstream>

#include "acp/acp.hpp"
#include "acp/permission_paths.hpp"
#include "auth/auth.hpp"
#include "desktop/handoffs.hpp"
#include "files/files.hpp"
#include "lib/stop_sessions.hpp"
#include "platform/text.hpp"
#include "pty/pty.hpp"
#include "tools/tools.hpp"

namespace nalvo {

using nlohmann::json;

namespace {

// A failed decode; carries the whole invalid-args text.
struct DecodeFailure {
  std::string text;
};

// Describes a JSON value the way the reasons of the invalid-args text name it.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case json::value_t::number_float: {
      std::string s = json(v.get<double>()).dump();
      if (s.find_first_of(".eE") == std::string::npos && s != "null") s += ".0";
      return "floating point `" + s + "`";
    }
    case json::value_t::string:
      return "string " + v.dump();
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "bytes";
  }
}

class Decoder {
 public:
  Decoder(std::string_view cmd, const CallArgs& args) : cmd_(cmd), args_(args) {}

  std::string text(const char* key) {
    const json& v = require(key);
    if (!v.is_string()) fail(key, "invalid type: " + describe(v) + ", expected a string");
    return v.get<std::string>();
  }

  std::optional<std::string> opt_text(const char* key) {
    const json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) fail(key, "invalid type: " + describe(*v) + ", expected a string");
    return v->get<std::string>();
  }

  std::vector<std::string> text_list(const char* key) { return list_of(key, require(key)); }

  std::optional<std::vector<std::string>> opt_text_list(const char* key) {
    const json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return list_of(key, *v);
  }

  uint16_t count16(const char* key) {
    const json& v = require(key);
    if (v.is_number_unsigned()) {
      uint64_t n = v.get<uint64_t>();
      if (n > 65535) fail(key, "invalid value: " + describe(v) + ", expected u16");
      return static_cast<uint16_t>(n);
    }
    if (v.is_number_integer()) {  // only negative integers land here
      fail(key, "invalid value: " + describe(v) + ", expected u16");
    }
    fail(key, "invalid type: " + describe(v) + ", expected u16");
  }

 private:
  [[noreturn]] void fail(const char* key, const std::string& reason) {
    throw DecodeFailure{"invalid args `" + std::string(key) + "` for command `" + std::string(cmd_) + "`: " + reason};
  }

  const json* find(const char* key) {
    if (std::holds_alternative<RawBytes>(args_)) {
      fail(key, "command " + std::string(cmd_) + " expected a value for key " + key +
                    " but the IPC call used a bytes payload");
    }
    const json& obj = std::get<json>(args_);
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
  }

  const json& require(const char* key) {
    const json* v = find(key);
    if (!v) fail(key, "command " + std::string(cmd_) + " missing required key " + key);
    return *v;
  }

  std::vector<std::string> list_of(const char* key, const json& v) {
    if (!v.is_array()) fail(key, "invalid type: " + describe(v) + ", expected a sequence");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      if (!e.is_string()) fail(key, "invalid type: " + describe(e) + ", expected a string");
      out.push_back(e.get<std::string>());
    }
    return out;
  }

  std::string_view cmd_;
  const CallArgs& args_;
};

// A text answer may be a whole file: it is written as JSON in one pass, without
// an intermediate JSON value.
Answer answer_text(const Result<std::string>& r) {
  return r.ok() ? Answer::success(json_string(r.value())) : Answer::failure(r.error());
}
Answer answer_unit(const Status& r) { return r.ok() ? Answer::success("null") : Answer::failure(r.error()); }
template <class J>
Answer answer_json(const Result<J>& r) {
  return r.ok() ? Answer::success(r.value().dump()) : Answer::failure(r.error());
}

using Handler = Answer (*)(Decoder&, AppState&);

struct Command {
  std::string_view name;
  Handler run;
};

// The command table. Arguments are decoded in the order written here; the
// first one that fails is the one reported.
const std::array<Command, 28> kCommands{{
    {"login", [](Decoder&, AppState& s) { return answer_unit(login(app_for_calling_page(s))); }},
    {"check_auth", [](Decoder&, AppState&) { return answer_text(check_auth()); }},
    {"acp_spawn",
     [](Decoder& d, AppState& s) {
       auto workspace = d.text("workspace");
       auto program = d.opt_text("program");
       auto args = d.opt_text_list("args");
       return answer_text(acp_spawn(s.acp, s.app, workspace, program, args));
     }},
    {"acp_send",
     [](Decoder& d, AppState& s) {
       auto id = d.text("id");
       auto payload = d.text("payload");
       return answer_unit(acp_send(*s.acp, id, payload));
     }},
    {"acp_kill", [](Decoder& d, AppState& s) { return answer_unit(acp_kill(*s.acp, d.text("id"))); }},
    {"read_directory", [](Decoder& d, AppState&) { return answer_json(read_directory(d.text("path"))); }},
    {"read_file_content", [](Decoder& d, AppState&) { return answer_text(read_file_content(d.text("path"))); }},
    {"write_file_content",
     [](Decoder& d, AppState&) {
       auto path = d.text("path");
       auto content = d.text("content");
       return answer_unit(write_file_content(path, content));
     }},
    {"agent_read_file_content",
     [](Decoder& d, AppState&) {
       auto path = d.text("path");
       auto roots = d.text_list("roots");
       return answer_text(agent_read_file_content(path, roots));
     }},
    {"agent_write_file_content",
     [](Decoder& d, AppState&) {
       auto path = d.text("path");
       auto content = d.text("content");
       auto roots = d.text_list("roots");
       return answer_unit(agent_write_file_content(path, content, roots));
     }},
    {"agent_paths_inside",
     [](Decoder& d, AppState&) {
       auto paths = d.text_list("paths");
       auto roots = d.text_list("roots");
       return Answer::success(agent_paths_inside(paths, roots) ? "true" : "false");
     }},
    {"save_upload",
     [](Decoder& d, AppState&) {
       auto name = d.text("name");
       auto b64 = d.text("b64");
       return answer_text(save_upload(name, b64));
     }},
    {"load_app_state", [](Decoder&, AppState& s) { return answer_text(load_app_state(s.app)); }},
    {"save_app_state",
     [](Decoder& d, AppState& s) { return answer_unit(save_app_state(s.app, d.text("content"))); }},
    {"open_terminal", [](Decoder& d, AppState&) { return answer_unit(open_terminal(d.text("path"))); }},
    {"open_url", [](Decoder& d, AppState&) { return answer_unit(open_url(d.text("url"))); }},
    {"open_path", [](Decoder& d, AppState&) { return answer_unit(open_path(d.text("path"))); }},
    {"pty_spawn",
     [](Decoder& d, AppState& s) {
       auto workspace = d.text("workspace");
       auto command = d.opt_text("command");
       return answer_text(pty_spawn(*s.pty, s.app, workspace, command));
     }},
    {"pty_write",
     [](Decoder& d, AppState& s) {
       auto id = d.text("id");
       auto data = d.text("data");
       return answer_unit(pty_write(*s.pty, id, data));
     }},
    {"pty_resize",
     [](Decoder& d, AppState& s) {
       auto id = d.text("id");
       auto cols = d.count16("cols");
       auto rows = d.count16("rows");
       return answer_unit(pty_resize(*s.pty, id, cols, rows));
     }},
    {"pty_kill", [](Decoder& d, AppState& s) { return answer_unit(pty_kill(*s.pty, d.text("id"))); }},
    {"git_branches", [](Decoder& d, AppState&) { return answer_json(git_branches(d.text("path"))); }},
    {"transcribe_audio", [](Decoder& d, AppState&) { return answer_text(transcribe_audio(d.text("wavB64"))); }},
    {"resource_usage", [](Decoder&, AppState& s) { return answer_json(resource_usage(*s.acp, *s.quarn)); }},
    {"quarn_search_graph",
     [](Decoder& d, AppState&) {
       auto query = d.text("query");
       auto project = d.text("project");
       return answer_text(quarn_search_graph(query, project));
     }},
    {"quarn_index_repository",
     [](Decoder& d, AppState&) { return answer_text(quarn_index_repository(d.text("path"))); }},
    {"quarn_ui_ensure", [](Decoder&, AppState& s) { return answer_text(quarn_ui_ensure(*s.quarn)); }},
    {"memory_recall",
     [](Decoder& d, AppState&) {
       auto query = d.text("query");
       auto project = d.text("project");
       return answer_text(memory_recall(query, project));
     }},
}};

// Commands whose body waits on a child (a message for an agent or a terminal
// that may take its time): their answer comes later, and the calling thread
// is not held meanwhile. The same decoding as their entries above.
using LaterHandler = void (*)(Decoder&, AppState&, std::function<void(Answer)>&);

struct LaterCommand {
  std::string_view name;
  LaterHandler run;
};

const std::array<LaterCommand, 2> kLaterCommands{{
    {"acp_send",
     [](Decoder& d, AppState& s, std::function<void(Answer)>& done) {
       auto id = d.text("id");
       auto payload = d.text("payload");
       acp_send_later(*s.acp, id, std::move(payload), {},
                      [done = std::move(done)](Status r) { done(answer_unit(r)); });
     }},
    {"pty_write",
     [](Decoder& d, AppState& s, std::function<void(Answer)>& done) {
       auto id = d.text("id");
       auto data = d.text("data");
       pty_write_later(*s.pty, id, std::move(data), [done = std::move(done)](Status r) { done(answer_unit(r)); });
     }},
}};

}  // namespace

std::optional<Answer> dispatch_command(std::string_view name, const CallArgs& args, AppState& state) {
  for (const auto& c : kCommands) {
    if (c.name != name) continue;
    Decoder d(c.name, args);
    try {
      return c.run(d, state);
    } catch (const DecodeFailure& f) {
      return Answer::failure(f.text);
    }
  }
  return std::nullopt;
}

bool dispatch_command_later(std::string_view name, const CallArgs& args, AppState& state,
                            std::function<void(Answer)> done) {
  for (const auto& c : kLaterCommands) {
    if (c.name != name) continue;
    Decoder d(c.name, args);
    try {
      c.run(d, state, done);
    } catch (const DecodeFailure& f) {
      done(Answer::failure(f.text));
    }
    return true;
  }
  return false;
}

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

const std::vector<std::string_view>& command_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v;
    for (const auto& c : kCommands) v.push_back(c.name);
    return v;
  }();
  return names;
}

}  // namespace nalvo
