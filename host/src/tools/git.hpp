#pragma once
// The git branch of a folder: two runs of `git -C <folder> ...`.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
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

// What a run of git may write. Its answers are one branch name, and the list
// of a repository's local branches. 100,000 branches named as a large team
// names them ("users/maria.oliveira/feature/PROJ-12345-fix-login-cache-3",
// 66 bytes a line on average) make a list of 6.6 MB, listed in 3.8 s on a
// loaded machine from packed refs (loose ones took 51 s, past the deadline);
// 8 MiB holds 126,000 such lines. Past it the call fails: a list cut short
// would leave branches out. Git's slots run four such runs at once, each
// holding at most 8 MiB, and 4 MiB more while its text grows from 4 to 8: at
// most 48 MiB in all.
inline constexpr std::size_t kGitOutputBound = 8 * 1024 * 1024;
// Standard error is read only for the failure's text, which ends with git's
// reason ("fatal: …") after whatever warnings came before: its last 64 KiB.
inline constexpr std::size_t kGitErrorTail = 64 * 1024;

struct GitBranches {
  std::string root;
  std::string current;
  std::vector<std::string> branches;
};

// git -C <folder> a b c: standard output on exit code 0, else the trimmed
// standard error (possibly empty; its whole lines within the last
// kGitErrorTail bytes), the system's text when git cannot run, the deadline's
// text once it passed, or the bound's when git wrote more than
// kGitOutputBound (see run_to_completion).
Result<std::string> run_git(const std::string& folder, const std::string& a, const std::string& b,
                            const std::string& c, const Deadline& deadline);
// The lines of `text` (LF or CRLF), each trimmed, blank ones left out.
std::vector<std::string> collect_trimmed_lines(const std::string& text);
nlohmann::ordered_json serialize_git_branches(const GitBranches& g);

}  // namespace nalvo
