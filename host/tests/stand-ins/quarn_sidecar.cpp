// Stand-in for the codebase-graph sidecar, driven by a scenario file:
//   standin-quarn-sidecar --scenario <file.json> <the sidecar's own arguments>
// Every run appends its arguments as one JSON line to the scenario's "log".
//   --ui=true --port=N   "ui": {"delay_ms", "reply" ("HTTP/1.1 200 OK", any status
//                        line, "never" to stay up without listening, "exit" to
//                        end at once), "lifetime_ms"}
//   cli <sub> ...        "cli": {"list_projects": R, "index_repository": R,
//                        "search_graph": {"<project>": R}} with R = {"stdout",
//                        "stderr", "code", "delay_ms" (a pause before answering)}
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;

namespace {

int answer(const json& r) {
  if (!r.is_object()) {
    std::cerr << "no fixture for this command line";
    return 9;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(r.value("delay_ms", 0)));
  std::cout << r.value("stdout", "");
  std::cerr << r.value("stderr", "");
  std::cout.flush();
  std::cerr.flush();
  return r.value("code", 0);
}

int serve_ui(const json& ui, int port) {
  const auto lifetime = std::chrono::milliseconds(ui.value("lifetime_ms", 30000));
  const auto start = std::chrono::steady_clock::now();
  const std::string reply = ui.value("reply", "HTTP/1.1 200 OK");
  if (reply == "exit") return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(ui.value("delay_ms", 0)));
  if (reply == "never") {
    std::this_thread::sleep_for(lifetime);
    return 0;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    std::perror("bind");
    return 3;
  }
  timeval tv{0, 200 * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string response = reply + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  while (std::chrono::steady_clock::now() - start < lifetime) {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    char buf[1024];
    (void)::recv(c, buf, sizeof buf, 0);
    (void)::send(c, response.data(), response.size(), MSG_NOSIGNAL);
    ::close(c);
  }
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::string(argv[1]) != "--scenario") {
    std::cerr << "usage: standin-quarn-sidecar --scenario <file> args...\n";
    return 2;
  }
  json scenario;
  {
    std::ifstream in(argv[2]);
    scenario = json::parse(in, nullptr, false);
  }
  if (scenario.is_discarded()) scenario = json::object();
  std::vector<std::string> args(argv + 3, argv + argc);
  if (scenario.contains("log")) {
    std::ofstream log(scenario["log"].get<std::string>(), std::ios::app);
    log << json(args).dump() << "\n";
  }
  if (!args.empty() && args[0] == "--ui=true") {
    int port = 0;
    for (const auto& a : args)
      if (a.rfind("--port=", 0) == 0) port = std::stoi(a.substr(7));
    return serve_ui(scenario.value("ui", json::object()), port);
  }
  if (args.size() >= 2 && args[0] == "cli") {
    const json cli = scenario.value("cli", json::object());
    const json fixture = cli.value(args[1], json());
    if (args[1] == "search_graph" && args.size() >= 4 && fixture.is_object())
      return answer(fixture.value(args[3], json()));
    return answer(fixture);
  }
  std::cerr << "unexpected command line";
  return 2;
}
