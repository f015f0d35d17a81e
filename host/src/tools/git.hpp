#pragma once
// The git branch of a folder: two runs of `git -C <folder> ...`.
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform/result.hpp"

namespace nalvo {

// How long a git_branches call may take, both of its runs together. The
// repository section asks again every 10 s; a git that hangs (a stuck mount,
// a lock) gives its slot back within that, so that git's few slots are free
// again for the next round once git answers again, and a call queued behind
// it gets a slot well before its 30 s wait runs out.
inline constexpr std::chrono::seconds kGitDeadline{10};

struct GitBranches {
  std::string root;
  std::string current;
  std::vector<std::string> branches;
};

// git -C <folder> a b c: standard output on exit code 0, else the trimmed
// standard error (possibly empty), the system's text when git cannot run, or
// the deadline's text once it passed (see run_to_completion).
Result<std::string> run_git(const std::string& folder, const std::string& a, const std::string& b,
                            const std::string& c, const Deadline& deadline);
// The lines of `text` (LF or CRLF), each trimmed, blank ones left out.
std::vector<std::string> collect_trimmed_lines(const std::string& text);
nlohmann::ordered_json serialize_git_branches(const GitBranches& g);

}  // namespace nalvo
