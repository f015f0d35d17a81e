#pragma once
// Where the codebase-graph sidecar's UI server answers: the sidecar's code
// starts and probes it there, and the window lets the graph panel frame it.
#include <string_view>

namespace nalvo {

inline constexpr int kQuarnUiPort = 9749;
inline constexpr std::string_view kQuarnUiAddress = "http://127.0.0.1:9749";

}  // namespace nalvo
