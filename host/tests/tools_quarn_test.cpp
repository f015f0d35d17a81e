/*
 * Runs the index, search and UI calls against a fake sidecar program and checks both what each
 * call answers and which command lines it ran to get there. A test installs a scenario of canned
 * replies below a temporary home, makes the call, then reads the argument lists the fake logged.
 * The command-line tests cover how replies are merged, how project listings are read, and where
 * deadlines and output bounds cut a call off. The later tests share one fixed port: some put a
 * small in-process server on it, others let the call start the fake there and keep it in a slot.
 * The last one goes through a whole bridge process to see that the UI server outlives it.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <thread>

#include "fixtures/bridge_harness.hpp"
#include "platform/process.hpp"
#include "tools/quarn.hpp"
#include "tools/tools.hpp"
#include "tools_test_support.hpp"

using namespace tools_test;
using nlohmann::json;

namespace {

// The sidecar stand-in installed at <home>/.cache/nalvocode/quarn/.
struct Sidecar {
  TempHome home;
  // Built from `home`, so it has to stay declared after it.
  std::string log = home / "sidecar.log";
  // May be called again within a test: the new scenario replaces the old one, while the log keeps
  // its earlier lines, so runs are counted across installs.
  void install(json scenario) {
    scenario["log"] = log;
    install_stand_in(home / ".cache/nalvocode/quarn/nalvo-codebase-memory", NALVO_STANDIN_SIDECAR,
                     home / "sidecar.json", scenario);
  }
  // One argument list per run, in the order the runs were logged. A run that is ended early still
  // appears, which lets the deadline tests see what was started.
  std::vector<json> runs() {
    std::vector<json> r;
    for (const auto& l : read_lines(log)) r.push_back(json::parse(l));
    return r;
  }
};

json ok(const std::string& out) { return {{"stdout", out}, {"code", 0}}; }

}  // namespace

// The exit code alone picks the stream: standard output on 0, standard error otherwise, both
// untrimmed. The path also reaches the command line with its blanks.
TEST(QuarnCli, IndexAnswersOutputOrStandardError) {
  Sidecar s;
  s.install({{"cli", {{"index_repository", ok("indexed 12 files\n")}}}});
  auto r = nalvo::quarn_index_repository(" ./repo ");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "indexed 12 files\n");
  EXPECT_EQ(s.runs().at(0), json({"cli", "index_repository", "--repo-path", " ./repo "}));

  s.install({{"cli", {{"index_repository", {{"stdout", "ignored"}, {"stderr", " boom\n"}, {"code", 2}}}}}});
  r = nalvo::quarn_index_repository("/r");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), " boom\n");

  // A failure that writes nothing is still a failure, with an empty error text.
  s.install({{"cli", {{"index_repository", {{"code", 1}}}}}});
  r = nalvo::quarn_index_repository("/r");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "");
}

TEST(QuarnCli, MissingSidecarFailsWithTheStartError) {
  TempHome home;
  auto r = nalvo::quarn_index_repository("/r");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

// A single blank counts as a project name, so no listing is run, and with one project the output
// is passed on without being parsed. The query goes between `.*` and `.*` unescaped, even where it
// is no valid pattern.
TEST(QuarnCli, OneProjectIsSearchedAndAnsweredUnchanged) {
  Sidecar s;
  s.install({{"cli", {{"search_graph", {{" ", ok("not json {")}}}}}});
  auto r = nalvo::quarn_search_graph("a(b", " ");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "not json {");
  EXPECT_EQ(s.runs().at(0), json({"cli", "search_graph", "--project", " ", "--name-pattern", ".*a(b.*"}));
}

// Merging keeps ids of different projects apart by adding 1,000,000 times the project's place
// among the names searched, counted from 1. A project whose search fails is left out of the answer
// but keeps its place: `two` is broken, and `three` still gets 3,000,000.
TEST(QuarnCli, MergesEveryProjectWithOffsets) {
  Sidecar s;
  // Ids of each kind: only integers that fit a signed 64-bit value are shifted, so -5 becomes
  // 999995, while 7.0, "12" and 2^63 stay as they are.
  const json p1 = {{"result",
                    {{"nodes", {{{"id", -5}, {"name", "f"}}, {{"id", 7.0}}, {{"id", "12"}}, nullptr, 3}},
                     {"edges", {{{"source", 1}, {"target", 9223372036854775808ull}}, "raw"}}}},
                   {"nodes", {{{"id", 1}}}}};  // beside "result": not read
  // No "result" here, so the top level is read. The node's own "project" is overwritten with the
  // name searched.
  const json p3 = {{"nodes", {{{"id", 7}, {"project", "old"}}}}, {"edges", {{{"source", 7}, {"target", 8}, {"w", 1}}}}};
  s.install({{"cli",
              {{"list_projects", ok("  [\"one\", {\"name\": \"two\"}, {\"name\": null, \"project\": \"x\"}, "
                                    "{\"project\": \"three\"}, 5]  \n")},
               {"search_graph",
                {{"one", ok(p1.dump())}, {"two", {{"stderr", "broken"}, {"code", 1}}}, {"three", ok(p3.dump())}}}}}});
  auto r = nalvo::quarn_search_graph("", "");
  ASSERT_TRUE(r.ok()) << r.error();
  // The null node turns into an object holding only its project, while the number 3 and the edge
  // "raw" pass through untouched. Keys come out sorted, as the JSON library's default object keeps
  // them.
  EXPECT_EQ(*r,
            R"({"edges":[{"source":1000001,"target":9223372036854775808},"raw",{"source":3000007,"target":3000008,"w":1}],)"
            R"("nodes":[{"id":999995,"name":"f","project":"one"},{"id":7.0,"project":"one"},{"id":"12","project":"one"},)"
            R"({"project":"one"},3,{"id":3000007,"project":"three"}]})");
  auto runs = s.runs();
  // One listing and three searches: the entry with a null name does not fall back to its
  // "project", and the number 5 is no name either.
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[0], json({"cli", "list_projects"}));
  EXPECT_EQ(runs[1], json({"cli", "search_graph", "--project", "one", "--name-pattern", ".*.*"}));
  EXPECT_EQ(runs[3][3], "three");
}

TEST(QuarnCli, ReadsTheProjectListing) {
  struct Case {
    const char* name;
    std::string listing;
    std::vector<std::string> searched;  // empty: the call fails with no projects
  };
  // Builds `["p0","p1",…,"p29"]`, five names more than one call searches.
  std::string thirty = "[";
  for (int i = 0; i < 30; ++i) thirty += (i ? ",\"p" : "\"p") + std::to_string(i) + "\"";
  thirty += "]";
  std::vector<std::string> first25;
  for (int i = 0; i < 25; ++i) first25.push_back("p" + std::to_string(i));
  // In the text form, bullets at the start of a line are stripped once, then the rest is trimmed.
  // What still holds a space is dropped: `- • skipped` leaves `• skipped`, which goes, whereas `•
  // -gamma` leaves `-gamma`, which stays. A tab inside a name does not count as a space.
  const Case cases[] = {
      {"nested result objects", R"({"result":{"result":{"projects":[{"name":"deep"}]}}})", {"deep"}},
      {"a name twice is searched twice", R"(["a","a"])", {"a", "a"}},
      {"empty string is a name", R"([""])", {""}},
      {"empty projects list, one line with a brace", R"({"projects":[]})", {}},
      {"text lines", "Projects:\r\n* alpha\n-\xE2\x80\xA2* beta\n- \xE2\x80\xA2 skipped\n\xE2\x80\xA2 -gamma\nhas blank\n\tdelta\tx\n  \n",
       {"alpha", "beta", "-gamma", "delta\tx"}},
      {"at most 25", thirty, first25},
      {"nothing", "\n  \n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sidecar s;
    s.install({{"cli", {{"list_projects", ok(c.listing)}}}});
    auto r = nalvo::quarn_search_graph("q", "");
    std::vector<std::string> searched;
    for (const auto& run : s.runs())
      if (run[1] == "search_graph") searched.push_back(run[3]);
    // With no names the call fails before any search. With names it succeeds even when each search
    // fails, and answers empty lists.
    if (c.searched.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "no indexed projects — index a repository first");
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, R"({"edges":[],"nodes":[]})");  // every search failed: no fixture
    }
    EXPECT_EQ(searched, c.searched);
  }
}

TEST(QuarnCli, ListingFailureIsTheError) {
  Sidecar s;
  s.install({{"cli", {{"list_projects", {{"stderr", "no db\n"}, {"code", 4}}}}}});
  auto r = nalvo::quarn_search_graph("q", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no db\n");
}

// A run of the sidecar that does not end in time is ended: indexing at its
// own deadline, a search call at one deadline for all its runs, whose passing
// fails the call instead of leaving out the projects not yet searched.
TEST(QuarnCli, RunsEndAtTheirDeadline) {
  nalvo::QuarnLimits limits;
  // Both limits are the same, so one expected message serves the indexing and the search cases.
  limits.search = limits.index = std::chrono::milliseconds(400);
  const json graph = {{"nodes", {{{"id", 1}}}}, {"edges", json::array()}};
  struct Case {
    const char* name;
    json cli;
    std::function<nalvo::Result<std::string>()> call;
    // Includes the search that was running when the deadline passed.
    std::vector<std::string> searched;  // the projects searched, in order
  };
  auto delayed = [](json reply, int ms) {
    reply["delay_ms"] = ms;
    return reply;
  };
  // In the last case the listing and the search of `a` take 250 ms each, below 400 ms apart but
  // 500 ms together. The deadline therefore passes during `a`, and `b` is never started.
  const Case cases[] = {
      {"indexing that never ends", {{"index_repository", delayed(ok("indexed"), 10000)}},
       [&] { return nalvo::quarn_index_repository("/r", limits); }, {}},
      {"one project's search that never ends", {{"search_graph", {{"p", delayed(ok(graph.dump()), 10000)}}}},
       [&] { return nalvo::quarn_search_graph("q", "p", limits); }, {"p"}},
      {"the listing and a search, each in time, together past it",
       {{"list_projects", delayed(ok(R"(["a","b"])"), 250)},
        {"search_graph", {{"a", delayed(ok(graph.dump()), 250)}, {"b", ok(graph.dump())}}}},
       [&] { return nalvo::quarn_search_graph("q", "", limits); }, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sidecar s;
    s.install({{"cli", c.cli}});
    auto r = c.call();
    // The value is read only when the assertion fails, which is when there is one.
    ASSERT_FALSE(r.ok()) << *r;
    EXPECT_EQ(r.error(), "nalvo-codebase-memory did not finish within 400 ms");
    std::vector<std::string> searched;
    for (const auto& run : s.runs())
      if (run.at(1) == "search_graph") searched.push_back(run.at(3));
    EXPECT_EQ(searched, c.searched);
  }
}

// The searches of one call together may write no more than one search may:
// the answer is made of all of them.
TEST(QuarnCli, TheProjectsSearchedTogetherAreBoundedAsOneSearch) {
  nalvo::QuarnLimits limits;
  limits.output = 1024;
  // Dumps to 590 bytes: one fits into 1024, two make 1180 and do not.
  const json half = {{"nodes", {{{"id", 1}, {"name", std::string(560, 'n')}}}}};
  Sidecar s;
  s.install({{"cli",
              {{"list_projects", ok(R"(["a","b","c"])")},
               {"search_graph", {{"a", ok(half.dump())}, {"b", ok(half.dump())}, {"c", ok(half.dump())}}}}}});
  auto r = nalvo::quarn_search_graph("", "", limits);
  ASSERT_FALSE(r.ok()) << r->substr(0, 200);
  EXPECT_EQ(r.error(), "nalvo-codebase-memory wrote more than 1 KiB of output");
  // The listing, `a` and `b`: the bound is passed during `b`, which ends the call.
  EXPECT_EQ(s.runs().size(), 3u) << "the third project is not searched";

  // Each alone fits.
  r = nalvo::quarn_search_graph("", "a", limits);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, half.dump());
}

// ---- The UI server on 127.0.0.1:9749: these tests run one at a time.

namespace {

// A server on the fixed port that answers each connection with `reply`.
class FixedReplyServer {
 public:
  // A constructor cannot use the fatal assertions, so a failed bind or listen is only recorded,
  // and tests check `bound()` before relying on the server.
  explicit FixedReplyServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Lets the next server take the port while connections of the previous one are still in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(nalvo::kQuarnUiPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // Ends the thread both when the destructor shuts the socket down and when the socket never
        // came to listen, since accept then fails.
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        char buf[256];
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        // Stored before the reply goes out, so a client that has its reply can expect the request
        // to be there.
        if (n > 0) request_.assign(buf, static_cast<size_t>(n));
        ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~FixedReplyServer() {
    // Set first, so that an accept woken by the shutdown finds it. The shutdown is what wakes a
    // blocked accept, and the join keeps the thread from outliving the members it uses.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  bool bound() const { return bound_; }
  std::string request() const { return request_; }

 private:
  std::string reply_;
  int fd_;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::string request_;
  std::thread thread_;
};

// Ends the child a test left in the slot and reaps it, which gives the port back to the next test.
// A poisoned or empty slot is left alone.
void kill_held(nalvo::QuarnUiProcess& slot) {
  auto g = slot.lock();
  if (g && **g) {
    (void)(**g)->kill();
    (void)(**g)->wait();
  }
}

}  // namespace

TEST(SerialQuarnUi, ProbeAcceptsOnlyA200StatusLine) {
  const std::pair<std::string, bool> cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", true},
      {"HTTP/1.0 200 OK\r\n\r\n", true},
      {"HTTP/1.1 200 ", true},     // thirteen bytes
      {"HTTP/1.1 200", false},     // twelve bytes, then the peer closes
      {"HTTP/1.1 404 Not Found\r\n\r\n", false},
      {"HTTP/1.1 301 Moved\r\n\r\n", false},
      {"HTTP/2 200\r\n\r\n", false},
      {"http/1.1 200 ok\r\n\r\n", false},
  };
  // Another server on the port would answer in place of the ones below.
  ASSERT_FALSE(nalvo::probe_quarn_ui()) << "something already answers on port 9749";
  for (const auto& [reply, ready] : cases) {
    FixedReplyServer server(reply);
    ASSERT_TRUE(server.bound());
    EXPECT_EQ(nalvo::probe_quarn_ui(), ready) << reply;
    EXPECT_EQ(server.request(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  }
}

TEST(SerialQuarnUi, AnAnsweringServerIsUsedWithoutTouchingTheSlot) {
  FixedReplyServer server("HTTP/1.1 200 OK\r\n\r\n");
  ASSERT_TRUE(server.bound());
  nalvo::QuarnUiProcess slot;
  // Acts as a tripwire: a call that got as far as the lock would answer the poison error.
  slot.lock()->poison();  // not even looked at
  auto r = nalvo::quarn_ui_ensure(slot);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "http://127.0.0.1:9749");
}

TEST(SerialQuarnUi, StartsTheSidecarAndWaitsUntilItAnswers) {
  Sidecar s;
  // The reply comes 1.5 s late, so the first probes fail and the call has to keep trying.
  s.install({{"ui", {{"delay_ms", 1500}, {"reply", "HTTP/1.1 200 OK"}, {"lifetime_ms", 20000}}}});
  nalvo::QuarnUiProcess slot;
  auto r = nalvo::quarn_ui_ensure(slot);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "http://127.0.0.1:9749");
  EXPECT_EQ(s.runs().at(0), json({"--ui=true", "--port=9749"}));
  {
    // The outer `*` reaches the guard, the inner one the slot's content, which is empty while no
    // child is held.
    auto g = slot.lock();
    ASSERT_TRUE(g.ok());
    ASSERT_TRUE(**g);
  }
  // Ready now: a second call answers at once and starts nothing.
  r = nalvo::quarn_ui_ensure(slot);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(s.runs().size(), 1u);
  kill_held(slot);
}

// Never becoming ready fails the call but leaves the child in the slot, and the next call decides
// by whether that child still runs.
TEST(SerialQuarnUi, ARunningChildIsKeptAndAnExitedOneReplaced) {
  Sidecar s;
  // A sidecar that serves a wrong status: never ready.
  s.install({{"ui", {{"reply", "HTTP/1.1 404 Not Found"}, {"lifetime_ms", 25000}}}});
  nalvo::QuarnUiProcess slot;
  auto r = nalvo::quarn_ui_ensure(slot);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "Quarn UI did not become ready on port 9749 — the binary may lack embedded UI assets (rebuild with `make "
            "-f Makefile.quarn quarn-with-ui`)");
  pid_t first;
  {
    // The block releases the lock before the next call, which takes it itself.
    auto g = slot.lock();
    ASSERT_TRUE(**g);
    first = (**g)->pid;
  }
  // Still running: nothing new is started.
  r = nalvo::quarn_ui_ensure(slot);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(s.runs().size(), 1u);
  // Once it has ended, the next call replaces it.
  {
    auto g = slot.lock();
    (void)(**g)->kill();
  }
  ::usleep(200 * 1000);
  // Only the replacement reads this scenario, so a success shows that a new process answered.
  s.install({{"ui", {{"reply", "HTTP/1.0 200 OK"}, {"lifetime_ms", 20000}}}});
  r = nalvo::quarn_ui_ensure(slot);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(s.runs().size(), 2u);
  {
    auto g = slot.lock();
    EXPECT_NE((**g)->pid, first);
  }
  kill_held(slot);
}

TEST(SerialQuarnUi, StartFailureAndPoisonedSlot) {
  TempHome home;
  // Keeps a copy of the program installed on the machine from being found and started.
  EnvVar path("PATH", home / "nothing");
  nalvo::QuarnUiProcess slot;
  auto r = nalvo::quarn_ui_ensure(slot);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "failed to start Quarn UI: No such file or directory (os error 2)");
  {
    // A failed start leaves the slot empty and unpoisoned.
    auto g = slot.lock();
    ASSERT_TRUE(g.ok());
    EXPECT_FALSE(**g);
  }

  slot.lock()->poison();
  // The lock's error comes back instead of the start error, though the program is still missing.
  r = nalvo::quarn_ui_ensure(slot);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
}

// The UI server is kept running and reused: neither a replacement of the page
// nor the close ends it, as they end everything the sessions started.
TEST(SerialQuarnUi, TheSidecarOutlivesAPageReplacementAndTheClose) {
  if (nalvo::probe_quarn_ui()) GTEST_SKIP() << "another program answers on port 9749";
  Sidecar s;
  s.install({{"ui", {{"reply", "HTTP/1.1 200 OK"}, {"lifetime_ms", 20000}}}});
  // Held in an optional so that the bridge can be closed in the middle of the test.
  std::optional<nalvo_test::Bridge> b(std::in_place);
  ASSERT_EQ(b->call("quarn_ui_ensure"), json({{"ok", "http://127.0.0.1:9749"}}));
  pid_t sidecar = -1;
  // The bridge's usage report is where the test learns the sidecar's process id.
  const json usage = b->call("resource_usage");
  for (const auto& e : usage["ok"])
    if (e["id"] == "quarn") sidecar = e["pid"].get<pid_t>();
  // Has to come before the guard below: a kill with -1 would signal every process the user may
  // signal.
  ASSERT_GT(sidecar, 0) << usage.dump();
  // The sidecar is meant to survive the bridge, so the test ends it itself, on early returns too.
  struct KillAtEnd {
    pid_t pid;
    ~KillAtEnd() { ::kill(pid, SIGKILL); }
  } kill_at_end{sidecar};
  auto running = [&] {
    auto p = nalvo::process_entry(sidecar);
    // An ended process that nobody has reaped still has an entry, in state Z, and counts as not
    // running.
    return p && p->state != 'Z';
  };

  b->send_line(R"({"page": "replaced"})");
  EXPECT_EQ(b->next_answer("the page line"), json({{"ok", nullptr}}));
  // The replacement's stop ends what it ends within its grace of a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_TRUE(running()) << "ended by the page's replacement";
  b.reset();
  EXPECT_TRUE(running()) << "ended by the close";
  // It still serves the port, which a process entry alone would not show.
  EXPECT_TRUE(nalvo::probe_quarn_ui());
}
