#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>

#include "files/agent_guard.hpp"
#include "files/files.hpp"
#include "files/fs_util.hpp"
#include "files_support_test.hpp"
#include "fixtures/waited.hpp"
#include "lib/bridge_router.hpp"

namespace {

using files_test::TempDir;
namespace fs = std::filesystem;

const std::string kOutside = " está fora das pastas de trabalho liberadas do agente";
const std::string kNoRoots = "acesso negado: nenhuma pasta de trabalho liberada para o agente";

// Runs `body` with each way of opening beneath a folder: the kernel's single
// call, and the walk one name at a time that stands in where it is missing.
template <class Body>
void each_way_of_opening(Body body) {
  for (bool single_call : {true, false}) {
    SCOPED_TRACE(single_call ? "single call" : "one name at a time");
    nalvo::files::use_single_call_open_beneath(single_call);
    body();
  }
  nalvo::files::use_single_call_open_beneath(true);
}

// <t>/w is the granted folder; <t>/other and <t>/work lie outside it.
class Guard : public ::testing::Test {
 protected:
  void SetUp() override {
    files_test::write(w("src/a.txt"), "A");
    files_test::write(t / "other/a.txt", "secret");
    files_test::write(t / "work/a.txt", "W");
    fs::create_directory_symlink(t / "other", w("out"));           // into an outside folder
    fs::create_symlink(t / "other/new.txt", w("dangle-out"));      // dangling, outside
    fs::create_symlink("made/new.txt", w("dangle-in"));             // dangling, relative, inside
    fs::create_symlink(t / "other/a.txt", w("secret"));             // a file outside
    fs::create_directory_symlink(w("src"), t / "in");               // outside, leading inside
    fs::create_directory_symlink("src", w("rel-in"));               // relative, inside
    fs::create_symlink("loop2", w("loop1"));
    fs::create_symlink("loop1", w("loop2"));
    // chain-N/l1 -> l2 -> ... -> lN -> missing: N links, the last target absent.
    for (int n : {40, 41}) {
      const std::string dir = w("chain-" + std::to_string(n));
      fs::create_directory(dir);
      for (int i = 1; i <= n; ++i)
        fs::create_symlink(i == n ? "missing" : "l" + std::to_string(i + 1), dir + "/l" + std::to_string(i));
    }
  }
  std::string w(const std::string& rel = "") const { return rel.empty() ? t / "w" : t / ("w/" + rel); }

