/*
 * Tells which branch a folder is on and which local branches its repository has, as ordered JSON.
 * git_branches runs git twice under one shared deadline, trims the first answer to the current
 * branch, splits the second into names and serializes both with the folder it was given. The first
 * run to fail ends the call with its error, so no partial answer is returned.
 */
#include "tools/git.hpp"

#include "platform/process.hpp"
#include "platform/text.hpp"
#include "tools/tools.hpp"

namespace nalvo {

Result<std::string> run_git(const std::string& folder, const std::string& a, const std::string& b,
                            const std::string& c, const Deadline& deadline) {
  SpawnOptions opts;
  opts.program = "git";
  opts.args = {"-C", folder, a, b, c};
  opts.new_session = true;  // no console window, no controlling terminal
  OutputBounds bounds;
  bounds.out = {kGitOutputBound, StreamBound::Past::Fail};
  bounds.err = {kGitErrorTail, StreamBound::Past::KeepEnd};
  return run_for_text(std::move(opts), ErrorText::Trimmed, deadline, bounds);
}

std::vector<std::string> collect_trimmed_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::string_view line : split_lines(text))
    if (std::string_view t = trim(line); !t.empty()) lines.emplace_back(t);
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
  // One deadline for the call: a call holds a slot of git's for both runs.
  const Deadline deadline = Deadline::after(kGitDeadline);
  // On a detached HEAD git prints the word "HEAD" here, which then stands as the current branch.
  auto head = run_git(path, "rev-parse", "--abbrev-ref", "HEAD", deadline);
  if (!head) return std::move(head).take_error();
  GitBranches g;
  g.root = path;
  g.current = std::string(trim(*head));
  // The format leaves out the "* " that git otherwise puts before the current branch, so each line
  // is a bare name.
  auto list = run_git(path, "branch", "--list", "--format=%(refname:short)", deadline);
  if (!list) return std::move(list).take_error();
  g.branches = collect_trimmed_lines(*list);
  return serialize_git_branches(g);
}

}  // namespace nalvo
