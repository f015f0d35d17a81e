#include "lib/dispatch.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>

#include "acp/acp.hpp"
#include "acp/permission_paths.hpp"
#include "auth/auth.hpp"
#include "desktop/handoffs.hpp"
#include "files/agent_guard.hpp"
#include "files/files.hpp"
#include "files/fs_util.hpp"
#include "lib/stop_sessions.hpp"
#include "platform/session_registry.hpp"
#include "platform/text.hpp"
#include "platform/tool_slots.hpp"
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

  // A whole number; one past what 64 bits hold counts as the largest they do.
  std::optional<int64_t> opt_whole(const char* key) {
    const json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (v->is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(v->get<uint64_t>(), INT64_MAX));
    if (v->is_number_integer()) return v->get<int64_t>();
    fail(key, "invalid type: " + describe(*v) + ", expected i64");
  }

  // Files attached for an agent: [{place, identity}, …], texts both.
  std::vector<files::AttachedFile> attached_files(const char* key) {
    const json* v = find(key);
    std::vector<files::AttachedFile> out;
    if (!v || v->is_null()) return out;
    if (!v->is_array()) fail(key, "invalid type: " + describe(*v) + ", expected a sequence");
    for (const auto& e : *v) {
      if (!e.is_object()) fail(key, "invalid type: " + describe(e) + ", expected a map");
      files::AttachedFile file;
      for (auto [field, into] : {std::pair{"place", &file.place}, std::pair{"identity", &file.identity}}) {
        auto it = e.find(field);
        if (it == e.end()) fail(key, std::string("missing field `") + field + "`");
        if (!it->is_string()) fail(key, "invalid type: " + describe(*it) + ", expected a string");
        *into = it->get<std::string>();
      }
      out.push_back(std::move(file));
    }
    return out;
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

using Done = std::function<void(Answer)>;

// The longest text of a call's arguments, unless its row says more (see the
// bounds before the command table): one path, id or typed query, or a few. A
// path is at most files::kMaxPathBytes (4,095 bytes), 24 KiB when every byte
// is a control character, so this holds forty such paths and thousands of
// ordinary ones. Also the bound of the framework's operations and of names
// not in the table.
constexpr std::size_t kShortCallText = std::size_t{1} << 20;

}  // namespace

// One command. Exactly one of `now` and `later` is set.
struct Command {
  std::string_view name;
  // The lane its calls run in; none when `family` is empty.
  Lane lane = {};
  // A body that answers at once.
  Answer (*now)(Decoder&, AppState&) = nullptr;
  // A body that waits on a child (a message for an agent or a terminal that
  // may take its time): it decodes its arguments, then hands `done` on, to be
  // called later, once, from another thread.
  void (*later)(Decoder&, AppState&, Done& done) = nullptr;
  // Runs as the call is queued, before it waits for its lane; a call whose
  // arguments it cannot read skips it (the body then says what is wrong).
  void (*before)(Decoder&, AppState&) = nullptr;
  // Whether a call of a page that has been replaced still runs.
  bool runs_for_replaced_page = false;
  // The program outside the host that its body (`now`) waits on. The body
  // then runs on that program's own threads (tool_slots), never on a command
  // thread: the command thread is free at once, and the call keeps its lane
  // until it is answered.
  const OutsideTool* tool = nullptr;
  // The longest JSON text of its arguments that a call takes, in bytes (see
  // the bounds below): the carrier refuses a longer one.
  std::size_t longest_text = kShortCallText;
};

