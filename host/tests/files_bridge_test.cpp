// Saves, file lanes and uploads through nalvo-bridge, the real command layer in
// a child process: a save that fails half way or is killed leaves the old text
// whole, a read through any name of a file sees the write sent before it, and
// uploads are bounded.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "files_support_test.hpp"
#include "fixtures/bridge_harness.hpp"
#include "platform/base64.hpp"

using namespace nalvo_test;
namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), mode);
}

std::set<std::string> names_in(const std::string& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

struct stat lstat_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

// A text of `size` bytes that no other text of a test passes for: its mark
// at both ends, filler between.
std::string text_of(size_t size, const std::string& mark) {
  std::string t(size, static_cast<char>('a' + mark.size() % 26));
  t.replace(0, mark.size(), mark);
  t.replace(t.size() - mark.size(), mark.size(), mark);
  return t;
}

// How a text on disk compares with the two it may be, for the messages.
std::string which(const std::string& got, const std::string& old_text, const std::string& new_text) {
  if (got == old_text) return "old";
  if (got == new_text) return "new";
  return "torn (" + std::to_string(got.size()) + " bytes)";
}

json agent_args(const std::string& path, const std::string& root) {
  return {{"path", path}, {"roots", json::array({root})}};
}

}  // namespace

// A 1 MiB file-size limit stands for a full disk: a 2 MiB save cannot finish.
// Whatever the path leads to, the answer is the system's error, the file holds
// its old text whole, no temporary file is left beside it, and the bridge goes
// on answering (a write past the limit once ended the whole host).
TEST(FileSaves, ASaveThatFailsHalfWayLeavesTheOldTextWhole) {
  const fs::path top = fs::canonical(make_temp_dir("failed-save"));
  const std::string ws = top.string() + "/ws";
  const std::string old_text = text_of(900 << 10, "old"), new_text = text_of(2 << 20, "new");
  struct Case {
    std::string what;
    std::function<void()> lay_out;
    std::string cmd, path;
    std::string file;  // where the text lives; empty: no file may appear
  };
  const Case cases[] = {
      {"a plain file", [&] { put(ws + "/plain.txt", old_text); }, "write_file_content", ws + "/plain.txt",
       ws + "/plain.txt"},
      {"a file through a relative link",
       [&] {
         put(ws + "/sub/target.txt", old_text);
         fs::create_symlink("sub/target.txt", ws + "/link.txt");
       },
       "write_file_content", ws + "/link.txt", ws + "/sub/target.txt"},
      {"a file with two names",
       [&] {
         put(ws + "/one.txt", old_text);
         fs::create_hard_link(ws + "/one.txt", ws + "/two.txt");
       },
       "write_file_content", ws + "/one.txt", ws + "/two.txt"},
      {"an agent's write", [&] { put(ws + "/agent.txt", old_text); }, "agent_write_file_content", "agent.txt",
       ws + "/agent.txt"},
      {"a new file", [] {}, "write_file_content", ws + "/new.txt", ""},
  };
  Bridge b({{"TMPDIR", top.string()}}, rlim_t{1} << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(ws);
    fs::create_directories(ws);
    c.lay_out();
    const std::set<std::string> before = names_in(ws);
    json args = c.cmd == "write_file_content" ? json{{"path", c.path}} : agent_args(c.path, ws);
    args["content"] = new_text;
    EXPECT_EQ(b.call(c.cmd, args, 10s), json({{"err", "File too large (os error 27)"}}));
    if (!c.file.empty()) {
      EXPECT_EQ(which(slurp(c.file), old_text, new_text), "old");
    }
    EXPECT_EQ(names_in(ws), before);
    if (fs::exists(ws + "/sub")) {
      EXPECT_EQ(names_in(ws + "/sub"), std::set<std::string>{"target.txt"});
    }
  }
  // An upload under the limit of uploads but over the file-size limit: no file.
  EXPECT_EQ(b.call("save_upload", {{"name", "big.bin"}, {"b64", nalvo::base64_encode(new_text)}}, 10s),
            json({{"err", "File too large (os error 27)"}}));
  EXPECT_TRUE(fs::is_empty(top / "nalvo-uploads"));
  // Still there, and a save within the limit goes through.
  EXPECT_EQ(b.call("write_file_content", {{"path", ws + "/small.txt"}, {"content", "small"}}, 10s),
            json({{"ok", nullptr}}));
  EXPECT_EQ(slurp(ws + "/small.txt"), "small");
  fs::remove_all(top);
}