  TempDir t;
};

TEST_F(Guard, ResolvesInsideTheGrantedFoldersAndRefusesEverythingElse) {
  const std::string W = w();
  const std::vector<std::string> one{W};
  struct Case {
    std::string path;
    std::vector<std::string> roots;
    std::string resolved;  // empty when refused
    std::string error;
  };
  const Case cases[] = {
      // absolute and relative paths to the same file
      {w("src/a.txt"), one, w("src/a.txt"), ""},
      {"src/a.txt", one, w("src/a.txt"), ""},
      {"./src//a.txt", {W + "/"}, w("src/a.txt"), ""},
      {W, one, W, ""},
      {"~/notes.txt", one, w("~/notes.txt"), ""},  // no home expansion
      // whole components: /w does not contain /work
      {t / "work/a.txt", one, "", "acesso negado: " + (t / "work/a.txt") + kOutside},
      {"../other/a.txt", one, "", "acesso negado: " + W + "/../other/a.txt" + kOutside},
      {w("../w/src/a.txt"), one, w("src/a.txt"), ""},
      // ".." after a missing folder climbs from it
      {w("new/../f.txt"), one, w("f.txt"), ""},
      {w("new/deeper/../../f.txt"), one, w("f.txt"), ""},
      {w("new/../../other/x"), one, "", "acesso negado: " + w("new/../../other/x") + kOutside},
      {"/../../" + w("src/a.txt").substr(1), one, w("src/a.txt"), ""},
      // links in and out
      {w("out/a.txt"), one, "", "acesso negado: " + w("out/a.txt") + kOutside},
      {w("dangle-out"), one, "", "acesso negado: " + w("dangle-out") + kOutside},
      {w("secret"), one, "", "acesso negado: " + w("secret") + kOutside},
      {t / "in/a.txt", one, w("src/a.txt"), ""},
      {w("rel-in/a.txt"), one, w("src/a.txt"), ""},
      {w("dangle-in"), one, w("made/new.txt"), ""},
      // chains and loops
      {w("chain-40/l1"), one, w("chain-40/missing"), ""},
      {w("chain-41/l1"), one, "", "muitos níveis de symlink: " + w("chain-41/missing")},
      {w("loop1"), one, "", "muitos níveis de symlink: " + w("loop2")},
      // no granted folders, or none that resolves
      {"a.txt", {}, "", kNoRoots},
      {w("src/a.txt"), {}, "", "acesso negado: " + w("src/a.txt") + kOutside},
      {w("src/a.txt"), {"", "no-such-relative-root-h4"}, "", "acesso negado: " + w("src/a.txt") + kOutside},
      {w("src/a.txt"), {"", t / "other", W}, w("src/a.txt"), ""},  // unresolvable roots are skipped
      {"x", {"no-such-relative-root-h4"}, "", "caminho inválido: no-such-relative-root-h4"},
      // the granted folder itself reached through a link
      {w("src/a.txt"), {t / "in/.."}, w("src/a.txt"), ""},
      {"/", {"/"}, "/", ""},
  };
  for (const auto& c : cases) {
    auto r = nalvo::files::resolve_in_roots(c.path, c.roots);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error();
      EXPECT_EQ(*r, c.resolved) << c.path;
    } else {
      ASSERT_FALSE(r.ok()) << c.path << " resolved to " << *r;
      EXPECT_EQ(r.error(), c.error) << c.path;
    }
  }
}

TEST_F(Guard, ReadAnswersTheResolvedFileOrOneText) {
  const std::vector<std::string> roots{w()};
  ::mkfifo(w("fifo").c_str(), 0600);
  files_test::write(w("latin1.txt"), "caf\xE9");
  const std::string nul("a\0b", 3);
  const std::pair<std::string, std::string> cases[] = {
      {"src/a.txt", "A"},
      {t / "in/a.txt", "A"},
      {w(), "!não é um arquivo regular: " + w()},
      {"src", "!não é um arquivo regular: src"},
      {"rel-in", "!não é um arquivo regular: rel-in"},
      {"fifo", "!não é um arquivo regular: fifo"},
      {"missing.txt", "!No such file or directory (os error 2)"},
      {"dangle-in", "!No such file or directory (os error 2)"},
      {"latin1.txt", "!stream did not contain valid UTF-8"},
      {"secret", "!acesso negado: " + w("secret") + kOutside},
      {nul, "!caminho recusado: contém um byte NUL: a\\0b"},
  };
  each_way_of_opening([&] {
    for (const auto& [path, expected] : cases) {
      auto r = nalvo::agent_read_file_content(path, roots);
      if (expected.front() != '!') {
        ASSERT_TRUE(r.ok()) << path << ": " << r.error();
        EXPECT_EQ(*r, expected) << path;
      } else {
        ASSERT_FALSE(r.ok()) << path;
        EXPECT_EQ(r.error(), expected.substr(1)) << path;
      }
    }
  });
  auto r = nalvo::agent_read_file_content("src/a.txt", {w(), nul});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "caminho recusado: contém um byte NUL: a\\0b");
}

