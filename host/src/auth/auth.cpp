#include "auth/auth.hpp"

#include "lib/not_implemented.hpp"

namespace nalvo {
Status login(const AppHandle&) { return not_implemented("login"); }
Result<std::string> check_auth() { return not_implemented("check_auth"); }
}  // namespace nalvo
