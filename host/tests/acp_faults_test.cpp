// Agents that misbehave, through the headless bridge with real child
// processes: one that stops reading, one that exits and leaves a child behind,
// one that writes a line larger than the host takes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "acp/acp.hpp"
#include "fixtures/bridge_harness.hpp"
#include "fixtures/held_events.hpp"
#include "fixtures/waited.hpp"
#include "platform/process.hpp"
#include "platform/scheduler.hpp"
#include "platform/text.hpp"

using namespace nalvo_test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A send whose outcome is waited for.
nalvo::Status send(nalvo::AcpManager& manager, const std::string& id, std::string payload,
                   const nalvo::SendLimits& limits = {}) {
  return waited<nalvo::Status>(
      [&](auto done) { nalvo::acp_send_later(manager, id, std::move(payload), limits, done); });
}

std::string spawn_sh(Bridge& b, const fs::path& dir, const std::string& script) {
  json a = b.call("acp_spawn", {{"workspace", dir.string()}, {"program", "sh"}, {"args", {"-c", script}}});
  if (!a.contains("ok")) throw std::runtime_error("acp_spawn failed: " + a.dump());
  return a["ok"].get<std::string>();
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A process that still runs: listed, and not a zombie.
bool running(pid_t pid) {
  auto p = nalvo::process_entry(pid);
  return p && p->state != 'Z';
}

// Whether the process is still listed (a zombie included).
bool listed(pid_t pid) { return nalvo::process_entry(pid).has_value(); }

size_t open_fds(pid_t pid) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

// Threads of the process other than the command workers, whose number
// depends on how many calls ran at once before.
size_t threads_besides_workers(pid_t pid) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (name != "nalvo-command") ++n;
  }
  return n;
}

pid_t agent_pid(Bridge& b, const std::string& id) {
  json usage = b.call("resource_usage");
  for (const auto& e : usage["ok"])
    if (e["id"] == id) return e["pid"].get<pid_t>();
  return -1;
}

// Collects the events of agents run in this process.
class Events : public nalvo::EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard<std::mutex> g(m_);
    seen_.push_back({std::string(event), json::parse(payload_json)});
    cv_.notify_all();
  }
  // Payloads of the events with this name, once `until` holds for them.
  std::vector<std::string> wait(const std::string& name, const std::function<bool(const std::vector<std::string>&)>& until,
                                std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> g(m_);
    std::vector<std::string> out;
    cv_.wait_for(g, limit, [&] {
      out.clear();
      for (const auto& [n, p] : seen_)
        if (n == name) out.push_back(p["payload"]);
      return until(out);
    });
    return out;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, json>> seen_;
};

}  // namespace

