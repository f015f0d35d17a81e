#pragma once
// Terminal sessions on pseudo-terminals.
#include <cstdint>
#include <optional>
#include <string>

#include "lib/state.hpp"
#include "platform/result.hpp"

namespace nalvo {

struct PtySession {};

Result<std::string> pty_spawn(PtyManager& manager, const AppHandle& app, const std::string& workspace,
                              const std::optional<std::string>& command);
Status pty_write(PtyManager& manager, const std::string& id, const std::string& data);
Status pty_resize(PtyManager& manager, const std::string& id, uint16_t cols, uint16_t rows);
Status pty_kill(PtyManager& manager, const std::string& id);

}  // namespace nalvo
