#pragma once
// The codebase-graph sidecar: its UI server on 127.0.0.1:9749 and its command
// line (`cli index_repository`, `cli list_projects`, `cli search_graph`).
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/graph_ui_address.hpp"
#include "platform/process.hpp"
#include "platform/result.hpp"

namespace nalvo {

// How long a quarn_search_graph call may take, all of its runs together (the
// listing and up to 25 searches). A search matches a pattern against the
// names of one project's graph, a few hundred thousand in a large repository:
// about a second each, some 26 s for 25 such projects. The sidecar's calls wait at
// most 60 s for one of its two slots (its row in the command table); half of
// that lets a call queued behind a stuck search still have its slot.
inline constexpr std::chrono::seconds kQuarnSearchDeadline{30};
// How long indexing a repository may take. It parses every file and writes
// the graph: minutes for a repository of millions of lines (a kernel's 80,000
// files) on an ordinary machine, some times that on a slow or busy one. An
// hour lets the indexing of the largest repositories finish, and still gives
// back a slot (of the two that searches need) that a hung sidecar would hold
// for ever.
inline constexpr std::chrono::minutes kQuarnIndexDeadline{60};
// What one run of the sidecar may write, and what the searches of one call
// may write together: its answer. A node of the graph is about 300 bytes of
// JSON (id, label, name, qualified name, file, lines) and an edge 60; 16 MiB
// hold about 40,000 nodes with two edges each, every function and class of a
// repository of a few million lines matched by one name pattern. A listing of
// indexed projects (a few hundred bytes each) or an indexing's report is far
// smaller. Past it the call fails: an answer made of a part of a graph would
// leave nodes out without saying so. The two slots hold at most 32 MiB of
// text at once; a search across projects holds beside it the graph read from
// the projects before (a 12 MB answer took the host 110 MiB at its peak).
inline constexpr std::size_t kQuarnOutputBound = 16 * 1024 * 1024;
// Standard error is read only for the failure's text, which the sidecar ends
// with its reason after whatever it logged while working: its last 64 KiB.
inline constexpr std::size_t kQuarnErrorTail = 64 * 1024;

// The limits of the sidecar's runs (see above); tests make them small.
struct QuarnLimits {
  std::chrono::milliseconds search = kQuarnSearchDeadline;
  std::chrono::milliseconds index = kQuarnIndexDeadline;
  std::size_t output = kQuarnOutputBound;
};

// One GET / on 127.0.0.1:9749: true when the first read brings at least 13
// bytes beginning with "HTTP/1.1 200" or "HTTP/1.0 200".
bool probe_quarn_ui();

// Runs the sidecar once: standard output on exit code 0, else its standard
// error (possibly empty; its whole lines within the last kQuarnErrorTail
// bytes), the start failure's text, the deadline's text once it passed, or the
// bound's when the sidecar wrote more than `output_bound` (see
// run_to_completion).
Result<std::string> run_quarn_cli(const std::string& program, const std::vector<std::string>& args,
                                  const Deadline& deadline, std::size_t output_bound);

// Project names from a `list_projects` reply read as JSON.
std::vector<std::string> project_names_from_reply(const nlohmann::json& reply);
std::optional<std::string> project_name_of(const nlohmann::json& element);
// Project names from a `list_projects` reply read as text lines.
std::vector<std::string> project_names_from_lines(const std::string& text);

}  // namespace nalvo
