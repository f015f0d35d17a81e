// The bound of each command's call through nalvo-bridge, which is given the
// window's table: a call at its command's bound is taken and one byte more is
// refused naming the command, and the longest texts the page makes in
// ordinary use go through whole (the saved state escaped at its worst, the
// page's answer to an agent's read of the largest file it may read).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "files/files.hpp"
#include "files/fs_util.hpp"
#include "fixtures/bridge_harness.hpp"
#include "lib/dispatch.hpp"

using namespace nalvo_test;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh home for a bridge: its data folder (the state file) within it.
struct Home {
  fs::path top = fs::canonical(make_temp_dir("bounds"));
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"HOME", top.string()}, {"XDG_DATA_HOME", (top / "data").string()}, {"TMPDIR", top.string()}};
  }
  fs::path state() const { return top / "data/com.nalvo.workspace/state.json"; }
  ~Home() { fs::remove_all(top); }
};

}  // namespace

TEST(CallBounds, ACallAtItsCommandsBoundIsTakenAndOneByteMoreRefusedNamingIt) {
  Home home;
  Bridge b(home.env());
  // [command, the argument padded to the size, the other arguments]: a call
  // taken reaches the body, which answers what it makes of a path that long.
  struct Case {
    const char* cmd;
    const char* key;
    json other;
  };
  const Case cases[] = {
      {"read_directory", "path", json::object()},
      {"agent_paths_inside", "paths", {{"roots", json::array({"/nowhere"})}}},
  };
  for (const auto& c : cases) {
    const size_t bound = nalvo::longest_call_text(c.cmd);
    for (size_t size : {bound, bound + 1}) {
      json args = c.other;
      const bool list = std::string(c.key) == "paths";
      args[c.key] = list ? json::array({"/"}) : json("/");
      // Padded to the size: the JSON text grows by one byte a byte of the path.
      const size_t at = args.dump().size();
      ASSERT_LE(at, size);
      std::string path = "/" + std::string(size - at, 'p');
      args[c.key] = list ? json::array({path}) : json(path);
      ASSERT_EQ(args.dump().size(), size);
      json got = b.call(c.cmd, args);
      if (size > bound) {
        EXPECT_EQ(got, json({{"err", "bridge call refused: the arguments of " + std::string(c.cmd) +
                                         " are longer than its bound of " + std::to_string(bound) + " bytes"}}))
            << c.cmd;
      } else {
        EXPECT_EQ(got.dump().find("longer than its bound"), std::string::npos) << c.cmd;
      }
    }
  }
}

TEST(CallBounds, TheLongestStateEscapedAtItsWorstIsSavedExactlyAndSavedAgainOnceLoaded) {
  // The page keeps the state it saves within kMaxStateText bytes. Quotes and
  // backslashes take two bytes each once escaped in the call: a call text of
  // twice the state. The state is a JSON text (the host answers only one that
  // parses): a string of escaped quotes.
  Home home;
  Bridge b(home.env());
  std::string state(nalvo::kMaxStateText, '"');
  for (size_t i = 1; i + 1 < state.size(); i += 2) state[i] = '\\';
  ASSERT_TRUE(json::accept(state));
  ASSERT_GE(json({{"content", state}}).dump().size(), 2 * nalvo::kMaxStateText);
  EXPECT_EQ(b.call("save_app_state", {{"content", state}}, 120s), json({{"ok", nullptr}}));
  EXPECT_TRUE(slurp(home.state()) == state);
  json loaded = b.call("load_app_state", json::object(), 120s);
  ASSERT_TRUE(loaded.contains("ok") && loaded["ok"].is_string());
  EXPECT_TRUE(loaded["ok"].get_ref<const std::string&>() == state);
  EXPECT_EQ(b.call("save_app_state", {{"content", std::move(loaded["ok"])}}, 120s), json({{"ok", nullptr}}));
  EXPECT_TRUE(slurp(home.state()) == state);
}

TEST(CallBounds, ThePagesAnswerToAnAgentsReadOfTheLargestFileReachesTheAgentWhole) {
  // The largest file an agent may read, every byte a quote: its answer is the
  // longest JSON text the host gives (kMaxAnswerBytes), and the page's line
  // answering the agent holds it, escaped once more inside the call.
  Home home;
  Bridge b(home.env());
  const fs::path work = home.top / "work";
  fs::create_directories(work);
  std::ofstream(work / "big.txt", std::ios::binary) << std::string(nalvo::files::kMaxReadBytes, '"');
  json read = b.call("agent_read_file_content", {{"path", (work / "big.txt").string()}, {"roots", {work.string()}}},
                     120s);
  ASSERT_TRUE(read.contains("ok")) << read.dump().substr(0, 300);
  ASSERT_EQ(json(read["ok"]).dump().size(), nalvo::files::kMaxAnswerBytes + 2);
  std::string line = json{{"jsonrpc", "2.0"}, {"id", 7}, {"result", {{"content", std::move(read["ok"])}}}}.dump();
  read = nullptr;

  // Every quote of the file is \" in the line and \\\" in the call: twice the
  // answer's text.
  ASSERT_GT(line.size(), nalvo::files::kMaxAnswerBytes);

  // An agent that keeps the line it is sent, then says so.
  const std::string keep = "head -c " + std::to_string(line.size() + 1) + " > got && echo kept";
  json spawned = b.call("acp_spawn", {{"workspace", work.string()}, {"program", "sh"}, {"args", {"-c", keep}}});
  ASSERT_TRUE(spawned.contains("ok")) << spawned.dump();
  const std::string id = spawned["ok"];
  EXPECT_EQ(b.call("acp_send", {{"id", id}, {"payload", line}}, 120s), json({{"ok", nullptr}}));
  EXPECT_TRUE(b.wait_event([&](const json& e) { return e["event"] == "acp:message" && e["payload"]["payload"] == "kept"; },
                           60s));
  EXPECT_TRUE(slurp(work / "got") == line + "\n");
}
