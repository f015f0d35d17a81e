#pragma once
// Shared fixtures of the tool-integration tests: a temporary HOME, files, the
// stand-ins installed where the host looks for the real programs, PATH
// overrides with fake programs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"

namespace tools_test {

namespace fs = std::filesystem;

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::string& path, const std::string& content, bool executable = false) {
  fs::create_directories(fs::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  if (executable) ::chmod(path.c_str(), 0755);
}

inline std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The processes listed in `pids` (one id a line, as `echo $$ >> file` writes
// them) that still run; a zombie has ended.
inline std::vector<pid_t> still_running(const std::string& pids) {
  std::vector<pid_t> out;
  std::ifstream in(pids);
  for (pid_t pid; in >> pid;)
    if (auto e = nalvo::process_entry(pid); e && e->state != 'Z') out.push_back(pid);
  return out;
}

// Waits until none of them runs, `limit` at most; answers those still running.
inline std::vector<pid_t> running_after(const std::string& pids, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  auto left = still_running(pids);
  while (!left.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = still_running(pids);
  }
  return left;
}

// The descriptors a process holds.
inline size_t descriptors_of(pid_t pid) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) n += e.is_symlink() ? 1 : 0;
  return n;
}

// At its end kills whatever the listed processes left running, so that none
// outlives a test, however it went.
struct KillListed {
  std::string pids;
  ~KillListed() {
    for (pid_t pid : still_running(pids)) ::kill(pid, SIGKILL);
  }
};

// Sets an environment variable for the life of the object, then restores it.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh folder used as HOME (and nothing else from the user's environment
// that would change where the host or curl look).
class TempHome {
 public:
  TempHome() {
    std::string tmpl = (fs::temp_directory_path() / "nalvo-tools-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
    vars_.emplace_back(std::make_unique<EnvVar>("HOME", path_));
    for (const char* v : {"USERPROFILE", "HOMEDRIVE", "HOMEPATH", "CURL_HOME", "XDG_CONFIG_HOME", "NALVO_WHISPER_BIN"})
      vars_.emplace_back(std::make_unique<EnvVar>(v, std::nullopt));
  }
  ~TempHome() {
    vars_.clear();
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
  std::vector<std::unique_ptr<EnvVar>> vars_;
};

// Installs a stand-in at `where` as a small script that starts it with its
// scenario file; exec keeps the process id the host sees.
inline void install_stand_in(const std::string& where, const std::string& stand_in, const std::string& scenario_path,
                             const nlohmann::json& scenario) {
  write_file(scenario_path, scenario.dump());
  write_file(where, "#!/bin/sh\nexec '" + stand_in + "' --scenario '" + scenario_path + "' \"$@\"\n", true);
}

// Puts a folder of fake programs in front of PATH.
class FakeBin {
 public:
  explicit FakeBin(const std::string& dir) : dir_(dir) {
    fs::create_directories(dir_);
    const char* old = std::getenv("PATH");
    path_.emplace("PATH", dir_ + ":" + (old ? old : "/usr/bin:/bin"));
  }
  void add(const std::string& name, const std::string& script) { write_file(dir_ + "/" + name, script, true); }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::optional<EnvVar> path_;
};

}  // namespace tools_test
