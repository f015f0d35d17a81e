#include "lib/stop_sessions.hpp"

#include <signal.h>

#include <thread>

#include "acp/acp.hpp"
#include "pty/pty.hpp"

namespace nalvo {

namespace {

using Clock = std::chrono::steady_clock;

// Moves every session out of a registry (when its lock can be had).
template <class Session>
std::vector<std::shared_ptr<Session>> take_all(PoisonMutex<SessionRegistry<Session>>& manager, bool refuse_new) {
  std::vector<std::shared_ptr<Session>> out;
  auto registry = manager.lock();
  if (!registry) return out;
  if (refuse_new) (*registry)->closed = true;
  for (auto& [id, session] : **registry)
    if (session) out.push_back(std::move(session));
  (*registry)->clear();
  return out;
}

}  // namespace

SessionStop::SessionStop(AppState& state, bool refuse_new)
    : agents_(take_all(*state.acp, refuse_new)), terminals_(take_all(*state.pty, refuse_new)) {
  for (const auto& a : agents_)
    if (a->input) a->input->interrupt(kAcpKilled);
}

void SessionStop::ask_to_end() {
  asked_ = Clock::now();
  for (const auto& a : agents_)
    if (a->process) a->process->signal_tree(SIGTERM);
  for (const auto& t : terminals_) {
    (void)t->killer.signal(SIGHUP);
    (void)t->killer.signal(SIGTERM);
  }
}

void SessionStop::finish() {
  auto all_ended = [&] {
    for (const auto& a : agents_)
      if (a->process && !a->process->wait_reaped(Clock::now())) return false;
    for (const auto& t : terminals_)
      if (t->killer.running()) return false;
    return true;
  };
  const auto deadline = asked_ + kStopGrace;
  while (!all_ended() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (const auto& a : agents_)
    if (a->process) a->process->signal_tree(SIGKILL);
  for (const auto& t : terminals_)
    if (t->killer.running()) (void)t->killer.kill();
  const auto reported = Clock::now() + kStopReportWait;
  for (const auto& a : agents_)
    if (a->process) a->process->wait_ended(reported);
  terminals_.clear();  // their programs are let go to the reaper threads
  agents_.clear();
}

}  // namespace nalvo
