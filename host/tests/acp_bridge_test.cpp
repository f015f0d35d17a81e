// Agent sessions through the headless bridge, with real child processes.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "fixtures/bridge_harness.hpp"

using namespace nalvo_test;
namespace fs = std::filesystem;

namespace {

// Runs the script as `sh -c <script>` in `dir` and returns the new session's id. It throws when
// the call is refused, so a test stops there instead of going on with an id that names no session.
std::string spawn_sh(Bridge& b, const fs::path& dir, const std::string& script) {
  json a = b.call("acp_spawn", {{"workspace", dir.string()}, {"program", "sh"}, {"args", {"-c", script}}});
  if (!a.contains("ok")) throw std::runtime_error("acp_spawn failed: " + a.dump());
  return a["ok"].get<std::string>();
}

// Takes the records of `events_named`, which are already the inner objects `{id, payload}`, and
// keeps their text. `wait_event` gives the whole event instead, which is why its results are read
// with `["payload"]["payload"]`.
std::vector<std::string> payloads(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["payload"]);
  return out;
}

}  // namespace

TEST(AcpBridge, AgentStartedInAFolderAnswersEachLine) {
  fs::path dir = make_temp_dir("acp");
  Bridge b;
  // The shell prints its working folder first, then one "got:" line for each line it reads, so the
  // output proves both the folder and that each send arrives as a line of its own.
  std::string id = spawn_sh(b, dir, "pwd; while read l; do echo \"got:$l\"; done");
  EXPECT_EQ(id.size(), 36u);
  ASSERT_TRUE(b.wait_event(is_event("acp:message", id)));
  EXPECT_EQ(b.call("acp_send", {{"id", id}, {"payload", "{\"jsonrpc\":\"2.0\",\"id\":1}"}}), json({{"ok", nullptr}}));
  // An empty payload is still a message: the agent reads an empty line and answers "got:".
  EXPECT_EQ(b.call("acp_send", {{"id", id}, {"payload", ""}}), json({{"ok", nullptr}}));
  // The answer to the last send is awaited, so both earlier lines have arrived by the time the
  // whole list is compared.
  ASSERT_TRUE(b.wait_event([&](const json& e) { return e["event"] == "acp:message" && e["payload"]["payload"] == "got:"; }));
  // The folder is compared in its canonical form, since the temporary path may lead through a
  // symbolic link.
  EXPECT_EQ(payloads(b.events_named("acp:message", id)),
            (std::vector<std::string>{fs::canonical(dir).string(), "got:{\"jsonrpc\":\"2.0\",\"id\":1}", "got:"}));
  // The record keeps its declared key order.
  auto raw = b.all_output();
  EXPECT_NE(raw.find("{\"event\":\"acp:message\",\"payload\":{\"id\":\"" + id + "\",\"payload\":"), std::string::npos);
  EXPECT_EQ(b.call("acp_kill", {{"id", id}}), json({{"ok", nullptr}}));
  fs::remove_all(dir);
}

TEST(AcpBridge, OutputLinesAreEndTrimmedBlanksSkippedAndBadBytesReplaced) {
  fs::path dir = make_temp_dir("acp");
  Bridge b;
  // In order: trailing blanks and the "\r" go while leading spaces stay; the three lines of
  // blanks, of nothing and of a lone "\r" give no event; the byte 0xFF becomes U+FFFD (EF BF BD);
  // 20,000 characters stay one line; and text without a final newline is still delivered.
  std::string id = spawn_sh(b, dir,
                            "printf 'text  \\r\\n  lead\\n \\t \\n\\n\\r\\nbad\\377x\\n'; "
                            "head -c 20000 /dev/zero | tr '\\000' a; echo; printf 'last without newline'");
  // The list is read only once the exit has come, so this also checks that no line is reported
  // after the exit.
  ASSERT_TRUE(b.wait_event(is_event("acp:exit", id)));
  EXPECT_EQ(payloads(b.events_named("acp:message", id)),
            (std::vector<std::string>{"text", "  lead", "bad\xEF\xBF\xBDx", std::string(20000, 'a'),
                                      "last without newline"}));
  EXPECT_EQ(b.events_named("acp:exit", id).size(), 1u);
  EXPECT_EQ(b.events_named("acp:exit", id)[0]["payload"], "");
  fs::remove_all(dir);
}

TEST(AcpBridge, ErrorLinesArriveAsEventsAndTheExitCarriesTheLastForty) {
  fs::path dir = make_temp_dir("acp");
  Bridge b;
  // Writes 41 lines with trailing spaces, then one of spaces only. The exit keeps the last forty,
  // "err 2" to "err 41"; were the blank line counted, the text would begin at "err 3".
  std::string id = spawn_sh(b, dir,
                            "i=1; while [ $i -le 41 ]; do echo \"err $i  \" >&2; i=$((i+1)); done; "
                            "echo '   ' >&2; sleep 0.3; exit 7");
  auto exit = b.wait_event(is_event("acp:exit", id));
  ASSERT_TRUE(exit);
  std::string expect;
  for (int i = 2; i <= 41; ++i) expect += (i > 2 ? "\n" : "") + std::string("err ") + std::to_string(i);
  EXPECT_EQ((*exit)["payload"]["payload"], expect);
  auto err_lines = payloads(b.events_named("acp:stderr", id));
  // The limit of forty holds for the exit's text alone: as events all 41 lines arrive, "err 1"
  // included.
  ASSERT_EQ(err_lines.size(), 41u);
  EXPECT_EQ(err_lines.front(), "err 1");
  // Leaves time for a second exit to show up before they are counted.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(b.events_named("acp:exit", id).size(), 1u) << "exactly one exit per session";
  fs::remove_all(dir);
}