// A send that fails part-way, at its stall bound or at its total bound, closes
// the agent's input: the agent sees the end of its input right after the part
// it got, never that part glued to the next message, and later sends fail
// clearly.
TEST(AcpFaults, ASendCutShortClosesTheInputSoNoMessageIsGlued) {
  fs::path dir = make_temp_dir("acp");
  auto events = std::make_shared<Events>();
  auto manager = std::make_shared<nalvo::AcpManager>();
  nalvo::AppHandle app{events, "", ""};
  struct Case {
    const char* agent;
    std::string script;
    nalvo::SendLimits limits;
    std::string error;
  } cases[] = {
      {"stops reading for a while", "sleep 1; while IFS= read -r l; do echo \"line:${#l}\"; done; echo \"end:${#l}\"; exec sleep 60",
       {200ms, 5000ms}, "agent write failed: Connection timed out (os error 110)"},
      {"reads a little at a time", "while head -c 4096 | grep -q .; do sleep 0.05; done; echo end; exec sleep 60",
       {2000ms, 500ms}, "agent write failed: the agent did not take the whole message within 500 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    auto id = nalvo::acp_spawn(manager, app, dir.string(), "sh", std::vector<std::string>{"-c", c.script});
    ASSERT_TRUE(id.ok()) << id.error();
    auto t0 = Clock::now();
    auto sent = send(*manager, *id, std::string(4 << 20, 'x'), c.limits);
    std::printf("[figure] %s: the send failed after %.1f ms\n", c.agent, ms_since(t0));
    EXPECT_EQ(sent.ok() ? "" : sent.error(), c.error);
    EXPECT_LT(ms_since(t0), 3000);
    std::this_thread::sleep_for(1500ms);  // the first agent reads again by now
    auto next = send(*manager, *id, "hello", c.limits);
    EXPECT_EQ(next.ok() ? "" : next.error(), "agent input closed: an earlier message was cut short");
    auto output = events->wait("acp:message", [](const auto& lines) {
      return !lines.empty() && lines.back().rfind("end", 0) == 0;
    });
    // The agent's only line: the end of its input, after the part it got.
    ASSERT_EQ(output.size(), 1u) << ::testing::PrintToString(output);
    EXPECT_EQ(output[0].rfind("end", 0), 0u) << output[0];
    EXPECT_TRUE(nalvo::acp_kill(*manager, *id).ok());
    events = std::make_shared<Events>();
    app.sink = events;
  }
  fs::remove_all(dir);
}

// While the page is behind, the agent's output is not read, so the agent waits
// on its own writes; its session still takes messages, still sees the
// process end and still answers a kill. Once room comes, every line arrives
// whole and in order, then the exit.
TEST(AcpFaults, AnAgentWhosePageIsBehindWaitsOnItsOwnWrites) {
  fs::path dir = make_temp_dir("acp");
  auto events = std::make_shared<Events>();
  auto held = std::make_shared<HeldEvents>(events);
  auto manager = std::make_shared<nalvo::AcpManager>();
  nalvo::AppHandle app{held, "", ""};
  const std::string flood = "head -c 1000000 /dev/zero | tr '\\000' a; echo";
  auto id = nalvo::acp_spawn(manager, app, dir.string(), "sh",
                             std::vector<std::string>{"-c", "while read l; do echo \"got $l\"; [ \"$l\" = flood ] && { " +
                                                                flood + "; touch flooded; }; done"});
  ASSERT_TRUE(id.ok()) << id.error();
  held->set_room(false);
  for (const char* message : {"hello", "flood"}) {
    auto t0 = Clock::now();
    auto sent = send(*manager, *id, message);
    EXPECT_TRUE(sent.ok()) << message << ": " << (sent.ok() ? "" : sent.error());
    EXPECT_LT(ms_since(t0), 2000) << message;
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(dir / "flooded")) << "the agent's flood was read while the page was behind";
  EXPECT_TRUE(events->wait("acp:message", [](const auto& l) { return !l.empty(); }, 10ms).empty());

  held->set_room(true);
  auto lines = events->wait("acp:message", [](const auto& l) { return l.size() == 3; });
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "got hello");
  EXPECT_EQ(lines[1], "got flood");
  EXPECT_EQ(lines[2], std::string(1000000, 'a'));
  for (int i = 0; i < 100 && !fs::exists(dir / "flooded"); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(fs::exists(dir / "flooded"));

  // Behind again, with the agent stuck in the middle of a flood: a kill still
  // ends it at once, and its exit follows once the page has room.
  held->set_room(false);
  ASSERT_TRUE(send(*manager, *id, "flood").ok());
  std::this_thread::sleep_for(300ms);
  auto t0 = Clock::now();
  EXPECT_TRUE(nalvo::acp_kill(*manager, *id).ok());
  EXPECT_LT(ms_since(t0), 1500) << "the kill waited for the page";
  EXPECT_TRUE(events->wait("acp:exit", [](const auto& l) { return !l.empty(); }, 300ms).empty());
  held->set_room(true);
  EXPECT_EQ(events->wait("acp:exit", [](const auto& l) { return !l.empty(); }).size(), 1u);
  fs::remove_all(dir);
}

// With one agent's input full, nothing else waits for it: another agent's
// send and the path commands answer at once, and a kill of the stuck agent
// ends its send with a clear error, answers and reports the exit promptly.
// Calls sent with an id are answered as soon as they are done; calls without
// one keep the order in which they were sent.
TEST(AcpFaults, AStuckSendHoldsOnlyItsOwnAgent) {
  fs::path dir = make_temp_dir("acp");
  Bridge b;
  std::string other = spawn_sh(b, dir, "while read l; do echo \"b:$l\"; done");
  const std::string big(50 << 20, 'x');
  struct Case {
    const char* agent;
    std::string script;
  } cases[] = {
      {"never reads", "exec sleep 600"},
      {"reads 64 KiB every 2 s", "while :; do head -c 65536 >/dev/null; sleep 2; done"},
  };
  int seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    std::string stuck = spawn_sh(b, dir, c.script);
    b.send("acp_send", {{"id", stuck}, {"payload", big}});
    // The bridge reads its calls in order: once a later call is answered, the
    // big one has been read and handed on, and after a moment it waits on the
    // full pipe.
    b.send("plugin:path|resolve_directory", {{"directory", 21}}, "read");
    b.answer_for("read", 30s);
    std::this_thread::sleep_for(300ms);

    struct Probe {
      std::string cmd;
      json args;
    } probes[] = {
        {"acp_send", {{"id", other}, {"payload", "ping " + std::to_string(seq)}}},
        {"plugin:path|resolve_directory", {{"directory", 21}}},
        {"read_directory", {{"path", dir.string()}}},
    };
    for (const auto& p : probes) {
      auto t0 = Clock::now();
      b.send(p.cmd, p.args, ++seq);
      json a = b.answer_for(seq, 5s);
      double ms = ms_since(t0);
      std::printf("[figure] %s: %s answered in %.1f ms while a 50 MiB send waits\n", c.agent, p.cmd.c_str(), ms);
      EXPECT_TRUE(a.contains("ok")) << p.cmd << ": " << a.dump();
      EXPECT_LT(ms, 2000) << p.cmd;
    }
    // Sent after the stuck send, without an id: answered after it.
    b.send("read_directory", {{"path", dir.string()}});

    auto t0 = Clock::now();
    b.send("acp_kill", {{"id", stuck}}, "kill");
    EXPECT_EQ(b.answer_for("kill", 5s), json({{"ok", nullptr}}));
    double kill_ms = ms_since(t0);
    ASSERT_TRUE(b.wait_event(is_event("acp:exit", stuck), 5s));
    double exit_ms = ms_since(t0);
    std::printf("[figure] %s: acp_kill answered in %.1f ms, acp:exit after %.1f ms\n", c.agent, kill_ms, exit_ms);
    EXPECT_LT(kill_ms, 2000);
    EXPECT_LT(exit_ms, 3000);
    EXPECT_EQ(b.next_answer("the stuck send", 5s), json({{"err", "agent write failed: session killed"}}));
    EXPECT_TRUE(b.next_answer("read_directory", 5s).contains("ok"));
  }
  auto echoed = b.events_named("acp:message", other);
  ASSERT_EQ(echoed.size(), std::size(cases));
  EXPECT_EQ(echoed[0]["payload"], "b:ping 0");
  EXPECT_EQ(b.call("acp_kill", {{"id", other}}), json({{"ok", nullptr}}));
  fs::remove_all(dir);
}