TEST_F(Guard, WritesLandAtTheResolvedPlaceAndRefusalsTouchNothing) {
  const std::vector<std::string> roots{w()};
  const std::pair<std::string, std::string> written[] = {
      {w("new/deep/f.txt"), w("new/deep/f.txt")},
      {"dangle-in", w("made/new.txt")},  // through a dangling link: its target is created
      {w("gone/../g.txt"), w("g.txt")},
      {t / "in/b.txt", w("src/b.txt")},
  };
  for (const auto& [path, lands] : written) {
    ASSERT_TRUE(nalvo::agent_write_file_content(path, "content of " + path, roots).ok()) << path;
    EXPECT_EQ(files_test::slurp(lands), "content of " + path) << path;
  }
  EXPECT_TRUE(fs::is_symlink(w("dangle-in")));
  EXPECT_FALSE(fs::exists(w("gone")));

  const std::pair<std::string, std::string> refused[] = {
      {w("out/x.txt"), "acesso negado: " + w("out/x.txt") + kOutside},
      {w("dangle-out"), "acesso negado: " + w("dangle-out") + kOutside},
      {w("nope/../../other/y.txt"), "acesso negado: " + w("nope/../../other/y.txt") + kOutside},
      {"../work/z.txt", "acesso negado: " + w("../work/z.txt") + kOutside},
      {"src", "Is a directory (os error 21)"},
  };
  for (const auto& [path, expected] : refused) {
    auto r = nalvo::agent_write_file_content(path, "x", roots);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error(), expected) << path;
  }
  EXPECT_FALSE(fs::exists(t / "other/x.txt"));
  EXPECT_FALSE(fs::exists(t / "other/new.txt"));
  EXPECT_FALSE(fs::exists(t / "other/y.txt"));
  EXPECT_FALSE(fs::exists(w("nope")));
  EXPECT_FALSE(fs::exists(t / "work/z.txt"));
  EXPECT_EQ(files_test::slurp(t / "other/a.txt"), "secret");
}

// A folder inside the granted one is exchanged, over and over, with a link of
// the same name to an outside folder (an atomic exchange: the name is always
// one or the other) while guarded reads and writes go through it. Whatever the
// moment of the exchange, nothing is read from or created outside.
TEST_F(Guard, AFolderSwappedForALinkNeverLeadsOutside) {
  const std::vector<std::string> roots{w()};
  const std::string outside = t / "outside-sub";
  files_test::write(w("sub/f.txt"), "inside");
  files_test::write(outside + "/f.txt", "outside");
  fs::create_directory_symlink(outside, w("sub-swap"));
  const std::string sub = w("sub"), swap = w("sub-swap");
  auto exchange = [&] { return ::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) == 0; };
  if (!exchange() || !exchange()) GTEST_SKIP() << "this file system cannot exchange two names: " << std::strerror(errno);

  each_way_of_opening([&] {
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0}, inside_reads{0}, failed_reads{0}, writes{0}, failed_writes{0}, outside_reads{0};
    std::thread swapper([&] {
      while (!stop)
        if (exchange()) ++swaps;
    });
    auto reader = [&] {
      while (!stop) {
        auto r = nalvo::agent_read_file_content("sub/f.txt", roots);
        ++(!r.ok() ? failed_reads : *r == "inside" ? inside_reads : outside_reads);
      }
    };
    auto writer = [&] {
      for (int i = 0; !stop; ++i) {
        const std::string n = std::to_string(i);
        for (const std::string& path : {"sub/w-" + n + ".txt", "sub/d-" + n + "/g.txt"})
          ++(nalvo::agent_write_file_content(path, "x", roots).ok() ? writes : failed_writes);
      }
    };
    std::thread workers[] = {std::thread(reader), std::thread(reader), std::thread(writer)};
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    stop = true;
    for (auto& th : workers) th.join();
    swapper.join();

    std::printf("[ swap race ] %ld swaps; reads: %ld inside, %ld outside, %ld failed; writes: %ld done, %ld failed\n",
                swaps.load(), inside_reads.load(), outside_reads.load(), failed_reads.load(), writes.load(),
                failed_writes.load());
    EXPECT_EQ(outside_reads, 0);
    std::vector<std::string> created;
    for (const auto& e : fs::directory_iterator(outside))
      if (e.path().filename() != "f.txt") created.push_back(e.path().filename());
    EXPECT_TRUE(created.empty()) << created.size() << " entries created outside, the first " << created.front();
    EXPECT_EQ(files_test::slurp(outside + "/f.txt"), "outside");
    // The race was real, and the guard still served the folder between exchanges.
    EXPECT_GT(swaps, 100);
    EXPECT_GT(inside_reads, 0);
    EXPECT_GT(writes, 0);
  });
}

