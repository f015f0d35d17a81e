// nalvo-bridge itself under faults, with real child processes: the calls on
// one file keep their order whatever spelling of its path each uses, a line it
// cannot read is answered and passed over, and SIGTERM or SIGINT end its
// agents and terminals before the bridge ends.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "fixtures/bridge_harness.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

using namespace nalvo_test;
namespace fs = std::filesystem;

namespace {

// A process that still runs: listed, and not a zombie.
bool running(pid_t pid) {
  auto p = nalvo::process_entry(pid);
  return p && p->state != 'Z';
}

// Ends the processes a test started, whatever became of the test.
struct Leftovers {
  std::vector<pid_t> pids;
  ~Leftovers() {
    for (pid_t pid : pids)
      if (running(pid)) ::kill(pid, SIGKILL);
  }
};

}  // namespace

// A write followed by a read of the same file under another spelling: "//",
// "." and "..", a link to its folder or to the file, and a file that is not
// there before its write.
// Each read answers what the write before it wrote, for the page's commands
// and the agents' alike.
TEST(BridgeFaults, CallsOnOneFileKeepTheirOrderWhateverTheSpellingOfItsPath) {
  const fs::path dir = fs::canonical(make_temp_dir("lanes"));
  const std::string top = dir.string(), ws = top + "/ws";
  fs::create_directories(ws + "/sub");
  fs::create_directory_symlink(ws, top + "/link-ws");
  { std::ofstream(ws + "/f.txt") << "at first"; }
  fs::create_symlink("f.txt", ws + "/f-link.txt");
  struct Case {
    std::string written, read;
  };
  const Case cases[] = {
      {ws + "/f.txt", ws + "//f.txt"},
      {ws + "/f.txt", ws + "/./f.txt"},
      {ws + "//f.txt", ws + "/sub/../f.txt"},
      {ws + "/f.txt", top + "/link-ws/f.txt"},
      {top + "/link-ws/./f.txt", ws + "/f-link.txt"},
      {ws + "/new.txt", ws + "//new.txt"},
      {top + "/link-ws/new2.txt", ws + "/sub/../new2.txt"},
  };
  const std::pair<const char*, const char*> commands[] = {
      {"write_file_content", "read_file_content"},
      {"agent_write_file_content", "agent_read_file_content"},
      {"write_file_content", "agent_read_file_content"},
  };
  const json roots = json::array({ws});
  auto args = [&](const std::string& cmd, const std::string& path) {
    json a{{"path", path}};
    if (cmd.rfind("agent_", 0) == 0) a["roots"] = roots;
    return a;
  };
  Bridge b;
  // Sent all at once: a read that is not held behind the write before it
  // runs while that write is still under way.
  std::vector<std::string> written;
  for (const auto& c : cases) {
    for (const auto& [write, read] : commands) {
      std::string content(4 << 20, static_cast<char>('a' + written.size() % 26));
      content += " #" + std::to_string(written.size());
      json w = args(write, c.written);
      w["content"] = content;
      b.send(write, w);
      b.send(read, args(read, c.read));
      written.push_back(std::move(content));
    }
  }
  size_t k = 0;
  for (const auto& c : cases) {
    for (const auto& [write, read] : commands) {
      SCOPED_TRACE(std::string(write) + " " + c.written + ", then " + read + " " + c.read);
      EXPECT_EQ(b.next_answer(write), json({{"ok", nullptr}}));
      json got = b.next_answer(read);
      ASSERT_TRUE(got.contains("ok")) << got.dump().substr(0, 300);
      const std::string text = got["ok"];
      EXPECT_TRUE(text == written[k]) << "read " << text.size() << " bytes ending in \""
                                      << text.substr(text.size() - std::min<size_t>(text.size(), 12))
                                      << "\" after the write ending in \"" << written[k].substr(written[k].size() - 12)
                                      << "\"";
      ++k;
    }
  }
  fs::remove_all(dir);
}