TEST(AcpBridge, TheExitTellsHowTheAgentEnded) {
  fs::path dir = make_temp_dir("acp");
  Bridge b;
  // Each script ends its own shell: `$$` is the shell's process id, so `kill` makes it die of the
  // signal instead of returning a code. The number for RTMIN+2 is worked out from SIGRTMIN, which
  // the C library sets at run time.
  struct Case {
    const char* script;
    std::string stderr_tail;
    // The record as written: `id` and `payload` first, as they always were.
    std::string end;
  } cases[] = {
      {"exit 3", "", R"("exit":{"code":3})"},
      {"echo bye >&2; exit 0", "bye", R"("exit":{"code":0})"},
      {"kill -KILL $$", "", R"("exit":{"signal":9,"name":"SIGKILL"})"},
      {"echo crashing >&2; kill -SEGV $$", "crashing", R"("exit":{"signal":11,"name":"SIGSEGV"})"},
      {"kill -s RTMIN+2 $$", "", R"("exit":{"signal":)" + std::to_string(SIGRTMIN + 2) + R"(,"name":"SIGRTMIN+2"})"},
  };
  for (const auto& c : cases) {
    std::string id = spawn_sh(b, dir, c.script);
    auto exit = b.wait_event(is_event("acp:exit", id));
    ASSERT_TRUE(exit) << c.script;
    EXPECT_EQ((*exit)["payload"]["payload"], c.stderr_tail) << c.script;
    // The closing brace belongs to the text searched for, so a further field after `exit` would
    // fail the test, as would a different order of keys.
    std::string record = "{\"id\":\"" + id + "\",\"payload\":" + json(c.stderr_tail).dump() + "," + c.end + "}";
    EXPECT_NE(b.all_output().find("{\"event\":\"acp:exit\",\"payload\":" + record), std::string::npos)
        << c.script << " should end as " << record;
    b.call("acp_kill", {{"id", id}});
  }
  fs::remove_all(dir);
}

TEST(AcpBridge, SendingToAnEndedAgentFailsAndTheHostStaysUp) {
  fs::path dir = make_temp_dir("acp");
  Bridge b;
  // An agent that closed its input but runs on is still registered: the write fails.
  std::string closed = spawn_sh(b, dir, "exec 0<&-; echo closed; exec sleep 60");
  // The line "closed" is written after the shell gave up its input. Without this wait the send
  // could land in the pipe before that and succeed.
  ASSERT_TRUE(b.wait_event(is_event("acp:message", closed)));
  EXPECT_EQ(b.call("acp_send", {{"id", closed}, {"payload", "{}"}}),
            json({{"err", "agent write failed: Broken pipe (os error 32)"}}));
  // Killed, it is unknown; killing twice is fine.
  EXPECT_EQ(b.call("acp_kill", {{"id", closed}}), json({{"ok", nullptr}}));
  EXPECT_EQ(b.call("acp_kill", {{"id", closed}}), json({{"ok", nullptr}}));
  EXPECT_EQ(b.call("acp_send", {{"id", closed}, {"payload", "{}"}}), json({{"err", "ACP session not found"}}));
  // An agent whose process ended is unknown once its exit is reported.
  std::string id = spawn_sh(b, dir, "exit 0");
  // The id is forgotten by the time the exit is reported, so the send must wait for that event to
  // be sure of its error.
  ASSERT_TRUE(b.wait_event(is_event("acp:exit", id)));
  EXPECT_EQ(b.call("acp_send", {{"id", id}, {"payload", "{}"}}), json({{"err", "ACP session not found"}}));
  EXPECT_EQ(b.call("acp_kill", {{"id", id}}), json({{"ok", nullptr}}));
  EXPECT_EQ(b.call("acp_kill", {{"id", "no-such-id"}}), json({{"ok", nullptr}}));
  fs::remove_all(dir);
}

TEST(AcpBridge, KillingOneAgentEndsItsWholeGroupAtOnceWhileAnotherRuns) {
  fs::path dir = make_temp_dir("acp");
  Bridge b;
  // A's own child keeps A's output open: only a kill of the whole group ends it.
  std::string a = spawn_sh(b, dir, "sleep 60 & echo up; wait");
  std::string other = spawn_sh(b, dir, "while read l; do echo \"b:$l\"; done");
  // "up" comes after the background sleep was started, so the group has two processes when it is
  // killed.
  ASSERT_TRUE(b.wait_event(is_event("acp:message", a)));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(b.call("acp_kill", {{"id", a}}), json({{"ok", nullptr}}));
  ASSERT_TRUE(b.wait_event(is_event("acp:exit", a), 3s));
  // Far below the child's 60 s, so the exit cannot have come from the sleep running out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(b.events_named("acp:exit", other).empty());
  EXPECT_EQ(b.call("acp_send", {{"id", other}, {"payload", "still here"}}), json({{"ok", nullptr}}));
  ASSERT_TRUE(b.wait_event([](const json& e) { return e["payload"].value("payload", "") == "b:still here"; }));
  EXPECT_EQ(b.call("acp_kill", {{"id", other}}), json({{"ok", nullptr}}));
  fs::remove_all(dir);
}

