#pragma once
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace nalvo {
// The answer of a command whose body is not built yet: a clear failure, never a
// pretend success.
inline Error not_implemented(std::string_view command) {
  return err("command `" + std::string(command) + "` is not implemented yet");
}
}  // namespace nalvo
