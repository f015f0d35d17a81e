// What the user's sessions started ends with them: when the page that started
// them is replaced, and when the application closes. Through the headless
// bridge, with stand-ins that ignore the polite ways of being asked to end.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "fixtures/bridge_harness.hpp"
#include "platform/cgroups.hpp"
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

// At its end, kills the written processes that still run and removes `dir`.
struct KillAtEnd {
  const fs::path& dir;
  ~KillAtEnd() {
    for (const auto& [name, pid] : written_pids(dir)) ::kill(pid, SIGKILL);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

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

namespace {

void write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

// Waits until every named process has written its pid.
std::map<std::string, pid_t> wait_for_pids(const fs::path& dir, const std::vector<std::string>& names) {
  const auto deadline = Clock::now() + 10s;
  for (;;) {
    auto pids = written_pids(dir);
    bool all = true;
    for (const auto& n : names) all = all && pids.count(n);
    if (all || Clock::now() > deadline) return pids;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace

// Everything the page's work started ends when the page is replaced, with
// stand-ins that ignore SIGHUP, SIGTERM and the end of their input: an agent,
// its child in a session of its own and an orphan that cleared its
// environment; a terminal; the sign-in waiting for its browser; the memory
// tool waiting in its call. A new page's agent is not touched, and it ends at
// the close; what a hand-off to the desktop started is left running by both.
TEST(SessionsEnd, AReplacedPageAndTheCloseEndWhatTheSessionsStartedAndLeaveTheHandOffs) {
  const fs::path dir = make_temp_dir("sweep");
  const fs::path home = dir / "home";
  const std::string stubborn = "trap '' TERM HUP INT; exec sleep 600";
  write_script(home / ".local/bin/nalvocode",
               "echo $$ > " + dir.string() + "/login.pid\necho https://sign-in.example.com/device >&2\n" + stubborn);
  write_script(home / ".cache/nalvocode/memory/nalvo-memory",
               "echo $$ > " + dir.string() + "/memory.pid\n" + stubborn);
  write_script(dir / "bin/xdg-open",
               "(setsid sh -c 'echo $$ > " + dir.string() + "/handoff.pid; exec sleep 600' </dev/null >/dev/null 2>&1 &)\n");
  const char* path = ::getenv("PATH");
  std::optional<Bridge> b(std::in_place, std::vector<std::pair<std::string, std::string>>{
                                             {"HOME", home.string()},
                                             {"PATH", (dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
                                             {"SHELL", "/bin/sh"}});
  const std::string agent_script =
      "trap '' TERM HUP INT\n"
      "(setsid env -i sh -c 'echo $$ > orphan.pid; trap \"\" TERM HUP; exec sleep 600' &)\n"
      "setsid sh -c 'echo $$ > child.pid; trap \"\" TERM HUP; exec sleep 600' &\n"
      "echo $$ > agent.pid; exec sleep 600";
  auto spawn_agent = [&](const std::string& script) {
    return b->call("acp_spawn", {{"workspace", dir.string()}, {"program", "sh"}, {"args", {"-c", script}}});
  };
  ASSERT_TRUE(spawn_agent(agent_script).contains("ok"));
  ASSERT_TRUE(b->call("pty_spawn", {{"workspace", dir.string()},
                                    {"command", "trap '' HUP TERM; echo $$ > terminal.pid; exec sleep 600"}})
                  .contains("ok"));
  EXPECT_EQ(b->call("login"), json({{"ok", nullptr}}));
  b->send("memory_recall", {{"query", "q"}, {"project", ""}}, "memory");
  EXPECT_EQ(b->call("open_url", {{"url", "https://example.com/x"}}), json({{"ok", nullptr}}));

  const std::vector<std::string> old_page = {"agent", "child", "orphan", "terminal", "login", "memory"};
  std::vector<std::string> all = old_page;
  all.push_back("handoff");
  auto pids = wait_for_pids(dir, all);
  for (const auto& n : all) ASSERT_TRUE(pids.count(n) && running(pids[n])) << n << " did not start";
  // Their parents ended: both are the bridge's now, the one that cleared its
  // environment included.
  EXPECT_EQ(nalvo::process_entry(pids["orphan"])->parent, b->pid());
  EXPECT_EQ(nalvo::process_entry(pids["handoff"])->parent, b->pid());
  const KillAtEnd kill_at_end{dir};

  b->send_line(R"({"page": "replaced"})");
  EXPECT_EQ(b->next_answer("the page line"), json({{"ok", nullptr}}));
  // The new page's own agent, started right after.
  ASSERT_TRUE(spawn_agent("trap '' TERM HUP INT; echo $$ > new-agent.pid; exec sleep 600").contains("ok"));
  std::vector<std::string> left;
  const auto deadline = Clock::now() + 5s;
  do {
    left.clear();
    for (const auto& n : old_page)
      if (running(pids[n])) left.push_back(n);
    std::this_thread::sleep_for(50ms);
  } while (!left.empty() && Clock::now() < deadline);
  EXPECT_TRUE(left.empty()) << "left running by the replacement: " << joined(left);
  EXPECT_TRUE(b->answer_for("memory").contains("err"));
  EXPECT_TRUE(b->events_named("auth:login-failed").empty()) << "the old page's sign-in reported to the new page";
  pids = wait_for_pids(dir, {"new-agent"});
  EXPECT_TRUE(running(pids["new-agent"])) << "the new page's agent was ended";
  EXPECT_TRUE(running(pids["handoff"])) << "the hand-off was ended";

  // The close (the end of the bridge's input).
  b.reset();
  EXPECT_FALSE(running(pids["new-agent"])) << "left running by the close";
  EXPECT_TRUE(running(pids["handoff"])) << "the hand-off was ended at the close";
}

namespace {

// The zombies among the children of `pid`.
std::vector<pid_t> zombie_children(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& p : nalvo::list_processes())
    if (p.parent == pid && p.state == 'Z') out.push_back(p.pid);
  return out;
}

}  // namespace

// An agent whose tool runs `cmd &` in a subshell leaves orphans all day; they
// come back to the host, which reaps them once they end, and only them: the
// sign-in started meanwhile still has its own end reported with its code.
TEST(SessionsEnd, OrphansThatEndAreReapedAndNoOtherChildsEndIsTaken) {
  const fs::path dir = make_temp_dir("orphans");
  const fs::path home = dir / "home";
  write_script(home / ".local/bin/nalvocode", "(sleep 0.2 &)\nsleep 0.5\nexit 3\n");
  Bridge b({{"HOME", home.string()}});
  json started = b.call("acp_spawn", {{"workspace", dir.string()},
                                      {"program", "sh"},
                                      {"args", {"-c", "for i in 1 2 3 4 5 6 7 8; do (sleep 0.2 &); done; exec sleep 600"}}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  EXPECT_EQ(b.call("login"), json({{"ok", nullptr}}));
  auto end = b.wait_event([](const json& e) { return e["event"] == "auth:login-failed"; }, 10s);
  ASSERT_TRUE(end) << "the sign-in's end was not reported";
  EXPECT_EQ((*end)["payload"]["message"], "nalvocode login terminou com código 3");
  EXPECT_TRUE(b.events_named("auth:login-finished").empty());

  // The orphans have ended by now; the reaper passes at least once a second.
  std::vector<pid_t> zombies;
  const auto deadline = Clock::now() + 5s;
  do {
    std::this_thread::sleep_for(100ms);
    zombies = zombie_children(b.pid());
  } while (!zombies.empty() && Clock::now() < deadline);
  EXPECT_TRUE(zombies.empty()) << zombies.size() << " ended children left unreaped";
  fs::remove_all(dir);
}

namespace {

// Every process that runs with its working folder inside `dir` (a zombie has
// none), as "pid name".
std::vector<std::string> running_in(const fs::path& dir) {
  const std::string inside = fs::canonical(dir).string();
  std::vector<std::string> out;
  for (const auto& p : nalvo::list_processes()) {
    std::error_code ec;
    const fs::path cwd = fs::read_symlink("/proc/" + std::to_string(p.pid) + "/cwd", ec);
    if (ec || p.state == 'Z') continue;
    const std::string c = cwd.string();
    if (c != inside && c.rfind(inside + "/", 0) != 0) continue;
    std::ifstream comm("/proc/" + std::to_string(p.pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    out.push_back(std::to_string(p.pid) + " " + name);
  }
  return out;
}

// Stops, then kills, whatever runs in `dir`, until nothing does (a process
// that keeps forking away is caught once it is stopped).
void end_all_in(const fs::path& dir) {
  for (int round = 0; round < 500; ++round) {
    const auto left = running_in(dir);
    if (left.empty()) return;
    for (const auto& p : left) ::kill(std::stoi(p), SIGSTOP);
    for (const auto& p : left) ::kill(std::stoi(p), SIGKILL);
    for (const auto& p : left) ::kill(std::stoi(p), SIGCONT);
  }
}

// A test folder whose processes are ended, and which is removed, when the
// test leaves it, whatever the test's outcome.
struct EndedFolders {
  std::vector<fs::path> dirs;
  ~EndedFolders() {
    for (const auto& d : dirs) end_all_in(d);
    std::error_code ec;
    for (const auto& d : dirs) fs::remove_all(d, ec);
  }
};

// Waits until nothing runs in `dir` or `limit` has passed; answers what is
// left and how long it took. One listing can miss a process that forks away
// while it is being made, so nothing counts as left only once the listings
// have found nothing for kQuiet.
constexpr std::chrono::milliseconds kQuiet{300};
std::pair<std::vector<std::string>, std::chrono::milliseconds> wait_until_nothing_in(
    const fs::path& dir, std::chrono::milliseconds limit, Clock::time_point since) {
  std::vector<std::string> left;
  std::optional<Clock::time_point> quiet_since;
  for (;;) {
    left = running_in(dir);
    const auto now = Clock::now();
    if (!left.empty()) {
      quiet_since.reset();
      if (now - since > limit) break;
    } else {
      if (!quiet_since) quiet_since = now;
      if (now - *quiet_since >= kQuiet) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  const auto end = quiet_since.value_or(Clock::now());
  return {left, std::chrono::duration_cast<std::chrono::milliseconds>(end - since)};
}

// One way of ending an agent that fights its end.
struct Way {
  const char* name;
  bool cgroups;  // the host makes cgroups where it can (else NALVO_CGROUPS=off)
  bool replace;  // the page is replaced (else SIGTERM to the host)
  // The agent's descendants move themselves into the host's own cgroup.
  bool leave_for_host_cgroup = false;
};

std::string cgroup_of(pid_t pid) { return nalvo::cgroup::path_of(pid).value_or(""); }

// Starts scripts/stand-ins/escaping-agent, ends it in `way`, and checks that
// nothing of it runs within 3 s; false (nothing checked) when the way needs
// cgroups that the host does not make here.
bool end_an_agent_that_fights(const Way& way) {
  const fs::path dir = make_temp_dir("fights");
  const fs::path other = make_temp_dir("next-page");
  const EndedFolders ended{{dir, other}};
  std::vector<std::pair<std::string, std::string>> env;
  if (!way.cgroups) env.emplace_back("NALVO_CGROUPS", "off");
  // The host's own cgroup is the test's, which starts it without one.
  const std::string host_cgroup = cgroup_of(::getpid());
  const auto own = nalvo::cgroup::own_folder();
  json args = json::array();
  if (way.leave_for_host_cgroup) {
    if (!own) return false;
    args.push_back(*own + "/cgroup.procs");
  }
  Bridge b(env);
  const json started = b.call("acp_spawn", {{"workspace", dir.string()},
                                            {"program", repo_root() + "/scripts/stand-ins/escaping-agent"},
                                            {"args", args}});
  EXPECT_TRUE(started.contains("ok")) << started.dump();
  const auto pids = wait_for_pids(dir, {"agent"});
  EXPECT_TRUE(pids.count("agent"));
  if (!pids.count("agent")) return true;
  if (way.leave_for_host_cgroup && cgroup_of(pids.at("agent")).find("/nalvo-") == std::string::npos) return false;
  // The agent, its sleep and a generation of the fork-hopper (which a
  // listing may miss while it changes hands); where they leave, one of them
  // in the host's own cgroup.
  size_t seen = 0;
  bool left_cgroup = !way.leave_for_host_cgroup;
  for (const auto until = Clock::now() + 5s; (seen < 3 || !left_cgroup) && Clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    const auto now = running_in(dir);
    seen = std::max(seen, now.size());
    for (const auto& p : now) left_cgroup = left_cgroup || cgroup_of(std::stoi(p)) == host_cgroup;
  }
  EXPECT_GE(seen, 3u) << "the agent and its fork-hopper run";
  EXPECT_TRUE(left_cgroup) << "no descendant moved into the host's cgroup " << host_cgroup;

  const auto asked = Clock::now();
  if (way.replace) {
    b.send_line(R"({"page": "replaced"})");
    EXPECT_EQ(b.next_answer("the page line"), json({{"ok", nullptr}}));
    // The new page's agent, with two orphans started during the old
    // page's end: one that left its session but kept its environment, one
    // that cleared its environment but stayed in its session.
    const json next = b.call("acp_spawn", {{"workspace", other.string()},
                                           {"program", "sh"},
                                           {"args",
                                            {"-c",
                                             "(setsid sh -c 'exec sleep 600' &); (env -i sh -c 'exec sleep 600' &); "
                                             "echo $$ > new.pid; exec sleep 600"}}});
    EXPECT_TRUE(next.contains("ok")) << next.dump();
  } else {
    EXPECT_EQ(::kill(b.pid(), SIGTERM), 0);
    EXPECT_TRUE(b.wait_exit(10s)) << "the host did not end";
  }
  const auto [left, took] = wait_until_nothing_in(dir, 3s, asked);
  EXPECT_TRUE(left.empty()) << "still running " << took.count() << " ms after: " << joined(left);
  std::printf("[figure] %s: nothing left after %lld ms\n", way.name, static_cast<long long>(took.count()));
  if (way.replace) {
    EXPECT_EQ(running_in(other).size(), 3u) << "the new page's agent or an orphan of it was ended: "
                                            << joined(running_in(other));
  }
  return true;
}

}  // namespace

// An agent that fights its end (scripts/stand-ins/escaping-agent): its TERM
// handler starts a helper that parts from it at once, in a session of its own
// and with an empty environment; a descendant of it, also in a session of its
// own with an empty environment, keeps forking away, a new pid every few
// milliseconds. Within 3 s of its page's replacement, and of
// SIGTERM to the host, nothing of it runs: with the host's cgroups and with
// signals alone. The new page's agent, and the orphan it left with its
// environment, are not the old page's.
TEST(SessionsEnd, NothingOfAnAgentThatFightsItsEndOutlivesItsPageOrTheHost) {
  const Way ways[] = {
      {"cgroups, the page is replaced", true, true},
      {"cgroups, SIGTERM arrives", true, false},
      {"signals, the page is replaced", false, true},
      {"signals, SIGTERM arrives", false, false},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    (void)end_an_agent_that_fights(way);
  }
}

// The same agent, whose fork-hopper and helpers move themselves out of the
// cgroup the host gave the agent, into the host's own one (as a program that
// asks for a scope of its own does, with the write access the host has):
// outside the page's cgroup, they still end with their page and with the host.
TEST(SessionsEnd, WhatMovesItselfIntoTheHostsOwnCgroupStillEndsWithItsPageAndTheHost) {
  const Way ways[] = {
      {"cgroups, left for the host's cgroup, the page is replaced", true, true, true},
      {"cgroups, left for the host's cgroup, SIGTERM arrives", true, false, true},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    if (!end_an_agent_that_fights(way)) GTEST_SKIP() << "the host makes no cgroups here";
  }
}

// Where the host makes cgroups, a kill of one agent (acp_kill) or of one
// terminal (pty_kill) ends what forked away from it too: the fork-hopper of
// scripts/stand-ins/escaping-agent, in a session of its own with an empty
// environment. (Without cgroups such a descendant ends with its page.)
TEST(SessionsEnd, KillingOneAgentOrTerminalEndsWhatForkedAwayFromIt) {
  for (const bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "pty_kill" : "acp_kill");
    const fs::path dir = make_temp_dir("kill-one");
    const EndedFolders ended{{dir}};
    Bridge b(std::vector<std::pair<std::string, std::string>>{{"SHELL", "/bin/sh"}});
    const std::string agent = repo_root() + "/scripts/stand-ins/escaping-agent";
    const json started =
        terminal ? b.call("pty_spawn", {{"workspace", dir.string()}, {"command", "exec " + agent}})
                 : b.call("acp_spawn", {{"workspace", dir.string()}, {"program", agent}, {"args", json::array()}});
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    const auto pids = wait_for_pids(dir, {"agent"});
    ASSERT_TRUE(pids.count("agent"));
    std::ifstream cgroup("/proc/" + std::to_string(pids.at("agent")) + "/cgroup");
    const std::string where((std::istreambuf_iterator<char>(cgroup)), std::istreambuf_iterator<char>());
    if (where.find("/nalvo-") == std::string::npos) GTEST_SKIP() << "the host makes no cgroups here: " << where;
    size_t seen = 0;
    for (const auto until = Clock::now() + 5s; seen < 3 && Clock::now() < until; std::this_thread::sleep_for(20ms))
      seen = std::max(seen, running_in(dir).size());
    ASSERT_GE(seen, 3u) << "the agent and its fork-hopper run";

    const auto asked = Clock::now();
    const std::string id = started["ok"];
    EXPECT_EQ(b.call(terminal ? "pty_kill" : "acp_kill", {{"id", id}}), json({{"ok", nullptr}}));
    const auto [left, took] = wait_until_nothing_in(dir, 3s, asked);
    EXPECT_TRUE(left.empty()) << "still running " << took.count() << " ms after: " << joined(left);
    std::printf("[figure] %s: nothing left after %lld ms\n", terminal ? "pty_kill" : "acp_kill",
                static_cast<long long>(took.count()));
  }
}

// A host that ends without its close (SIGKILL, a crash) leaves its cgroups
// and what runs in them behind; the next host to start ends that and removes
// them, and leaves alone the cgroups of hosts that still run.
TEST(SessionsEnd, TheNextStartEndsWhatACrashedHostLeftInItsCgroups) {
  const fs::path dir = make_temp_dir("crashed");
  const EndedFolders ended{{dir}};
  // Where a cgroup with cgroup.kill can be made here, the host makes them.
  const auto own = nalvo::cgroup::own_folder();
  if (!own) GTEST_SKIP() << "no cgroup2 here";
  const std::string probe = *own + "/nalvo-test-probe-" + std::to_string(::getpid());
  const bool cgroups = nalvo::cgroup::make(probe).ok() && nalvo::cgroup::can_kill(probe);
  (void)nalvo::cgroup::remove(probe);
  if (!cgroups) GTEST_SKIP() << "no cgroups with cgroup.kill can be made in " << *own;
  auto runs_of = [&](pid_t host) {
    std::vector<std::string> out;
    for (const auto& name : nalvo::cgroup::below(*own))
      if (name.rfind("nalvo-" + std::to_string(host) + "-", 0) == 0) out.push_back(name);
    return out;
  };

  std::optional<Bridge> crashed(std::in_place);
  const pid_t crashed_pid = crashed->pid();
  ASSERT_TRUE(crashed->call("acp_spawn", {{"workspace", dir.string()},
                                          {"program", "sh"},
                                          {"args", {"-c", "echo $$ > agent.pid; exec sleep 600"}}})
                  .contains("ok"));
  const pid_t agent = wait_for_pids(dir, {"agent"})["agent"];
  ASSERT_GT(agent, 0);
  Bridge running_host;
  ASSERT_TRUE(running_host.call("acp_spawn", {{"workspace", dir.string()},
                                              {"program", "sh"},
                                              {"args", {"-c", "echo $$ > other.pid; exec sleep 600"}}})
                  .contains("ok"));
  const pid_t other = wait_for_pids(dir, {"other"})["other"];
  ASSERT_EQ(::kill(crashed_pid, SIGKILL), 0);
  ASSERT_TRUE(crashed->wait_exit(5s));
  crashed.reset();
  ASSERT_TRUE(running(agent)) << "the crashed host's agent ended with it";

  Bridge next;
  EXPECT_EQ(next.call("resource_usage"), json({{"ok", json::array()}}));
  const auto deadline = Clock::now() + 3s;
  while (running(agent) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(running(agent)) << "what the crashed host left runs on";
  EXPECT_TRUE(runs_of(crashed_pid).empty()) << "the crashed host's cgroup is still there";
  EXPECT_TRUE(running(other)) << "a running host's agent was ended";
  EXPECT_FALSE(runs_of(running_host.pid()).empty()) << "a running host's cgroup was removed";
}

// A memory server that moves itself out of the cgroup the host gave it, into
// the host's own one, and closes its output: its call fails at once, and the
// server is ended with the call, which does not wait for it to end by itself.
TEST(SessionsEnd, AMemoryServerThatLeavesItsCgroupEndsWithItsCall) {
  const auto own = nalvo::cgroup::own_folder();
  if (!own) GTEST_SKIP() << "no cgroup2 here";
  const fs::path dir = make_temp_dir("memory-leaves");
  const KillAtEnd kill_at_end{dir};
  write_script(dir / "home/.cache/nalvocode/memory/nalvo-memory",
               "sed -n 's/^0:://p' /proc/self/cgroup > '" + dir.string() + "/cgroup.txt'\n"
               "echo $$ > '" + *own + "/cgroup.procs'\n"
               "echo $$ > '" + dir.string() + "/server.pid'\n"
               "exec >&-\nexec sleep 600\n");
  Bridge b({{"HOME", (dir / "home").string()}});
  const auto asked = Clock::now();
  b.send("memory_recall", {{"query", "q"}, {"project", ""}}, "memory");
  std::optional<json> answer;
  try {
    answer = b.answer_for("memory", 10s);
  } catch (const std::runtime_error&) {
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
  const pid_t server = wait_for_pids(dir, {"server"})["server"];
  std::ifstream where(dir / "cgroup.txt");
  std::string started_in;
  std::getline(where, started_in);
  if (started_in.find("/nalvo-") == std::string::npos) GTEST_SKIP() << "the host makes no cgroups here: " << started_in;
  ASSERT_TRUE(answer) << "no answer within 10 s";
  EXPECT_EQ(*answer, json({{"err", "nalvo-memory timed out"}}));
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(running(server)) << "the server still runs";
}