// More agents (or terminals) that never read than the command pool has
// threads, each with a 1 MiB message pending: the pending messages hold their
// own lanes and no thread, so a path lookup and another agent's send and echo
// answer at once; a kill still ends an agent's stuck send at once, and a
// terminal's stuck write still fails at its stall bound.
TEST(AcpFaults, StuckSendsPastThePoolSizeHoldNoThread) {
  fs::path dir = make_temp_dir("acp");
  const std::string stuck_shell = (dir / "stuck.sh").string();
  {
    std::ofstream(stuck_shell) << "#!/bin/sh\nstty raw -echo\nprintf READY\nexec sleep 600\n";
    fs::permissions(stuck_shell, fs::perms::owner_all);
  }
  Bridge b({{"SHELL", stuck_shell}});
  std::string other = spawn_sh(b, dir, "while read l; do echo \"b:$l\"; done");
  constexpr size_t kStuck = nalvo::CommandScheduler::kDefaultWorkers + 4;
  const std::string big(1 << 20, 'x');
  struct Case {
    const char* kind;
    std::function<std::string()> start;
    const char* write;  // the command and its text argument
    const char* text_key;
    const char* kill;
    json pending_answer;  // what a pending message is answered once killed
  };
  const Case cases[] = {
      {"agents", [&] { return spawn_sh(b, dir, "exec sleep 600"); }, "acp_send", "payload", "acp_kill",
       {{"err", "agent write failed: session killed"}}},
      {"terminals",
       [&] {
         json a = b.call("pty_spawn", {{"workspace", dir.string()}});
         std::string id = a.value("ok", "");
         b.wait_event(
             [&](const json& e) {
               return e["event"] == "pty:data" && e["payload"]["id"] == id &&
                      e["payload"]["content"].get<std::string>().find("READY") != std::string::npos;
             },
             10s);
         return id;
       },
       "pty_write", "data", "pty_kill", {{"err", nalvo::os_error_text(EIO)}}},
  };
  int seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    std::vector<std::string> stuck;
    for (size_t i = 0; i < kStuck; ++i) stuck.push_back(c.start());
    for (size_t i = 0; i < kStuck; ++i) {
      ASSERT_FALSE(stuck[i].empty());
      b.send(c.write, {{"id", stuck[i]}, {c.text_key, big}}, std::string(c.kind) + " " + std::to_string(i));
    }
    // The bridge reads its calls in order: the messages have all been handed
    // on before the probes below, and a moment later they wait on full inputs.
    std::this_thread::sleep_for(300ms);

    ++seq;
    struct Probe {
      std::string cmd;
      json args;
    } probes[] = {
        {"plugin:path|resolve_directory", {{"directory", 21}}},
        {"acp_send", {{"id", other}, {"payload", "ping " + std::to_string(seq)}}},
        {"read_directory", {{"path", dir.string()}}},
    };
    for (const auto& p : probes) {
      auto t0 = Clock::now();
      b.send(p.cmd, p.args, p.cmd);
      json a = b.answer_for(p.cmd, 30s);
      double ms = ms_since(t0);
      std::printf("[figure] %s answered in %.1f ms while %zu %s have 1 MiB pending\n", p.cmd.c_str(), ms, kStuck, c.kind);
      EXPECT_TRUE(a.contains("ok")) << p.cmd << ": " << a.dump();
      EXPECT_LT(ms, 2000) << p.cmd;
    }
    auto t0 = Clock::now();
    const std::string echo = "b:ping " + std::to_string(seq);
    EXPECT_TRUE(b.wait_event(
        [&](const json& e) { return e["event"] == "acp:message" && e["payload"]["payload"] == echo; }, 10s));
    std::printf("[figure] the other agent's echo arrived after %.1f ms\n", ms_since(t0));

    // Every message is still pending; each kill ends it at once.
    t0 = Clock::now();
    for (size_t i = 0; i < kStuck; ++i) b.send(c.kill, {{"id", stuck[i]}}, "kill " + std::to_string(i));
    for (size_t i = 0; i < kStuck; ++i) {
      EXPECT_EQ(b.answer_for(std::string(c.kind) + " " + std::to_string(i), 15s), c.pending_answer) << i;
      EXPECT_EQ(b.answer_for("kill " + std::to_string(i), 15s), json({{"ok", nullptr}})) << i;
    }
    std::printf("[figure] every pending message of the %s ended %.1f ms after the kills\n", c.kind, ms_since(t0));
    EXPECT_LT(ms_since(t0), 3000);
  }
  EXPECT_EQ(b.call("acp_kill", {{"id", other}}), json({{"ok", nullptr}}));
  fs::remove_all(dir);
}

