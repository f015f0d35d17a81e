#pragma once
// The fixed description of the application: identity, the main window and the
// page capability. Every value is a constant of the build.
#include <set>
#include <string>
#include <string_view>

namespace nalvo {

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "Nalvo Workspace";
  int width = 1400, height = 900;
  int min_width = 1000, min_height = 600;
  bool resizable = true, maximized = false, fullscreen = false, decorations = true;
};

struct Manifest {
  std::string product_name = "Nalvo Workspace";
  std::string version = "0.2.3";
  std::string identifier;
  std::string package_name = "nalvo-workspace";
  WindowConfig main_window;
  // The development server of development builds.
  std::string dev_url = "http://localhost:1420/";
};

// The page capability: the framework and plugin operations ("plugin:<area>|<op>")
// the page in the window "main" may call.
struct Capability {
  std::string window_pattern = "main";
  std::set<std::string, std::less<>> allowed;

  bool allows(std::string_view key, std::string_view window_label) const;
};

const Manifest& manifest();
const Capability& page_capability();

}  // namespace nalvo
