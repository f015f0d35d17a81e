#pragma once
// The one command dispatcher: matches the 28 command names, decodes each
// argument by its key, runs the body and gives back one answer.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lib/state.hpp"

namespace nalvo {

// The arguments of a call: a JSON value (the page sends an object) or a raw
// byte buffer.
struct RawBytes {
  std::string bytes;
};
using CallArgs = std::variant<nlohmann::json, RawBytes>;

// One answer: on success `body` is the compact JSON text of the value; on
// failure it is the error string itself (not JSON-encoded).
struct Answer {
  bool ok = false;
  std::string body;

  static Answer success(std::string json_text) { return {true, std::move(json_text)}; }
  static Answer failure(std::string message) { return {false, std::move(message)}; }
};

// Answers one call of an application command; nullopt when `name` is none of
// the 28 (the caller then answers with not_found_text).
std::optional<Answer> dispatch_command(std::string_view name, const CallArgs& args, AppState& state);

// "Command <name> not found".
std::string not_found_text(std::string_view name);

// The names of the 28 commands, in the order of the command table.
const std::vector<std::string_view>& command_names();

}  // namespace nalvo
