#include "platform/scheduler.hpp"

#include <pthread.h>

#include <system_error>

#include "platform/thread.hpp"

namespace nalvo {

CommandScheduler::CommandScheduler(std::size_t max_workers) : max_workers_(max_workers ? max_workers : 1) {}

CommandScheduler::~CommandScheduler() {
  {
    std::lock_guard<std::mutex> g(m_);
    stopping_ = true;
    ready_.clear();
    lanes_.clear();
  }
  work_cv_.notify_all();
  for (auto& t : workers_) t.join();
}

void CommandScheduler::post(const std::string& lane, std::function<void()> job) {
  std::unique_lock<std::mutex> lock(m_);
  if (!lane.empty()) {
    auto it = lanes_.find(lane);
    if (it != lanes_.end()) {
      it->second.push_back(std::move(job));  // runs when the lane's current job is done
      return;
    }
    lanes_.emplace(lane, std::deque<std::function<void()>>());
  }
  ready_.push_back({lane, std::move(job)});
  // Each idle thread takes one ready job; a job beyond them gets a new thread.
  if (ready_.size() > idle_ && workers_.size() < max_workers_) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // The threads there are will take the job; with none, nothing would.
      if (workers_.empty()) thread_start_failed();
    }
  }
  lock.unlock();
  work_cv_.notify_one();
}

void CommandScheduler::wait_idle() {
  std::unique_lock<std::mutex> lock(m_);
  idle_cv_.wait(lock, [this] { return ready_.empty() && running_ == 0; });
}

void CommandScheduler::work() {
  pthread_setname_np(pthread_self(), "nalvo-command");
  std::unique_lock<std::mutex> lock(m_);
  for (;;) {
    ++idle_;
    work_cv_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
    --idle_;
    if (stopping_) return;
    Ready next = std::move(ready_.front());
    ready_.pop_front();
    ++running_;
    lock.unlock();
    try {
      next.job();
    } catch (...) {
      // A job answers its own failures; one that throws anyway must not end
      // the thread (and with it the process).
    }
    next.job = nullptr;  // whatever the job holds goes before the lane moves on
    lock.lock();
    --running_;
    if (!next.lane.empty()) {
      auto it = lanes_.find(next.lane);
      if (it != lanes_.end()) {
        if (it->second.empty()) {
          lanes_.erase(it);
        } else {
          ready_.push_back({next.lane, std::move(it->second.front())});
          it->second.pop_front();
          work_cv_.notify_one();
        }
      }
    }
    if (ready_.empty() && running_ == 0) idle_cv_.notify_all();
  }
}

}  // namespace nalvo
