// nalvo-bridge: runs the real command layer over standard input and output.
// Each input line is one call {"cmd": name, "args": value}; each answer is one
// line {"ok": value} or {"err": "text"}; every host event is printed as a line
// {"event": name, "payload": value} as soon as it is emitted.
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "lib/bridge_router.hpp"
#include "lib/dispatch.hpp"
#include "platform/paths.hpp"

namespace {

std::mutex g_out;

void print_line(const std::string& line) {
  std::lock_guard<std::mutex> g(g_out);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class PrintSink : public nalvo::EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    print_line("{\"event\":" + nlohmann::json(std::string(event)).dump() + ",\"payload\":" + payload_json + "}");
  }
};

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  nalvo::AppState state;
  state.app.sink = std::make_shared<PrintSink>();
  state.app.data_dir = nalvo::app_data_dir();
  state.app.legacy_data_dir = nalvo::legacy_app_data_dir();
  nalvo::HeadlessPlugins plugins;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    nlohmann::json call;
    try {
      call = nlohmann::json::parse(line);
    } catch (const std::exception& e) {
      print_line(nlohmann::json{{"err", std::string("bad call line: ") + e.what()}}.dump());
      continue;
    }
    if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
      print_line(R"({"err":"bad call line: expected {\"cmd\": name, \"args\": value}"})");
      continue;
    }
    nalvo::CallArgs args = call.contains("args") ? call["args"] : nlohmann::json::object();
    if (call.contains("bytes") && call["bytes"].is_string()) args = nalvo::RawBytes{call["bytes"].get<std::string>()};
    nalvo::Answer a = nalvo::route_call(call["cmd"].get<std::string>(), args, state, plugins);
    if (a.ok)
      print_line("{\"ok\":" + a.body + "}");
    else
      print_line(nlohmann::json{{"err", a.body}}.dump());
  }
  return 0;
}