namespace {

// Whether the process has a file open in `folder` (a descriptor whose target
// starts with it, a file being written there without a name included).
bool has_file_open_in(pid_t pid, const std::string& folder) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(fds.c_str());
  if (!d) return false;
  bool found = false;
  char target[4096];
  while (dirent* e = ::readdir(d)) {
    const std::string link = fds + "/" + e->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    if (std::string_view(target, static_cast<size_t>(n)).rfind(folder + "/", 0) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

// A save killed (SIGKILL) as soon as the bridge has a file open in the
// saved file's folder, and at a few moments after: the file holds the old text
// or the new one, whole, with its mode; a link is still a link to it.
struct KilledSave {
  std::function<void(const std::string& ws, const std::string& old_text)> lay_out;
  std::string cmd, path;           // the path relative to the workspace for an agent
  std::string file;                // where the text lands, relative to the workspace
  std::vector<std::string> links;  // names that must stay links
};

void kill_saves_of(const KilledSave& l) {
  const fs::path top = fs::canonical(make_temp_dir("killed-save"));
  const std::string ws = top.string() + "/ws";
  const std::string old_text = text_of(3 << 20, "old"), new_text = text_of(40 << 20, "new");
  const std::string file = ws + "/" + l.file, folder = fs::path(file).parent_path().string();
  json call{{"cmd", l.cmd}};
  call["args"] = l.cmd == "write_file_content" ? json{{"path", ws + "/" + l.path}} : agent_args(l.path, ws);
  call["args"]["content"] = new_text;
  const std::string line = call.dump();
  std::set<std::string> outcomes;
  for (auto wait : {0ms, 5ms, 40ms}) {
    SCOPED_TRACE("killed " + std::to_string(wait.count()) + " ms after the file was open");
    fs::remove_all(ws);
    fs::create_directories(ws);
    l.lay_out(ws, old_text);
    const std::set<std::string> before = names_in(folder);
    {
      Bridge b;
      b.send_line(line);
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (!has_file_open_in(b.pid(), folder) && std::chrono::steady_clock::now() < until) {
      }
      std::this_thread::sleep_for(wait);
      ::kill(b.pid(), SIGKILL);
      ASSERT_TRUE(b.wait_exit(10s).has_value());
    }
    const std::string outcome = which(slurp(file), old_text, new_text);
    EXPECT_NE(outcome.rfind("torn", 0), 0u) << outcome;
    outcomes.insert(outcome);
    EXPECT_EQ(lstat_of(file).st_mode & 07777, 0640u);
    for (const auto& link : l.links) EXPECT_TRUE(S_ISLNK(lstat_of(ws + "/" + link).st_mode)) << link;
    // Only a kill in the instant between naming the new text and putting it
    // in place could leave a name behind; none is seen here.
    EXPECT_EQ(names_in(folder), before);
  }
  // The kills landed before the new text was in place.
  EXPECT_TRUE(outcomes.count("old"));
  fs::remove_all(top);
}

TEST(FileSaves, AKilledSaveOfAFileLeavesItsOldOrNewTextWhole) {
  kill_saves_of({[](const std::string& ws, const std::string& old_text) { put(ws + "/plain.txt", old_text, 0640); },
                 "write_file_content", "plain.txt", "plain.txt", {}});
}

TEST(FileSaves, AKilledSaveThroughAChainOfLinksLeavesTheLinksAndATextWhole) {
  kill_saves_of({[](const std::string& ws, const std::string& old_text) {
                   put(ws + "/deep/er/target.txt", old_text, 0640);
                   fs::create_symlink("er/target.txt", ws + "/deep/rel-link");
                   fs::create_symlink(ws + "/deep/rel-link", ws + "/abs-link");
                 },
                 "write_file_content", "abs-link", "deep/er/target.txt", {"abs-link", "deep/rel-link"}});
}

TEST(FileSaves, AKilledSaveOfAnAgentLeavesTheOldOrNewTextWhole) {
  kill_saves_of({[](const std::string& ws, const std::string& old_text) { put(ws + "/agent.txt", old_text, 0640); },
                 "agent_write_file_content", "agent.txt", "agent.txt", {}});
}

// Saved whole through either name and either command, a file with two names
// stays one file: both names see the new text.
TEST(FileSaves, AFileWithTwoNamesStaysOneFile) {
  const fs::path top = fs::canonical(make_temp_dir("two-names"));
  const std::string ws = top.string() + "/ws";
  put(ws + "/one.txt", "old", 0640);
  fs::create_hard_link(ws + "/one.txt", ws + "/two.txt");
  const ino_t ino = lstat_of(ws + "/one.txt").st_ino;
  Bridge b;
  const std::pair<std::string, json> saves[] = {
      {"write_file_content", {{"path", ws + "/one.txt"}}},
      {"agent_write_file_content", agent_args("two.txt", ws)},
  };
  for (const auto& [cmd, where] : saves) {
    SCOPED_TRACE(cmd);
    const std::string text = text_of(8 << 20, cmd);
    json args = where;
    args["content"] = text;
    EXPECT_EQ(b.call(cmd, args), json({{"ok", nullptr}}));
    for (const char* name : {"/one.txt", "/two.txt"}) {
      EXPECT_TRUE(slurp(ws + name) == text) << name;
      EXPECT_EQ(lstat_of(ws + name).st_ino, ino) << name;
      EXPECT_EQ(lstat_of(ws + name).st_nlink, 2u) << name;
      EXPECT_EQ(lstat_of(ws + name).st_mode & 07777, 0640u) << name;
    }
  }
  fs::remove_all(top);
}

// A file mounted over its name in the workspace (development containers
// mount single files so) is saved by both commands, and stays mounted: the
// file mounted there has the text.
TEST(FileSaves, AFileMountedOverItsNameIsSaved) {
  if (!files_test::own_mount_namespace()) GTEST_SKIP() << "mounting is not allowed here";
  const fs::path top = fs::canonical(make_temp_dir("mounted-save"));
  const std::string ws = top.string() + "/ws", source = top.string() + "/source.txt";
  put(source, "old", 0640);
  put(ws + "/mounted.txt", "");
  {
    files_test::Mounted over(source, ws + "/mounted.txt", nullptr, MS_BIND);
    ASSERT_TRUE(over.ok());
    Bridge b;
    const std::pair<std::string, json> saves[] = {
        {"write_file_content", {{"path", ws + "/mounted.txt"}}},
        {"agent_write_file_content", agent_args("mounted.txt", ws)},
    };
    for (const auto& [cmd, where] : saves) {
      SCOPED_TRACE(cmd);
      json args = where;
      args["content"] = "new from " + cmd;
      EXPECT_EQ(b.call(cmd, args), json({{"ok", nullptr}}));
      EXPECT_EQ(slurp(source), "new from " + cmd);
      EXPECT_EQ(lstat_of(ws + "/mounted.txt").st_ino, lstat_of(source).st_ino);
      EXPECT_EQ(names_in(ws), std::set<std::string>{"mounted.txt"});
    }
  }
  fs::remove_all(top);
}

// A write through one name of a file and a read through another, sent
// together: the read always answers what the write wrote. Names of one file:
// hard links, and a link to one of them. One name, saved by replacing the
// file: two writes then a read, the read sees the second.
TEST(FileLanes, AReadThroughAnyNameOfAFileSeesTheWriteSentBeforeIt) {
  const fs::path top = fs::canonical(make_temp_dir("hard-lanes"));
  const std::string ws = top.string() + "/ws";
  put(ws + "/a.txt", "at first");
  fs::create_directories(ws + "/sub");
  fs::create_hard_link(ws + "/a.txt", ws + "/sub/b.txt");
  fs::create_symlink("sub/b.txt", ws + "/link-to-b");
  put(ws + "/single.txt", "at first");
  struct Case {
    std::string write_cmd, written, read_cmd, read;
    bool twice;  // two writes before the read
  };
  const Case cases[] = {
      {"write_file_content", ws + "/a.txt", "read_file_content", ws + "/sub/b.txt", false},
      {"write_file_content", ws + "/sub/b.txt", "read_file_content", ws + "/a.txt", false},
      {"agent_write_file_content", ws + "/a.txt", "agent_read_file_content", ws + "/sub/b.txt", false},
      {"write_file_content", ws + "/link-to-b", "agent_read_file_content", ws + "/a.txt", false},
      {"agent_write_file_content", ws + "/sub/b.txt", "read_file_content", ws + "/link-to-b", false},
      {"write_file_content", ws + "/single.txt", "read_file_content", ws + "//single.txt", true},
      {"agent_write_file_content", ws + "/single.txt", "agent_read_file_content", ws + "/./single.txt", true},
  };
  auto args = [&](const std::string& cmd, const std::string& path) {
    return cmd.rfind("agent_", 0) == 0 ? agent_args(path, ws) : json{{"path", path}};
  };
  Bridge b;
  constexpr int kRounds = 6;
  std::vector<std::string> expected;
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& c : cases) {
      for (int w = 0; w < (c.twice ? 2 : 1); ++w) {
        json a = args(c.write_cmd, c.written);
        a["content"] = text_of(4 << 20, "#" + std::to_string(expected.size()) + "." + std::to_string(w));
        if (w + 1 == (c.twice ? 2 : 1)) expected.push_back(a["content"]);
        b.send(c.write_cmd, a);
      }
      b.send(c.read_cmd, args(c.read_cmd, c.read));
    }
  }
  int missed = 0;
  size_t k = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& c : cases) {
      for (int w = 0; w < (c.twice ? 2 : 1); ++w) EXPECT_EQ(b.next_answer(c.write_cmd), json({{"ok", nullptr}}));
      json got = b.next_answer(c.read_cmd);
      ASSERT_TRUE(got.contains("ok")) << got.dump().substr(0, 300);
      if (got["ok"] != expected[k]) {
        ++missed;
        ADD_FAILURE() << c.write_cmd << " " << c.written << ", then " << c.read_cmd << " " << c.read
                      << ": the read missed the write";
      }
      ++k;
    }
  }
  EXPECT_EQ(missed, 0);
  fs::remove_all(top);
}

