#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "files/files.hpp"
#include "files_support_test.hpp"

namespace {

using files_test::TempDir;
namespace fs = std::filesystem;

// The data folders as the running application names them under $XDG_DATA_HOME.
struct DataDirs {
  TempDir base;
  nalvo::AppHandle app() const { return {nullptr, base / "com.nalvo.workspace", base / "com.nalvo.code"}; }
  std::string state() const { return base / "com.nalvo.workspace/state.json"; }
  std::string legacy() const { return base / "com.nalvo.code/state.json"; }
};

std::string load(const nalvo::AppHandle& app) {
  auto r = nalvo::load_app_state(app);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : "<error>";
}

TEST(StateFile, LoadFallsBackToTheLegacyFileOnlyWhenOursHoldsNoText) {
  enum Kind { kAbsent, kFolder, kFifo };
  using Content = std::variant<Kind, std::string>;
  struct Case {
    std::string what;
    Content state, legacy;
    std::string answer;
  };
  const Case cases[] = {
      {"neither file", kAbsent, kAbsent, ""},
      {"legacy only", kAbsent, std::string("L"), "L"},
      {"empty state", std::string(""), std::string("L"), "L"},
      {"a line feed is no state", std::string("\n"), std::string("L"), "L"},
      {"state not UTF-8", std::string("{\"a\":\"\xFF\"}"), std::string("L"), "L"},
      {"state not UTF-8, no legacy", std::string("\xC3"), kAbsent, ""},
      {"state wins", std::string("\"S\""), std::string("L"), "\"S\""},
      {"legacy not UTF-8", kAbsent, std::string("\xFF"), ""},
      {"legacy empty", std::string(""), std::string(""), ""},
      {"state is a folder", kFolder, std::string("L"), "L"},
      {"state is a FIFO", kFifo, std::string("L"), "L"},  // must not hang
  };
  for (const auto& c : cases) {
    DataDirs d;
    auto put = [](const std::string& path, const Content& what) {
      fs::create_directories(fs::path(path).parent_path());
      if (auto* text = std::get_if<std::string>(&what)) files_test::write(path, *text);
      else if (std::get<Kind>(what) == kFolder) fs::create_directory(path);
      else if (std::get<Kind>(what) == kFifo) ::mkfifo(path.c_str(), 0600);
    };
    put(d.state(), c.state);
    put(d.legacy(), c.legacy);
    EXPECT_EQ(load(d.app()), c.answer) << c.what;
  }
}

TEST(StateFile, WithoutADataFolderBothCommandsAnswerUnknownPath) {
  for (const std::string& folder : {std::string(), std::string(".local/share/com.nalvo.workspace")}) {
    nalvo::AppHandle none{nullptr, folder, ""};
    EXPECT_EQ(nalvo::load_app_state(none).error(), "unknown path") << folder;
    EXPECT_EQ(nalvo::save_app_state(none, "x").error(), "unknown path") << folder;
  }
  EXPECT_FALSE(fs::exists(".local/share/com.nalvo.workspace"));
  // No legacy folder: a missing state file loads as the empty text.
  DataDirs d;
  auto app = d.app();
  app.legacy_data_dir.clear();
  EXPECT_EQ(load(app), "");
}

TEST(StateFile, SaveReplacesTheFileWholeAndLeavesTheLegacyFileAlone) {
  DataDirs d;
  files_test::write(d.legacy(), "legacy text");
  const auto app = d.app();
  EXPECT_EQ(load(app), "legacy text");

  // The page saves JSON texts; each is stored and answered byte for byte.
  for (const std::string& content : {std::string("{\"agents\":[1,2,3]}"), std::string("\"short\""),
                                     std::string("[\"caf\xC3\xA9\"]\n"), std::string("\"with\\u0000nul\"")}) {
    ASSERT_TRUE(nalvo::save_app_state(app, content).ok());
    EXPECT_EQ(files_test::slurp(d.state()), content);
    EXPECT_EQ(load(app), content);
    EXPECT_FALSE(fs::exists(d.state() + ".tmp"));
  }
  // A NUL byte does not cut the text short.
  const std::string with_nul("[\"with\0nul\"]", 12);
  ASSERT_TRUE(nalvo::save_app_state(app, with_nul).ok());
  EXPECT_EQ(files_test::slurp(d.state()), with_nul);
  struct stat st;
  ASSERT_EQ(::stat(d.state().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An empty save leaves an empty file, and loading goes back to the legacy text.
  ASSERT_TRUE(nalvo::save_app_state(app, "").ok());
  EXPECT_EQ(fs::file_size(d.state()), 0u);
  EXPECT_EQ(load(app), "legacy text");
  EXPECT_EQ(files_test::slurp(d.legacy()), "legacy text");
}

TEST(StateFile, AFailedRenameKeepsThePreviousSave) {
  DataDirs d;
  const auto app = d.app();
  // A folder in the state file's place makes the rename fail.
  fs::create_directories(d.state() + "/inside");
  auto r = nalvo::save_app_state(app, "new");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(d.state() + "/inside"));
  // Nothing is left beside it: the data folder holds the folder alone.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.base / "com.nalvo.workspace"), fs::directory_iterator()), 1);
}

TEST(StateFile, FirstSaveOfARunKeepsTheEarlierStateAsBackup) {
  DataDirs d;
  const auto app = d.app();
  files_test::write(d.state(), "{\"chats\":\"of yesterday\"}");
  ASSERT_TRUE(nalvo::save_app_state(app, "").ok());  // a start that went wrong
  ASSERT_TRUE(nalvo::save_app_state(app, "{\"later\":1}").ok());
  EXPECT_EQ(files_test::slurp(d.state() + ".bak"), "{\"chats\":\"of yesterday\"}");
  EXPECT_EQ(files_test::slurp(d.state()), "{\"later\":1}");

  // An empty or missing state file has nothing worth keeping.
  DataDirs fresh;
  files_test::write(fresh.state(), "");
  ASSERT_TRUE(nalvo::save_app_state(fresh.app(), "first").ok());
  EXPECT_FALSE(fs::exists(fresh.state() + ".bak"));
}

// Runs the headless bridge with its data folders under `xdg`, feeds it
// `lines`, and returns once `answers` answers came back (or the input ran out).
// With kill_after set the bridge is then killed with SIGKILL at once.
class Bridge {
 public:
  explicit Bridge(const std::string& xdg) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
      ::execl(NALVO_BRIDGE_PATH, NALVO_BRIDGE_PATH, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = ::fdopen(out[0], "r");
  }
  ~Bridge() {
    if (to_ >= 0) ::close(to_);
    if (from_) std::fclose(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    if (writer_.joinable()) writer_.join();
  }
  void send_async(std::vector<std::string> lines) {
    writer_ = std::thread([this, lines = std::move(lines)] {
      for (const auto& l : lines) {
        std::string s = l + "\n";
        const char* p = s.data();
        size_t left = s.size();
        while (left > 0) {
          ssize_t n = ::write(to_, p, left);
          if (n <= 0) return;  // the bridge is gone
          p += n;
          left -= static_cast<size_t>(n);
        }
      }
    });
  }
  std::optional<std::string> answer() {
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n = ::getline(&line, &cap, from_);
    std::optional<std::string> out;
    if (n > 0) out = std::string(line, static_cast<size_t>(n));
    std::free(line);
    return out;
  }
  void kill9() { ::kill(pid_, SIGKILL); }
  void finish() {
    if (writer_.joinable()) writer_.join();
    ::close(to_);
    to_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
  std::thread writer_;
};

std::string save_line(const std::string& content) {
  return nlohmann::json{{"cmd", "save_app_state"}, {"args", {{"content", content}}}}.dump();
}

// Size of the file, or -1 when there is none.
long long size_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

TEST(StateFile, KillDuringABurstOfSavesAlwaysLeavesOneCompleteSave) {
  ::signal(SIGPIPE, SIG_IGN);
  std::mt19937 rng(4);
  std::set<std::string> survivors;
  for (int round = 0; round < 12; ++round) {
    DataDirs d;
    const std::string initial = "{\"initial\":true}";
    std::set<std::string> complete{initial};
    std::set<long long> complete_sizes{static_cast<long long>(initial.size())};
    files_test::write(d.state(), initial);
    std::vector<std::string> lines;
    for (int i = 0; i < 12; ++i) {
      // Sizes vary so that a torn file could not pass for another save.
      std::string content = "{\"save\":" + std::to_string(i) + ",\"pad\":\"" +
                            std::string(600000 + 7919 * i, static_cast<char>('a' + i % 26)) + "\"}";
      complete.insert(content);
      complete_sizes.insert(static_cast<long long>(content.size()));
      lines.push_back(save_line(content));
    }
    Bridge b(d.base.path());
    b.send_async(lines);
    const int answered = round % 3;
    for (int k = 0; k < answered; ++k) ASSERT_EQ(b.answer(), std::optional<std::string>("{\"ok\":null}\n"));
    if (round % 2 == 0) {
      // Kill the moment a file of the folder is seen half written.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (std::chrono::steady_clock::now() < deadline) {
        long long s = size_of(d.state()), t = size_of(d.state() + ".tmp");
        if ((s >= 0 && !complete_sizes.count(s)) || (t >= 0 && !complete_sizes.count(t))) break;
      }
    } else {
      // Somewhere inside the next save or the ones after it.
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 12000));
    }
    b.kill9();
    b.finish();

    const std::string after = load(d.app());
    EXPECT_EQ(complete.count(after), 1u) << "round " << round << ": a torn state of " << after.size() << " bytes";
    // Saves answered before the kill are on disk: the state is at least as new.
    if (answered > 0) {
      EXPECT_NE(after, initial) << "round " << round;
    }
    survivors.insert(after.substr(0, 12));
  }
  // The kills did land at different points of the burst.
  EXPECT_GT(survivors.size(), 2u);
}

TEST(StateFile, EachRunBacksUpTheStateItFoundOnce) {
  DataDirs d;
  auto saved = [](int run, const char* step = "") { return "{\"run\":\"" + std::to_string(run) + step + "\"}"; };
  files_test::write(d.state(), saved(0));
  for (int run = 1; run <= 2; ++run) {
    Bridge b(d.base.path());
    b.send_async({save_line(saved(run, " a")), save_line(saved(run))});
    b.finish();
    for (int k = 0; k < 2; ++k) ASSERT_EQ(b.answer(), std::optional<std::string>("{\"ok\":null}\n"));
    EXPECT_EQ(files_test::slurp(d.state() + ".bak"), saved(run - 1));
    EXPECT_EQ(files_test::slurp(d.state()), saved(run));
  }
}

// The files beside the state file whose names start with `prefix`.
std::vector<std::string> named_like(const std::string& state, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(fs::path(state).parent_path()))
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
  return out;
}

