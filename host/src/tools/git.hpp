#pragma once
// The git branch of a folder: two runs of `git -C <folder> ...`.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "platform/result.hpp"

namespace nalvo {

struct GitBranches {
  std::string root;
  std::string current;
  std::vector<std::string> branches;
};

// git -C <folder> a b c: standard output on exit code 0, else the trimmed
// standard error (possibly empty), or the system's text when git cannot run.
Result<std::string> run_git(const std::string& folder, const std::string& a, const std::string& b,
                            const std::string& c);
// The lines of `text` (LF or CRLF), each trimmed, blank ones left out.
std::vector<std::string> collect_trimmed_lines(const std::string& text);
nlohmann::ordered_json serialize_git_branches(const GitBranches& g);

}  // namespace nalvo
