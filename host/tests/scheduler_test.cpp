// The command scheduler: lanes keep their order, nothing waits on an unrelated
// job, and the pool stays within its bound.
#include "platform/scheduler.hpp"

#include "lib/bridge_router.hpp"
#include "files_support_test.hpp"
#include "fixtures/gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <algorithm>

using nalvo::CommandScheduler;
using namespace std::chrono_literals;

namespace {

using nalvo_test::Gate;

}  // namespace

TEST(CommandScheduler, KeepsEachLanesOrderOffTheCallingThread) {
  std::mutex m;
  std::map<std::string, std::vector<int>> seen;
  std::set<std::thread::id> threads;
  {
    CommandScheduler scheduler(4);
    for (int i = 0; i < 200; ++i) {
      std::string lane = "lane " + std::to_string(i % 4);
      scheduler.post(lane, [&, lane, i] {
        std::lock_guard<std::mutex> g(m);
        seen[lane].push_back(i);
        threads.insert(std::this_thread::get_id());
      });
    }
    scheduler.wait_idle();
  }
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& [lane, order] : seen) {
    ASSERT_EQ(order.size(), 50u) << lane;
    for (size_t k = 1; k < order.size(); ++k) EXPECT_LT(order[k - 1], order[k]) << lane;
  }
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(CommandScheduler, AJobThatWaitsHoldsOnlyWhatIsQueuedBehindItInItsLane) {
  CommandScheduler scheduler(4);
  Gate gate;
  std::atomic<bool> behind_ran{false};
  std::promise<void> other_lane, no_lane;
  scheduler.post("agent a", [&] { gate.wait(); });
  scheduler.post("agent a", [&] { behind_ran = true; });
  scheduler.post("agent b", [&] { other_lane.set_value(); });
  scheduler.post("", [&] { no_lane.set_value(); });
  EXPECT_EQ(other_lane.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(no_lane.get_future().wait_for(5s), std::future_status::ready);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(behind_ran);
  gate.open();
  scheduler.wait_idle();
  EXPECT_TRUE(behind_ran);
}

TEST(CommandScheduler, NeverRunsMoreJobsAtOnceThanItsWorkers) {
  CommandScheduler scheduler(3);
  Gate gate;
  std::atomic<int> running{0}, peak{0}, done{0};
  for (int i = 0; i < 10; ++i)
    scheduler.post("", [&] {
      int now = ++running;
      for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
      }
      gate.wait();
      --running;
      ++done;
    });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(peak, 3);
  gate.open();
  scheduler.wait_idle();
  EXPECT_EQ(done, 10);
  EXPECT_EQ(peak, 3);
}

// A job that finishes later (a message handed to an agent's own writer) keeps
// its lane until it says it is done, but gives its thread back at once: more
// such jobs than threads leave the pool free for everything else.
TEST(CommandScheduler, AJobThatFinishesLaterHoldsItsLaneButNoThread) {
  CommandScheduler scheduler(2);
  std::mutex m;
  std::map<std::string, std::vector<CommandScheduler::Finish>> kept;
  std::vector<std::string> ran;
  auto keep = [&](std::string lane) {
    return [&, lane](CommandScheduler::Finish f) {
      std::lock_guard<std::mutex> g(m);
      kept[lane].push_back(f);
      ran.push_back(lane + " started " + std::to_string(kept[lane].size()));
    };
  };
  auto mark = [&](std::string what) {
    return [&, what] {
      std::lock_guard<std::mutex> g(m);
      ran.push_back(what);
    };
  };
  auto has_run = [&](const std::string& what) {
    std::lock_guard<std::mutex> g(m);
    return std::find(ran.begin(), ran.end(), what) != ran.end();
  };
  auto eventually = [&](const std::string& what) {
    for (int i = 0; i < 500 && !has_run(what); ++i) std::this_thread::sleep_for(10ms);
    return has_run(what);
  };
  auto finish = [&](const std::string& lane, size_t k) {
    CommandScheduler::Finish f = [&] {
      std::lock_guard<std::mutex> g(m);
      return kept[lane].at(k);
    }();
    f();
  };

  for (const char* lane : {"agent a", "agent b", "agent c"}) scheduler.post_later(lane, keep(lane));
  scheduler.post("agent a", mark("behind a"));
  scheduler.post("", mark("no lane"));
  scheduler.post("agent d", mark("other lane"));
  EXPECT_TRUE(eventually("no lane")) << "three unfinished jobs held two threads";
  EXPECT_TRUE(eventually("other lane"));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(has_run("behind a")) << "ran before the job ahead of it in its lane was done";

  // Done twice counts once: the lane's next job waits for its own Finish.
  scheduler.post_later("agent a", keep("agent a"));
  scheduler.post("agent a", mark("third in a"));
  finish("agent a", 0);
  finish("agent a", 0);
  EXPECT_TRUE(eventually("behind a"));
  EXPECT_TRUE(eventually("agent a started 2"));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(has_run("third in a"));
  finish("agent a", 1);
  EXPECT_TRUE(eventually("third in a"));

  // Waiting for idle waits for unfinished jobs too.
  auto idle = std::async(std::launch::async, [&] { scheduler.wait_idle(); });
  EXPECT_EQ(idle.wait_for(100ms), std::future_status::timeout);
  finish("agent b", 0);
  {
    // A job that lets go of its Finish without calling it is done then.
    std::lock_guard<std::mutex> g(m);
    kept["agent c"].clear();
  }
  EXPECT_EQ(idle.wait_for(5s), std::future_status::ready);
  scheduler.post("agent c", mark("after a dropped finish"));
  EXPECT_TRUE(eventually("after a dropped finish"));
}

