#include "platform/tool_slots.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/thread.hpp"

namespace nalvo {

namespace {

using Clock = std::chrono::steady_clock;

std::string calls(std::size_t n) { return std::to_string(n) + (n == 1 ? " call" : " calls"); }

}  // namespace

struct ToolSlots::Core {
  struct Waiting {
    std::function<void()> job;
    std::function<void(std::string)> refused;
    Clock::time_point until;
  };

  explicit Core(const OutsideTool& t)
      : name(t.name), slots(t.slots ? t.slots : 1), max_waiting(t.max_waiting), max_wait(t.max_wait) {}

  std::string full_text() const {
    return name + " is busy: " + calls(slots) + " to it " + (slots == 1 ? "is" : "are") + " running and " +
           std::to_string(max_waiting) + " more " + (max_waiting == 1 ? "is" : "are") + " waiting; try again later";
  }
  std::string waited_text() const {
    return name + " is busy: this call waited " + duration_text(max_wait) + " for one of its " + calls(slots) +
           " running to end; try again later";
  }

  void work(std::function<void()> job);
  void keep();

  const std::string name;
  const std::size_t slots, max_waiting;
  const std::chrono::milliseconds max_wait;

  std::mutex m;
  std::condition_variable keeper_cv;
  // Calls that wait for a slot, oldest first.
  std::deque<Waiting> waiting;
  std::size_t holding = 0;  // slots taken, each by a thread of its own
  bool keeper = false;      // whether a thread refuses the calls that waited their time
  bool stopping = false;
};

// A slot's thread: it runs its call, then the calls that wait for a slot, and
// ends when none waits. A tool with nothing to do holds no thread.
void ToolSlots::Core::work(std::function<void()> job) {
  pthread_setname_np(pthread_self(), "nalvo-tool");
  for (;;) {
    try {
      job();
    } catch (...) {
      // A job answers its own failures; one that throws anyway must not end
      // the thread (and with it the process).
    }
    job = nullptr;
    std::lock_guard<std::mutex> g(m);
    if (stopping || waiting.empty()) {
      --holding;
      return;
    }
    job = std::move(waiting.front().job);
    waiting.pop_front();
    keeper_cv.notify_one();  // the front of the queue changed
  }
}

// Refuses the calls that have waited their time; it runs while calls wait.
void ToolSlots::Core::keep() {
  pthread_setname_np(pthread_self(), "nalvo-tool-wait");
  std::unique_lock<std::mutex> lock(m);
  while (!stopping && !waiting.empty()) {
    // Every call waits as long, so the front is the first to run out.
    const Clock::time_point until = waiting.front().until;
    if (Clock::now() < until) {
      keeper_cv.wait_until(lock, until);
      continue;
    }
    Waiting out = std::move(waiting.front());
    waiting.pop_front();
    lock.unlock();
    out.refused(waited_text());
    out = {};
    lock.lock();
  }
  keeper = false;
}

ToolSlots::ToolSlots(const OutsideTool& tool) : core_(std::make_shared<Core>(tool)) {}

ToolSlots::~ToolSlots() {
  std::deque<Core::Waiting> dropped;
  {
    std::lock_guard<std::mutex> g(core_->m);
    core_->stopping = true;
    dropped.swap(core_->waiting);
  }
  core_->keeper_cv.notify_all();
  for (auto& w : dropped) w.refused(kHostClosing);
}

void ToolSlots::run(std::function<void()> job, std::function<void(std::string)> refused) {
  Core& c = *core_;
  std::unique_lock<std::mutex> lock(c.m);
  if (c.stopping) {
    lock.unlock();
    return refused(kHostClosing);
  }
  if (c.holding < c.slots) {
    ++c.holding;
    start_detached([self = core_, job = std::move(job)]() mutable { self->work(std::move(job)); });
    return;
  }
  if (c.waiting.size() >= c.max_waiting) {
    lock.unlock();
    return refused(c.full_text());
  }
  c.waiting.push_back({std::move(job), std::move(refused), Clock::now() + c.max_wait});
  if (!c.keeper) {
    c.keeper = true;
    start_detached([self = core_] { self->keep(); });
  }
  c.keeper_cv.notify_one();
}

ToolSlots& tool_slots(const OutsideTool& tool) {
  static std::mutex m;
  // Never freed: their threads outlive every destructor.
  static auto* made = new std::unordered_map<const OutsideTool*, ToolSlots*>();
  std::lock_guard<std::mutex> g(m);
  ToolSlots*& slots = (*made)[&tool];
  if (!slots) slots = new ToolSlots(tool);
  return *slots;
}

}  // namespace nalvo
