// Calls that wait on a program outside the host run on that program's own
// bounded threads: the slots and the queue on their own, and through
// nalvo-bridge, where programs that never answer leave every other command
// its threads.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "fixtures/bridge_harness.hpp"
#include "fixtures/gate.hpp"
#include "platform/tool_slots.hpp"
#include "tools_test_support.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using nalvo::OutsideTool;
using nalvo::ToolSlots;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

using nalvo_test::Gate;

// What became of one call: it ran, or it was refused (with the reason, when,
// and on which thread).
struct Outcome {
  std::promise<std::string> told;  // "ran" or "refused: <reason>"
  std::future<std::string> seen = told.get_future();
  std::atomic<bool> settled{false};
  std::thread::id refused_on;
  Clock::time_point at;

  void settle(std::string what) {
    ASSERT_FALSE(settled.exchange(true)) << "a call ran and was refused, or was refused twice";
    at = Clock::now();
    told.set_value(std::move(what));
  }
  std::string get(std::chrono::milliseconds limit = 5s) {
    return seen.wait_for(limit) == std::future_status::ready ? seen.get() : "nothing within the limit";
  }
};

// Runs on `slots` a job that waits at `gate` before it says it ran.
void run_gated(ToolSlots& slots, Outcome& o, Gate& gate) {
  slots.run(
      [&] {
        gate.wait();
        o.settle("ran");
      },
      [&](std::string why) {
        o.refused_on = std::this_thread::get_id();
        o.settle("refused: " + why);
      });
}

}  // namespace