// An agent ends when its process ends, whether it exits by itself or is
// killed, even while a child it started in a session of its own still holds
// its output: the exit is reported once with its error lines, the child is
// gone, the agent is reaped and unregistered, and the host keeps no thread or
// descriptor of it.
TEST(AcpFaults, AnAgentEndsWithItsProcessAndTakesItsDetachedChildAlong) {
  fs::path dir = make_temp_dir("acp");
  Bridge b;
  struct Case {
    const char* how;
    bool kill;
  } cases[] = {{"exits by itself", false}, {"is killed", true}};
  b.call("read_directory", {{"path", dir.string()}});
  const size_t fds_before = open_fds(b.pid());
  const size_t threads_before = threads_besides_workers(b.pid());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    std::string id = spawn_sh(b, dir,
                              "setsid sh -c 'echo \"child:$$\"; exec sleep 600' & "
                              "read l; echo 'leaving now' >&2; exit 3");
    auto child_line = b.wait_event(
        [&](const json& e) {
          return e["event"] == "acp:message" && e["payload"]["id"] == id &&
                 e["payload"]["payload"].get<std::string>().rfind("child:", 0) == 0;
        },
        5s);
    ASSERT_TRUE(child_line);
    pid_t child = std::stoi((*child_line)["payload"]["payload"].get<std::string>().substr(6));
    // Whatever the outcome, the child does not outlive the test.
    struct Reap {
      pid_t pid;
      ~Reap() {
        if (running(pid)) ::kill(pid, SIGKILL);
      }
    } reap{child};
    pid_t agent = agent_pid(b, id);
    ASSERT_GT(agent, 0);

    auto t0 = Clock::now();
    if (c.kill) {
      EXPECT_EQ(b.call("acp_kill", {{"id", id}}), json({{"ok", nullptr}}));
    } else {
      EXPECT_EQ(b.call("acp_send", {{"id", id}, {"payload", "go"}}), json({{"ok", nullptr}}));
    }
    auto exit = b.wait_event(is_event("acp:exit", id), 5s);
    ASSERT_TRUE(exit) << "no acp:exit";
    std::printf("[figure] agent that %s: acp:exit after %.1f ms\n", c.how, ms_since(t0));
    if (!c.kill) {
      EXPECT_EQ((*exit)["payload"]["payload"], "leaving now");
    }

    EXPECT_FALSE(running(child)) << "the detached child still runs";
    EXPECT_FALSE(listed(agent)) << "the agent was not reaped";
    EXPECT_EQ(agent_pid(b, id), -1) << "still registered";
    EXPECT_EQ(b.call("acp_send", {{"id", id}, {"payload", "{}"}}), json({{"err", "ACP session not found"}}));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(b.events_named("acp:exit", id).size(), 1u);
    EXPECT_EQ(open_fds(b.pid()), fds_before);
    EXPECT_EQ(threads_besides_workers(b.pid()), threads_before);
  }
  fs::remove_all(dir);
}

