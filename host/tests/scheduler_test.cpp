// The command scheduler: lanes keep their order, nothing waits on an unrelated
// job, and the pool stays within its bound.
#include "lib/scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <set>

using nalvo::CommandScheduler;
using namespace std::chrono_literals;

namespace {

// A gate jobs wait at until it opens.
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [this] { return open_; });
  }
  void open() {
    {
      std::lock_guard<std::mutex> g(m_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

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
