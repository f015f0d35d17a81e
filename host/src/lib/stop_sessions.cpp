#include "lib/stop_sessions.hpp"

#include <signal.h>

#include <optional>
#include <thread>

#include "acp/acp.hpp"
#include "platform/thread.hpp"
#include "pty/pty.hpp"

namespace nalvo {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPoll{20};

// Moves every session out of a registry (when its lock can be had).
template <class Session>
std::vector<std::shared_ptr<Session>> take_all(PoisonMutex<SessionRegistry<Session>>& manager, bool refuse_new,
                                               std::optional<std::uint64_t> page = std::nullopt) {
  std::vector<std::shared_ptr<Session>> out;
  auto registry = manager.lock();
  if (!registry) return out;
  if (refuse_new) (*registry)->closed = true;
  if (page) (*registry)->page = *page;
  for (auto& [id, session] : **registry)
    if (session) out.push_back(std::move(session));
  (*registry)->clear();
  return out;
}

// Passes on the events of one page's work while that page is shown.
class PageEvents : public EventSink {
 public:
  PageEvents(std::shared_ptr<EventSink> inner, std::shared_ptr<const std::atomic<std::uint64_t>> shown,
             std::uint64_t page)
      : inner_(std::move(inner)), shown_(std::move(shown)), page_(page) {}
  void emit(std::string_view event, std::string payload_json) override {
    if (shown_->load() == page_) inner_->emit(event, std::move(payload_json));
  }

 private:
  const std::shared_ptr<EventSink> inner_;
  const std::shared_ptr<const std::atomic<std::uint64_t>> shown_;
  const std::uint64_t page_;
};

}  // namespace

namespace {

ProcessSweep refusing_then_every_page(bool refuse_new) {
  if (refuse_new) refuse_session_starts();
  return ProcessSweep::every_page();
}

}  // namespace

SessionStop::SessionStop(AppState& state, bool refuse_new)
    : agents_(take_all(*state.acp, refuse_new)),
      terminals_(take_all(*state.pty, refuse_new)),
      sweep_(refusing_then_every_page(refuse_new)) {
  for (const auto& a : agents_)
    if (a->input) a->input->interrupt(kAcpKilled);
}

SessionStop::SessionStop(AppState& state, std::uint64_t page)
    : agents_(take_all(*state.acp, false, page)),
      terminals_(take_all(*state.pty, false, page)),
      sweep_(ProcessSweep::pages_before(page)) {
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
  // The sign-in, the memory tool, the commands' helpers, and whatever any
  // session started that its parent left behind.
  sweep_.signal(SIGTERM);
}

void SessionStop::finish() {
  auto all_ended = [&] {
    for (const auto& a : agents_)
      if (a->process && !a->process->wait_reaped(Clock::now())) return false;
    for (const auto& t : terminals_)
      if (t->killer.running()) return false;
    return sweep_.ended();
  };
  const auto deadline = asked_ + kStopGrace;
  while (!all_ended() && Clock::now() < deadline) std::this_thread::sleep_for(kPoll);
  for (const auto& a : agents_)
    if (a->process) a->process->signal_tree(SIGKILL);
  for (const auto& t : terminals_)
    if (t->killer.running()) (void)t->killer.kill();
  const auto reported = Clock::now() + kStopReportWait;
  sweep_.kill(kStopReportWait);
  for (const auto& a : agents_)
    if (a->process) a->process->wait_ended(reported);
  reap_orphans();
  terminals_.clear();  // their programs are let go to the reaper threads
  agents_.clear();
}

void replace_page(AppState& state, std::uint64_t page) {
  // First every call of the old page that has yet to run is refused; then the
  // sessions are taken out of the registries, which from then on refuse the
  // starts of calls already running. So the new page sees none of them.
  std::uint64_t shown = state.page->load();
  while (shown < page && !state.page->compare_exchange_weak(shown, page)) {
  }
  auto stop = std::make_shared<SessionStop>(state, page);
  start_detached([stop] {
    stop->ask_to_end();
    stop->finish();
  });
}

AppHandle app_for_calling_page(const AppState& state) {
  AppHandle app = state.app;
  if (const auto page = calling_page(); page && app.sink)
    app.sink = std::make_shared<PageEvents>(app.sink, state.page, *page);
  return app;
}

}  // namespace nalvo
