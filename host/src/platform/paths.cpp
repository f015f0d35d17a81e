/*
 * Builds the application's paths from environment variables and looks up companion programs on
 * disk. The data and cache folders and the program search all start from the home folder, read
 * afresh on each call. Nothing here creates a file or folder.
 */
#include "platform/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/text.hpp"

namespace nalvo {

namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string join(std::string base, const std::string& part) {
  // Adds a slash only where one is lacking. An empty base gives the part alone, so with no home
  // folder the results are relative, as in ".local/share".
  if (!base.empty() && base.back() != '/') base += '/';
  return base + part;
}

// Executables carry no file-name suffix on this platform.
constexpr const char* kExeSuffix = "";

}  // namespace

std::string home_dir() {
  for (const char* name : {"USERPROFILE", "HOME"}) {
    std::string v = env_or_empty(name);
    if (!v.empty()) return lossy_utf8(v);
  }
  return lossy_utf8(env_or_empty("HOMEDRIVE") + env_or_empty("HOMEPATH"));
}

static std::string data_base() {
  std::string xdg = env_or_empty("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is treated as unset, since it would make the data folder depend on
  // the working directory.
  if (!xdg.empty() && xdg.front() == '/') return lossy_utf8(xdg);
  return join(join(home_dir(), ".local"), "share");
}

std::string app_data_dir() { return join(data_base(), kAppIdentifier); }
std::string legacy_app_data_dir() { return join(data_base(), kLegacyAppIdentifier); }

std::string cache_path(const std::string& sub, const std::string& file) {
  return join(join(join(join(home_dir(), ".cache"), "nalvocode"), sub), file);
}

bool path_exists(const std::string& path) {
  struct stat st;
  // Folders count as existing too, while a failed stat of any kind, such as a dangling link,
  // counts as absent.
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> exe_sibling(const std::string& name) {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return std::nullopt;
  // readlink writes no terminating zero, so the length must come from its result.
  std::string exe(buf.data(), static_cast<size_t>(n));
  auto slash = exe.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  // The slash is kept: "/opt/app/host" gives "/opt/app/" before the name is added.
  std::string candidate = lossy_utf8(exe.substr(0, slash + 1)) + name + kExeSuffix;
  if (!path_exists(candidate)) return std::nullopt;
  return candidate;
}

std::string find_tool_program(const std::string& name) {
  if (auto s = exe_sibling(name)) return *s;
  const std::string home = home_dir();
  const std::string file = name + kExeSuffix;
  for (const std::string& c : {join(join(join(home, ".local"), "bin"), file), join(join(join(home, ".bun"), "bin"), file),
                               std::string("/usr/local/bin/") + file}) {
    if (path_exists(c)) return c;
  }
  // This name has not been tested, so a returned value does not prove that the program exists.
  return file;
}

}  // namespace nalvo