namespace {

// Reads and writes of one file share its lane, however the path is spelled,
// so that a read sent after a write of the same file sees it; other files'
// calls run side by side.
constexpr Lane kFileLane{"file ", "path", &files::same_file_key};
constexpr Lane kAgentLane{"agent ", "id"};
constexpr Lane kTerminalLane{"terminal ", "id"};
constexpr Lane kStateLane{"state"};

// The programs outside the host that commands wait on: how many calls of each
// run at once, how many may wait for a slot, and for how long.
using namespace std::chrono_literals;
// One search at a time from the panel; each call is a server of its own. A
// call waits no longer than the server has to answer one request.
constexpr OutsideTool kMemoryTool{"nalvo-memory", 2, 8, 20s};
// The repository section asks for each of an agent's folders at once, every
// 10 s, and an agent may have dozens of folders: a run of git takes
// milliseconds, so many may wait. A call whose git hangs gives its slot back
// at its deadline (kGitDeadline, 10 s).
constexpr OutsideTool kGitTool{"git", 4, 512, 30s};
// Searches and indexing; an indexing of a large repository takes minutes, so
// a search still has a slot beside it. A search call has 30 s for all its runs
// (kQuarnSearchDeadline), an indexing an hour (kQuarnIndexDeadline).
constexpr OutsideTool kGraphTool{"Quarn", 2, 8, 60s};
// Starting the UI server waits for it up to 50 probes; its lane already keeps
// its calls one at a time.
constexpr OutsideTool kGraphUiTool{"Quarn UI", 1, 1, 90s};
// A first use fetches the program and its model; transcriptions are heavy.
// A run has a deadline sized to its recording (transcription_deadline).
constexpr OutsideTool kTranscriberTool{"whisper-cli", 2, 4, 120s};
// The resources popover asks again every few seconds. A run of ps has 5 s
// (kPsDeadline).
constexpr OutsideTool kProcessListTool{"ps", 2, 4, 10s};

// The longest text of each command's arguments, as the JSON text the page
// makes of them, each sized from the longest the page makes for that command
// in ordinary use. A JSON text holds no raw control character, so one escaped
// again inside a string takes at most two bytes a byte (a quote or a
// backslash); a text that is not JSON yet takes six for a control character.

// {"name":"<a file name: 255 bytes, six a byte at worst>","b64":"<base64>"}:
// an upload's base64 (kMaxUploadBytes decoded), its name, and the braces.
constexpr std::size_t kUploadCallText = kMaxUploadText + 6 * 255 + 64;

// {"content":"<the state>"}: the page keeps the state it saves within
// kMaxStateText bytes of JSON text, escaped once more here: 64 MiB + 64.
constexpr std::size_t kStateCallText = 2 * kMaxStateText + 64;

// {"id":"<agent>","payload":"<line>"}: the longest line the page sends an
// agent is its answer to a read of the largest file the host reads,
// {"jsonrpc":"2.0","id":<the request's id>,"result":{"content":"<text>"}},
// whose text is at most files::kMaxAnswerBytes of JSON text; the rest of the
// line (the agent's request id included) and of the call fit in kLineRoom.
// The line is escaped once more inside the call: 128 MiB + 192 KiB. A prompt
// is far below: its text as typed (an ordinary paste is a few MiB, escaped
// twice) and a link for each attached file; a permission's answer is a few
// hundred bytes.
constexpr std::size_t kLineRoom = std::size_t{64} << 10;
constexpr std::size_t kAgentSendCallText = 2 * (files::kMaxAnswerBytes + kLineRoom) + kLineRoom;

// {"path":"<path>","content":"<text>"}: the editor writes back a file it
// read, whose text came as at most files::kMaxAnswerBytes of JSON text; 1 MiB
// more holds the path and what the user typed into it. (The audit trail, the
// other such write, is a line per chat item: a few MiB for the longest chat.)
constexpr std::size_t kFileWriteCallText = files::kMaxAnswerBytes + (std::size_t{1} << 20);

// {"path":"<path>","content":"<text>","roots":[…]}: the text an agent asked
// to write came in one line of its output, at most kAcpMaxOutputLine of JSON
// text, and is no longer when written again; 1 MiB more holds the path and
// the agent's folders.
constexpr std::size_t kAgentWriteCallText = kAcpMaxOutputLine + (std::size_t{1} << 20);

// {"paths":[…],"roots":[…]}: the places one tool call of an agent names,
// asked about before it runs by itself: 100,000 paths of 160 bytes. One
// refused is asked of the user instead.
constexpr std::size_t kPathsCallText = std::size_t{16} << 20;

// {"id":"<terminal>","data":"<text>"}: what is typed or pasted into a
// terminal (the page sends nothing to one yet): a pasted log or file of a few
// MiB, six bytes a control character at worst.
constexpr std::size_t kTerminalWriteCallText = std::size_t{16} << 20;

// {"wavB64":"<base64>"}: the page's recording, 16 kHz, 16-bit, one channel
// (32,000 bytes a second) after a 44-byte header, in base64. The page sets no
// limit to a recording; an hour of dictation is taken: 146.5 MiB.
constexpr std::size_t kLongestRecordingSeconds = 3600;
constexpr std::size_t kLongestRecording = 44 + kLongestRecordingSeconds * 32000;
constexpr std::size_t kRecordingCallText = (kLongestRecording + 2) / 3 * 4 + 64;

// The command table. Arguments are decoded in the order written here; the
// first one that fails is the one reported.
const std::array<Command, 29> kCommands{{
    {.name = "login",
     .lane = {"sign-in"},
     .now = [](Decoder&, AppState& s) { return answer_unit(login(app_for_calling_page(s))); }},
    {.name = "check_auth", .now = [](Decoder&, AppState&) { return answer_text(check_auth()); }},
    {.name = "acp_spawn",
     .now =
         [](Decoder& d, AppState& s) {
           auto workspace = d.text("workspace");
           auto program = d.opt_text("program");
           auto args = d.opt_text_list("args");
           return answer_text(acp_spawn(s.acp, s.app, workspace, program, args));
         }},
    {.name = "acp_send",
     .lane = kAgentLane,
     .later =
         [](Decoder& d, AppState& s, Done& done) {
           auto id = d.text("id");
           auto payload = d.text("payload");
           acp_send_later(*s.acp, id, std::move(payload), {},
                          [done = std::move(done)](Status r) { done(answer_unit(r)); });
         },
     .longest_text = kAgentSendCallText},
    // A kill must not wait behind its agent's sends: it ends them first.
    {.name = "acp_kill",
     .lane = kAgentLane,
     .now = [](Decoder& d, AppState& s) { return answer_unit(acp_kill(*s.acp, d.text("id"))); },
     .before = [](Decoder& d, AppState& s) { acp_interrupt(*s.acp, d.text("id")); }},
    {.name = "read_directory", .now = [](Decoder& d, AppState&) { return answer_json(read_directory(d.text("path"))); }},
    {.name = "read_file_content",
     .lane = kFileLane,
     .now = [](Decoder& d, AppState&) { return answer_text(read_file_content(d.text("path"))); }},
    {.name = "write_file_content",
     .lane = kFileLane,
     .now =
         [](Decoder& d, AppState&) {
           auto path = d.text("path");
           auto content = d.text("content");
           return answer_unit(write_file_content(path, content));
         },
     .longest_text = kFileWriteCallText},
    {.name = "agent_read_file_content",
     .lane = kFileLane,
     .now =
         [](Decoder& d, AppState&) {
           auto path = d.text("path");
           auto roots = d.text_list("roots");
           auto files = d.attached_files("files");
           LineRequest lines;
           lines.line = d.opt_whole("line");
           lines.limit = d.opt_whole("limit");
           return answer_text(agent_read_file_content(path, roots, files, lines));
         }},
    {.name = "agent_write_file_content",
     .lane = kFileLane,
     .now =
         [](Decoder& d, AppState&) {
           auto path = d.text("path");
           auto content = d.text("content");
           auto roots = d.text_list("roots");
           return answer_unit(agent_write_file_content(path, content, roots));
         },
     .longest_text = kAgentWriteCallText},
    {.name = "agent_paths_inside",
     .now =
         [](Decoder& d, AppState&) {
           auto paths = d.text_list("paths");
           auto roots = d.text_list("roots");
           return Answer::success(agent_paths_inside(paths, roots) ? "true" : "false");
         },
     .longest_text = kPathsCallText},
    {.name = "resolve_attached_files",
     .now = [](Decoder& d, AppState&) { return Answer::success(resolve_attached_files(d.text_list("paths")).dump()); }},
    {.name = "save_upload",
     .now =
         [](Decoder& d, AppState&) {
           auto name = d.text("name");
           auto b64 = d.text("b64");
           return answer_text(save_upload(name, b64));
         },
     .longest_text = kUploadCallText},
    {.name = "load_app_state",
     .lane = kStateLane,
     .now = [](Decoder&, AppState& s) { return answer_text(load_app_state(s.app)); }},
    // The old page's last save still lands when it is replaced.
    {.name = "save_app_state",
     .lane = kStateLane,
     .now = [](Decoder& d, AppState& s) { return answer_unit(save_app_state(s.app, d.text("content"))); },
     .runs_for_replaced_page = true,
     .longest_text = kStateCallText},
    {.name = "open_terminal", .now = [](Decoder& d, AppState&) { return answer_unit(open_terminal(d.text("path"))); }},
    {.name = "open_url", .now = [](Decoder& d, AppState&) { return answer_unit(open_url(d.text("url"))); }},
    {.name = "open_path", .now = [](Decoder& d, AppState&) { return answer_unit(open_path(d.text("path"))); }},
    {.name = "pty_spawn",
     .now =
         [](Decoder& d, AppState& s) {
           auto workspace = d.text("workspace");
           auto command = d.opt_text("command");
           return answer_text(pty_spawn(*s.pty, s.app, workspace, command));
         }},
    {.name = "pty_write",
     .lane = kTerminalLane,
     .later =
         [](Decoder& d, AppState& s, Done& done) {
           auto id = d.text("id");
           auto data = d.text("data");
           pty_write_later(*s.pty, id, std::move(data), [done = std::move(done)](Status r) { done(answer_unit(r)); });
         },
     .longest_text = kTerminalWriteCallText},
    {.name = "pty_resize",
     .lane = kTerminalLane,
     .now =
         [](Decoder& d, AppState& s) {
           auto id = d.text("id");
           auto cols = d.count16("cols");
           auto rows = d.count16("rows");
           return answer_unit(pty_resize(*s.pty, id, cols, rows));
         }},
    // A kill must not wait behind its terminal's writes: it ends them first.
    {.name = "pty_kill",
     .lane = kTerminalLane,
     .now = [](Decoder& d, AppState& s) { return answer_unit(pty_kill(*s.pty, d.text("id"))); },
     .before = [](Decoder& d, AppState& s) { pty_interrupt(*s.pty, d.text("id")); }},
    {.name = "git_branches", .now = [](Decoder& d, AppState&) { return answer_json(git_branches(d.text("path"))); },
     .tool = &kGitTool},
    {.name = "transcribe_audio",
     .now = [](Decoder& d, AppState&) { return answer_text(transcribe_audio(d.text("wavB64"))); },
     .tool = &kTranscriberTool,
     .longest_text = kRecordingCallText},
    {.name = "resource_usage",
     .now = [](Decoder&, AppState& s) { return answer_json(resource_usage(*s.acp, *s.quarn)); },
     .tool = &kProcessListTool},
    {.name = "quarn_search_graph",
     .now =
         [](Decoder& d, AppState&) {
           auto query = d.text("query");
           auto project = d.text("project");
           return answer_text(quarn_search_graph(query, project));
         },
     .tool = &kGraphTool},
    {.name = "quarn_index_repository",
     .now = [](Decoder& d, AppState&) { return answer_text(quarn_index_repository(d.text("path"))); },
     .tool = &kGraphTool},
    // The sidecar's UI server has one slot: one start at a time.
    {.name = "quarn_ui_ensure",
     .lane = {"graph ui"},
     .now = [](Decoder&, AppState& s) { return answer_text(quarn_ui_ensure(*s.quarn)); },
     .tool = &kGraphUiTool},
    {.name = "memory_recall",
     .now =
         [](Decoder& d, AppState&) {
           auto query = d.text("query");
           auto project = d.text("project");
           return answer_text(memory_recall(query, project));
         },
     .tool = &kMemoryTool},
}};

}  // namespace

