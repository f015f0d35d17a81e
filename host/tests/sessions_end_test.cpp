// What the user's sessions started ends with them: when the page that started
// them is replaced, and when the application closes. Through the headless
// bridge, with stand-ins that ignore the polite ways of being asked to end.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "fixtures/bridge_harness.hpp"
#include "platform/process.hpp"

using namespace nalvo_test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

bool running(pid_t pid) {
  auto p = nalvo::process_entry(pid);
  return p && p->state != 'Z';
}

// The process ids written so far into <dir>/<name>.pid files, by name.
std::map<std::string, pid_t> written_pids(const fs::path& dir) {
  std::map<std::string, pid_t> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".pid") continue;
    std::ifstream in(e.path());
    pid_t pid = 0;
    if (in >> pid && pid > 0) out[e.path().stem().string()] = pid;
  }
  return out;
}

// Waits until none of the written processes runs; answers those still
// running at `limit`, and kills them so that none outlives the test.
std::vector<std::string> still_running_after(const fs::path& dir, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::vector<std::string> left;
  do {
    left.clear();
    for (const auto& [name, pid] : written_pids(dir))
      if (running(pid)) left.push_back(name + " (" + std::to_string(pid) + ")");
    if (left.empty()) return left;
    std::this_thread::sleep_for(50ms);
  } while (Clock::now() < deadline);
  for (const auto& [name, pid] : written_pids(dir)) ::kill(pid, SIGKILL);
  return left;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

}  // namespace

// Agents asked for just before the page is replaced: the calls of the old
// page either start an agent that the replacement then ends, or are refused;
// none leaves an agent running that the new page knows nothing of.
TEST(SessionsEnd, AgentsAskedForJustBeforeThePageIsReplacedAllEnd) {
  constexpr int kSpawns = 20;
  fs::path dir = make_temp_dir("reload");
  Bridge b;
  for (int i = 0; i < kSpawns; ++i) {
    const std::string script = "echo $$ > agent" + std::to_string(i) + ".pid; trap '' TERM HUP; exec sleep 600";
    b.send("acp_spawn", {{"workspace", dir.string()}, {"program", "sh"}, {"args", {"-c", script}}}, i);
  }
  b.send_line(R"({"page": "replaced"})");
  int started = 0;
  for (int i = 0; i < kSpawns; ++i)
    if (b.answer_for(i).contains("ok")) ++started;
  EXPECT_EQ(b.next_answer("the page line"), json({{"ok", nullptr}}));
  std::printf("[figure] %d of %d agents started before the page was replaced\n", started, kSpawns);

  const auto left = still_running_after(dir, 5s);
  EXPECT_TRUE(left.empty()) << "still running: " << joined(left);
  EXPECT_EQ(b.call("resource_usage"), json({{"ok", json::array()}}));
  fs::remove_all(dir);
}