TEST_F(Guard, CommandTableCarriesJsonPathsUnchanged) {
  nalvo::AppState state;
  nalvo::HeadlessPlugins plugins;
  using nlohmann::json;
  auto call = [&](const char* cmd, json args) {
    return nalvo_test::waited<nalvo::Answer>([&](auto done) { nalvo::route_call(cmd, args, state, plugins, done); });
  };

  auto ok = call("agent_write_file_content", {{"path", "src/new.txt"}, {"content", "n"}, {"roots", {w()}}});
  EXPECT_TRUE(ok.ok) << ok.body;
  EXPECT_EQ(ok.body, "null");
  auto read = call("agent_read_file_content", {{"path", "src/new.txt"}, {"roots", {w()}}});
  EXPECT_EQ(read.body, "\"n\"");

  // U+0000 in the JSON text reaches the body whole and is refused there.
  auto nul = call("agent_read_file_content", json::parse(R"({"path":"src/a.txt\u0000.png","roots":[")" + w() + "\"]}"));
  EXPECT_FALSE(nul.ok);
  EXPECT_EQ(nul.body, "caminho recusado: contém um byte NUL: src/a.txt\\0.png");
  auto user = call("read_file_content", json::parse(R"({"path":")" + w("src/a.txt") + R"(\u0000"})"));
  EXPECT_FALSE(user.ok);
  EXPECT_EQ(user.body.rfind("caminho recusado: contém um byte NUL: ", 0), 0u) << user.body;
}

