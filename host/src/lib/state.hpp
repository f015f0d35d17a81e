#pragma once
// The managed states: one instance each for the life of the process,
// registered empty at start-up and lent to the command bodies that name them.
#include <atomic>
#include <cstdint>
#include <memory>

#include "acp/acp.hpp"
#include "platform/app_handle.hpp"
#include "pty/pty.hpp"
#include "tools/tools.hpp"

namespace nalvo {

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
