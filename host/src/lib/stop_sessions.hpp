#pragma once
// Ending everything the user's sessions started at once: when the application
// ends, and when the page that started them is replaced, so that no process
// is left without a page. That is every agent and terminal, the sign-in and
// the memory tool, the helpers the commands run, and whatever any of them
// started (in the page's cgroup, or found below the host, whose subreaper they
// all stay: see ProcessSweep); the hand-offs to the desktop and the graph
// sidecar's UI server are left running.
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "lib/state.hpp"
#include "platform/process.hpp"

namespace nalvo {

// How long the processes get to end on SIGTERM before SIGKILL.
inline constexpr std::chrono::milliseconds kStopGrace{1000};
// How long, after that, the agents' sessions get to report their exit and the
// killed processes to go.
inline constexpr std::chrono::milliseconds kStopReportWait{1000};

class SessionStop {
 public:
  // Takes every agent and terminal out of its registry; everything the
  // sessions started is to end. With `refuse_new` (the application is
  // closing) no session and no process for one may start from now on. The
  // agents' sends in progress fail at once. Never waits for a process, so it
  // may run on the window's thread.
  SessionStop(AppState& state, bool refuse_new);
  // The page was replaced by page number `page`: the same for what was started
  // until now, while the new page may start its own; the registries belong to
  // `page` from now on, and starts asked for by earlier pages are refused.
  SessionStop(AppState& state, std::uint64_t page);
  SessionStop(const SessionStop&) = delete;
  SessionStop& operator=(const SessionStop&) = delete;

  // SIGTERM to every process to end (and SIGHUP to terminals, as their
  // closing would send).
  void ask_to_end();
  // Waits until all of them have ended or kStopGrace has passed since
  // ask_to_end, ends what is left for good (what it started meanwhile
  // included: ProcessSweep::kill), then waits (at most kStopReportWait in
  // all) until nothing is left and each agent's session has reported its exit.
  void finish();

 private:
  std::vector<std::shared_ptr<AcpSession>> agents_;
  std::vector<std::shared_ptr<PtySession>> terminals_;
  // The processes of the ending pages: of the pages before the new one at a
  // replacement (the new page's own are left alone), of every page at the
  // close.
  ProcessSweep sweep_;
  std::chrono::steady_clock::time_point asked_{};
};

// The page was replaced by page number `page` (a reload): calls of earlier
// pages are refused from now on, and what they started ends, off the calling
// thread. Never waits for a process.
void replace_page(AppState& state, std::uint64_t page);

// The application handle for what the calling page's call starts: its events
// reach the page while that page is shown, and are dropped once it has been
// replaced (a sign-in ended by the replacement must not report its failure to
// the new page).
AppHandle app_for_calling_page(const AppState& state);

}  // namespace nalvo