// A file the user attached lies outside the agent's folders (an upload, a
// file picked anywhere). Its place, as resolved when it was attached, lets the
// agent read that one file, and nothing else: not its folder or a sibling, not
// a write, and not whatever its name leads to once a link is put there.
TEST_F(Guard, AnAttachedFileOpensForReadingAloneAtThePlaceItHadWhenAttached) {
  nalvo::AppState state;
  nalvo::HeadlessPlugins plugins;
  using nlohmann::json;
  auto call = [&](const char* cmd, json args) {
    return nalvo_test::waited<nalvo::Answer>([&](auto done) { nalvo::route_call(cmd, args, state, plugins, done); });
  };
  const std::string up = t / "up", odd = t / "up/V odd #1 (50%) ?.txt";
  files_test::write(odd, "first line\nsecond");
  files_test::write(up + "/sibling.txt", "sibling");
  files_test::write(up + "/swapped.txt", "attached");
  files_test::write(t / "d/f.txt", "in d");
  files_test::write(t / "elsewhere/f.txt", "elsewhere");
  fs::create_symlink(odd, t / "link-to-odd");
  ::mkfifo((up + "/fifo").c_str(), 0600);

  // What the page asks when it sends a prompt: the place each attached path
  // leads to and which file lies there, or null where it leads to no regular
  // file.
  const json asked = {odd, t / "link-to-odd", up + "/swapped.txt", t / "d/f.txt", up, up + "/missing.txt",
                      "up/sibling.txt", up + "/fifo", up + "/../up/sibling.txt"};
  auto answered = call("resolve_attached_files", {{"paths", asked}});
  ASSERT_TRUE(answered.ok) << answered.body;
  const json found = json::parse(answered.body);
  json places = json::array();
  for (const auto& f : found) places.push_back(f.is_null() ? f : f["place"]);
  EXPECT_EQ(places,
            json({odd, odd, up + "/swapped.txt", t / "d/f.txt", nullptr, nullptr, nullptr, nullptr, up + "/sibling.txt"}));
  // Both names of one file give its one identity; another file, another.
  EXPECT_EQ(found[0]["identity"], found[1]["identity"]);
  EXPECT_NE(found[0]["identity"], found[2]["identity"]);
  const json files = {found[0], found[2], found[3]};

  // Since it was attached, one name became a link elsewhere, and a folder on
  // the way of another was replaced by a link to a folder holding the same name.
  fs::remove(up + "/swapped.txt");
  fs::create_symlink(t / "other/a.txt", up + "/swapped.txt");
  fs::rename(t / "d", t / "d-was");
  fs::create_directory_symlink(t / "elsewhere", t / "d");

  const std::string refused = kOutside;
  struct Case {
    std::string path;
    json roots;
    std::string answer;  // the text read, or the refusal's end
  };
  const Case cases[] = {
      {odd, {w()}, "first line\nsecond"},
      {t / "link-to-odd", {w()}, "first line\nsecond"},  // a link made before it was attached
      {"../up/V odd #1 (50%) ?.txt", {w()}, "first line\nsecond"},
      {odd, json::array(), "first line\nsecond"},
      {up + "/sibling.txt", {w()}, "!" + refused},
      {up, {w()}, "!" + refused},
      {up + "/swapped.txt", {w()}, "!" + refused},
      {t / "d/f.txt", {w()}, "!" + refused},
      {t / "other/a.txt", {w()}, "!" + refused},
  };
  each_way_of_opening([&] {
    for (const auto& c : cases) {
      auto r = call("agent_read_file_content", {{"path", c.path}, {"roots", c.roots}, {"files", files}});
      if (c.answer.front() != '!') {
        EXPECT_TRUE(r.ok) << c.path << ": " << r.body;
        EXPECT_EQ(r.body, json(c.answer).dump()) << c.path;
      } else {
        EXPECT_FALSE(r.ok) << c.path << " was read: " << r.body;
        EXPECT_TRUE(r.body.ends_with(c.answer.substr(1))) << c.path << ": " << r.body;
      }
    }
  });

  // Only the place as resolved counts: not a folder named as a file, not the
  // same place written another way; and a place alone grants nothing.
  const json sibling = found[8];
  for (const json& given : {json{{{"place", up}, {"identity", sibling["identity"]}}},
                            json{{{"place", up + "/../up/sibling.txt"}, {"identity", sibling["identity"]}}},
                            json{sibling["place"]}, json{{{"place", sibling["place"]}}}}) {
    auto r = call("agent_read_file_content", {{"path", up + "/sibling.txt"}, {"roots", {w()}}, {"files", given}});
    EXPECT_FALSE(r.ok) << given << ": " << r.body;
  }
  auto r = call("agent_read_file_content", {{"path", up + "/sibling.txt"}, {"roots", {w()}}, {"files", {sibling}}});
  EXPECT_EQ(r.body, "\"sibling\"");

  // Read only: a write to it is refused and leaves it as it was.
  auto write = call("agent_write_file_content", {{"path", odd}, {"content", "x"}, {"roots", {w()}}, {"files", files}});
  EXPECT_FALSE(write.ok);
  EXPECT_TRUE(write.body.ends_with(refused)) << write.body;
  EXPECT_EQ(files_test::slurp(odd), "first line\nsecond");
}

}  // namespace