// A state file that does not parse (bad bytes, or cut short) is neither
// answered nor copied over the backup: loading answers the backup, else the
// legacy file, and the damaged file is kept aside under a name of its own.
TEST(StateFile, ADamagedStateFileGivesWayToTheBackupAndIsKeptAside) {
  const std::string good = "{\"state\":{\"agents\":[\"caf\xC3\xA9\"]},\"version\":7}";
  const std::string bad_bytes = "{\"state\":{\"agents\":[\"caf\xE9\"]},\"version\":7}";
  const std::string cut = good.substr(0, 21);
  const std::string next = "{\"state\":{},\"version\":7}";
  using Maybe = std::optional<std::string>;
  struct Case {
    std::string what;
    std::string damaged;
    Maybe backup, legacy;
    std::string answer;
  };
  const Case cases[] = {
      {"bad bytes", bad_bytes, good, "\"L\"", good},
      {"cut short", cut, good, "\"L\"", good},
      {"cut, no backup", cut, std::nullopt, "\"L\"", "\"L\""},
      {"cut, the backup cut as well", cut, cut, "\"L\"", "\"L\""},
      {"cut, nothing else", cut, std::nullopt, std::nullopt, ""},
      {"bad bytes, no backup", bad_bytes, std::nullopt, std::nullopt, ""},
      // White space alone is no state the page saved: a file blanked since.
      {"blank", " \n\t\r\n", good, "\"L\"", good},
      {"a line feed, no backup", "\n", std::nullopt, "\"L\"", "\"L\""},
  };
  for (const auto& c : cases) {
    DataDirs d;
    const auto app = d.app();
    files_test::write(d.state(), c.damaged);
    if (c.backup) files_test::write(d.state() + ".bak", *c.backup);
    if (c.legacy) files_test::write(d.legacy(), *c.legacy);
    EXPECT_EQ(load(app), c.answer) << c.what;
    EXPECT_EQ(load(app), c.answer) << c.what << ": a second load";

    ASSERT_TRUE(nalvo::save_app_state(app, next).ok()) << c.what;
    EXPECT_EQ(load(app), next) << c.what;
    // The backup is untouched, and never a copy of the damaged file.
    EXPECT_EQ(fs::exists(d.state() + ".bak") ? Maybe(files_test::slurp(d.state() + ".bak")) : std::nullopt, c.backup)
        << c.what;
    const auto aside = named_like(d.state(), "state.json.damaged-");
    ASSERT_EQ(aside.size(), 1u) << c.what;
    EXPECT_EQ(files_test::slurp(aside[0]), c.damaged) << c.what;
    if (c.legacy) {
      EXPECT_EQ(files_test::slurp(d.legacy()), *c.legacy) << c.what;
    }
  }

  // Each run keeps aside the damaged file it finds; a later one does not take
  // the place of an earlier one.
  DataDirs d;
  for (const std::string& damaged : {cut, bad_bytes, std::string("\n")}) {
    files_test::write(d.state(), damaged);
    Bridge b(d.base.path());
    b.send_async({save_line(next)});
    b.finish();
    ASSERT_EQ(b.answer(), std::optional<std::string>("{\"ok\":null}\n"));
  }
  std::vector<std::string> kept;
  for (const auto& p : named_like(d.state(), "state.json.damaged-")) kept.push_back(files_test::slurp(p));
  std::vector<std::string> damaged{cut, bad_bytes, "\n"};
  std::sort(kept.begin(), kept.end());
  std::sort(damaged.begin(), damaged.end());
  EXPECT_EQ(kept, damaged);
}

