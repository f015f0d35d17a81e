// memory_recall: one MCP session with the memory server per call.
#include <signal.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"
#include "tools/mcp.hpp"
#include "tools/tools.hpp"

namespace nalvo {

namespace {

using nlohmann::json;

json request(int64_t id, const char* method, std::optional<json> params = std::nullopt) {
  json m = json::object();
  m["id"] = id;
  m["jsonrpc"] = "2.0";
  m["method"] = method;
  if (params) m["params"] = std::move(*params);
  return m;
}

// The tool to call: the first name containing "recall", else the first
// containing "search", else the first.
std::optional<std::string> choose_tool(const std::vector<std::string>& names) {
  for (const char* word : {"recall", "search"})
    for (const auto& n : names)
      if (n.find(word) != std::string::npos) return n;
  if (names.empty()) return std::nullopt;
  return names.front();
}

// The first text of a tool result's content, when it has one.
std::optional<std::string> first_content_text(const json& result, bool any_item) {
  if (!result.is_object()) return std::nullopt;
  auto content = result.find("content");
  if (content == result.end() || !content->is_array()) return std::nullopt;
  for (const auto& item : *content) {
    if (item.is_object()) {
      auto t = item.find("text");
      if (t != item.end() && t->is_string()) return t->get<std::string>();
    }
    if (!any_item) break;
  }
  return std::nullopt;
}

Result<std::string> converse(int in, McpChannel::Receiver& rx, const std::string& query, const std::string& project,
                             std::chrono::steady_clock::duration limit) {
  // The server has as long to take a message as to answer one.
  const auto stall = std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(limit));
  json init_params = json::object();
  init_params["capabilities"] = json::object();
  init_params["clientInfo"] = json{{"name", "nalvo-code-desktop"}, {"version", "0.1.0"}};
  init_params["protocolVersion"] = "2024-11-05";
  if (auto s = mcp_send(in, request(1, "initialize", init_params), stall); !s) return std::move(s).take_error();
  if (auto r = mcp_wait_response(rx, 1, limit); !r) return std::move(r).take_error();

  json initialized = json::object();
  initialized["jsonrpc"] = "2.0";
  initialized["method"] = "notifications/initialized";
  if (auto s = mcp_send(in, initialized, stall); !s) return std::move(s).take_error();

  if (auto s = mcp_send(in, request(2, "tools/list"), stall); !s) return std::move(s).take_error();
  auto listed = mcp_wait_response(rx, 2, limit);
  if (!listed) return std::move(listed).take_error();
  std::vector<std::string> names;
  if (const json::json_pointer tools("/tools"); listed->is_object() && listed->contains(tools))
    names = collect_object_names((*listed)[tools]);
  auto tool = choose_tool(names);
  if (!tool) return err("nalvo-memory exposes no tools");

  json arguments = json::object();
  if (!project.empty()) arguments["project"] = project;
  arguments["query"] = query;
  json call_params = json::object();
  call_params["arguments"] = std::move(arguments);
  call_params["name"] = *tool;
  if (auto s = mcp_send(in, request(3, "tools/call", call_params), stall); !s) return std::move(s).take_error();
  auto called = mcp_wait_response(rx, 3, limit);
  if (!called) return std::move(called).take_error();

  // A tool that reports failure is not an answer.
  if (called->is_object() && called->value("isError", json(false)) == json(true))
    return err(first_content_text(*called, true).value_or("MCP error"));
  return first_content_text(*called, false).value_or("No results found.");
}

// Ends the server with what it started: the descendants still linked to it
// (found by their parents before anything ends, as an ended parent's children
// lose that link), then the server with its group, or with its cgroup where
// the host makes them, which nothing it started can leave.
void end_server(ChildProcess& server) {
  for (pid_t p : descendants_of(server.pid)) ::kill(p, SIGKILL);
  (void)server.kill();
  (void)server.wait();
}

}  // namespace

Result<std::string> memory_recall(const std::string& query, const std::string& project,
                                  std::chrono::steady_clock::duration limit) {
  const std::string program = cache_path("memory", "nalvo-memory");
  if (!path_exists(program)) return err("nalvo-memory not installed");

  SpawnOptions opts;
  opts.program = program;
  opts.in = Stdio::Pipe;
  opts.out = Stdio::Pipe;
  opts.err = Stdio::Null;
  auto started = spawn_process(opts);
  if (!started) return std::move(started).take_error();
  ChildProcess child = std::move(started).value();
  Fd in = std::move(child.stdin_fd);
  Fd out = std::move(child.stdout_fd);

  auto [tx, rx] = McpChannel::create();
  std::thread reader;
  try {
    reader = std::thread(memory_stdout_reader, std::move(tx), std::move(out));
  } catch (const std::system_error&) {
    thread_start_failed();
  }

  auto answer = converse(in.get(), rx, query, project, limit);

  // The reader stops once nothing wants its lines, even while something the
  // server left holds its output open; its descriptor closes with it.
  { McpChannel::Receiver gone = std::move(rx); }
  end_server(child);
  reader.join();
  in.reset();
  return answer;
}

}  // namespace nalvo