// A line over the host's cap is not delivered and does not take the host's
// memory up with it; the session says so on its error stream and goes on.
TEST(AcpFaults, ALineOverTheCapIsReportedAndSkipped) {
  fs::path dir = make_temp_dir("acp");
  Bridge b;
  constexpr long kLine = 200'000'000;
  std::string id = spawn_sh(b, dir,
                            "echo before; head -c " + std::to_string(kLine) +
                                " /dev/zero | tr '\\000' a; echo; echo after; read l");
  ASSERT_TRUE(b.wait_event(
      [&](const json& e) { return e["event"] == "acp:message" && e["payload"]["payload"] == "after"; }, 30s));
  auto messages = b.events_named("acp:message", id);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["payload"], "before");
  auto report = b.wait_event(is_event("acp:stderr", id), 5s);
  ASSERT_TRUE(report);
  EXPECT_NE((*report)["payload"]["payload"].get<std::string>().find(std::to_string(kLine) + " bytes"),
            std::string::npos)
      << (*report)["payload"]["payload"];
  long peak = peak_rss_kib(b.pid());
  std::printf("[figure] host peak memory after a %ld-byte agent line: %.1f MiB\n", kLine, peak / 1024.0);
  EXPECT_LT(peak, 400 * 1024);
  EXPECT_EQ(b.call("acp_send", {{"id", id}, {"payload", "end"}}), json({{"ok", nullptr}}));
  ASSERT_TRUE(b.wait_event(is_event("acp:exit", id), 5s));
  fs::remove_all(dir);
}

