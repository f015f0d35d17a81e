#pragma once
// Calls that wait on a program outside the host (the memory server, git, the
// graph sidecar, the transcriber, ps) run on that program's own few threads,
// never on the command threads: however long such a program takes, or if it
// never answers, the calls of every other command still find a free thread.
//
// Each tool runs at most `slots` of its calls at once, each on a thread that
// lasts while calls of the tool run or wait. A call beyond them waits
// in the tool's queue, which holds at most `max_waiting` calls, each for at
// most `max_wait`: a call that finds the queue full is refused at once, and a
// call that has waited `max_wait` without a slot coming free is refused then,
// so that no call waits for ever behind a program that never ends.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace nalvo {

// A program outside the host and how many of its calls may run and wait.
struct OutsideTool {
  std::string_view name;  // as its refusals name it
  std::size_t slots = 1;
  std::size_t max_waiting = 0;
  std::chrono::milliseconds max_wait{0};
};

class ToolSlots {
  struct Core;

 public:
  explicit ToolSlots(const OutsideTool& tool);
  // Calls still waiting are refused; running ones go on, and their threads
  // end after them.
  ~ToolSlots();
  ToolSlots(const ToolSlots&) = delete;
  ToolSlots& operator=(const ToolSlots&) = delete;

  // Runs `job` on one of the tool's threads once one of its slots is free.
  // When it cannot, `refused` gets the reason instead: at once, on the calling
  // thread, when the queue is full; from the tool's own thread when the call
  // has waited `max_wait`. Exactly one of the two runs, once.
  void run(std::function<void()> job, std::function<void(std::string)> refused);

 private:
  std::shared_ptr<Core> core_;
};

// The slots of `tool` (told by its address), made at its first use and kept
// for the life of the process.
ToolSlots& tool_slots(const OutsideTool& tool);

}  // namespace nalvo