namespace {

// The lines a read keeps, as the text split at every "\n" and joined again
// gives them: the rule the host's reading in pieces must match.
std::string lines_of(const std::string& text, uint64_t first, std::optional<uint64_t> count) {
  std::vector<std::string> lines;
  for (size_t start = 0;;) {
    const size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::string out;
  const uint64_t end = count ? std::min<uint64_t>(lines.size(), first + *count) : lines.size();
  for (uint64_t i = first; i < end; ++i) out += (i > first ? "\n" : "") + lines[i];
  return out;
}

}  // namespace

// An agent's `line` and `limit` as the command takes them from JSON, on a
// file within the whole-read bound: the answer is the whole text split at
// every line feed, `line` 1-based (0, a negative one or none: from the first),
// at most `limit` lines, joined again; checked for UTF-8 as a whole read is.
TEST_F(Guard, ChosenLinesAreThoseOfTheTextSplitAtLineFeeds) {
  nalvo::AppState state;
  nalvo::HeadlessPlugins plugins;
  using nlohmann::json;
  auto read = [&](const std::string& name, json lines) {
    json args = {{"path", name}, {"roots", {w()}}};
    args.update(lines);
    return nalvo_test::waited<nalvo::Answer>(
        [&](auto done) { nalvo::route_call("agent_read_file_content", args, state, plugins, done); });
  };
  const std::string five = "one\ntwo\nthree\nfour\nfive";
  files_test::write(w("five.txt"), five);
  files_test::write(w("crlf.txt"), "a\r\nb\r\nc");
  files_test::write(w("ends.txt"), "a\nb\n");
  files_test::write(w("empty.txt"), "");
  files_test::write(w("bad-after.txt"), "one\ntwo\n\xFF\n");
  struct Case {
    std::string file;
    json lines;
    std::string answer;  // "!" and the error
  };
  const Case cases[] = {
      {"five.txt", {{"line", 3}, {"limit", 2}}, "three\nfour"},
      {"five.txt", {{"line", 0}}, five},
      {"five.txt", {{"line", -4}, {"limit", 1}}, "one"},
      {"five.txt", {{"line", 9}}, ""},
      {"five.txt", {{"line", 5}}, "five"},
      {"five.txt", {{"limit", 0}}, ""},
      {"five.txt", {{"line", 2}, {"limit", -3}}, ""},
      {"five.txt", {{"limit", nullptr}}, five},
      {"five.txt", {{"line", nullptr}, {"limit", 2}}, "one\ntwo"},
      {"five.txt", json::object(), five},
      {"five.txt", {{"line", std::numeric_limits<uint64_t>::max()}}, ""},
      {"five.txt", {{"line", 2}, {"limit", std::numeric_limits<uint64_t>::max()}}, "two\nthree\nfour\nfive"},
      {"five.txt", {{"line", std::numeric_limits<int64_t>::min()}, {"limit", 1}}, "one"},
      {"five.txt", {{"line", 1.5}},
       "!invalid args `line` for command `agent_read_file_content`: invalid type: floating point `1.5`, expected i64"},
      {"five.txt", {{"limit", "2"}},
       "!invalid args `limit` for command `agent_read_file_content`: invalid type: string \"2\", expected i64"},
      {"crlf.txt", {{"line", 2}}, "b\r\nc"},
      {"ends.txt", {{"line", 2}, {"limit", 5}}, "b\n"},
      {"ends.txt", {{"line", 3}}, ""},
      {"empty.txt", {{"line", 1}, {"limit", 1}}, ""},
      // The whole file is checked, as a whole read checks it.
      {"bad-after.txt", {{"line", 1}, {"limit", 1}}, "!stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = read(c.file, c.lines);
    if (c.answer.starts_with("!")) {
      EXPECT_FALSE(r.ok) << c.file << " " << c.lines << ": " << r.body;
      EXPECT_EQ(r.body, c.answer.substr(1)) << c.file << " " << c.lines;
    } else {
      EXPECT_TRUE(r.ok) << c.file << " " << c.lines << ": " << r.body;
      EXPECT_EQ(r.body, json(c.answer).dump()) << c.file << " " << c.lines;
    }
  }
}

// Read a piece at a time, whatever the pieces' size, the kept lines are those
// of the whole text, and UTF-8 is judged as in the whole text: all of it for a
// file checked whole, else up to the end of the kept lines.
TEST_F(Guard, LinesReadInPiecesAreThoseOfTheWholeText) {
  namespace nf = nalvo::files;
  const std::string text = "caf\xC3\xA9\r\n\n\xF0\x9F\x98\x80 line three\nfour \xE2\x82\xAC\n\nsix\n";
  const std::string bad = "one \xC3\xA9\ntwo\nthree \xE2\x82";  // its last character cut short
  files_test::write(w("text.txt"), text);
  files_test::write(w("bad.txt"), bad);
  auto open = [&](const std::string& name) {
    auto f = nf::open_regular_file(nf::file_at_path(w(name)));
    if (!f.ok()) ADD_FAILURE() << f.error();
    return std::move(f).value();
  };
  const std::optional<uint64_t> counts[] = {std::nullopt, 0, 1, 2, 3, 7};
  for (size_t piece = 1; piece <= 9; ++piece) {
    for (uint64_t first = 0; first <= 8; ++first) {
      for (const auto& count : counts) {
        const std::string what = "pieces of " + std::to_string(piece) + ", from " + std::to_string(first) +
                                 ", count " + (count ? std::to_string(*count) : "none");
        for (bool whole : {true, false}) {
          auto r = nf::read_lines(open("text.txt"), {first, count}, 1 << 20, whole, "text.txt", piece);
          ASSERT_TRUE(r.ok()) << what << ": " << r.error();
          EXPECT_EQ(*r, lines_of(text, first, count)) << what;
        }
        // The cut character lies in the third line: a read checked whole, or
        // one that keeps that line, is refused; one that stops before it is not.
        auto checked = nf::read_lines(open("bad.txt"), {first, count}, 1 << 20, true, "bad.txt", piece);
        EXPECT_FALSE(checked.ok()) << what;
        auto stops = nf::read_lines(open("bad.txt"), {first, count}, 1 << 20, false, "bad.txt", piece);
        const bool reaches_third = !count || first + *count > 2;
        if (reaches_third) {
          EXPECT_EQ(stops.ok() ? "read" : stops.error(), "stream did not contain valid UTF-8") << what;
        } else {
          ASSERT_TRUE(stops.ok()) << what << ": " << stops.error();
          EXPECT_EQ(*stops, lines_of(bad, first, count)) << what;
        }
      }
    }
  }
  // Kept lines past the bound are refused, saying what to do.
  auto over = nf::read_lines(open("text.txt"), {0, std::nullopt}, 10, false, "text.txt", 4);
  EXPECT_EQ(over.ok() ? "read" : over.error(),
            "linhas demais de uma vez: o trecho pedido passa do limite de 10 bytes; peça menos linhas com limit: "
            "text.txt");
}

// An attached file is exchanged, over and over, with another file under its
// name (an atomic exchange: the name always holds one of the two) while the
// agent reads it, whole and in part. The file is checked once opened, so
// whatever the moment of the exchange, the other file is never read: each
// read answers the attached text or the refusal.
TEST_F(Guard, AFileExchangedWithAnAttachedOneIsNeverRead) {
  const std::string att = t / "up/att.txt", other = t / "up/other.txt";
  files_test::write(att, "attached\nsecond");
  files_test::write(other, "other\nsecond");
  auto exchange = [&] { return ::renameat2(AT_FDCWD, att.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0; };
  if (!exchange() || !exchange()) GTEST_SKIP() << "this file system cannot exchange two names: " << std::strerror(errno);
  const auto granted = nalvo::files::attached_file(att);
  ASSERT_TRUE(granted.has_value());
  const std::vector<nalvo::files::AttachedFile> files{*granted};
  const std::string refused = "o arquivo anexado foi substituído desde que foi anexado: " + att;

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0}, read{0}, refusals{0}, wrong{0};
  std::thread swapper([&] {
    while (!stop)
      if (exchange()) ++swaps;
  });
  auto reader = [&](nalvo::LineRequest lines, const std::string& expected) {
    while (!stop) {
      auto r = nalvo::agent_read_file_content(att, {w()}, files, lines);
      if (r.ok() && *r == expected)
        ++read;
      else if (!r.ok() && r.error() == refused)
        ++refusals;
      else
        ++wrong;
    }
  };
  std::thread workers[] = {std::thread(reader, nalvo::LineRequest{}, "attached\nsecond"),
                           std::thread(reader, nalvo::LineRequest{1, 1}, "attached")};
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  stop = true;
  for (auto& th : workers) th.join();
  swapper.join();
  std::printf("[ attached swap race ] %ld swaps; reads: %ld of the attached file, %ld refused, %ld else\n",
              swaps.load(), read.load(), refusals.load(), wrong.load());
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(swaps, 100);
  EXPECT_GT(read, 0);
  EXPECT_GT(refusals, 0);
}
