#pragma once
// Agent sessions: one child process per session, spoken to line by line.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/state.hpp"
#include "platform/result.hpp"

namespace nalvo {

struct AcpSession {
  pid_t pid = 0;  // the agent's process id, readable while the session is registered
};

Result<std::string> acp_spawn(AcpManager& manager, const AppHandle& app, const std::string& workspace,
                              const std::optional<std::string>& program,
                              const std::optional<std::vector<std::string>>& args);
Status acp_send(AcpManager& manager, const std::string& id, const std::string& payload);
Status acp_kill(AcpManager& manager, const std::string& id);

}  // namespace nalvo