namespace {

constexpr size_t kUploadBound = size_t{64} << 20;

}  // namespace

// Uploads are bounded by their decoded size: one byte over is refused with its
// size, before the text is decoded (a text whose length alone is too large is
// refused for its size, not for its symbols), and nothing is stored.
TEST(UploadBounds, OverTheBoundRefusedBeforeDecoding) {
  const fs::path top = fs::canonical(make_temp_dir("upload-bound"));
  Bridge b({{"TMPDIR", top.string()}});
  const std::string over = nalvo::base64_encode(std::string(kUploadBound + 1, 'x'));
  EXPECT_EQ(b.call("save_upload", {{"name", "over.bin"}, {"b64", over}}),
            json({{"err", "upload grande demais: 67108865 bytes, acima do limite de 67108864 bytes: over.bin"}}));
  const std::string not_base64((kUploadBound / 3 + 2) * 4, '!');
  EXPECT_EQ(b.call("save_upload", {{"name", "bad.bin"}, {"b64", not_base64}}),
            json({{"err", "upload grande demais: 67108869 bytes, acima do limite de 67108864 bytes: bad.bin"}}));
  EXPECT_FALSE(fs::exists(top / "nalvo-uploads"));
  // A short one after them goes through.
  json small = b.call("save_upload", {{"name", "small.bin"}, {"b64", "aGk="}});
  ASSERT_TRUE(small.contains("ok")) << small.dump();
  EXPECT_EQ(slurp(small["ok"]), "hi");
  fs::remove_all(top);
}

