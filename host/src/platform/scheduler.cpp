#include "platform/scheduler.hpp"

#include <pthread.h>

#include <atomic>
#include <system_error>

#include "platform/thread.hpp"

namespace nalvo {

struct CommandScheduler::Core {
  using Job = std::function<void(Finish)>;
  struct Ready {
    std::string lane;
    Job job;
  };

  explicit Core(std::size_t max) : max_workers(max ? max : 1) {}

  // Queues a job that may run now; a job beyond the idle threads gets a new
  // thread while the pool may grow.
  void make_ready_locked(Ready r, const std::shared_ptr<Core>& self) {
    ready.push_back(std::move(r));
    if (ready.size() > idle && workers.size() < max_workers) {
      try {
        workers.emplace_back([self] { self->work(self); });
      } catch (const std::system_error&) {
        // The threads there are will take the job; with none, nothing would.
        if (workers.empty()) thread_start_failed();
      }
    }
    work_cv.notify_one();
  }

  // A started job is done: its lane moves on.
  void finished(const std::string& lane, const std::shared_ptr<Core>& self) {
    std::lock_guard<std::mutex> g(m);
    --unfinished;
    if (!lane.empty()) {
      auto it = lanes.find(lane);
      if (it != lanes.end()) {
        if (it->second.empty()) {
          lanes.erase(it);
        } else {
          Job next = std::move(it->second.front());
          it->second.pop_front();
          if (!stopping) make_ready_locked({lane, std::move(next)}, self);
        }
      }
    }
    if (ready.empty() && unfinished == 0) idle_cv.notify_all();
  }

  void work(const std::shared_ptr<Core>& self);

  const std::size_t max_workers;
  std::mutex m;
  std::condition_variable work_cv, idle_cv;
  std::deque<Ready> ready;
  // Lanes with a job started and not done, each with the jobs waiting behind it.
  std::unordered_map<std::string, std::deque<Job>> lanes;
  std::vector<std::thread> workers;
  std::size_t idle = 0;
  std::size_t unfinished = 0;  // started and not yet done
  bool stopping = false;
};

// One started job's way to say it is done, shared by every copy of its Finish.
struct CommandScheduler::Started {
  Started(std::shared_ptr<Core> c, std::string l) : core(std::move(c)), lane(std::move(l)) {}
  ~Started() { finish(); }
  void finish() {
    if (!done.exchange(true)) core->finished(lane, core);
  }
  std::shared_ptr<Core> core;
  std::string lane;
  std::atomic<bool> done{false};
};

void CommandScheduler::Finish::operator()() const {
  if (started_) started_->finish();
}

void CommandScheduler::Core::work(const std::shared_ptr<Core>& self) {
  pthread_setname_np(pthread_self(), "nalvo-command");
  std::unique_lock<std::mutex> lock(m);
  for (;;) {
    ++idle;
    work_cv.wait(lock, [this] { return stopping || !ready.empty(); });
    --idle;
    if (stopping) return;
    Ready next = std::move(ready.front());
    ready.pop_front();
    ++unfinished;
    lock.unlock();
    {
      Finish finish(std::make_shared<Started>(self, std::move(next.lane)));
      try {
        next.job(finish);
      } catch (...) {
        // A job answers its own failures; one that throws anyway must not end
        // the thread (and with it the process).
      }
      // Whatever the job holds goes before its lane can move on.
      next.job = nullptr;
    }
    lock.lock();
  }
}

CommandScheduler::CommandScheduler(std::size_t max_workers) : core_(std::make_shared<Core>(max_workers)) {}

CommandScheduler::~CommandScheduler() {
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> g(core_->m);
    core_->stopping = true;
    core_->ready.clear();
    core_->lanes.clear();
    workers = std::move(core_->workers);
  }
  core_->work_cv.notify_all();
  for (auto& t : workers) t.join();
}

void CommandScheduler::post(const std::string& lane, std::function<void()> job) {
  post_later(lane, [job = std::move(job)](Finish finish) mutable {
    job();
    job = nullptr;
    finish();
  });
}

void CommandScheduler::post_later(const std::string& lane, std::function<void(Finish)> job) {
  std::lock_guard<std::mutex> g(core_->m);
  if (!lane.empty()) {
    auto it = core_->lanes.find(lane);
    if (it != core_->lanes.end()) {
      it->second.push_back(std::move(job));  // runs when the lane's current job is done
      return;
    }
    core_->lanes.emplace(lane, std::deque<Core::Job>());
  }
  core_->make_ready_locked({lane, std::move(job)}, core_);
}

void CommandScheduler::wait_idle() {
  std::unique_lock<std::mutex> lock(core_->m);
  core_->idle_cv.wait(lock, [this] { return core_->ready.empty() && core_->unfinished == 0; });
}

}  // namespace nalvo
