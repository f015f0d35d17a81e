// Desktop hand-offs: each text from the page reaches one helper program as one
// literal argument, and nothing else is started.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/handoffs.hpp"
#include "fixtures/bridge_harness.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Fake desktop helpers first in PATH, each recording its folder and argv.
class FakeDesktop {
 public:
  // PATH is replaced rather than extended: the fakes are found first, and after them only /usr/bin
  // and /bin, which the recorder needs for basename and mv. The change is process-wide, so the
  // destructor puts the old value back.
  FakeDesktop() {
    fs::create_directories(bin_);
    fs::create_directories(log_);
    // Each run writes a file named after the program and its process id: the working folder and a
    // newline, then every argument followed by a NUL, so spaces, newlines and empty arguments
    // survive. Writing under a .tmp name and renaming keeps runs() from reading half a record.
    const std::string recorder =
        "#!/bin/sh\n"
        "f=\"" + log_.string() + "/$(basename \"$0\").$$\"\n"
        "{ pwd; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } > \"$f.tmp\" && mv \"$f.tmp\" \"$f\"\n";
    for (const char* name : {"xdg-open", "x-terminal-emulator"}) {
      std::ofstream(bin_ / name) << recorder;
      fs::permissions(bin_ / name, fs::perms::owner_all);
    }
    // Copied before the setenv below, which may invalidate the pointer from getenv.
    if (const char* p = ::getenv("PATH")) old_path_ = p;
    ::setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  ~FakeDesktop() {
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(root_);
  }

  struct Run {
    std::string program, cwd;
    std::vector<std::string> args;
  };
  // Waits for the helper runs that the last call made; clears the log.
  std::vector<Run> runs(size_t expected) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    std::vector<fs::path> files;
    while (std::chrono::steady_clock::now() < deadline) {
      files.clear();
      for (const auto& e : fs::directory_iterator(log_))
        if (e.path().extension() != ".tmp") files.push_back(e.path());
      if (files.size() >= expected) break;
      std::this_thread::sleep_for(20ms);
    }
    if (expected == 0) std::this_thread::sleep_for(200ms);
    std::vector<Run> out;
    for (const auto& f : files) {
      std::stringstream ss;
      ss << std::ifstream(f, std::ios::binary).rdbuf();
      std::string data = ss.str();
      Run r;
      // Drops the process id: xdg-open.4711 becomes xdg-open.
      r.program = f.filename().string().substr(0, f.filename().string().rfind('.'));
      // Only the first newline separates, so arguments may contain newlines but the working folder
      // may not.
      size_t nl = data.find('\n');
      r.cwd = data.substr(0, nl);
      std::string rest = data.substr(nl + 1);
      size_t start = 0, z;
      // Each NUL closes one argument, so two NULs in a row yield an empty argument, while an empty
      // rest yields no arguments at all.
      while ((z = rest.find('\0', start)) != std::string::npos) {
        r.args.push_back(rest.substr(start, z - start));
        start = z + 1;
      }
      out.push_back(r);
      // Removed once read, so that the next call does not count this run again.
      fs::remove(f);
    }
    return out;
  }
  fs::path root() const { return root_; }

 private:
  // Members are initialised in declaration order, so root_ has to stand before bin_ and log_,
  // which are built from it.
  fs::path root_ = nalvo_test::make_temp_dir("desk");
  fs::path bin_ = root_ / "bin";
  fs::path log_ = root_ / "log";
  std::string old_path_;
};

const std::string kMarker = "/tmp/nalvo-handoff-marker";
// If a shell interprets this text, its touch commands can create the marker file; the other
// characters are ones that shells treat specially, ending in a lone backslash.
const std::string kHostile = "$(touch " + kMarker + ")`touch " + kMarker + "`;touch " + kMarker + "&|<>^%\"' " + "\\";

}  // namespace

