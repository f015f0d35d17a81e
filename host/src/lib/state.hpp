#pragma once
// The three managed states: one instance each for the life of the process,
// registered empty at start-up and lent to the command bodies that name them.
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/app_handle.hpp"
#include "platform/poison_mutex.hpp"

namespace nalvo {

struct PtySession;    // pty/pty.hpp
struct AcpSession;    // acp/acp.hpp
struct ChildProcess;  // platform/process.hpp

using BackendSessionId = std::string;

// Sessions by id. Once `closed` (the application is ending) no session may
// start any more.
template <class Session>
struct SessionRegistry : std::unordered_map<BackendSessionId, std::shared_ptr<Session>> {
  bool closed = false;
};
// The refusal of a start once the registry is closed.
inline constexpr const char* kRegistryClosed = "the application is closing";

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
};

}  // namespace nalvo