// Which calls share a lane: a read of a file queued after a write of it must
// see the write, as the page and the agents expect; different files and
// different agents never wait on each other.
TEST(CallLane, ReadsFollowWritesOfTheSameFileAndNothingElse) {
  using nlohmann::json;
  auto lane = [](std::string_view name, json args) { return nalvo::call_lane(name, nalvo::CallArgs{std::move(args)}); };
  const json a = {{"path", "/w/a.txt"}}, b = {{"path", "/w/b.txt"}};
  for (const char* write : {"write_file_content", "agent_write_file_content"}) {
    for (const char* read : {"read_file_content", "agent_read_file_content"}) {
      EXPECT_EQ(lane(read, a), lane(write, a)) << read << " after " << write;
      EXPECT_NE(lane(read, b), lane(write, a)) << read << " after " << write;
    }
  }
  EXPECT_NE(lane("acp_send", {{"id", "one"}}), lane("acp_send", {{"id", "two"}}));
  EXPECT_EQ(lane("acp_kill", {{"id", "one"}}), lane("acp_send", {{"id", "one"}}));
  EXPECT_EQ(lane("read_directory", {{"path", "/w"}}), "");
}

// A file has one lane however its path is spelled: separators repeated, "."
// and ".." (also through a folder that is not there), links to its folder or
// to itself, and a file that is not there yet. The carrier tells a call's lane
// as sent first and keeps what that comes to, which is the lane of the call.
TEST(CallLane, EverySpellingOfAFilesPathHasTheFilesLane) {
  using nlohmann::json;
  files_test::TempDir t;
  const std::string ws = t / "ws";
  std::filesystem::create_directories(ws + "/sub");
  files_test::write(ws + "/f.txt", "x");
  std::filesystem::create_directory_symlink(ws, t / "link-ws");
  std::filesystem::create_symlink("f.txt", ws + "/f-link.txt");
  const std::string one_file[] = {
      ws + "/f.txt", ws + "//f.txt", ws + "/./f.txt", ws + "/sub/../f.txt", ws + "/gone/../f.txt",
      t / "link-ws/f.txt", ws + "/f-link.txt", t / "link-ws//sub/../f-link.txt",
  };
  const std::string not_there_yet[] = {ws + "/new.txt", ws + "///new.txt", t / "link-ws/./new.txt"};
  const nalvo::LaneTable lanes(nalvo::lane_rules());
  auto lane = [&](const char* name, const std::string& path) {
    const json args = {{"path", path}, {"roots", {ws}}};
    const std::string kept = nalvo::call_lane(name, nalvo::CallArgs{args});
    const auto as_sent = lanes.of_text(name, args.dump(), true, nalvo::LaneForm::AsSent);
    EXPECT_EQ(as_sent, "file " + path) << name;
    EXPECT_EQ(lanes.kept(name, as_sent.value_or("")), kept) << name << " " << path;
    EXPECT_EQ(lanes.of_text(name, args.dump()), kept) << name << " " << path;
    return kept;
  };
  for (const char* name : {"write_file_content", "agent_write_file_content", "read_file_content",
                           "agent_read_file_content"}) {
    for (const auto& path : one_file) EXPECT_EQ(lane(name, path), "file " + ws + "/f.txt") << name << " " << path;
    for (const auto& path : not_there_yet) EXPECT_EQ(lane(name, path), "file " + ws + "/new.txt") << name << " " << path;
    EXPECT_EQ(lane(name, ws + "/sub/f.txt"), "file " + ws + "/sub/f.txt") << name;
  }
  // Names whose lanes are told by the text alone stay as they are sent.
  EXPECT_EQ(lanes.kept("acp_send", "agent a//b"), "agent a//b");
  EXPECT_EQ(nalvo::call_lane("acp_send", nalvo::CallArgs{json{{"id", "./a"}}}), "agent ./a");
}