const Command* find_command(std::string_view name) {
  for (const auto& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

void before_queueing(const Command& command, const CallArgs& args, AppState& state) {
  if (!command.before) return;
  Decoder d(command.name, args);
  try {
    command.before(d, state);
  } catch (const DecodeFailure&) {
  }
}

bool runs_for_replaced_page(const Command& command) { return command.runs_for_replaced_page; }

namespace {

// The command's body, a failure to decode its arguments answered.
void run_body(const Command& command, const CallArgs& args, AppState& state, Done& done) {
  Decoder d(command.name, args);
  try {
    if (command.later) return command.later(d, state, done);
    done(command.now(d, state));
  } catch (const DecodeFailure& f) {
    done(Answer::failure(f.text));
  }
}

// A body that waits on a program outside the host runs on that program's
// threads, for the page that made the call; a call that waited there while
// its page was replaced is refused as the command threads refuse it.
void run_on_tool(const Command& command, const CallArgs& args, AppState& state, Done done) {
  auto answer = std::make_shared<Done>(std::move(done));
  const std::optional<std::uint64_t> page = calling_page();
  tool_slots(*command.tool)
      .run(
          [&command, args, &state, answer, page, shown = state.page] {
            if (page && *page != shown->load() && !command.runs_for_replaced_page)
              return (*answer)(Answer::failure(kPageReplaced));
            std::optional<CallingPage> calling;
            if (page) calling.emplace(*page);
            try {
              run_body(command, args, state, *answer);
            } catch (const std::exception& e) {
              (*answer)(Answer::failure(e.what()));
            }
          },
          [answer](std::string refused) { (*answer)(Answer::failure(std::move(refused))); });
}

}  // namespace

void run_command(const Command& command, const CallArgs& args, AppState& state, Done done) {
  if (command.tool) return run_on_tool(command, args, state, std::move(done));
  run_body(command, args, state, done);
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

std::span<const LaneRule> lane_rules() {
  static const std::vector<LaneRule> rules = [] {
    std::vector<LaneRule> v;
    for (const auto& c : kCommands)
      if (!c.lane.family.empty()) v.push_back({c.name, c.lane});
    return v;
  }();
  return rules;
}

std::size_t longest_call_text(std::string_view name) {
  const Command* command = find_command(name);
  return command ? command->longest_text : kShortCallText;
}

std::string call_lane(std::string_view name, const CallArgs& args) {
  return LaneTable(lane_rules()).of_call(name, std::get_if<nlohmann::json>(&args));
}

}  // namespace nalvo
