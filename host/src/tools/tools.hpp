#pragma once
// Tool integrations: graph sidecar, memory recall, transcription, git branches,
// resource usage.
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "acp/acp.hpp"
#include "platform/poison_mutex.hpp"
#include "platform/process.hpp"
#include "platform/result.hpp"
#include "tools/mcp.hpp"
#include "tools/quarn.hpp"
#include "tools/transcribe.hpp"

namespace nalvo {

// The graph sidecar's UI server, when one was started (null when none): one
// slot for the life of the process.
using QuarnUiProcess = PoisonMutex<std::shared_ptr<ChildProcess>>;

// GitBranches {root, current, branches}.
Result<nlohmann::ordered_json> git_branches(const std::string& path);
Result<std::string> transcribe_audio(const std::string& wav_b64, const ProvisioningLimits& limits = {});
// A list of ResourceUsageEntry {kind, id, pid, mem_mb, cpu}.
Result<nlohmann::ordered_json> resource_usage(AcpManager& acp, QuarnUiProcess& quarn);
Result<std::string> quarn_search_graph(const std::string& query, const std::string& project,
                                       const QuarnLimits& limits = {});
Result<std::string> quarn_index_repository(const std::string& path, const QuarnLimits& limits = {});
Result<std::string> quarn_ui_ensure(QuarnUiProcess& slot);
// One session with the memory server; each of its responses must come within
// `limit`.
Result<std::string> memory_recall(const std::string& query, const std::string& project,
                                  std::chrono::steady_clock::duration limit = kMcpResponseDeadline);

}  // namespace nalvo
