#pragma once
// Agent sessions: one child process per session, spoken to line by line.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/state.hpp"
#include "platform/poison_mutex.hpp"
#include "platform/process.hpp"
#include "platform/result.hpp"

namespace nalvo {

// How long a write to an agent may stall (the agent not reading) before
// acp_send gives up; without a bound one stuck agent would hold its caller for ever.
inline constexpr std::chrono::milliseconds kAcpWriteStall{10000};

// The last error lines kept for `acp:exit`.
inline constexpr size_t kAcpStderrTailLines = 40;

struct AcpSession {
  pid_t pid = 0;  // the agent's process id, readable while the session is registered
  // The agent process; its pipe ends have been handed on.
  ChildProcess child;
  // The write end of the agent's standard input, shared so that a send in
  // progress survives a kill, and guarded so that lines never interleave.
  std::shared_ptr<PoisonMutex<Fd>> stdin_pipe;
};

Result<std::string> acp_spawn(AcpManager& manager, const AppHandle& app, const std::string& workspace,
                              const std::optional<std::string>& program,
                              const std::optional<std::vector<std::string>>& args);
Status acp_send(AcpManager& manager, const std::string& id, const std::string& payload);
Status acp_kill(AcpManager& manager, const std::string& id);

// Reads `fd` to its end and hands every line to `on_line` the way agent output
// is relayed: decoded with invalid sequences replaced, trimmed at the end,
// blank lines skipped, a last line without a line feed included.
void for_each_agent_line(int fd, const std::function<void(std::string)>& on_line);

}  // namespace nalvo
