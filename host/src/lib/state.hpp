#pragma once
// The three managed states: one instance each for the life of the process,
// registered empty at start-up and lent to the command bodies that name them.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/app_handle.hpp"
#include "platform/poison_mutex.hpp"
#include "platform/process.hpp"

namespace nalvo {

struct PtySession;    // pty/pty.hpp
struct AcpSession;    // acp/acp.hpp
struct ChildProcess;  // platform/process.hpp

using BackendSessionId = std::string;

// Sessions by id. Once `closed` (the application is ending) no session may
// start any more. They belong to the page numbered `page`: a start asked for
// by an earlier page is refused, so that a page's replacement, which takes
// every session out under the registry's lock, and a start of the old page
// cannot interleave.
template <class Session>
struct SessionRegistry : std::unordered_map<BackendSessionId, std::shared_ptr<Session>> {
  bool closed = false;
  std::uint64_t page = 0;
};
// The refusal of a start once the registry is closed.
inline constexpr const char* kRegistryClosed = kHostClosing;
// The refusal of a call of a page that has been replaced.
inline constexpr const char* kPageReplaced = "refused: the page that made this call has been replaced";

// The page whose call runs on this thread, while one runs (the pages are
// numbered from 0, one more at each replacement); none for the host's own work.
std::optional<std::uint64_t> calling_page();
class CallingPage {
 public:
  explicit CallingPage(std::uint64_t page);
  ~CallingPage();
  CallingPage(const CallingPage&) = delete;
  CallingPage& operator=(const CallingPage&) = delete;

 private:
  std::optional<std::uint64_t> outer_;
};
// Whether a start for the calling page may go into `registry` (whose lock is held).
template <class Session>
bool starts_for_this_page(const SessionRegistry<Session>& registry) {
  const auto page = calling_page();
  return !page || *page == registry.page;
}

// Terminal sessions by id.
using PtyManager = PoisonMutex<SessionRegistry<PtySession>>;
// Agent sessions by id.
using AcpManager = PoisonMutex<SessionRegistry<AcpSession>>;
// The graph sidecar's UI server, when one was started (null when none).
using QuarnUiProcess = PoisonMutex<std::shared_ptr<ChildProcess>>;

// Everything a command call may be given besides its JSON arguments.
struct AppState {
  std::shared_ptr<PtyManager> pty = std::make_shared<PtyManager>();
  std::shared_ptr<AcpManager> acp = std::make_shared<AcpManager>();
  std::shared_ptr<QuarnUiProcess> quarn = std::make_shared<QuarnUiProcess>();
  AppHandle app;
  // The page shown now; calls of earlier pages are refused.
  std::shared_ptr<std::atomic<std::uint64_t>> page = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace nalvo