TEST(AcpBridge, StartFailuresNameTheProgramAndRegisterNothing) {
  fs::path home = make_temp_dir("home");
  fs::path dir = make_temp_dir("acp");
  // The home folder is empty and PATH holds only the system's folders, so the default program
  // `nalvocode` is not found.
  Bridge b({{"HOME", home.string()}, {"USERPROFILE", ""}, {"PATH", "/usr/bin:/bin"}});
  // A missing workspace gives the same error as a missing program, though `sh` exists. A name is
  // used with its leading spaces, but one of blanks only counts as not given, as does null, and
  // the default is tried.
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {{{"workspace", (dir / "missing").string()}, {"program", "sh"}},
       "failed to start `sh`: No such file or directory (os error 2)"},
      {{{"workspace", dir.string()}, {"program", "  sh"}},
       "failed to start `  sh`: No such file or directory (os error 2)"},
      {{{"workspace", dir.string()}}, "failed to start `nalvocode`: No such file or directory (os error 2)"},
      {{{"workspace", dir.string()}, {"program", nullptr}, {"args", nullptr}},
       "failed to start `nalvocode`: No such file or directory (os error 2)"},
      {{{"workspace", dir.string()}, {"program", " \t "}},
       "failed to start `nalvocode`: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(b.call("acp_spawn", c.args), json({{"err", c.error}})) << c.args.dump();
  // Gives a stray event time to arrive: a failed start must report neither an exit nor an error
  // line.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(b.events().empty());
  fs::remove_all(home);
  fs::remove_all(dir);
}

TEST(AcpBridge, DefaultCommandRunsTheInstalledToolAsAnAgent) {
  fs::path home = make_temp_dir("home");
  fs::path dir = make_temp_dir("acp");
  fs::create_directories(home / ".local/bin");
  // Neither call below names a program, so the tool has to be found through this link in the home
  // folder.
  fs::create_symlink(standin_tool(), home / ".local/bin/nalvocode");
  Bridge b({{"HOME", home.string()}, {"USERPROFILE", ""}, {"NALVO_MOCK_DELAY_MS", "0"}});

  std::string id = b.call("acp_spawn", {{"workspace", dir.string()}})["ok"];
  b.call("acp_send", {{"id", id}, {"payload", R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":1}})"}});
  // Looks for the reply by its id, so other messages the tool may write first do not matter.
  auto reply = b.wait_event([&](const json& e) {
    return e["event"] == "acp:message" && e["payload"]["id"] == id &&
           e["payload"]["payload"].get<std::string>().find("\"id\":0") != std::string::npos;
  });
  ASSERT_TRUE(reply);
  json msg = json::parse((*reply)["payload"]["payload"].get<std::string>());
  EXPECT_EQ(msg["result"]["protocolVersion"], 1);
  b.call("acp_kill", {{"id", id}});

  // An empty argument list means no arguments at all: the tool prints its usage.
  std::string bare = b.call("acp_spawn", {{"workspace", dir.string()}, {"args", json::array()}})["ok"];
  // The usage text is read from the exit, which carries what the tool wrote to its standard error.
  auto exit = b.wait_event(is_event("acp:exit", bare));
  ASSERT_TRUE(exit);
  EXPECT_EQ((*exit)["payload"]["payload"], "usage: nalvocode login | nalvocode agent stdio");
  b.call("acp_kill", {{"id", bare}});
  fs::remove_all(home);
  fs::remove_all(dir);
}

TEST(AcpBridge, AWriteToAnAgentThatStoppedReadingFailsInsteadOfHanging) {
  fs::path dir = make_temp_dir("acp");
  Bridge b;
  std::string id = spawn_sh(b, dir, "exec sleep 60");
  // 1 MiB is far more than a Linux pipe holds by default (64 KiB), so the write cannot finish
  // while nobody reads.
  std::string big(1 << 20, 'x');
  auto t0 = std::chrono::steady_clock::now();
  // The call may take 30 s, longer than the 20 s checked below, so an answer that comes late is
  // still seen and fails on its time.
  EXPECT_EQ(b.call("acp_send", {{"id", id}, {"payload", big}}, 30s),
            json({{"err", "agent write failed: Connection timed out (os error 110)"}}));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  // The failed write did not end the agent, which still sleeps: the kill does, and its exit is
  // reported as usual.
  EXPECT_EQ(b.call("acp_kill", {{"id", id}}), json({{"ok", nullptr}}));
  ASSERT_TRUE(b.wait_event(is_event("acp:exit", id)));
  fs::remove_all(dir);
}
