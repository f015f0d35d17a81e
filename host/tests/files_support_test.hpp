#pragma once
// Small fixtures for the file tests: a private scratch folder and helpers to
// lay out files and links in it.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace files_test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "nalvo-h4-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (!made) std::abort();
    // Canonical, so that expected resolved paths compare equal.
    path_ = fs::canonical(made).string();
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void write(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool exists_no_follow(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Moves the test process into a mount namespace of its own, once, so that what
// a test mounts is seen by nothing else on the machine (nor by other tests'
// processes) and goes with the process. False where mounting is not allowed,
// or where the process already runs threads (a namespace is per process).
inline bool own_mount_namespace() {
  static const bool ok = [] {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }();
  return ok;
}

// A mount made for a test, undone when it goes.
class Mounted {
 public:
  Mounted(const std::string& source, const std::string& at, const char* type, unsigned long flags,
          const char* data = nullptr)
      : at_(at), ok_(::mount(source.c_str(), at.c_str(), type, flags, data) == 0) {}
  ~Mounted() {
    if (ok_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string at_;
  bool ok_;
};

}  // namespace files_test
