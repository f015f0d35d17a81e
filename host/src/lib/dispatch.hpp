#pragma once
// The command table: one row for each of the 29 application commands, holding
// everything about it: its name, its arguments (decoded by key, in order), its
// body, its lane, what runs before a call of it is queued, whether a page
// that has been replaced may still call it, the program outside the host its
// body waits on, if any, and the longest text of arguments a call of it takes.
// Everything else reads the table through the functions here.
#include <nlohmann/json.hpp>

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/state.hpp"
#include "platform/bridge_call.hpp"
#include "platform/lanes.hpp"

namespace nalvo {

// One row of the command table.
struct Command;

// The row of the command named `name`; null when there is none.
const Command* find_command(std::string_view name);

// What must not wait behind the call's lane: it runs on the carrier's thread
// as the call is queued (a kill first ends its agent's pending sends).
void before_queueing(const Command& command, const CallArgs& args, AppState& state);

// Whether a call made by a page that has since been replaced still runs (the
// old page's last save of the state, which holds what the user did last).
bool runs_for_replaced_page(const Command& command);

// Decodes the arguments and runs the body; `done` gets the answer once, at
// once or later on another thread (a body that waits on a child holds no
// thread meanwhile; one that waits on a program outside the host runs on that
// program's own threads, and may be refused there when they stay busy).
void run_command(const Command& command, const CallArgs& args, AppState& state, std::function<void(Answer)> done);

// "Command <name> not found".
std::string not_found_text(std::string_view name);

// The names of the 29 commands, in the order of the command table.
const std::vector<std::string_view>& command_names();

// The lanes of the commands whose calls have one, from their rows: one per
// agent id for its sends and kill, one per terminal id, one for the state
// file, one per file (its writes and reads), one for the sign-in and one for
// the graph sidecar's single slot. Every other call runs in none. The window
// and the page's bridge script are given this table.
std::span<const LaneRule> lane_rules();

// The longest text of the arguments that a call of `name` takes, in bytes of
// their JSON text, from its row: each command's is sized from the longest
// text the page makes for it in ordinary use (an upload's base64, the saved
// state escaped again, the page's answer to an agent's read of the largest
// file, a file written back, a recording), a short one for the other commands,
// the framework's operations and unknown names. The carriers refuse a longer
// call with call_too_long_text; the window does so as its parts come in,
// before it holds the whole text.
std::size_t longest_call_text(std::string_view name);

// LaneTable(lane_rules()).of_call, for a carrier that has the call parsed.
std::string call_lane(std::string_view name, const CallArgs& args);

}  // namespace nalvo
