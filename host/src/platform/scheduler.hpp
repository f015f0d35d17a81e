#pragma once
// Runs page calls on a small pool of threads. Calls that must keep their order
// share a lane (one agent's calls, one terminal's, the state file's saves):
// a lane runs one job at a time, in the order posted. Jobs of different lanes,
// and jobs without a lane, run side by side, so a call that waits holds up only
// what was queued behind it in its own lane.
//
// A job may also finish later than it returns (a message handed to an agent's
// own writer): its lane stays taken until the job says it is done, while the
// thread that started it goes back to the pool at once.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace nalvo {

class CommandScheduler {
  struct Core;
  struct Started;

 public:
  // The pool never grows past this many threads; it starts empty and grows
  // only while every thread it has is busy.
  static constexpr std::size_t kDefaultWorkers = 16;

  // Tells the scheduler that a job is done: the next job of its lane may run.
  // Copies share one job; the first call counts. A job whose every copy is
  // dropped without a call counts as done then, so no lane is held for ever.
  class Finish {
   public:
    void operator()() const;

   private:
    friend class CommandScheduler;
    explicit Finish(std::shared_ptr<Started> started) : started_(std::move(started)) {}
    std::shared_ptr<Started> started_;
  };

  explicit CommandScheduler(std::size_t max_workers = kDefaultWorkers);
  // Jobs still queued are dropped; running ones are waited for (those that
  // finish later are not: a late Finish is harmless).
  ~CommandScheduler();
  CommandScheduler(const CommandScheduler&) = delete;
  CommandScheduler& operator=(const CommandScheduler&) = delete;

  // Runs `job` once every job posted earlier to the same lane is done. An
  // empty lane orders the job after nothing.
  void post(const std::string& lane, std::function<void()> job);
  // The same for a job that is done only when it calls its Finish (which it
  // may keep and call from any thread, after it has returned).
  void post_later(const std::string& lane, std::function<void(Finish)> job);
  // Waits until no job is queued, running or waiting to finish.
  void wait_idle();

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace nalvo
