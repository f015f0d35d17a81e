#include "acp/permission_paths.hpp"

#include <algorithm>

#include "files/agent_guard.hpp"

namespace nalvo {

namespace {

// The system call would see the text only up to its first NUL: another path.
bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

bool agent_paths_inside(const std::vector<std::string>& paths, const std::vector<std::string>& roots) {
  if (paths.empty() || std::any_of(roots.begin(), roots.end(), has_nul)) return false;
  return std::all_of(paths.begin(), paths.end(), [&](const std::string& p) {
    return !p.empty() && p.front() == '/' && !has_nul(p) && files::check_inside_roots(p, roots).ok();
  });
}

}  // namespace nalvo
