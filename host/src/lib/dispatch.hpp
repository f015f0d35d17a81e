#pragma once
// The one command dispatcher: matches the 28 command names, decodes each
// argument by its key, runs the body and gives back one answer.
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lib/state.hpp"
#include "platform/bridge_call.hpp"

namespace nalvo {

// Answers one call of an application command; nullopt when `name` is none of
// the 28 (the caller then answers with not_found_text).
std::optional<Answer> dispatch_command(std::string_view name, const CallArgs& args, AppState& state);

// For the commands whose body waits on a child (acp_send, pty_write): starts
// the call and returns true; `done` gets the answer later, on another thread,
// once. False for every other name (dispatch_command answers those).
bool dispatch_command_later(std::string_view name, const CallArgs& args, AppState& state,
                            std::function<void(Answer)> done);

// "Command <name> not found".
std::string not_found_text(std::string_view name);

// The names of the 28 commands, in the order of the command table.
const std::vector<std::string_view>& command_names();

}  // namespace nalvo
