/*
 * Answers each call with what not_implemented returns for the function's own name; the parameters
 * are unnamed, so no path, root or content has any effect on the answer.
 */
#include "files/files.hpp"

#include "lib/not_implemented.hpp"

namespace nalvo {
Result<nlohmann::json> read_directory(const std::string&) { return not_implemented("read_directory"); }
Result<std::string> read_file_content(const std::string&) { return not_implemented("read_file_content"); }
// What not_implemented returns has to convert to Status as well as to each Result type used here.
Status write_file_content(const std::string&, const std::string&) { return not_implemented("write_file_content"); }
Result<std::string> agent_read_file_content(const std::string&, const std::vector<std::string>&) {
  return not_implemented("agent_read_file_content");
}
Status agent_write_file_content(const std::string&, const std::string&, const std::vector<std::string>&) {
  return not_implemented("agent_write_file_content");
}
Result<std::string> save_upload(const std::string&, const std::string&) { return not_implemented("save_upload"); }
Result<std::string> load_app_state(const AppHandle&) { return not_implemented("load_app_state"); }
// The name is a plain string, so renaming a function does not change it.
Status save_app_state(const AppHandle&, const std::string&) { return not_implemented("save_app_state"); }
}  // namespace nalvo