TEST(Handoffs, OpenUrlPassesTheWholeUrlAsOneArgument) {
  FakeDesktop d;
  fs::remove(kMarker);
  for (const std::string& url : {std::string("https://x.test/?a=1&b=2&c=3"), std::string("http://"),
                                "https://x.test/" + kHostile}) {
    ASSERT_TRUE(nalvo::open_url(url).ok()) << url;
    auto runs = d.runs(1);
    ASSERT_EQ(runs.size(), 1u) << url;
    EXPECT_EQ(runs[0].program, "xdg-open");
    EXPECT_EQ(runs[0].args, std::vector<std::string>{url});
  }
  EXPECT_FALSE(fs::exists(kMarker));
}

TEST(Handoffs, OpenUrlRefusesEverythingButLowerCaseHttpSchemes) {
  FakeDesktop d;
  // The match is case-sensitive and starts at the first byte, so a leading space or hyphen is
  // enough for a refusal.
  for (const char* url : {"HTTPS://x.test", " https://x.test", "mailto:a@b.c", "file:///etc/passwd", "", "-https://x",
                          "javascript:alert(1)"}) {
    auto r = nalvo::open_url(url);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error(), "only http(s) URLs can be opened");
  }
  EXPECT_TRUE(d.runs(0).empty());
}

TEST(Handoffs, OpenPathExpandsHomeChecksExistenceAndPassesOneArgument) {
  FakeDesktop d;
  fs::remove(kMarker);
  fs::path home = d.root() / "home";
  fs::create_directories(home);
  std::ofstream(home / "notes.md") << "n";
  fs::path odd = d.root() / ("odd " + std::string("$(x);&|name"));
  std::ofstream(odd) << "x";
  const char* old_home = ::getenv("HOME");
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  const char* old_profile = ::getenv("USERPROFILE");
  std::string saved_profile = old_profile ? old_profile : "";
  ::unsetenv("USERPROFILE");

  // A leading ~/ is replaced by the home folder and its slash is kept, so ~/ alone becomes the
  // home folder with a trailing slash.
  struct Case {
    std::string given, handed;
  } ok_cases[] = {
      {"~/notes.md", (home / "notes.md").string()},
      {"~/", home.string() + "/"},
      {odd.string(), odd.string()},
      {d.root().string(), d.root().string()},
  };
  for (const auto& c : ok_cases) {
    ASSERT_TRUE(nalvo::open_path(c.given).ok()) << c.given;
    auto runs = d.runs(1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].args, std::vector<std::string>{c.handed});
  }
  // A lone ~ is not expanded but looked up as written, while the error for ~/missing.md names the
  // expanded path.
  struct Fail {
    std::string given, error;
  } fail_cases[] = {
      {"~/missing.md", "file not found: " + (home / "missing.md").string()},
      {"~", "file not found: ~"},
      {kHostile, "file not found: " + kHostile},
  };
  for (const auto& c : fail_cases) {
    auto r = nalvo::open_path(c.given);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(d.runs(0).empty());
  EXPECT_FALSE(fs::exists(kMarker));
  // HOME is unset again if it was missing or empty before.
  saved.empty() ? ::unsetenv("HOME") : ::setenv("HOME", saved.c_str(), 1);
  if (old_profile) ::setenv("USERPROFILE", saved_profile.c_str(), 1);
}

TEST(Handoffs, OpenTerminalStartsTheEmulatorInTheFolderWithNoArguments) {
  FakeDesktop d;
  fs::remove(kMarker);
  // The first 20 characters are "$(touch /tmp/nalvo-h", and their slashes make nested folders:
  // "proj $(touch ", then tmp, then nalvo-h.
  fs::path folder = d.root() / ("proj " + kHostile.substr(0, 20));
  fs::create_directories(folder);
  ASSERT_TRUE(nalvo::open_terminal(folder.string()).ok());
  auto runs = d.runs(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].program, "x-terminal-emulator");
  EXPECT_EQ(runs[0].cwd, folder.string());
  EXPECT_TRUE(runs[0].args.empty());

  // A folder that does not exist still opens a terminal, in the host's folder.
  ASSERT_TRUE(nalvo::open_terminal((d.root() / "gone").string()).ok());
  runs = d.runs(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].cwd, fs::current_path().string());
  EXPECT_FALSE(fs::exists(kMarker));
}
