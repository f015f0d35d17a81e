#pragma once
// Sign-in through the agent tool and the sign-in status.
#include <string>

#include "platform/app_handle.hpp"
#include "platform/result.hpp"

namespace nalvo {
Status login(const AppHandle& app);
// The AuthStatus object as JSON text.
Result<std::string> check_auth();
// Where check_auth looks: $NALVOCODE_HOME/auth.json, else <home>/.nalvocode/auth.json.
std::string auth_file_path();
}  // namespace nalvo
