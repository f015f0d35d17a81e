#pragma once
// Hand-offs of links, files and folders to the desktop.
#include <string>

#include "platform/result.hpp"

namespace nalvo {
Status open_terminal(const std::string& path);
Status open_url(const std::string& url);
Status open_path(const std::string& path);
}  // namespace nalvo