// An agent's request that passes the cap (a file write of 17 MiB of quotes:
// 34 MiB of JSON, twice that once escaped for its event) is reported to the
// page in its place among the lines, with its id and method, so that the page
// answers it; so are an answer and a notification over the cap, ids nested in
// their params not taken for theirs.
TEST(AcpFaults, ALineOverTheCapIsReportedWithItsMessagesIdAndMethod) {
  const fs::path dir = make_temp_dir("acp");
  Bridge b;
  b.forget_raw_output();
  // Each long line: its start, a long middle written by the agent, its end.
  struct Long {
    std::string start, middle, end;  // the middle: a shell command
    size_t middle_bytes, middle_json;
    json report;  // what the page is told besides the sizes
  };
  constexpr size_t kQuotes = 17u << 20, kPlain = 70u << 20;
  const Long lines[] = {
      {R"({"jsonrpc":"2.0","id":"w\"7","method":"fs/write_text_file","params":{"sessionId":"s","path":"big.txt","content":")",
       "yes '\\\"' | tr -d '\\n' | head -c " + std::to_string(2 * kQuotes), R"("}})", 2 * kQuotes, 4 * kQuotes,
       {{"idJson", R"("w\"7")"}, {"methodJson", R"("fs/write_text_file")"}}},
      {R"({"jsonrpc":"2.0","result":{"id":99,"method":"inner","content":")",
       "head -c " + std::to_string(kPlain) + " /dev/zero | tr '\\000' a", R"("},"id":3})", kPlain, kPlain,
       {{"idJson", "3"}}},
      {R"({"jsonrpc":"2.0","method":"session/update","params":{"id":5,"text":")",
       "head -c " + std::to_string(kPlain) + " /dev/zero | tr '\\000' a", R"("}})", kPlain, kPlain,
       {{"methodJson", R"("session/update")"}}},
  };
  std::string script;
  std::vector<json> want;
  for (size_t i = 0; i < std::size(lines); ++i) {
    const Long& l = lines[i];
    std::ofstream(dir / ("start" + std::to_string(i))) << l.start;
    std::ofstream(dir / ("end" + std::to_string(i))) << l.end << "\n";
    script += "cat start" + std::to_string(i) + "; " + l.middle + "; cat end" + std::to_string(i) + "; ";
    if (i == 0) script += "echo between; ";
    json report = l.report;
    report["bytes"] = l.start.size() + l.middle_bytes + l.end.size();
    report["jsonBytes"] =
        nalvo::json_string_size(l.start) + l.middle_json + nalvo::json_string_size(l.end) - 2;
    report["limit"] = nalvo::kAcpMaxOutputLine;
    want.push_back(report);
    if (i == 0) want.push_back("between");
  }
  want.push_back("after");
  const std::string id = spawn_sh(b, dir, script + "echo after; read l");
  ASSERT_TRUE(b.wait_event(
      [&](const json& e) { return e["event"] == "acp:message" && e["payload"]["payload"] == "after"; }, 60s));
  std::vector<json> seen;  // this agent's lines and skipped lines, in order
  for (const auto& e : b.events())
    if ((e["event"] == "acp:message" || e["event"] == "acp:skipped") && e["payload"]["id"] == id)
      seen.push_back(e["payload"]["payload"]);
  EXPECT_EQ(seen, want);
  EXPECT_EQ(b.call("acp_kill", {{"id", id}}), json({{"ok", nullptr}}));
  fs::remove_all(dir);
}

namespace {

// Keeps each agent line's event as it was handed over: its size, and the
// memory it holds while it waits for the page.
class HeldLines : public nalvo::EventSink {
 public:
  struct Line {
    size_t size, capacity;
  };
  void emit(std::string_view event, std::string payload_json) override {
    if (event != "acp:message") return;
    std::lock_guard<std::mutex> g(m_);
    lines_.push_back({payload_json.size(), payload_json.capacity()});
    cv_.notify_all();
  }
  std::vector<Line> wait_for(size_t n) {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait_for(g, 30s, [&] { return lines_.size() >= n; });
    return lines_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
};

}  // namespace

// An agent line's event, once complete, holds not much more memory than its
// text, long lines included: the window may hold 64 MiB of events, and each
// holding the room of the longest line would take gigabytes of address space.
TEST(AcpFaults, ACompletedLineHoldsNotMuchMoreThanItsText) {
  const fs::path dir = make_temp_dir("acp");
  auto lines = std::make_shared<HeldLines>();
  auto manager = std::make_shared<nalvo::AcpManager>();
  const long sizes[] = {10, 300 << 10, (1 << 20) + (100 << 10), 20 << 20};
  std::string script;
  for (long n : sizes) script += "head -c " + std::to_string(n) + " /dev/zero | tr '\\000' a; echo; ";
  auto id = nalvo::acp_spawn(manager, nalvo::AppHandle{lines, "", ""}, dir.string(), "sh",
                             std::vector<std::string>{"-c", script + "exec sleep 600"});
  ASSERT_TRUE(id.ok()) << id.error();
  const auto got = lines->wait_for(std::size(sizes));
  ASSERT_EQ(got.size(), std::size(sizes));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("a line of " + std::to_string(sizes[i]) + " bytes");
    EXPECT_GT(got[i].size, static_cast<size_t>(sizes[i]));
    EXPECT_LE(got[i].capacity, 2 * got[i].size + 4096);
    std::printf("[figure] an agent line of %ld bytes: an event of %zu bytes holding %zu\n", sizes[i], got[i].size,
                got[i].capacity);
  }
  EXPECT_TRUE(nalvo::acp_kill(*manager, *id).ok());
  fs::remove_all(dir);
}
