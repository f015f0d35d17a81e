// Stand-in for an MCP server over stdio, driven by a scenario file:
//   standin-mcp-server --scenario <file.json>
// Every line received is appended to the scenario's "log" as it came. For each
// message with a "method", the lines of "replies"[method] are written in order,
// "$ID" replaced by the message's id as JSON. A line starting with "@" is a
// directive: "@exit" ends the server, "@sleep:<ms>" pauses, "@hex:<bytes>"
// writes raw bytes (no line feed added). "at_start" lines are written first.
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

using nlohmann::json;

namespace {

void write_raw(const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(1, s.data() + off, s.size() - off);
    if (n <= 0) std::exit(0);
    off += static_cast<size_t>(n);
  }
}

void play(const json& lines, const std::string& id) {
  if (!lines.is_array()) return;
  for (const auto& l : lines) {
    std::string line = l.get<std::string>();
    if (line == "@exit") std::exit(0);
    if (line.rfind("@sleep:", 0) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(line.substr(7))));
      continue;
    }
    if (line.rfind("@hex:", 0) == 0) {
      std::string bytes;
      for (size_t i = 5; i + 1 < line.size(); i += 2) bytes += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
      write_raw(bytes);
      continue;
    }
    for (size_t p; (p = line.find("$ID")) != std::string::npos;) line.replace(p, 3, id);
    write_raw(line + "\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::string(argv[1]) != "--scenario") {
    std::cerr << "usage: standin-mcp-server --scenario <file>\n";
    return 2;
  }
  json scenario;
  {
    std::ifstream in(argv[2]);
    scenario = json::parse(in, nullptr, false);
  }
  if (scenario.is_discarded()) return 2;
  std::ofstream log;
  if (scenario.contains("log")) log.open(scenario["log"].get<std::string>(), std::ios::app);
  const json replies = scenario.value("replies", json::object());
  play(scenario.value("at_start", json::array()), "null");

  std::string line;
  while (std::getline(std::cin, line)) {
    if (log.is_open()) {
      log << line << "\n";
      log.flush();
    }
    json msg = json::parse(line, nullptr, false);
    if (msg.is_discarded() || !msg.is_object() || !msg.contains("method")) continue;
    const std::string id = msg.contains("id") ? msg["id"].dump() : "null";
    play(replies.value(msg["method"].get<std::string>(), json::array()), id);
  }
  return 0;
}