// Uploads at the bound and just under it are stored whole, and what each
// costs the host is measured: the bridge's peak resident memory, a fresh
// bridge for each. The text crosses as base64 (4/3 of the bytes) inside a
// JSON line; the bound here is generous, the figures are printed.
TEST(UploadBounds, AtTheBoundStoredAtAFewTimesItsSizeInHostMemory) {
  const fs::path top = fs::canonical(make_temp_dir("upload-memory"));
  for (size_t size : {kUploadBound, kUploadBound - 1000}) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
    Bridge b({{"TMPDIR", top.string()}});
    json got = b.call("save_upload", {{"name", "m.bin"}, {"b64", nalvo::base64_encode(bytes)}});
    ASSERT_TRUE(got.contains("ok")) << got.dump();
    const long peak_kib = peak_rss_kib(b.pid());
    ASSERT_GT(peak_kib, 0);
    std::printf("[figure] upload of %zu bytes: bridge peak RSS %ld MiB\n", size, peak_kib / 1024);
    EXPECT_LT(static_cast<size_t>(peak_kib) * 1024, 5 * size);
    EXPECT_TRUE(slurp(got["ok"]) == bytes);
    fs::remove(got["ok"].get<std::string>());
  }
  fs::remove_all(top);
}

// A file attached for an agent is read through the grant the page keeps
// ({place, identity}, as resolve_attached_files answered it) while it is that
// file: edited in place, moved away and back, or given another name
// elsewhere, it is read; another file put at its name is refused, however it
// got there (renamed onto it, hard-linked there, made anew where the system
// may give it the freed inode's number).
TEST(AttachedFiles, TheGrantIsTheFileItselfNotItsName) {
  const fs::path top = fs::canonical(make_temp_dir("attached-identity"));
  const std::string ws = top.string() + "/ws", up = top.string() + "/up";
  fs::create_directories(ws);
  fs::create_directories(up);
  const std::string secret = "another file's text\nsecond";
  struct Case {
    std::string what;
    std::function<void(const std::string& att)> change;
    std::string answer;  // the text read, or "!" for the refusal
    json lines = json::object();
  };
  auto replace_with = [&](const std::string& att, const std::function<void(const std::string&)>& how) {
    const std::string other = att + ".other";
    put(other, secret);
    how(other);
  };
  const Case cases[] = {
      {"left as it was", [](const std::string&) {}, "attached\nsecond"},
      {"edited in place", [](const std::string& att) { std::ofstream(att, std::ios::trunc) << "edited\nin place"; },
       "edited\nin place"},
      {"appended to", [](const std::string& att) { std::ofstream(att, std::ios::app) << "\nthird"; },
       "attached\nsecond\nthird"},
      {"edited in place, read in part",
       [](const std::string& att) { std::ofstream(att, std::ios::trunc) << "one\ntwo\nthree"; }, "two",
       {{"line", 2}, {"limit", 1}}},
      {"moved away and back",
       [](const std::string& att) {
         fs::rename(att, att + ".away");
         fs::rename(att + ".away", att);
       },
       "attached\nsecond"},
      {"given a second name elsewhere", [&](const std::string& att) { fs::create_hard_link(att, ws + "/second-name"); },
       "attached\nsecond"},
      {"another file renamed onto its name",
       [&](const std::string& att) { replace_with(att, [&](const std::string& other) { fs::rename(other, att); }); },
       "!"},
      {"a hard link to another file put at its name",
       [&](const std::string& att) {
         replace_with(att, [&](const std::string& other) {
           fs::remove(att);
           fs::create_hard_link(other, att);
         });
       },
       "!"},
      {"removed and a new file made at its name",
       [&](const std::string& att) {
         fs::remove(att);
         put(att, secret);
       },
       "!"},
      {"another file renamed onto its name, read in part",
       [&](const std::string& att) { replace_with(att, [&](const std::string& other) { fs::rename(other, att); }); },
       "!", {{"line", 1}, {"limit", 1}}},
  };
  Bridge b;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string att = up + "/attached-" + std::to_string(n++) + ".txt";
    put(att, "attached\nsecond");
    const json found = b.call("resolve_attached_files", {{"paths", {att}}});
    ASSERT_TRUE(found.contains("ok") && found["ok"].size() == 1) << found.dump();
    const json grant = found["ok"][0];
    ASSERT_EQ(grant.value("place", ""), att) << found.dump();
    c.change(att);
    json args = agent_args(att, ws);
    args["files"] = {grant};
    args.update(c.lines);
    const json read = b.call("agent_read_file_content", args);
    if (c.answer == "!") {
      EXPECT_EQ(read, json({{"err", "o arquivo anexado foi substituído desde que foi anexado: " + att}}));
    } else {
      EXPECT_EQ(read, json({{"ok", c.answer}}));
    }
  }
  fs::remove_all(top);
}
