#include "pty/pty.hpp"

#include "lib/not_implemented.hpp"

namespace nalvo {
Result<std::string> pty_spawn(PtyManager&, const AppHandle&, const std::string&, const std::optional<std::string>&) {
  return not_implemented("pty_spawn");
}
Status pty_write(PtyManager&, const std::string&, const std::string&) { return not_implemented("pty_write"); }
Status pty_resize(PtyManager&, const std::string&, uint16_t, uint16_t) { return not_implemented("pty_resize"); }
Status pty_kill(PtyManager&, const std::string&) { return not_implemented("pty_kill"); }
}  // namespace nalvo
