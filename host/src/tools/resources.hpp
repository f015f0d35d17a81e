#pragma once
// Memory and CPU use of the agent processes and the graph sidecar's UI server,
// sampled with one run of `ps`.
#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace nalvo {

// How long a run of ps may take. It reads /proc in milliseconds, but a read
// of a process's files can wait on that process (its memory's lock, held by
// one stuck on a hung file system). Half the 10 s that a call waits for one of
// ps's slots: a call queued behind a stuck run still gets its slot.
inline constexpr std::chrono::seconds kPsDeadline{5};

// What a run of ps may write for each process it is asked about: one line of
// its id (7 digits at most, pid_max being 4,194,304), its resident size in
// KiB (20 digits hold any 64-bit size) and its CPU share (a few digits, more
// on a machine of many cores), each padded to its column: under 64 bytes.
// Twice that leaves room for another ps's columns, and one line more for a
// heading that a ps might print. Past the bound the call fails: a later line
// for a process replaces an earlier one, so no answer could be told right
// from the lines kept.
inline constexpr std::size_t kPsLineBound = 128;

struct WatchedProcess {
  std::string kind;  // "agent" or "quarn-ui"
  std::string id;    // the session id, or "quarn"
  uint32_t pid = 0;
};

struct UsageSample {
  double mem_mib = 0;  // resident size in MiB, unrounded
  double cpu = 0;      // percent, as ps printed it
};

struct ResourceUsageEntry {
  std::string kind;
  std::string id;
  uint32_t pid = 0;
  double mem_mb = 0;  // rounded to one decimal
  double cpu = 0;
};

// The samples of `ps -o pid=,rss=,pcpu=` output, by process id; a later line
// for the same id wins, unreadable lines are skipped.
std::unordered_map<uint32_t, UsageSample> parse_ps_output(const std::string& text);
std::optional<ResourceUsageEntry> usage_entry_for_process(const WatchedProcess& p,
                                                          const std::unordered_map<uint32_t, UsageSample>& samples);
nlohmann::ordered_json serialize_resource_usage_entry(const ResourceUsageEntry& e);

}  // namespace nalvo
