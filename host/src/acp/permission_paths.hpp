#pragma once
// The permission policy's question to the host: do the files a tool call names
// lie inside the agent's folders once every link on the way is followed?
#include <string>
#include <vector>

namespace nalvo {

// True when `paths` is not empty and every one of them is absolute and
// resolves, links followed as for the agents' own file commands, inside one of
// `roots`. Anything that cannot be placed (a relative path, a NUL byte, a loop
// of links) counts as outside, so that the tool call waits for the user.
bool agent_paths_inside(const std::vector<std::string>& paths, const std::vector<std::string>& roots);

}  // namespace nalvo
