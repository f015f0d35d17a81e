#include "tools/git.hpp"

#include "platform/process.hpp"
#include "platform/text.hpp"
#include "tools/tools.hpp"

namespace nalvo {

Result<std::string> run_git(const std::string& folder, const std::string& a, const std::string& b,
                            const std::string& c) {
  SpawnOptions opts;
  opts.program = "git";
  opts.args = {"-C", folder, a, b, c};
  opts.new_session = true;  // no console window, no controlling terminal
  auto run = run_to_completion(std::move(opts));
  if (!run) return std::move(run).take_error();
  if (run->status.success()) return lossy_utf8(run->out);
  return err(std::string(trim(lossy_utf8(run->err))));
}

std::vector<std::string> collect_trimmed_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl;
    std::string_view line(text.data() + start, end - start);
    if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view t = trim(line);
    if (!t.empty()) lines.emplace_back(t);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

nlohmann::ordered_json serialize_git_branches(const GitBranches& g) {
  nlohmann::ordered_json j;
  j["root"] = g.root;
  j["current"] = g.current;
  j["branches"] = g.branches;
  return j;
}

Result<nlohmann::ordered_json> git_branches(const std::string& path) {
  auto head = run_git(path, "rev-parse", "--abbrev-ref", "HEAD");
  if (!head) return std::move(head).take_error();
  GitBranches g;
  g.root = path;
  g.current = std::string(trim(*head));
  auto list = run_git(path, "branch", "--list", "--format=%(refname:short)");
  if (!list) return std::move(list).take_error();
  g.branches = collect_trimmed_lines(*list);
  return serialize_git_branches(g);
}

}  // namespace nalvo
