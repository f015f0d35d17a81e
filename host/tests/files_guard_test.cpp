#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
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
  // leads to, or null where it leads to no regular file.
  const json asked = {odd, t / "link-to-odd", up + "/swapped.txt", t / "d/f.txt", up, up + "/missing.txt",
                      "up/sibling.txt", up + "/fifo", up + "/../up/sibling.txt"};
  auto places = call("resolve_attached_files", {{"paths", asked}});
  ASSERT_TRUE(places.ok) << places.body;
  EXPECT_EQ(json::parse(places.body),
            json({odd, odd, up + "/swapped.txt", t / "d/f.txt", nullptr, nullptr, nullptr, nullptr, up + "/sibling.txt"}));
  const json files = {odd, up + "/swapped.txt", t / "d/f.txt"};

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
  // same place written another way.
  for (const json& given : {json{up}, json{up + "/../up/sibling.txt"}}) {
    auto r = call("agent_read_file_content", {{"path", up + "/sibling.txt"}, {"roots", {w()}}, {"files", given}});
    EXPECT_FALSE(r.ok) << given << ": " << r.body;
  }

  // Read only: a write to it is refused and leaves it as it was.
  auto write = call("agent_write_file_content", {{"path", odd}, {"content", "x"}, {"roots", {w()}}, {"files", files}});
  EXPECT_FALSE(write.ok);
  EXPECT_TRUE(write.body.ends_with(refused)) << write.body;
  EXPECT_EQ(files_test::slurp(odd), "first line\nsecond");
}

}  // namespace
