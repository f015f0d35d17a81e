// The user's own file access: folder listing for the file tree and whole-file
// read and write. No folder limit applies here; the agents go through
// agent_guard.cpp instead.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "files/files.hpp"
#include "files/fs_util.hpp"
#include "platform/text.hpp"

namespace nalvo {

using nlohmann::json;

namespace {

bool hidden_from_tree(const std::string& name) {
  return !name.empty() && (name.front() == '.' || name == "target" || name == "node_modules");
}

// Folders first, then byte order of the UTF-8 names. Missing or mistyped keys
// count as a file and as the empty name.
bool entry_before(const json& a, const json& b) {
  auto dir = [](const json& o) {
    auto it = o.find("is_dir");
    return it != o.end() && it->is_boolean() && it->get<bool>();
  };
  auto name = [](const json& o) -> std::string {
    auto it = o.find("name");
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  bool da = dir(a), db = dir(b);
  if (da != db) return da;
  return name(a) < name(b);  // char_traits<char> compares as unsigned bytes
}

}  // namespace

Result<json> read_directory(const std::string& path) {
  json out = json::array();
  // The listing never fails: a folder that cannot be opened lists as empty.
  if (files::has_nul(path)) return out;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return out;
  const int dfd = ::dirfd(dir);
  std::vector<json> entries;
  while (dirent* e = ::readdir(dir)) {
    std::string raw = e->d_name;
    if (raw == "." || raw == "..") continue;
    std::string name = lossy_utf8(raw);
    if (hidden_from_tree(name)) continue;
    bool is_dir;
    if (e->d_type != DT_UNKNOWN) {
      is_dir = e->d_type == DT_DIR;
    } else {
      // Some file systems leave the type out of the listing.
      struct stat st;
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      is_dir = S_ISDIR(st.st_mode);
    }
    json entry = json::object();
    entry["is_dir"] = is_dir;
    entry["name"] = name;
    entry["path"] = lossy_utf8(files::join_path(path, raw));
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  std::stable_sort(entries.begin(), entries.end(), entry_before);
  for (auto& e : entries) out.push_back(std::move(e));
  return out;
}

Result<std::string> read_file_content(const std::string& path) {
  auto bytes = files::read_regular_file(files::file_at_path(path), files::kMaxReadBytes);
  if (!bytes.ok()) return std::move(bytes).take_error();
  if (!is_valid_utf8(*bytes)) return err("stream did not contain valid UTF-8");
  if (Status fits = files::fits_in_answer(*bytes, path); !fits.ok()) return std::move(fits).take_error();
  return std::move(bytes).value();
}

Status write_file_content(const std::string& path, const std::string& content) {
  if (files::has_nul(path)) return files::nul_path_error(path);
  std::string parent, last;
  if (files::parent_of(path, parent, last)) {
    Status made = files::create_dir_all(parent);
    if (!made.ok()) return made;
  }
  return files::save_file(files::file_at_path(path), content);
}

}  // namespace nalvo
