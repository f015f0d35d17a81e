#include <gtest/gtest.h>

#include <future>
#include <set>

#include "acp/acp.hpp"
#include "platform/process.hpp"
#include "tools/resources.hpp"
#include "tools/tools.hpp"
#include "tools_test_support.hpp"

using namespace tools_test;

namespace {

void add_agent(nalvo::AcpManager& acp, const std::string& id, pid_t pid) {
  auto g = acp.lock();
  ASSERT_TRUE(g.ok());
  auto s = std::make_shared<nalvo::AcpSession>();
  s->pid = pid;
  (**g)[id] = s;
}

void set_sidecar(nalvo::QuarnUiProcess& slot, pid_t pid) {
  auto g = slot.lock();
  ASSERT_TRUE(g.ok());
  auto c = std::make_shared<nalvo::ChildProcess>();
  c->pid = pid;
  **g = c;
}

// A fake ps that records its arguments and prints the given output.
void fake_ps(FakeBin& bin, const std::string& log, const std::string& printf_output) {
  bin.add("ps", "#!/bin/sh\nprintf '%s|' \"$@\" > '" + log + "'\nprintf '" + printf_output + "'\necho oops >&2\nexit 1\n");
}

}  // namespace

TEST(ResourceUsage, NothingToWatchStartsNoPs) {
  TempHome home;
  FakeBin bin(home / "bin");
  fake_ps(bin, home / "ps.log", "");
  nalvo::AcpManager acp;
  nalvo::QuarnUiProcess quarn;
  auto r = nalvo::resource_usage(acp, quarn);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->dump(), "[]");
  EXPECT_FALSE(fs::exists(home / "ps.log"));
}

TEST(ResourceUsage, AgentsThenSidecarFromOnePsRun) {
  TempHome home;
  FakeBin bin(home / "bin");
  // Output with a heading, a CRLF line, a duplicate pid (the later wins), a
  // process nobody asked for, a line for the sidecar, and ps's failure status.
  fake_ps(bin, home / "ps.log",
          "  PID   RSS %%CPU\\n  101  256 12\\r\\n 2020 1536 0.05 extra\\n  101  1000 3.5\\n 999 1 1\\n  +77 51 0\\n");
  nalvo::AcpManager acp;
  nalvo::QuarnUiProcess quarn;
  add_agent(acp, "agent-a", 101);
  add_agent(acp, "agent-b", 2020);
  add_agent(acp, "agent-gone", 4242);  // no ps line: left out
  set_sidecar(quarn, 77);
  auto r = nalvo::resource_usage(acp, quarn);
  ASSERT_TRUE(r.ok()) << r.error();

  // One ps run with every pid, in the registry's order, then the sidecar.
  const std::string args = read_file(home / "ps.log");
  ASSERT_EQ(args.rfind("-o|pid=,rss=,pcpu=|-p|", 0), 0u) << args;
  std::string pids = args.substr(std::string("-o|pid=,rss=,pcpu=|-p|").size());
  EXPECT_EQ(pids.back(), '|');
  pids.pop_back();
  EXPECT_EQ(pids.size(), std::string("101,2020,4242,77").size());
  EXPECT_EQ(pids.substr(pids.size() - 3), ",77");
  EXPECT_EQ(pids.find(' '), std::string::npos);

  std::vector<std::string> kinds, dumps;
  for (const auto& e : *r) dumps.push_back(e.dump());
  ASSERT_EQ(dumps.size(), 3u) << r->dump();
  EXPECT_EQ(dumps.back(), R"({"kind":"quarn-ui","id":"quarn","pid":77,"mem_mb":0.0,"cpu":0.0})");
  // The agents' order follows the registry; their figures do not depend on it.
  std::set<std::string> agents(dumps.begin(), dumps.end() - 1);
  EXPECT_EQ(agents, (std::set<std::string>{R"({"kind":"agent","id":"agent-a","pid":101,"mem_mb":1.0,"cpu":3.5})",
                                           R"({"kind":"agent","id":"agent-b","pid":2020,"mem_mb":1.5,"cpu":0.05})"}));
}

