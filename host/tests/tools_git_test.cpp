#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "fixtures/bridge_harness.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "tools/git.hpp"
#include "tools/tools.hpp"
#include "tools_test_support.hpp"

using namespace tools_test;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

void sh(const std::string& script) {
  nalvo::SpawnOptions o;
  o.program = "sh";
  o.args = {"-c", script};
  auto r = nalvo::run_to_completion(o);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->status.success()) << script << "\n" << r->err;
}

// The real git, found before any fake is put in front of it.
std::string real_git() {
  nalvo::SpawnOptions o;
  o.program = "sh";
  o.args = {"-c", "command -v git"};
  auto r = nalvo::run_to_completion(o);
  return r.ok() ? std::string(nalvo::trim(r->out)) : std::string();
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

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

// A git that never ends, as one hanging on a stuck mount or a lock looks to
// the host, and one that fights its end: it ignores SIGTERM, leaves a child
// below it that ignores it too, and one that parts from it at once (a session
// of its own, its parent gone) holding git's output open. Six calls, more
// than git's four slots, each fail once their deadline passes, and nothing of
// those gits runs within 60 s of the first call; the next call, once git
// works again, answers its branches within 75 s of the first. The bridge
// holds no more descriptors than before. With the host's cgroups, and with
// signals alone.
TEST(GitBranches, AGitThatNeverEndsGivesItsSlotsBackAndTheNextCallAnswers) {
  const std::string git = real_git();
  ASSERT_FALSE(git.empty()) << "no git on PATH";
  const std::pair<const char*, std::vector<std::pair<std::string, std::string>>> ways[] = {
      {"the host's cgroups where it makes them", {}},
      {"signals alone", {{"NALVO_CGROUPS", "off"}}},
  };
  for (const auto& [way, way_env] : ways) {
    SCOPED_TRACE(way);
    TempHome home;
    const std::string repo = home / "repo", works = home / "works", pids = home / "git.pids";
    sh("git init -q -b main '" + repo + "' && cd '" + repo +
       "' && git -c user.name=t -c user.email=t@e commit -q --allow-empty -m one");
    write_file(home / "bin/git",
               "#!/bin/sh\n"
               "[ -e '" + works + "' ] && exec '" + git + "' \"$@\"\n"
               "trap '' TERM HUP INT\n"
               "echo $$ >> '" + pids + "'\n"
               "( setsid sh -c 'echo $$ >> \"" + pids + "\"; exec sleep 600' & )\n"
               "sh -c 'echo $$ >> \"" + pids + "\"; exec sleep 600' &\n"
               "exec sleep 600\n",
               true);
    const KillListed kill_left{pids};
    auto env = way_env;
    const char* path = std::getenv("PATH");
    env.emplace_back("PATH", home / "bin:" + std::string(path ? path : "/usr/bin:/bin"));
    env.emplace_back("XDG_DATA_HOME", home / "data");
    nalvo_test::Bridge b(env);
    const nlohmann::json branches = {{"ok", {{"root", repo}, {"current", "main"}, {"branches", {"main"}}}}};

    write_file(works, "");
    EXPECT_EQ(b.call("git_branches", {{"path", repo}}), branches);
    const size_t descriptors = descriptors_of(b.pid());
    fs::remove(works);

    const auto first = Clock::now();
    constexpr int kCalls = 6;
    for (int i = 0; i < kCalls; ++i) b.send("git_branches", {{"path", repo}}, i);
    for (int i = 0; i < kCalls; ++i) {
      SCOPED_TRACE("call " + std::to_string(i));
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(first + 60s - Clock::now());
      try {
        EXPECT_EQ(b.answer_for(i, std::max(left, 1ms)), nlohmann::json({{"err", "git did not finish within 10 s"}}));
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what() << " within 60 s of the first call";
      }
    }
    const double answered = seconds_since(first);
    EXPECT_GE(read_lines(pids).size(), 3u * kCalls) << "each git started its two children";
    const auto left =
        running_after(pids, std::chrono::duration_cast<std::chrono::milliseconds>(first + 60s - Clock::now()));
    const double none_left = seconds_since(first);
    EXPECT_TRUE(left.empty()) << left.size() << " processes of the stuck gits still run 60 s after the first call";

    write_file(works, "");
    try {
      const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(first + 75s - Clock::now());
      b.send("git_branches", {{"path", repo}}, "after");
      EXPECT_EQ(b.answer_for("after", std::max(limit, 1ms)), branches);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << " within 75 s of the first call";
    }
    const double next = seconds_since(first);
    EXPECT_EQ(descriptors_of(b.pid()), descriptors) << "the bridge holds descriptors of the stuck gits";
    std::printf("[figure] %s: six stuck calls answered %.1f s after the first, none of their processes ran after "
                "%.1f s, the next call answered after %.1f s\n",
                way, answered, none_left, next);
  }
}
