#pragma once
// The codebase-graph sidecar: its UI server on 127.0.0.1:9749 and its command
// line (`cli index_repository`, `cli list_projects`, `cli search_graph`).
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/graph_ui_address.hpp"
#include "platform/result.hpp"

namespace nalvo {

// One GET / on 127.0.0.1:9749: true when the first read brings at least 13
// bytes beginning with "HTTP/1.1 200" or "HTTP/1.0 200".
bool probe_quarn_ui();

// Runs the sidecar once: standard output on exit code 0, else its standard
// error (possibly empty), or the start failure's text.
Result<std::string> run_quarn_cli(const std::string& program, const std::vector<std::string>& args);

// Project names from a `list_projects` reply read as JSON.
std::vector<std::string> project_names_from_reply(const nlohmann::json& reply);
std::optional<std::string> project_name_of(const nlohmann::json& element);
// Project names from a `list_projects` reply read as text lines.
std::vector<std::string> project_names_from_lines(const std::string& text);

}  // namespace nalvo