TEST(ResourceUsage, ParsesPsLinesByTheRules) {
  struct Case {
    const char* line;
    bool kept;
    double mem_mb;  // after rounding to one decimal
    double cpu;
  };
  const Case cases[] = {
      {"10 256 12", true, 0.3, 12.0},         // 0.25 MiB: the half rounds away from zero
      {"10 1000 0.05", true, 1.0, 0.05},      // cpu is not rounded
      {"10 51 0", true, 0.0, 0.0},
      {"10 1536 1e1", true, 1.5, 10.0},       // exponent form
      {"+10 1024 +2", true, 1.0, 2.0},        // a leading plus
      {"10\t2048\xC2\xA0" "7", true, 2.0, 7.0},  // tab and no-break space separate words
      {"10 256 0,5", false, 0, 0},            // decimal comma
      {"-10 256 1", false, 0, 0},             // negative pid
      {"4294967296 256 1", false, 0, 0},      // above 32 bits
      {"10 256", false, 0, 0},                // two words
      {"PID RSS %CPU", false, 0, 0},          // a heading
      {"10 0x10 1", false, 0, 0},             // hexadecimal is not decimal
      {"10 ++1 1", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto samples = nalvo::parse_ps_output(c.line);
    auto e = nalvo::usage_entry_for_process({"agent", "a", 10}, samples);
    ASSERT_EQ(e.has_value(), c.kept) << c.line;
    if (!c.kept) continue;
    EXPECT_DOUBLE_EQ(e->mem_mb, c.mem_mb) << c.line;
    EXPECT_DOUBLE_EQ(e->cpu, c.cpu) << c.line;
  }
  // Words in any case for infinities and not-a-number; they are written as null.
  auto samples = nalvo::parse_ps_output("10 INF nan\n");
  auto e = nalvo::usage_entry_for_process({"agent", "a", 10}, samples);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(nalvo::serialize_resource_usage_entry(*e).dump(), R"({"kind":"agent","id":"a","pid":10,"mem_mb":null,"cpu":null})");
  EXPECT_EQ(nalvo::serialize_resource_usage_entry({"agent", "b", 7, 153.4, 12.0}).dump(),
            R"({"kind":"agent","id":"b","pid":7,"mem_mb":153.4,"cpu":12.0})");
}

TEST(ResourceUsage, PoisonedLocks) {
  TempHome home;
  FakeBin bin(home / "bin");
  fake_ps(bin, home / "ps.log", "5 2048 1\\n6 1024 2\\n");
  {
    // The sidecar's slot poisoned: its entry is left out, the agents stay.
    nalvo::AcpManager acp;
    nalvo::QuarnUiProcess quarn;
    add_agent(acp, "a", 5);
    set_sidecar(quarn, 6);
    quarn.lock()->poison();
    auto r = nalvo::resource_usage(acp, quarn);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->dump(), R"([{"kind":"agent","id":"a","pid":5,"mem_mb":2.0,"cpu":1.0}])");
  }
  {
    // The agent registry poisoned: the call fails, even with a sidecar running.
    fs::remove(home / "ps.log");
    nalvo::AcpManager acp;
    nalvo::QuarnUiProcess quarn;
    set_sidecar(quarn, 6);
    acp.lock()->poison();
    auto r = nalvo::resource_usage(acp, quarn);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
    EXPECT_FALSE(fs::exists(home / "ps.log"));
  }
}

TEST(ResourceUsage, MissingPsFailsWithTheSystemsText) {
  TempHome home;
  EnvVar path("PATH", home / "nothing-here");
  nalvo::AcpManager acp;
  nalvo::QuarnUiProcess quarn;
  add_agent(acp, "a", ::getpid());
  auto r = nalvo::resource_usage(acp, quarn);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

// A ps that never ends, as one reading the files of a process stuck on a hung
// file system, and that ignores SIGTERM and starts a child that does too: the
// call fails once ps's deadline passes, and nothing of that ps runs after.
TEST(ResourceUsage, APsThatNeverEndsFailsOnceItsDeadlinePasses) {
  TempHome home;
  FakeBin bin(home / "bin");
  const std::string pids = home / "ps.pids";
  const KillListed kill_left{pids};
  bin.add("ps", "#!/bin/sh\ntrap '' TERM\necho $$ >> '" + pids + "'\nsh -c 'echo $$ >> \"" + pids +
                    "\"; exec sleep 600' &\nexec sleep 600\n");
  nalvo::AcpManager acp;
  nalvo::QuarnUiProcess quarn;
  add_agent(acp, "a", ::getpid());
  auto run = std::async(std::launch::async, [&] { return nalvo::resource_usage(acp, quarn); });
  if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer within 60 s";
    for (pid_t pid : still_running(pids)) ::kill(pid, SIGKILL);
  }
  auto r = run.get();
  EXPECT_EQ(r.ok() ? "answered " + r->dump() : r.error(), "ps did not finish within 5 s");
  EXPECT_EQ(read_lines(pids).size(), 2u);
  EXPECT_TRUE(running_after(pids, std::chrono::seconds(10)).empty()) << "what ps started still runs";
}

TEST(ResourceUsage, MeasuresARealProcessWithTheSystemsPs) {
  nalvo::SpawnOptions o;
  o.program = "sleep";
  o.args = {"30"};
  auto child = nalvo::spawn_process(o);
  ASSERT_TRUE(child.ok()) << child.error();
  nalvo::AcpManager acp;
  nalvo::QuarnUiProcess quarn;
  add_agent(acp, "real", child->pid);
  add_agent(acp, "exited", 0x7ffffff0);  // no such process: ps prints nothing for it
  auto r = nalvo::resource_usage(acp, quarn);
  (void)child->kill();
  (void)child->wait();
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 1u) << r->dump();
  const auto& e = (*r)[0];
  EXPECT_EQ(e["id"], "real");
  EXPECT_EQ(e["pid"], child->pid);
  EXPECT_GT(e["mem_mb"].get<double>(), 0.0);
  EXPECT_GE(e["cpu"].get<double>(), 0.0);
}