TEST(ToolSlots, RunsAtMostItsSlotsAtOnceAndNoneOnTheCallingThread) {
  ToolSlots slots(OutsideTool{"git", 3, 100, 10s});
  std::mutex m;
  int running = 0, most = 0;
  bool on_caller = false;
  std::atomic<int> done{0};
  Gate gate;
  const auto caller = std::this_thread::get_id();
  for (int i = 0; i < 12; ++i)
    slots.run(
        [&] {
          {
            std::lock_guard<std::mutex> g(m);
            most = std::max(most, ++running);
            on_caller = on_caller || std::this_thread::get_id() == caller;
          }
          gate.wait();
          std::this_thread::sleep_for(5ms);
          {
            std::lock_guard<std::mutex> g(m);
            --running;
          }
          ++done;
        },
        [](std::string why) { ADD_FAILURE() << "refused: " << why; });
  auto now_running = [&] {
    std::lock_guard<std::mutex> g(m);
    return running;
  };
  for (int i = 0; i < 500 && now_running() < 3; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(now_running(), 3) << "the calls that run while the first ones wait";
  gate.open();
  for (int i = 0; i < 500 && done < 12; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done, 12);
  EXPECT_EQ(most, 3);
  EXPECT_FALSE(on_caller);
}

// The two bounds of the queue: a call that finds it full is refused at once on
// the calling thread, a call that waited its time is refused then; a call that
// got its slot in time runs, and one refused never runs later.
TEST(ToolSlots, ACallIsRefusedWhenTheQueueIsFullOrWhenItHasWaitedItsTime) {
  struct Case {
    const char* name;
    OutsideTool tool;
    int calls;
    std::chrono::milliseconds open_after;  // when the first calls' program ends
    std::vector<std::string> outcomes;     // of the calls, in order
  };
  const std::string full = "refused: nalvo-memory is busy: 1 call to it is running and 2 more are waiting; try again later";
  const std::string waited =
      "refused: nalvo-memory is busy: this call waited 300 ms for one of its 1 call running to end; try again later";
  const Case cases[] = {
      {"full queue", {"nalvo-memory", 1, 2, 10s}, 4, 200ms, {"ran", "ran", "ran", full}},
      {"waited too long", {"nalvo-memory", 1, 2, 300ms}, 3, 1500ms, {"ran", waited, waited}},
      {"a slot in time", {"nalvo-memory", 1, 2, 3s}, 3, 100ms, {"ran", "ran", "ran"}},
      {"no queue at all", {"git", 2, 0, 10s}, 3, 100ms,
       {"ran", "ran", "refused: git is busy: 2 calls to it are running and 0 more are waiting; try again later"}},
      {"several refused", {"Quarn", 2, 1, 10s}, 5, 100ms,
       {"ran", "ran", "ran", "refused: Quarn is busy: 2 calls to it are running and 1 more is waiting; try again later",
        "refused: Quarn is busy: 2 calls to it are running and 1 more is waiting; try again later"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolSlots slots(c.tool);
    Gate gate;
    std::vector<std::unique_ptr<Outcome>> outcomes;
    const auto start = Clock::now();
    for (int i = 0; i < c.calls; ++i) {
      outcomes.push_back(std::make_unique<Outcome>());
      run_gated(slots, *outcomes.back(), gate);
    }
    std::this_thread::sleep_for(c.open_after);
    gate.open();
    for (int i = 0; i < c.calls; ++i) {
      SCOPED_TRACE("call " + std::to_string(i));
      Outcome& o = *outcomes[i];
      const std::string got = o.get();
      EXPECT_EQ(got, c.outcomes[i]);
      if (got.rfind("refused", 0) == 0 && got.find(" waiting; ") != std::string::npos) {
        EXPECT_EQ(o.refused_on, std::this_thread::get_id()) << "a full queue answers on the calling thread";
        EXPECT_LT(o.at - start, 1s) << "a full queue answers at once, not after the wait";
      }
      if (got == waited) {
        EXPECT_GE(o.at - start, c.tool.max_wait);
        EXPECT_LT(o.at - start, c.tool.max_wait + 1s);
      }
    }
    // None of them is told anything more (Outcome fails a second settling).
    std::this_thread::sleep_for(50ms);
  }
}

// ---- through nalvo-bridge

namespace {

// A program that never answers, put where the host looks for it, and the call
// that waits on it.
struct Stuck {
  const char* name;
  const char* cmd;
  json args;
  // Puts the program in place under `home`; answers the bridge's environment.
  std::function<std::vector<std::pair<std::string, std::string>>(const fs::path& home)> install;
};

std::string path_with(const fs::path& bin) {
  const char* path = std::getenv("PATH");
  return bin.string() + ":" + (path ? path : "/usr/bin:/bin");
}

// A script at `where` that sleeps for a minute, the way a program that never
// answers looks to the host.
void sleeper(const fs::path& where) { tools_test::write_file(where.string(), "#!/bin/sh\nexec sleep 60\n", true); }

const Stuck kStuck[] = {
    {"memory search", "memory_recall", {{"query", "q"}, {"project", ""}},
     [](const fs::path& home) {
       tools_test::install_stand_in((home / ".cache/nalvocode/memory/nalvo-memory").string(), NALVO_STANDIN_MCP,
                                    (home / "mcp.json").string(), {{"replies", {{"initialize", {"@sleep:60000"}}}}});
       return std::vector<std::pair<std::string, std::string>>{};
     }},
    {"graph search", "quarn_search_graph", {{"query", "q"}, {"project", "p"}},
     [](const fs::path& home) {
       tools_test::install_stand_in((home / ".cache/nalvocode/quarn/nalvo-codebase-memory").string(),
                                    NALVO_STANDIN_SIDECAR, (home / "sidecar.json").string(),
                                    {{"cli", {{"search_graph", {{"p", {{"delay_ms", 60000}}}}}}}});
       return std::vector<std::pair<std::string, std::string>>{};
     }},
    {"graph indexing", "quarn_index_repository", {{"path", "/tmp"}},
     [](const fs::path& home) {
       tools_test::install_stand_in((home / ".cache/nalvocode/quarn/nalvo-codebase-memory").string(),
                                    NALVO_STANDIN_SIDECAR, (home / "sidecar.json").string(),
                                    {{"cli", {{"index_repository", {{"delay_ms", 60000}}}}}});
       return std::vector<std::pair<std::string, std::string>>{};
     }},
    {"git", "git_branches", {{"path", "/tmp"}},
     [](const fs::path& home) {
       sleeper(home / "bin/git");
       return std::vector<std::pair<std::string, std::string>>{{"PATH", path_with(home / "bin")}};
     }},
    {"transcription", "transcribe_audio", {{"wavB64", "aGVsbG8="}},
     [](const fs::path& home) {
       sleeper(home / "bin/whisper-cli");
       tools_test::write_file((home / ".cache/nalvocode/whisper/ggml-base.bin").string(), "model");
       return std::vector<std::pair<std::string, std::string>>{
           {"NALVO_WHISPER_BIN", (home / "bin/whisper-cli").string()}};
     }},
};

}  // namespace

// 20 calls stuck on a program that never answers, then the calls a page makes
// all the time: each is answered as if nothing else ran.
TEST(OutsideTools, StuckProgramsLeaveEveryOtherCommandItsThreads) {
  for (const auto& stuck : kStuck) {
    SCOPED_TRACE(stuck.name);
    const fs::path home = nalvo_test::make_temp_dir("stuck");
    auto env = stuck.install(home);
    env.emplace_back("HOME", home.string());
    env.emplace_back("XDG_DATA_HOME", (home / ".local/share").string());
    tools_test::write_file((home / "notes.txt").string(), "some notes");
    nalvo_test::Bridge b(env);
    for (int i = 0; i < 20; ++i) b.send(stuck.cmd, stuck.args, "stuck " + std::to_string(i));
    // Time for the programs to start and the threads to be taken.
    std::this_thread::sleep_for(500ms);

    const std::pair<const char*, json> lookups[] = {
        {"read_directory", {{"path", home.string()}}},
        {"plugin:path|resolve_directory", {{"directory", 21}}},
        {"read_file_content", {{"path", (home / "notes.txt").string()}}},
        {"save_app_state", {{"content", "{\"saved\":1}"}}},
        {"load_app_state", json::object()},
    };
    for (const auto& [cmd, args] : lookups) {
      SCOPED_TRACE(cmd);
      const auto sent = Clock::now();
      b.send(cmd, args, cmd);
      json a;
      try {
        a = b.answer_for(cmd, 2s);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        continue;
      }
      const auto ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
      std::printf("[figure] %s stuck 20 times: %s answered in %.1f ms\n", stuck.name, cmd, ms);
      EXPECT_TRUE(a.contains("ok")) << a.dump();
      EXPECT_LT(ms, 500.0);
    }
    // The stuck programs end with the bridge's sessions.
    ::kill(b.pid(), SIGTERM);
    EXPECT_TRUE(b.wait_exit(10s));
    std::error_code ec;
    fs::remove_all(home, ec);
  }
}

// A call that waited for its program's slot while its page was replaced is
// refused when it gets one, as the command threads refuse such calls: it
// starts nothing that the replacement would not end.
TEST(OutsideTools, ACallThatWaitedWhileItsPageWasReplacedIsRefused) {
  const fs::path home = nalvo_test::make_temp_dir("replaced");
  const fs::path starts = home / "starts";
  tools_test::write_file((home / "mcp.json").string(), json{{"replies", {{"initialize", {"@sleep:60000"}}}}}.dump());
  tools_test::write_file((home / ".cache/nalvocode/memory/nalvo-memory").string(),
                         "#!/bin/sh\necho $$ >> '" + starts.string() + "'\nexec '" + NALVO_STANDIN_MCP +
                             "' --scenario '" + (home / "mcp.json").string() + "'\n",
                         true);
  nalvo_test::Bridge b({{"HOME", home.string()}, {"XDG_DATA_HOME", (home / ".local/share").string()}});
  // More searches than the memory server's slots: the last ones wait.
  constexpr int kSearches = 4;
  for (int i = 0; i < kSearches; ++i) b.send("memory_recall", {{"query", "q"}, {"project", ""}}, i);
  for (int i = 0; i < 200 && tools_test::read_lines(starts.string()).empty(); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  const size_t before = tools_test::read_lines(starts.string()).size();
  ASSERT_GT(before, 0u);
  ASSERT_LT(before, static_cast<size_t>(kSearches)) << "every search started: none waited for a slot";

  b.send_line(R"({"page": "replaced"})");
  EXPECT_EQ(b.next_answer("the page line"), json({{"ok", nullptr}}));
  int refused = 0;
  for (int i = 0; i < kSearches; ++i) {
    json a = b.answer_for(i, 10s);
    ASSERT_TRUE(a.contains("err")) << a.dump();
    if (a["err"] == "refused: the page that made this call has been replaced") ++refused;
  }
  EXPECT_EQ(refused, kSearches - static_cast<int>(before));
  EXPECT_EQ(tools_test::read_lines(starts.string()).size(), before) << "a search of the replaced page started a server";
  std::error_code ec;
  fs::remove_all(home, ec);
}
