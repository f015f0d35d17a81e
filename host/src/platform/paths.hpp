#pragma once
// Where things live: the home folder, the per-application data folder, the
// companion programs' cache folder and the lookup of companion programs.
#include <optional>
#include <string>

namespace nalvo {

inline constexpr const char* kAppIdentifier = "com.nalvo.workspace";
// The identifier of the application's earlier name; its state file is read when
// ours is missing or empty.
inline constexpr const char* kLegacyAppIdentifier = "com.nalvo.code";

// USERPROFILE, else HOME, else HOMEDRIVE followed by HOMEPATH, each used only
// when set and not empty; may be empty. Invalid sequences become U+FFFD.
std::string home_dir();

// $XDG_DATA_HOME/<identifier>, else <home>/.local/share/<identifier>.
std::string app_data_dir();
std::string legacy_app_data_dir();

// <home>/.cache/nalvocode/<sub>/<file>; tests and creates nothing.
std::string cache_path(const std::string& sub, const std::string& file);

// <folder of the running executable>/<name> when something exists there.
std::optional<std::string> exe_sibling(const std::string& name);

// exe_sibling, else the first existing of <home>/.local/bin/<name>,
// <home>/.bun/bin/<name>, /usr/local/bin/<name>, else the bare name (left to
// the program search of the process start).
std::string find_tool_program(const std::string& name);

// Whether something exists at the path, following symbolic links.
bool path_exists(const std::string& path);

}  // namespace nalvo
