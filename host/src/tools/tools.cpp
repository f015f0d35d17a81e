/*
 * Answers each tool call here by returning what not_implemented gives for that call's own name;
 * the arguments are unnamed and never read.
 */
#include "tools/tools.hpp"

#include "lib/not_implemented.hpp"

namespace nalvo {
// What not_implemented returns must convert to both result types used here, JSON and text.
Result<nlohmann::ordered_json> git_branches(const std::string&) { return not_implemented("git_branches"); }
Result<std::string> transcribe_audio(const std::string&) { return not_implemented("transcribe_audio"); }
Result<nlohmann::ordered_json> resource_usage(AcpManager&, QuarnUiProcess&) { return not_implemented("resource_usage"); }
Result<std::string> quarn_search_graph(const std::string&, const std::string&) {
  return not_implemented("quarn_search_graph");
}
Result<std::string> quarn_index_repository(const std::string&) { return not_implemented("quarn_index_repository"); }
// The slot's lock is not taken and its process pointer stays as it was.
Result<std::string> quarn_ui_ensure(QuarnUiProcess&) { return not_implemented("quarn_ui_ensure"); }
Result<std::string> memory_recall(const std::string&, const std::string&) { return not_implemented("memory_recall"); }
}  // namespace nalvo