// A state file that is missing, emptied or blanked (as a crash can leave it)
// gives way to the backup, run after run: the page starts with the state kept
// before, and neither its saves nor the next run's first save, which copies the
// state it finds over the backup, ever put an empty state there.
TEST(StateFile, AMissingOrEmptyStateFileNeverCostsTheBackup) {
  const std::string good = "{\"state\":{\"agents\":[\"a\",\"b\"]},\"version\":7}";
  auto saved = [](int run, int n) {
    return "{\"state\":{\"run\":" + std::to_string(run) + ",\"save\":" + std::to_string(n) + "},\"version\":7}";
  };
  const std::string load_line = nlohmann::json{{"cmd", "load_app_state"}}.dump();
  auto answered = [](const std::string& text) { return nlohmann::json{{"ok", text}}.dump() + "\n"; };
  struct Case {
    std::string what;
    std::optional<std::string> state;  // none: missing
  };
  const Case cases[] = {{"missing", std::nullopt}, {"empty", ""}, {"a line feed", "\n"}, {"blank", "  \r\n\t "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DataDirs d;
    fs::create_directories(fs::path(d.state()).parent_path());
    files_test::write(d.state() + ".bak", good);
    files_test::write(d.legacy(), "\"legacy\"");
    if (c.state) files_test::write(d.state(), *c.state);
    {
      Bridge b(d.base.path());
      b.send_async({load_line, save_line(saved(1, 1)), save_line(saved(1, 2))});
      b.finish();
      EXPECT_EQ(b.answer(), answered(good));
      for (int k = 0; k < 2; ++k) ASSERT_EQ(b.answer(), std::optional<std::string>("{\"ok\":null}\n"));
    }
    EXPECT_EQ(files_test::slurp(d.state() + ".bak"), good);
    EXPECT_EQ(files_test::slurp(d.state()), saved(1, 2));
    // What was found is kept aside when it holds anything at all.
    const auto aside = named_like(d.state(), "state.json.damaged-");
    ASSERT_EQ(aside.size(), c.state && !c.state->empty() ? 1u : 0u);
    if (!aside.empty()) {
      EXPECT_EQ(files_test::slurp(aside[0]), *c.state);
    }
    {
      Bridge b(d.base.path());
      b.send_async({load_line, save_line(saved(2, 1))});
      b.finish();
      EXPECT_EQ(b.answer(), answered(saved(1, 2)));
      ASSERT_EQ(b.answer(), std::optional<std::string>("{\"ok\":null}\n"));
    }
    EXPECT_EQ(files_test::slurp(d.state() + ".bak"), saved(1, 2));
    EXPECT_EQ(files_test::slurp(d.legacy()), "\"legacy\"");
  }
}

}  // namespace
