/*
 * Pins how the host answers a command call: the decoding of arguments with its exact error texts,
 * lookup by name, refusals of plugin calls, the lane a call is queued in, and what becomes of
 * calls from a replaced page. Tests of decoding, lookup and plugins go through `call`, which
 * routes one call and blocks for its Answer. The lane test works on text alone and checks
 * `of_text` against `call_lane`. The last two tests give `schedule_call` a lane and a page number
 * and wait on a promise. Bodies are mostly compared as whole text, so a reworded error fails here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include "files_support_test.hpp"
#include "fixtures/waited.hpp"
#include "lib/bridge_router.hpp"
#include "lib/dispatch.hpp"

using nalvo::Answer;
using nalvo::AppState;
using nlohmann::json;

namespace {

// Turns the callback style of `route_call` into a plain return value: `waited` supplies `done` and
// gives back the Answer passed to it. State and plugins are built anew for each call, so a test
// cannot rely on what an earlier `call` left in them. Pass `window_label` to act as a window other
// than the main one.
Answer call(const std::string& name, const nalvo::CallArgs& args,
            std::string_view window_label = nalvo::kMainWindowLabel) {
  AppState state;
  nalvo::HeadlessPlugins plugins;
  return nalvo_test::waited<Answer>(
      [&](auto done) { nalvo::route_call(name, args, state, plugins, done, window_label); });
}

// `args` is JSON text, parsed just before the call, and `text` is the whole expected body, not a
// part of it.
struct RejectCase {
  const char* cmd;
  const char* args;
  const char* text;
};

}  // namespace

// Adding or removing a command means changing this number in the same step.
TEST(Dispatch, ThereAreExactlyTheTwentyNineCommands) {
  EXPECT_EQ(nalvo::command_names().size(), 29u);
}

// A command's facts (its arguments, body, lane, what runs before it is
// queued, whether a replaced page may still call it) are in its row of the
// command table; a name written anywhere else in the host is a fact that can
// drift from its row.
TEST(Dispatch, EveryCommandNameIsWrittenOnceInTheHostsSources) {
  namespace fs = std::filesystem;
  // The scan reads the source tree from disk when the test runs, so that tree must be present at
  // the configured path.
  const fs::path src = fs::path(NALVO_TEST_SOURCE_DIR) / "../src";
  // Texts that are no command name although they spell one.
  const std::multimap<std::string, std::string> not_names = {
      {"auth/auth.cpp", "\"login\""},  // the sign-in program's own subcommand
  };
  // Maps a quoted name to the files it was found in, with one entry per occurrence: a name written
  // twice in one file lists that file twice and fails the size check below.
  std::map<std::string, std::vector<std::string>> found;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    std::ostringstream text;
    text << std::ifstream(entry.path()).rdbuf();
    const std::string file = fs::relative(entry.path(), src).generic_string();
    for (std::string_view name : nalvo::command_names()) {
      // The quotes are part of the searched text, so a name that is only a piece of a longer one
      // does not match. The search knows no C++ syntax: a quoted name inside a comment counts too.
      const std::string quoted = "\"" + std::string(name) + "\"";
      auto [skip, skip_end] = not_names.equal_range(file);
      // Each matching exemption excuses one occurrence in that file. With the single entry above,
      // a first "login" in auth/auth.cpp is skipped and a second one would be recorded. A file
      // without entries gets an empty range and so 0.
      std::size_t allowed = std::count_if(skip, skip_end, [&](const auto& e) { return e.second == quoted; });
      for (auto at = text.str().find(quoted); at != std::string::npos; at = text.str().find(quoted, at + 1))
        if (allowed > 0)
          --allowed;
        else
          found[quoted].push_back(file);
    }
  }
  // A name found nowhere has no key in `found`, so the sizes differ: this line catches names
  // written zero times, and the loop after it those written more than once.
  ASSERT_EQ(found.size(), nalvo::command_names().size());
  for (const auto& [name, files] : found) EXPECT_EQ(files.size(), 1u) << name << " in " << ::testing::PrintToString(files);
}

TEST(Dispatch, RejectsBadArgumentsWithTheInvalidArgsText) {
  // The rows fix distinctions that are easy to lose. An array in place of the argument object
  // reads as a missing key, while an explicit null is a wrong type. For a u16, 70000 and -1 are
  // invalid values, but 80.5 is an invalid type, and so is 8e1: it is a whole number, yet JSON
  // parses it as floating point and the text shows it as `80.0`. A bad list element is reported
  // under the list's key, as with `[1]` for `args`.
  const RejectCase cases[] = {
      {"read_file_content", "{}",
       "invalid args `path` for command `read_file_content`: command read_file_content missing required key path"},
      {"write_file_content", "{}",
       "invalid args `path` for command `write_file_content`: command write_file_content missing required key path"},
      {"read_directory", "[\"/tmp\"]",
       "invalid args `path` for command `read_directory`: command read_directory missing required key path"},
      {"read_directory", "{\"path\":null}",
       "invalid args `path` for command `read_directory`: invalid type: null, expected a string"},
      {"read_directory", "{\"path\":5}",
       "invalid args `path` for command `read_directory`: invalid type: integer `5`, expected a string"},
      {"acp_spawn", "{\"workspace\":\"/w\",\"args\":[1]}",
       "invalid args `args` for command `acp_spawn`: invalid type: integer `1`, expected a string"},
      {"acp_spawn", "{\"workspace\":\"/w\",\"args\":\"x\"}",
       "invalid args `args` for command `acp_spawn`: invalid type: string \"x\", expected a sequence"},
      {"pty_resize", "{\"id\":\"a\",\"cols\":70000,\"rows\":1}",
       "invalid args `cols` for command `pty_resize`: invalid value: integer `70000`, expected u16"},
      {"pty_resize", "{\"id\":\"a\",\"cols\":-1,\"rows\":1}",
       "invalid args `cols` for command `pty_resize`: invalid value: integer `-1`, expected u16"},
      {"pty_resize", "{\"id\":\"a\",\"cols\":80.5,\"rows\":1}",
       "invalid args `cols` for command `pty_resize`: invalid type: floating point `80.5`, expected u16"},
      {"pty_resize", "{\"id\":\"a\",\"cols\":8e1,\"rows\":1}",
       "invalid args `cols` for command `pty_resize`: invalid type: floating point `80.0`, expected u16"},
      {"pty_resize", "{\"id\":\"a\",\"cols\":1}",
       "invalid args `rows` for command `pty_resize`: command pty_resize missing required key rows"},
      {"agent_write_file_content", "{\"path\":\"p\",\"content\":\"c\",\"roots\":{}}",
       "invalid args `roots` for command `agent_write_file_content`: invalid type: map, expected a sequence"},
      {"agent_paths_inside", "{\"roots\":[]}",
       "invalid args `paths` for command `agent_paths_inside`: command agent_paths_inside missing required key paths"},
      {"agent_paths_inside", "{\"paths\":\"/w/a\",\"roots\":[]}",
       "invalid args `paths` for command `agent_paths_inside`: invalid type: string \"/w/a\", expected a sequence"},
      {"agent_paths_inside", "{\"paths\":[\"/w/a\"],\"roots\":[null]}",
       "invalid args `roots` for command `agent_paths_inside`: invalid type: null, expected a string"},
      {"agent_read_file_content", "{\"path\":\"/w/a\",\"roots\":[],\"files\":\"/w/a\"}",
       "invalid args `files` for command `agent_read_file_content`: invalid type: string \"/w/a\", expected a sequence"},
      {"resolve_attached_files", "{}",
       "invalid args `paths` for command `resolve_attached_files`: command resolve_attached_files missing required key paths"},
      {"resolve_attached_files", "{\"paths\":[1]}",
       "invalid args `paths` for command `resolve_attached_files`: invalid type: integer `1`, expected a string"},
      // Bodies that answer later decode the same way.
      {"acp_send", "{\"id\":\"a\"}",
       "invalid args `payload` for command `acp_send`: command acp_send missing required key payload"},
      {"pty_write", "{\"id\":7,\"data\":\"x\"}",
       "invalid args `id` for command `pty_write`: invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    Answer a = call(c.cmd, json::parse(c.args));
    EXPECT_FALSE(a.ok) << c.cmd << " " << c.args;
    EXPECT_EQ(a.body, c.text) << c.cmd << " " << c.args;
  }
}

// A bytes payload has no keys to look up, so the error differs from the missing-key text an empty
// object gets.
TEST(Dispatch, BytesPayloadNamesTheFirstDeclaredKey) {
  Answer a = call("agent_read_file_content", nalvo::RawBytes{"abc"});
  EXPECT_EQ(a.body,
            "invalid args `path` for command `agent_read_file_content`: command agent_read_file_content expected a "
            "value for key path but the IPC call used a bytes payload");
}

// The rows cover both ends of u16 (0 and 65535), a null for `program`, an empty path beside an
// unknown key, and an array or a string sent to commands that do not look at their arguments.
TEST(Dispatch, AcceptsBoundaryValuesAndReachesTheBody) {
  // Decoding succeeds, so the answer comes from the body (whatever it says), never
  // from the decoder.
  const std::pair<const char*, const char*> accepted[] = {
      {"pty_resize", "{\"id\":\"a\",\"cols\":0,\"rows\":65535}"},
      {"acp_spawn", "{\"workspace\":\"/nonexistent-folder\",\"program\":null}"},
      {"read_directory", "{\"path\":\"\",\"extra\":1}"},
      {"login", "[1,2,3]"},
      {"resource_usage", "\"anything\""},
  };
  for (const auto& [cmd, args] : accepted) {
    Answer a = call(cmd, json::parse(args));
    // Only the decoder's prefix is ruled out. `ok` is left unchecked because the body may well
    // fail, for instance on a folder that does not exist.
    EXPECT_EQ(a.body.find("invalid args"), std::string::npos) << cmd << ": " << a.body;
  }
}

// Lookup is case-sensitive: `login` is a command, `Login` is not. The error repeats the name as it
// was sent.
TEST(Dispatch, UnknownNamesAndCaseMismatchesAreNotFound) {
  EXPECT_EQ(call("Login", json::object()).body, "Command Login not found");
  EXPECT_EQ(call("nope", json::object()).body, "Command nope not found");
  EXPECT_EQ(nalvo::find_command("Login"), nullptr);
}

TEST(Router, PluginCallsFollowTheCapability) {
  EXPECT_FALSE(call("plugin:fs|write_file", json::object()).ok);
  EXPECT_FALSE(call("plugin:window|close", json::object()).ok);
  EXPECT_FALSE(call("plugin:window|set_size", json::object()).ok);
  // Listening answers with the handler number it was given, so 7 comes back as the JSON text `7`.
  Answer listen = call("plugin:event|listen", json{{"event", "acp:message"}, {"handler", 7}});
  EXPECT_TRUE(listen.ok);
  EXPECT_EQ(listen.body, "7");
  // Fixes the home folder so that the expected answer does not depend on the machine. The body is
  // JSON, hence the quotes around the path below.
  setenv("HOME", "/home/someone", 1);
  unsetenv("USERPROFILE");
  Answer home = call("plugin:path|resolve_directory", json{{"directory", 21}});
  EXPECT_TRUE(home.ok);
  EXPECT_EQ(home.body, "\"/home/someone\"");
  // Listed but not needed by this page: a clear refusal, never a pretend success.
  Answer unsupported = call("plugin:fs|read_file", json{{"path", "/etc/passwd"}});
  EXPECT_FALSE(unsupported.ok);
  EXPECT_FALSE(call("plugin:event|listen", json{{"event", "x"}}, "other").ok);
}

TEST(Router, TellsACallsLaneFromTheStartOfItsTextAsParsingItWould) {
  // `whole` tells whether `text` is the complete call or only its start. `lane` has three
  // outcomes: a name, an empty string when the call has no lane, and nullopt when the text so far
  // cannot tell yet.
  struct Case {
    const char* name;
    const char* text;
    bool whole;
    std::optional<std::string> lane;
  };
  // Only a key at the top level counts: in the row with `inner`, `deeper` and `outer`, the nested
  // ids are passed over and the lane is `agent outer`. Escapes are decoded before the lane is
  // named. For partial texts, `{"id":` is undecided while more may come but has no lane once it is
  // whole, and `{"id" 1` has none even as a start, since nothing that follows could make it valid
  // JSON.
  const Case cases[] = {
      {"acp_send", R"({"id":"a1","payload":"xx"})", true, "agent a1"},
      {"acp_send", R"({"payload":"xx","id":"a1"})", true, "agent a1"},
      {"acp_send", R"({"payload":{"id":"inner","list":[{"id":"deeper"}]},"id":"outer"})", true, "agent outer"},
      {"acp_kill", R"({"id":"caf\u00e9 \"q\""})", true, "agent caf\u00e9 \"q\""},
      {"acp_send", R"({"id":5,"payload":"x"})", true, ""},
      {"acp_send", R"({"id":null})", true, ""},
      {"acp_send", R"({"id":["a"]})", true, ""},
      {"acp_send", R"([{"id":"a"}])", true, ""},
      {"acp_send", R"({})", true, ""},
      {"acp_send", R"("id")", true, ""},
      {"pty_resize", R"({"cols":80,"id":"t1","rows":24})", true, "terminal t1"},
      {"agent_write_file_content", R"({"content":"x","path":"/p","roots":["/"]})", true, "file /p"},
      {"save_app_state", R"({"content":"{}"})", true, "state"},
      {"login", R"({})", true, "sign-in"},
      {"read_file_content", R"({"path":"/p"})", true, "file /p"},
      {"read_directory", R"({"path":"/p"})", true, ""},
      {"plugin:event|listen", R"({"id":"x"})", true, ""},
      // only the start of the text
      {"acp_send", R"({"id":"a","payload":"xxxx)", false, "agent a"},
      {"acp_send", R"({"payload":"xxxx)", false, std::nullopt},
      {"acp_send", R"({"id":)", false, std::nullopt},
      {"acp_send", R"({"id":)", true, ""},
      {"acp_send", R"({"id" 1,"payload":"xxxx)", false, ""},
  };
  const nalvo::LaneTable lanes(nalvo::lane_rules());
  for (const auto& c : cases) {
    EXPECT_EQ(lanes.of_text(c.name, c.text, c.whole), c.lane) << c.name << " " << c.text;
    // Parsing without exceptions gives a discarded value for malformed text. The whole but broken
    // `{"id":` row needs this, as it would otherwise throw and end the test.
    json parsed = json::parse(c.text, nullptr, false);
    // Where the text is complete and valid, the same expected lane must also come from the parsed
    // arguments, so the two ways of telling it cannot drift apart.
    if (c.whole && !parsed.is_discarded()) {
      EXPECT_EQ(c.lane, nalvo::call_lane(c.name, parsed)) << c.name << " " << c.text;
    }
  }
  // A text that repeats the key can be told one lane and parse to another;
  // the window refuses such a call.
  const char* twice = R"({"id":"a","id":"b"})";
  EXPECT_NE(lanes.of_text("acp_send", twice), nalvo::call_lane("acp_send", json::parse(twice)));
}

// Once a page is replaced, its calls that have yet to run are refused, all but
// its last save of the state, which holds what the user did last; the new
// page's calls run.
TEST(Router, AReplacedPagesCallsAreRefusedButItsLastSaveOfTheStateLands) {
  files_test::TempDir dir;
  AppState state;
  // Both folders lie in the temporary directory, so the save and the loads below stay away from a
  // real user's state.
  state.app.data_dir = dir / "data";
  state.app.legacy_data_dir = dir / "legacy";
  nalvo::HeadlessPlugins plugins;
  // Declared after the state and the plugins, so it is destroyed before them: the calls it runs
  // refer to both.
  nalvo::CommandScheduler scheduler;
  // Makes page 1 the current one, so rows with page 0 below come from the replaced page.
  state.page->store(1);
  struct Case {
    const char* cmd;
    json args;
    std::uint64_t page;
    Answer answer;
  };
  const Answer refused = Answer::failure(nalvo::kPageReplaced);
  // Row order matters: the first row's save is what the last row loads, as a JSON string and
  // therefore with its quotes escaped. The `acp_send` pair differs only in its page: page 0 is
  // refused outright, while page 1 reaches the command, which finds no session.
  const Case cases[] = {
      {"save_app_state", {{"content", "{\"last\":0}"}}, 0, Answer::success("null")},
      {"load_app_state", json::object(), 0, refused},
      {"write_file_content", {{"path", dir / "f.txt"}, {"content", "x"}}, 0, refused},
      {"read_directory", {{"path", dir.path()}}, 0, refused},
      {"acp_send", {{"id", "a"}, {"payload", "x"}}, 0, refused},
      {"plugin:path|resolve_directory", {{"directory", 21}}, 0, refused},
      {"acp_send", {{"id", "a"}, {"payload", "x"}}, 1, Answer::failure("ACP session not found")},
      {"load_app_state", json::object(), 1, Answer::success("\"{\\\"last\\\":0}\"")},
  };
  for (const auto& c : cases) {
    // A promise takes a single value, so a second answer to the same call would throw. The future
    // may be taken after the answer is set, because the promise keeps it.
    std::promise<Answer> answered;
    nalvo::schedule_call(scheduler, c.cmd, c.args, nalvo::call_lane(c.cmd, c.args), state, plugins,
                         [&](Answer a) { answered.set_value(a); }, c.page);
    auto future = answered.get_future();
    // Waiting here before the next row is scheduled keeps the calls in table order, even when
    // their lanes differ.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.cmd;
    const Answer a = future.get();
    EXPECT_EQ(a.ok, c.answer.ok) << c.cmd << " of page " << c.page << ": " << a.body;
    EXPECT_EQ(a.body, c.answer.body) << c.cmd << " of page " << c.page;
  }
  // The refused write must leave no trace on disk, not merely answer with an error.
  EXPECT_FALSE(files_test::exists_no_follow(dir / "f.txt"));
  EXPECT_EQ(files_test::slurp(dir / "data/state.json"), "{\"last\":0}");
}

// A call runs in the lane its carrier told, once. Telling a file's lane looks
// at the file system: a second telling could find another file (a link
// changed meanwhile) and let the call overtake one made before it.
TEST(Router, ACallRunsInTheLaneItsCarrierTold) {
  files_test::TempDir dir;
  AppState state;
  nalvo::HeadlessPlugins plugins;
  nalvo::CommandScheduler scheduler;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  // The lane names a.txt while the call below writes b.txt. The mismatch is deliberate: a
  // scheduler that worked the lane out again from the arguments would get b.txt's lane, which is
  // free, and the call would run at once.
  const std::string told = "file " + (dir / "a.txt");
  // Occupies the told lane until the gate opens, so a call queued behind it cannot run.
  scheduler.post(told, [opened] { opened.wait(); });
  std::promise<Answer> answered;
  const json args = {{"path", dir / "b.txt"}, {"content", "x"}};
  nalvo::schedule_call(scheduler, "write_file_content", args, told, state, plugins,
                       [&](Answer a) { answered.set_value(a); }, 0);
  auto answer = answered.get_future();
  // Timing out is the wanted result, so a passing run spends the full 300 ms here.
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "ran before the job ahead of it in the lane it was told";
  gate.set_value();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(answer.get().ok);
  // The lane decides only when the call runs; the file written is still the one in the arguments.
  EXPECT_EQ(files_test::slurp(dir / "b.txt"), "x");
}
