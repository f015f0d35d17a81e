/*
 * Exercises the client that talks to the nalvo-memory server in JSON lines, first its parts and
 * then whole memory_recall calls. The part tests push raw bytes through a pipe into the reader
 * thread, or messages straight into the channel, and check what the wait returns for an id. The
 * memory_recall tests mostly place an executable in a temporary home before the call, let the call
 * start it, and check the answer. Where the scripted server keeps a log, the lines it received are
 * compared as well. The later tests also watch time, processes and descriptors, so that a stuck
 * server is seen to end with its call.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "tools/mcp.hpp"
#include "tools/tools.hpp"
#include "tools_test_support.hpp"

using namespace tools_test;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Feeds `bytes` through a pipe to a reader thread and returns the receiving end.
nalvo::McpChannel::Receiver read_through_reader(const std::string& bytes) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  auto [tx, rx] = nalvo::McpChannel::create();
  // The reader has to run before the bytes are written: a pipe holds a limited amount, so a long
  // input would block the write with nobody reading.
  std::thread(nalvo::memory_stdout_reader, std::move(tx), nalvo::Fd(p[0])).detach();
  // Closing the writing end after this gives the reader its end of input, which completes a last
  // line that has no line feed and lets later waits fail early.
  EXPECT_TRUE(nalvo::write_all_fd(p[1], bytes).ok());
  ::close(p[1]);
  return std::move(rx);
}

// Folds both outcomes into one string, with a prefix that keeps a result apart from an error of
// the same text. Each wait consumes messages from rx, so ids must be asked for in the order in
// which they were written.
std::string wait_text(nalvo::McpChannel::Receiver& rx, int64_t id) {
  auto r = nalvo::mcp_wait_response(rx, id, 5s);
  return r.ok() ? "ok:" + r->dump() : "err:" + r.error();
}

}  // namespace

// The wait for id 2 has to pass over a float 2.0, a text "2", a null id, a notification, a
// request, blank lines, text that is no JSON, two values on one line and a batch array. It stops
// at the line that starts with a no-break space, since that space is trimmed before parsing.
TEST(McpClient, ReaderQueuesOneValuePerLineAndWaitMatchesIds) {
  auto rx = read_through_reader(
      "{\"id\":2.0,\"result\":\"float id\"}\n"
      "{\"id\":\"2\",\"result\":\"text id\"}\n"
      "{\"id\":null,\"result\":\"null id\"}\n"
      "{\"method\":\"notifications/message\"}\n"
      "{\"id\":1,\"method\":\"ping\"}\n"
      "\n   \nnot json\n{\"id\":2} {\"id\":2}\n[{\"id\":2,\"result\":\"batch\"}]\n"
      "\xC2\xA0 {\"id\":2,\"result\":{\"n\":1}} \r\n"
      "{\"id\":2,\"result\":\"second with the same id\"}\n"
      "{\"id\":3}\n"
      "{\"id\":4,\"error\":{\"code\":-1,\"message\":\"\"}}\n"
      "{\"id\":5,\"jsonrpc\":\"2.0\",\"error\":null,\"result\":1}\n"
      "{\"id\":6,\"error\":{\"message\":7}}\n"
      "{\"id\":7,\"error\":{\"message\":\"bad tool\"}}\n"
      "{\"id\":8,\"result\":\"last line without a line feed\"}");
  EXPECT_EQ(wait_text(rx, 2), "ok:{\"n\":1}");
  // A response with neither result nor error counts as a success with null.
  EXPECT_EQ(wait_text(rx, 3), "ok:null");  // the duplicate id 2 is discarded on the way
  // An empty message is still a string and is passed on as it is; the fallback text is for a
  // message that is absent or no string.
  EXPECT_EQ(wait_text(rx, 4), "err:");
  // The error key counts by its presence: here it is null and a result stands beside it, yet the
  // wait fails.
  EXPECT_EQ(wait_text(rx, 5), "err:MCP error");
  EXPECT_EQ(wait_text(rx, 6), "err:MCP error");
  EXPECT_EQ(wait_text(rx, 7), "err:bad tool");
  EXPECT_EQ(wait_text(rx, 8), "ok:\"last line without a line feed\"");
  // The output has ended: the next wait fails at once, not after its deadline.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(nalvo::mcp_wait_response(rx, 9).error(), "nalvo-memory timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// The byte FF cannot occur in UTF-8. The line before it is still delivered, but the valid line
// after it is not, so the second wait finds the channel ended.
TEST(McpClient, InvalidUtf8EndsTheReader) {
  auto rx = read_through_reader("{\"id\":1,\"result\":1}\n{\"id\":2,\"result\":\"\xFF\"}\n{\"id\":2,\"result\":2}\n");
  EXPECT_EQ(wait_text(rx, 1), "ok:1");
  EXPECT_EQ(wait_text(rx, 2), "err:nalvo-memory timed out");
}

// A line longer than kMcpMaxLine is dropped with the rest of it, as a line
// that is no message is; one of exactly that length is read.
TEST(McpClient, ALineOverTheBoundIsDroppedWithItsRestAndTheNextLineIsRead) {
  const std::string head = "{\"id\":1,\"result\":\"";
  for (const size_t size : {nalvo::kMcpMaxLine, nalvo::kMcpMaxLine + 1}) {
    SCOPED_TRACE(size);
    // The 2 stands for the closing quote and brace. The head has 18 bytes, so the line comes to 18
    // + (size - 20) + 2 = size, its line feed not counted.
    const std::string text(size - head.size() - 2, 'x');
    // Both lines carry id 1, so the same wait returns the long text if that line was kept and
    // "next" if it was dropped.
    auto rx = read_through_reader(head + text + "\"}\n{\"id\":1,\"result\":\"next\"}\n");
    auto r = nalvo::mcp_wait_response(rx, 1, 5s);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->is_string());
    const auto& got = r->get_ref<const std::string&>();
    // The strings are compared inside EXPECT_TRUE so that a failure prints a short note and not
    // the whole long line.
    if (size <= nalvo::kMcpMaxLine)
      EXPECT_TRUE(got == text) << "a line of the bound's length was not read whole";
    else
      EXPECT_TRUE(got == "next") << "got " << got.size() << " bytes instead of the next line";
  }
}

// A message arrives about every 20 ms. If each one restarted the 600 ms deadline, the wait would
// not end while the sender runs.
TEST(McpClient, WaitEndsAtItsDeadlineEvenWhileMessagesKeepComing) {
  auto [tx, rx] = nalvo::McpChannel::create();
  std::atomic<bool> stop{false};
  std::thread chatter([&, tx = std::move(tx)]() mutable {
    while (!stop) {
      tx.send(json{{"method", "notifications/progress"}});
      std::this_thread::sleep_for(20ms);
    }
  });
  auto start = std::chrono::steady_clock::now();
  auto r = nalvo::mcp_wait_response(rx, 1, 600ms);
  auto took = std::chrono::steady_clock::now() - start;
  // The thread is stopped and joined before the assertions, because ASSERT_FALSE may return early
  // and destroying a joinable std::thread terminates the process.
  stop = true;
  chatter.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "nalvo-memory timed out");
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 2s);
}

// Items that are no objects and names that are no strings are skipped, while an empty name and a
// duplicate stay, in the order of the list.
TEST(McpClient, CollectObjectNames) {
  auto names = nalvo::collect_object_names(
      json::parse(R"([{"name":"a"},{"name":3},"bare",{"title":"x"},{"name":""},{"name":"a"}])"));
  EXPECT_EQ(names, (std::vector<std::string>{"a", "", "a"}));
}

// The keys are set out of order on purpose. The line feed inside the value must leave as an
// escape, or it would split the message in two; the UTF-8 letter goes out unescaped.
TEST(McpClient, SendWritesOneCompactLineWithSortedKeys) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  json m = json::object();
  m["params"] = {{"z", 1}, {"a", "line\nfeed \xC3\xA9"}};
  m["id"] = 1;
  ASSERT_TRUE(nalvo::mcp_send(p[1], m).ok());
  ::close(p[1]);
  EXPECT_EQ(nalvo::read_to_end(p[0]), "{\"id\":1,\"params\":{\"a\":\"line\\nfeed \xC3\xA9\",\"z\":1}}\n");
  ::close(p[0]);
  // A closed reading end is the write error's text.
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  // Writing to a pipe without a reader raises SIGPIPE, which ends the process by default, so an
  // error can only come back where that signal is not left at its default.
  auto s = nalvo::mcp_send(p[1], m);
  ::close(p[1]);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Broken pipe (os error 32)");
}

// ---- memory_recall against the scripted stand-in server.

namespace {

// The home is declared before the log because members are initialized in that order and the log's
// path is built from it.
struct MemoryServer {
  TempHome home;
  std::string log = home / "mcp.log";
  // Maps a method name to the list of lines the server answers it with; entries starting with @
  // are instructions such as exiting or sleeping.
  void install(json replies) {
    install_stand_in(home / ".cache/nalvocode/memory/nalvo-memory", NALVO_STANDIN_MCP, home / "mcp.json",
                     {{"log", log}, {"replies", std::move(replies)}});
  }
  std::vector<std::string> received() { return read_lines(log); }
};

// The $ID has to become the id of the request, since the client waits for that id. It stands
// without quotes so that it becomes a number; a text id would not match.
const char* kInit = R"({"jsonrpc":"2.0","id":$ID,"result":{"protocolVersion":"2024-11-05","capabilities":{}}})";

// The tools are pasted in as raw JSON, so a case can also pass something that is not a list.
json tools_reply(const std::string& tools_json) {
  return json::array({R"({"jsonrpc":"2.0","id":$ID,"result":{"tools":)" + tools_json + "}}"});
}

// A notification and a line that is no JSON precede the response, so each answered tool call also
// shows that the wait skips them.
json call_reply(const std::string& result_json) {
  return json::array({R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})", "garbage line",
                      R"({"jsonrpc":"2.0","id":$ID,"result":)" + result_json + "}"});
}

}  // namespace

TEST(MemoryRecall, SpeaksTheFourMessagesAndAnswersTheFirstText) {
  MemoryServer s;
  // The recall tool is listed after a search tool and must still win over it.
  s.install({{"initialize", {kInit}},
             {"tools/list", tools_reply(R"([{"name":"search_notes"},{"title":"no name"},{"name":"recall_memory"}])")},
             {"tools/call", call_reply(R"({"content":[{"type":"text","text":"\n  note one\n"},{"text":"two"}]})")}});
  auto r = nalvo::memory_recall("how \"we\" deploy", "nalvo");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "\n  note one\n");
  // The second message is a notification: it has no id and gets no reply, so the ids of the
  // requests run 1, 2, 3.
  EXPECT_EQ(s.received(),
            (std::vector<std::string>{
                R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"nalvo-code-desktop","version":"0.1.0"},"protocolVersion":"2024-11-05"}})",
                R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                R"({"id":2,"jsonrpc":"2.0","method":"tools/list"})",
                R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"project":"nalvo","query":"how \"we\" deploy"},"name":"recall_memory"}})"}));
}

// A name containing "recall" is preferred, then one containing "search", then the first named
// tool. A successful result is read from its first content item alone, so text in a later item is
// not used, whereas a tool error takes its text from a later item too.
TEST(MemoryRecall, ChoosesTheToolAndReadsTheResult) {
  struct Case {
    const char* name;
    const char* tools;
    const char* result;
    bool ok;
    const char* answer;
    const char* called;  // the tool name sent, or "" when no call is made
  };
  const Case cases[] = {
      {"first of several recall tools", R"([{"name":"a_recall"},{"name":"b_recall"}])", R"({"content":[{"text":"x"}]})",
       true, "x", "a_recall"},
      {"capital letters do not count", R"([{"name":"Recall"},{"name":"deep_search"}])", R"({"content":[]})", true,
       "No results found.", "deep_search"},
      {"neither word: the first tool", R"([{"name":"lookup"},{"name":"other"}])", "null", true, "No results found.",
       "lookup"},
      {"first item without text", R"([{"name":"recall"}])", R"({"content":[{"type":"image"},{"text":"later"}]})",
       true, "No results found.", "recall"},
      {"a tool error is a failure", R"([{"name":"recall"}])",
       R"({"isError":true,"content":[{"type":"image"},{"type":"text","text":"index missing"}]})", false,
       "index missing", "recall"},
      {"a tool error without text", R"([{"name":"recall"}])", R"({"isError":true,"content":[]})", false, "MCP error",
       "recall"},
      {"no named tools", R"([{"title":"x"},{"name":1}])", "{}", false, "nalvo-memory exposes no tools", ""},
      {"tools is not a list", R"({"name":"recall"})", "{}", false, "nalvo-memory exposes no tools", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryServer s;
    s.install({{"initialize", {kInit}}, {"tools/list", tools_reply(c.tools)}, {"tools/call", call_reply(c.result)}});
    auto r = nalvo::memory_recall("", "");
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.error());
    EXPECT_EQ(r.ok() ? *r : r.error(), c.answer);
    auto got = s.received();
    // A full exchange is four messages: initialize, the initialized notification, tools/list and
    // tools/call. Without a usable tool it stops after three.
    if (*c.called) {
      ASSERT_EQ(got.size(), 4u);
      // An empty project is left out of the arguments, while an empty query is still sent.
      EXPECT_EQ(json::parse(got[3])["params"], json({{"arguments", {{"query", ""}}}, {"name", c.called}}));
    } else {
      EXPECT_EQ(got.size(), 3u);
    }
  }
}

// A server that exits is reported with the same text as a timeout, but without waiting for the
// deadline. The time limit below tells the two apart, as the default deadline is 20 s.
TEST(MemoryRecall, FailuresOfTheServer) {
  struct Case {
    const char* name;
    json replies;
    const char* error;
    size_t received;
  };
  const Case cases[] = {
      {"initialize answered with an error",
       {{"initialize", {R"({"id":$ID,"error":{"code":-32600,"message":"unsupported version"}})"}}},
       "unsupported version", 1},
      {"server exits at once", {{"initialize", {"@exit"}}}, "nalvo-memory timed out", 1},
      {"response then exit", {{"initialize", {kInit}}, {"tools/list", {R"({"id":$ID,"result":{}})", "@exit"}}},
       "nalvo-memory exposes no tools", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryServer s;
    s.install(c.replies);
    auto start = std::chrono::steady_clock::now();
    auto r = nalvo::memory_recall("q", "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(s.received().size(), c.received);
  }
}

TEST(MemoryRecall, NotInstalled) {
  TempHome home;
  auto r = nalvo::memory_recall("q", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "nalvo-memory not installed");
}

// No timeout is passed, so this measures the default one.
TEST(MemoryRecall, SilentServerTimesOutAfterTwentySeconds) {
  MemoryServer s;
  s.install({{"initialize", {kInit}}, {"tools/list", {"@sleep:60000"}}});
  auto start = std::chrono::steady_clock::now();
  auto r = nalvo::memory_recall("q", "");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "nalvo-memory timed out");
  EXPECT_GE(took, 20s);
  EXPECT_LT(took, 25s);  // the server is killed, not waited out
}

namespace {

// The descriptors this process has open now.
size_t open_descriptors() {
  // The iteration's own descriptor is counted too, which cancels out when two counts are compared.
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A zombie has already ended and only waits to be reaped, so it does not count as running.
bool running(pid_t pid) {
  auto p = nalvo::process_entry(pid);
  return p && p->state != 'Z';
}

// Polls for up to 2 s (200 times 10 ms) until the line is complete; without the check for the line
// feed a half-written number could be taken for the pid. Returns -1 if none appears.
pid_t pid_in(const std::string& file) {
  for (int i = 0; i < 200; ++i) {
    std::string text = read_file(file);
    if (!text.empty() && text.back() == '\n') return std::stoi(text);
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

}  // namespace

// A server that misbehaves ends with its call: the call answers by its
// deadline (a server that reads nothing of a long query included), the server
// and what it started in a session of its own are ended, and no descriptor of
// the call stays open, even while something the server left holds its output.
TEST(MemoryRecall, AServerThatMisbehavesEndsWithItsCallAndLeavesNoDescriptor) {
  struct Case {
    const char* name;
    std::string script;  // after the server has written its pid
    std::string query;
    bool helper_ends;  // whether a helper it started must be ended too
  };
  // The single quotes leave $$ to the inner shell, and exec keeps its pid, so the file names the
  // process that goes on sleeping.
  const std::string helper = "sh -c 'echo $$ > \"$HOME/helper.pid\"; exec sleep 60'";
  // The helper stays a child of the server, since exec keeps the server's pid. An orphan is
  // started from a subshell that exits at once, so it no longer has the server as an ancestor, and
  // the test does not require it to be ended. The query of 1 MiB is far more than a pipe holds by
  // default, so writing it blocks once the server stops reading.
  const Case cases[] = {
      // It answers until the query comes, then reads nothing more.
      {"stops reading its input", std::string("exec '") + NALVO_STANDIN_MCP + "' --scenario \"$HOME/mcp.json\"",
       std::string(1 << 20, 'q'), false},
      {"a helper in a session of its own holds its output", "setsid " + helper + " &\nexec sleep 60", "q", true},
      {"an orphan holds its output", "(setsid " + helper + " &)\nexec sleep 60", "q", false},
      {"an orphan keeps writing lines that are no messages",
       "(setsid sh -c 'echo $$ > \"$HOME/helper.pid\"; while :; do echo not a message; done' &)\nexec sleep 60", "q",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    // After listing its tools the server sleeps, so the tools/call line that follows is not read.
    write_file(home / "mcp.json",
               json{{"replies", {{"initialize", {kInit}}, {"tools/list", {tools_reply(R"([{"name":"recall"}])")[0], "@sleep:60000"}}}}}
                   .dump());
    write_file(home / ".cache/nalvocode/memory/nalvo-memory",
               "#!/bin/sh\necho $$ > \"$HOME/server.pid\"\n" + c.script + "\n", true);
    const size_t before = open_descriptors();
    const auto start = std::chrono::steady_clock::now();
    // The call runs on a thread of its own so that one that never returns shows up after 10 s
    // instead of hanging the test.
    auto call = std::async(std::launch::async, [&] { return nalvo::memory_recall(c.query, "", 1s); });
    const bool answered = call.wait_for(10s) == std::future_status::ready;
    // Taken before the pid files are polled, which can itself take seconds.
    const auto took = std::chrono::steady_clock::now() - start;
    const pid_t server = pid_in(home / "server.pid");
    const pid_t helper_pid = c.helper_ends || c.script.find("helper") != std::string::npos
                                 ? pid_in(home / "helper.pid")
                                 : -1;
    // Killing the processes lets a stuck call come to its end; otherwise the get below could
    // block.
    if (!answered) {
      ADD_FAILURE() << "no answer within 10 s";
      ::kill(server, SIGKILL);
      if (helper_pid > 0) ::kill(helper_pid, SIGKILL);
    }
    auto r = call.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "nalvo-memory timed out");
    EXPECT_LT(took, 3s);
    EXPECT_FALSE(running(server)) << "the server still runs";
    if (c.helper_ends) {
      EXPECT_FALSE(running(helper_pid)) << "its helper still runs";
    }
    // The count may take a moment to fall after the answer, so it gets up to 1 s to return to its
    // earlier value.
    size_t now = open_descriptors();
    for (int i = 0; i < 100 && now > before; ++i) {
      std::this_thread::sleep_for(10ms);
      now = open_descriptors();
    }
    EXPECT_EQ(now, before) << "descriptors left open";
    // An orphan may still be running here and is ended by the test. The check matters because kill
    // with -1 signals every process the user may signal.
    if (helper_pid > 0) ::kill(helper_pid, SIGKILL);
  }
}

// The client against a public MCP server that we did not write: the reference
// knowledge-graph memory server from the npm registry (host/tests/mcp-peer).
TEST(MemoryRecall, WorksWithAPublicMcpServer) {
  const std::string entry =
      std::string(NALVO_MCP_PEER_DIR) + "/node_modules/@modelcontextprotocol/server-memory/dist/index.js";
  if (!fs::exists(entry)) GTEST_SKIP() << "npm ci in host/tests/mcp-peer first (scripts/install-deps.sh does it)";
  TempHome home;
  // Only the first entity contains the query's text, so a single entity in the answer shows that
  // the query reached the server and was applied.
  write_file(home / "graph.jsonl",
             R"({"type":"entity","name":"deploy-pipeline","entityType":"practice","observations":["we deploy with blue-green"]})"
             "\n"
             R"({"type":"entity","name":"lunch","entityType":"habit","observations":["noon"]})");
  write_file(home / ".cache/nalvocode/memory/nalvo-memory",
             "#!/bin/sh\nMEMORY_FILE_PATH='" + (home / "graph.jsonl") + "' exec node '" + entry + "'\n", true);
  auto r = nalvo::memory_recall("blue-green", "");
  ASSERT_TRUE(r.ok()) << r.error();
  // search_nodes is the tool chosen; its first content text is the found graph.
  auto graph = json::parse(*r);
  ASSERT_EQ(graph["entities"].size(), 1u) << *r;
  EXPECT_EQ(graph["entities"][0]["name"], "deploy-pipeline");
}