// Lines that are not calls: bytes that are not UTF-8 (which once ended the
// bridge), a line cut short, text that is no JSON. Each is answered with one
// error, carrying the line's id when one can be read from it, and the call
// after it is answered as usual.
TEST(BridgeFaults, ALineItCannotReadIsAnsweredAndTheNextOneRead) {
  struct Case {
    std::string line;
    std::optional<json> id;
    std::string reason;  // a part of the error text
  };
  const Case cases[] = {
      {"{\"id\":1,\"cmd\":\"read_directory\",\"args\":{\"path\":\"/tmp/\xFF\"}}", json(1), "ill-formed UTF-8"},
      {"{\"cmd\":\"read_directory\",\"args\":{\"path\":\"caf\xC3\"},\"id\":\"two\"}", json("two"), "UTF-8"},
      {"{\"id\":[3,\"\xFE\"],\"cmd\":\"read_directory\"}", json::array({3, "\xEF\xBF\xBD"}), "UTF-8"},
      {"{\"cmd\":\"read_directory\",\"args\":{\"path\":\"\xED\xA0\x80\"}}", std::nullopt, "UTF-8"},
      {"\xFF\xFE{}", std::nullopt, "bad call line"},
      {"{\"id\":4,\"cmd\":\"read_dire", json(4), "bad call line"},
      {"{\"id\":{\"n\":5},\"cmd\":", std::nullopt, "bad call line"},
      {"not a call", std::nullopt, "bad call line"},
      {"{\"id\":6,\"cmd\":7}", json(6), "expected {\"cmd\": name"},
  };
  Bridge b;
  int after = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(nalvo_test::json(nalvo::lossy_utf8(c.line)).dump());
    b.send_line(c.line);
    const json next_id = "after " + std::to_string(++after);
    b.send("read_directory", {{"path", "/"}}, next_id);
    json a = c.id ? b.answer_for(*c.id, 5s) : b.next_answer("the bad line", 5s);
    ASSERT_TRUE(a.contains("err")) << a.dump();
    const std::string error = a["err"];
    EXPECT_EQ(error.rfind("bad call line: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_TRUE(b.answer_for(next_id, 5s).contains("ok"));
  }
  EXPECT_FALSE(b.wait_exit(0ms)) << "the bridge ended";
}

// SIGTERM and SIGINT end the bridge as they end the window: its agents and
// terminals are asked to end, one that ignores the request is killed after
// the grace, and then the bridge ends by the signal it got.
TEST(BridgeFaults, TermAndIntStopItsAgentsAndTerminalsBeforeItEnds) {
  const fs::path dir = make_temp_dir("signals");
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    Leftovers left;
    // The terminal's program is named here: the default shell may not be installed.
    Bridge b({{"SHELL", std::string("/bin/sh")}});
    auto spawn_agent = [&](const std::string& script) {
      json a = b.call("acp_spawn", {{"workspace", dir.string()}, {"program", "sh"}, {"args", {"-c", script}}});
      if (!a.contains("ok")) throw std::runtime_error("acp_spawn failed: " + a.dump());
      const std::string id = a["ok"];
      auto said = b.wait_event(is_event("acp:message", id), 5s);
      if (!said) throw std::runtime_error("the agent said nothing");
      return static_cast<pid_t>(std::stoi((*said)["payload"]["payload"].get<std::string>().substr(4)));
    };
    left.pids.push_back(spawn_agent("echo pid:$$; exec sleep 600"));
    // Ignores SIGTERM, and so do the programs it starts.
    left.pids.push_back(spawn_agent("trap '' TERM; echo pid:$$; while :; do sleep 1; done"));
    json t = b.call("pty_spawn", {{"workspace", dir.string()}, {"command", "echo pid:$$; exec sleep 600"}});
    ASSERT_TRUE(t.contains("ok")) << t.dump();
    const std::string terminal = t["ok"];
    std::smatch m;
    std::string shown;
    const std::regex pid_line("pid:([0-9]+)");
    for (int i = 0; i < 500 && !std::regex_search(shown, m, pid_line); ++i) {
      std::this_thread::sleep_for(10ms);
      shown.clear();
      for (const auto& e : b.events_named("pty:data", terminal)) shown += e["content"].get<std::string>();
    }
    ASSERT_FALSE(m.empty()) << "the terminal said nothing: " << shown;
    left.pids.push_back(std::stoi(m[1]));

    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(b.pid(), sig), 0);
    auto ended = b.wait_exit(10s);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    std::printf("[figure] %s: the bridge ended %lld ms after the signal\n", strsignal(sig),
                static_cast<long long>(ms.count()));
    ASSERT_TRUE(ended) << "the bridge still runs";
    EXPECT_EQ(ended->signal, sig);
    for (pid_t pid : left.pids) EXPECT_FALSE(running(pid)) << "pid " << pid << " still runs";
  }
  fs::remove_all(dir);
}
