#include "acp/acp.hpp"

#include "lib/not_implemented.hpp"

namespace nalvo {
Result<std::string> acp_spawn(AcpManager&, const AppHandle&, const std::string&, const std::optional<std::string>&,
                              const std::optional<std::vector<std::string>>&) {
  return not_implemented("acp_spawn");
}
Status acp_send(AcpManager&, const std::string&, const std::string&) { return not_implemented("acp_send"); }
Status acp_kill(AcpManager&, const std::string&) { return not_implemented("acp_kill"); }
}  // namespace nalvo
