#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "tools/git.hpp"
#include "tools/tools.hpp"
#include "tools_test_support.hpp"

using namespace tools_test;
using nlohmann::ordered_json;

namespace {

void sh(const std::string& script) {
  nalvo::SpawnOptions o;
  o.program = "sh";
  o.args = {"-c", script};
  auto r = nalvo::run_to_completion(o);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->status.success()) << script << "\n" << r->err;
}

}  // namespace

TEST(GitBranches, ReportsCurrentAndLocalBranchesOfARealRepository) {
  TempHome home;
  const std::string repo = home / "repo";
  sh("git init -q -b main '" + repo + "' && cd '" + repo +
     "' && git -c user.name=t -c user.email=t@e commit -q --allow-empty -m one && git branch feature/x && git "
     "branch zeta");
  // The path is passed and answered unchanged, trailing separator included.
  auto r = nalvo::git_branches(repo + "/");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->dump(), ordered_json::parse(R"({"root":")" + repo +
                                           R"(/","current":"main","branches":["feature/x","main","zeta"]})")
                           .dump());
}

TEST(GitBranches, OutsideARepositoryFailsWithGitsTrimmedMessage) {
  TempHome home;
  auto r = nalvo::git_branches(home.path());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("not a git repository"), std::string::npos) << r.error();
  EXPECT_NE(r.error().back(), '\n');
}

// A fake git records each run and answers from the case's outputs.
TEST(GitBranches, ShapesFakeGitOutputs) {
  struct Case {
    const char* name;
    const char* head_out;  // printf format of the first run's output
    int head_code;
    const char* list_out;
    int list_code;
    const char* err_out;
    bool ok;
    const char* answer;  // JSON answer, or the error text
    int runs;
  };
  const Case cases[] = {
      {"crlf and blanks", "  main\\r\\n", 0, "a\\r\\n\\n   \\n  b  \\n\\tc", 0, "", true,
       R"({"root":"/w ","current":"main","branches":["a","b","c"]})", 2},
      {"empty current, empty list", "", 0, "", 0, "", true, R"({"root":"/w ","current":"","branches":[]})", 2},
      {"duplicates kept in git's order", "dev\\n", 0, "z\\nz\\na\\n", 0, "", true,
       R"({"root":"/w ","current":"dev","branches":["z","z","a"]})", 2},
      {"first run fails: one run only", "", 128, "x\\n", 0, "fatal: bad folder\\n", false, "fatal: bad folder", 1},
      {"second run fails", "main\\n", 0, "", 1, "  list broke \\n", false, "list broke", 2},
      {"failure with empty stderr", "", 3, "", 0, "", false, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    FakeBin bin(home / "bin");
    const std::string log = home / "git.log";
    bin.add("git", std::string("#!/bin/sh\nprintf '%s|' \"$@\" >> '") + log + "'; echo >> '" + log +
                       "'\n"
                       "if [ \"$3\" = rev-parse ]; then printf '" +
                       c.head_out + "'; [ " + std::to_string(c.head_code) + " = 0 ] || { printf '" + c.err_out +
                       "' >&2; exit " + std::to_string(c.head_code) + "; }; exit 0; fi\nprintf '" + c.list_out +
                       "'; [ " + std::to_string(c.list_code) + " = 0 ] || { printf '" + c.err_out + "' >&2; exit " +
                       std::to_string(c.list_code) + "; }\n");
    auto r = nalvo::git_branches("/w ");
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? r->dump() : r.error());
    if (c.ok)
      EXPECT_EQ(r->dump(), c.answer);
    else
      EXPECT_EQ(r.error(), c.answer);
    auto runs = read_lines(log);
    ASSERT_EQ(runs.size(), static_cast<size_t>(c.runs));
    EXPECT_EQ(runs[0], "-C|/w |rev-parse|--abbrev-ref|HEAD|");
    if (c.runs == 2) {
      EXPECT_EQ(runs[1], "-C|/w |branch|--list|--format=%(refname:short)|");
    }
  }
}

TEST(GitBranches, MissingGitFailsWithTheSystemsText) {
  TempHome home;
  EnvVar path("PATH", home / "empty-bin");
  auto r = nalvo::git_branches("/tmp");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST(GitBranches, CollectTrimmedLines) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},
      {"\n", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {" a \n\t\n\xC2\xA0" "b\xE3\x80\x80\n", {"a", "b"}},  // no-break and ideographic spaces trimmed too
      {"a\rb\n", {"a\rb"}},                                   // a lone CR inside a line stays
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(nalvo::collect_trimmed_lines(in), want) << in;
}
