#pragma once
// Runs page calls on a small pool of threads. Calls that must keep their order
// share a lane (one agent's calls, one terminal's, the state file's saves):
// a lane runs one job at a time, in the order posted. Jobs of different lanes,
// and jobs without a lane, run side by side, so a call that waits holds up only
// what was queued behind it in its own lane.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace nalvo {

class CommandScheduler {
 public:
  // The pool never grows past this many threads; it starts empty and grows
  // only while every thread it has is busy.
  static constexpr std::size_t kDefaultWorkers = 16;

  explicit CommandScheduler(std::size_t max_workers = kDefaultWorkers);
  // Jobs still queued are dropped; running ones are waited for.
  ~CommandScheduler();
  CommandScheduler(const CommandScheduler&) = delete;
  CommandScheduler& operator=(const CommandScheduler&) = delete;

  // Runs `job` once every job posted earlier to the same lane has run. An
  // empty lane orders the job after nothing.
  void post(const std::string& lane, std::function<void()> job);
  // Waits until no job is queued or running.
  void wait_idle();

 private:
  struct Ready {
    std::string lane;
    std::function<void()> job;
  };
  void work();

  const std::size_t max_workers_;
  std::mutex m_;
  std::condition_variable work_cv_, idle_cv_;
  std::deque<Ready> ready_;
  // Lanes with a job running, each with the jobs waiting behind it.
  std::unordered_map<std::string, std::deque<std::function<void()>>> lanes_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0, running_ = 0;
  bool stopping_ = false;
};

}  // namespace nalvo
