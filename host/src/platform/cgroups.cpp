/*
 * Works on the cgroup2 tree through plain files: /proc tells where a process sits, folders under
 * the mount are the cgroups, and small writes, mkdir and rmdir change them. own_folder joins the
 * hierarchy path from path_of to a mount point read from mountinfo, giving the sort of folder the
 * other functions take. processes and remove walk the tree through below. Nothing is kept between
 * calls, so an answer is a snapshot that may already be out of date.
 */
#include "platform/cgroups.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/fd.hpp"
#include "platform/text.hpp"

namespace nalvo::cgroup {

namespace {

// mountinfo writes space, tab, newline and backslash in paths as \ooo.
std::string unescape_mount_path(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A first digit of at most 3 keeps the value within one byte: \040 gives 0*64 + 4*8 + 0 = 32,
    // a space. The length test keeps all three digits inside the string.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

Status write_file(const std::string& path, std::string_view text) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return err(last_os_error());
  ssize_t n;
  do {
    n = ::write(fd.get(), text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return err(last_os_error());
  return ok_status();
}

}  // namespace

std::optional<std::string> path_of(pid_t pid) {
  // The "0::" line; the others name cgroup v1 hierarchies.
  std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("0::", 0) != 0) continue;
    std::string path = line.substr(3);
    if (path.empty() || path[0] != '/') return std::nullopt;
    // own_folder compares this path with mount roots as text, so a trailing slash goes; the root
    // "/" itself stays.
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
  }
  return std::nullopt;
}

std::optional<std::string> own_folder() {
  const auto own = path_of(::getpid());
  if (!own) return std::nullopt;
  const std::string& path = *own;
  std::string line;

  // A mount of cgroup2 whose root holds that path: "id parent dev root
  // mountpoint options [optional fields] - fstype source options".
  std::ifstream mounts("/proc/self/mountinfo");
  while (std::getline(mounts, line)) {
    // The number of optional fields varies, so the file system type is found from the separator,
    // not by counting.
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string fstype;
    tail >> fstype;
    if (fstype != "cgroup2") continue;
    std::istringstream head(line.substr(0, dash));
    std::string id, parent, dev, root, point;
    if (!(head >> id >> parent >> dev >> root >> point)) continue;
    root = unescape_mount_path(root);
    point = unescape_mount_path(point);
    std::string rel;
    // With root "/a", mount point "/mnt" and path "/a/b", rel is "/b" and the folder "/mnt/b".
    // Root "/" needs its own case because root + "/" would be "//", which no such path starts
    // with.
    if (root == "/") {
      rel = path == "/" ? "" : path;
    } else if (path == root) {
      rel = "";
    } else if (path.rfind(root + "/", 0) == 0) {
      rel = path.substr(root.size());
    } else {
      continue;
    }
    struct stat st;
    const std::string folder = point + rel;
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return folder;
  }
  return std::nullopt;
}

bool can_kill(const std::string& folder) { return ::access((folder + "/cgroup.kill").c_str(), W_OK) == 0; }

Status make(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST) return ok_status();
  return err(last_os_error());
}

std::vector<std::string> below(const std::string& folder) {
  std::vector<std::string> out;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (e->d_type == DT_DIR) {
      out.push_back(name);
    } else if (e->d_type == DT_UNKNOWN) {
      // Some file systems leave the entry type unset, so stat decides.
      struct stat st;
      if (::stat((folder + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(name);
    }
  }
  ::closedir(d);
  return out;
}

std::vector<pid_t> processes(const std::string& folder) {
  std::vector<pid_t> out;
  std::ifstream procs(folder + "/cgroup.procs");
  pid_t pid;
  while (procs >> pid) out.push_back(pid);
  // The tree is not frozen during the walk: a process that moves meanwhile can be missed or listed
  // twice.
  for (const auto& name : below(folder)) {
    auto more = processes(folder + "/" + name);
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

bool populated(const std::string& folder) {
  std::ifstream events(folder + "/cgroup.events");
  std::string key;
  int value = 0;
  while (events >> key >> value)
    if (key == "populated") return value != 0;
  return false;
}

Status kill(const std::string& folder) { return write_file(folder + "/cgroup.kill", "1"); }

Status remove(const std::string& folder) {
  Status first = ok_status();
  for (const auto& name : below(folder)) {
    auto r = remove(folder + "/" + name);
    // A failed child does not stop its siblings from being removed. The first such error is kept,
    // but a failing rmdir of this folder takes its place.
    if (!r && first) first = r;
  }
  if (::rmdir(folder.c_str()) != 0 && errno != ENOENT) return err(last_os_error());
  return first;
}

}  // namespace nalvo::cgroup
