#include "desktop/handoffs.hpp"

#include <sys/stat.h>

#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace nalvo {

namespace {

// Every text from the page reaches the desktop as one argv element: no shell
// sees it, so no character in it can act as syntax.
constexpr const char* kOpener = "xdg-open";

// Terminal emulators tried in order; the first that starts wins.
constexpr const char* kTerminals[] = {"x-terminal-emulator", "gnome-terminal", "konsole", "xfce4-terminal", "xterm"};

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Status open_url(const std::string& url) {
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return err("only http(s) URLs can be opened");
  return run_detached(kOpener, {url});
}

Status open_path(const std::string& path) {
  std::string target = path;
  if (path.size() > 1 && path.compare(0, 2, "~/") == 0) {
    std::string home = home_dir();
    std::string rest = path.substr(2);
    if (home.empty())
      target = rest;
    else
      target = home.back() == '/' ? home + rest : home + "/" + rest;
  }
  if (!path_exists(target)) return err("file not found: " + target);
  // A relative path that starts with a dash would read as an option.
  std::string arg = target.front() == '-' ? "./" + target : target;
  return run_detached(kOpener, {arg});
}

Status open_terminal(const std::string& path) {
  // A folder that cannot be entered still opens a terminal, in the host's own
  // folder, like a console whose `cd` failed.
  std::optional<std::string> cwd;
  if (is_dir(path)) cwd = path;
  Status last = err("no terminal emulator found");
  for (const char* term : kTerminals) {
    last = run_detached(term, {}, cwd);
    if (last.ok()) return last;
  }
  return last;
}

}  // namespace nalvo
