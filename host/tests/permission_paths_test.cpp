// The permission policy's path check, asked the way the page asks it: one
// call line per case through the headless command layer, over real links.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "files_support_test.hpp"
#include "platform/process.hpp"

namespace {

using files_test::TempDir;
using nlohmann::json;
namespace fs = std::filesystem;

TEST(PermissionPaths, OnlyPathsThatStayInsideOnceLinksAreFollowedCount) {
  TempDir t;
  const std::string w = t / "w", docs = t / "docs", out = t / "out";
  files_test::write(w + "/src/a.ts", "a");
  files_test::write(docs + "/b.md", "b");
  files_test::write(out + "/secret", "s");
  fs::create_directory_symlink(out, w + "/clone");            // a cloned repository's link to outside
  fs::create_symlink(out + "/missing", w + "/dangling");      // a write through it lands outside
  fs::create_directory_symlink(w + "/src", t / "into-w");      // outside, leading inside
  fs::create_symlink("loop2", w + "/loop1");
  fs::create_symlink("loop1", w + "/loop2");
  const std::vector<std::string> roots{w, docs};
  auto with_nul = [](const std::string& a, const std::string& b) { return a + '\0' + b; };

  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> roots;
    bool inside;
  };
  const Case cases[] = {
      {{w + "/src/a.ts"}, roots, true},
      {{w + "/src/new/file.ts"}, roots, true},  // not there yet
      {{w + "/src/a.ts", docs + "/b.md"}, roots, true},
      {{w}, roots, true},
      {{t / "into-w/a.ts"}, roots, true},
      {{w + "/clone/secret"}, roots, false},
      {{w + "/clone/new.txt"}, roots, false},
      {{w + "/dangling"}, roots, false},
      {{w + "/src/../clone/secret"}, roots, false},
      {{w + "/src/a.ts", w + "/clone/secret"}, roots, false},
      {{w + "/loop1"}, roots, false},
      {{out + "/secret"}, roots, false},
      {{t / "w2/a"}, roots, false},                 // a name that merely begins like the folder
      {{"src/a.ts"}, roots, false},                  // the page sends absolute paths only
      {{with_nul(w + "/src/a.ts", "/../../out/secret")}, roots, false},
      {{}, roots, false},
      {{w + "/src/a.ts"}, {}, false},
      {{w + "/src/a.ts"}, {with_nul(w, "x")}, false},
  };

  std::ostringstream lines;
  for (const auto& c : cases) lines << json{{"cmd", "agent_paths_inside"}, {"args", {{"paths", c.paths}, {"roots", c.roots}}}}.dump() << "\n";
  nalvo::SpawnOptions o;
  o.program = NALVO_BRIDGE_PATH;
  auto run = nalvo::run_to_completion(o, lines.str());
  ASSERT_TRUE(run.ok()) << run.error();
  std::istringstream answers(run->out);
  for (const auto& c : cases) {
    std::string line;
    ASSERT_TRUE(std::getline(answers, line));
    EXPECT_EQ(json::parse(line), json({{"ok", c.inside}})) << json(c.paths).dump() << " in " << json(c.roots).dump();
  }
}

}  // namespace
