#pragma once
// Stopping every agent and terminal at once: when the application ends, and
// when the page that started them is replaced, so that no process is left
// without a page.
#include <chrono>
#include <memory>
#include <vector>

#include "lib/state.hpp"

namespace nalvo {

// How long the sessions get to end on SIGTERM before SIGKILL.
inline constexpr std::chrono::milliseconds kStopGrace{1000};
// How long, after that, the agents' sessions get to report their exit.
inline constexpr std::chrono::milliseconds kStopReportWait{1000};

class SessionStop {
 public:
  // Takes every agent and terminal out of its registry; with `refuse_new`, no
  // session may start after that. The agents' sends in progress fail at once.
  // Never waits for a process, so it may run on the window's thread.
  SessionStop(AppState& state, bool refuse_new);
  // The same for the replacement of the page: the registries then belong to
  // page `page`, and starts asked for by earlier pages are refused.
  SessionStop(AppState& state, std::uint64_t page);
  SessionStop(const SessionStop&) = delete;
  SessionStop& operator=(const SessionStop&) = delete;

  // SIGTERM to every process of every session (and SIGHUP to terminals, as
  // their closing would send).
  void ask_to_end();
  // Waits until all of them have ended or kStopGrace has passed since
  // ask_to_end, sends SIGKILL to what is left, then waits (at most
  // kStopReportWait) until each agent's session has reported its exit.
  void finish();

 private:
  std::vector<std::shared_ptr<AcpSession>> agents_;
  std::vector<std::shared_ptr<PtySession>> terminals_;
  std::chrono::steady_clock::time_point asked_{};
};

// The page was replaced by page number `page` (a reload): calls of earlier
// pages are refused from now on, and what they started ends, off the calling
// thread. Never waits for a process.
void replace_page(AppState& state, std::uint64_t page);

}  // namespace nalvo
