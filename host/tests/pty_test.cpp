/*
 * Tests terminal sessions from the bottom up: first the decoder that turns raw reads into valid
 * UTF-8, then the JSON text of an event, the relay loop that reads a descriptor and emits events,
 * and last whole sessions with shells on real terminals. Events land in a mutex-guarded recording
 * sink, and tests block on it until the output they expect has shown up. In the session tests a
 * fixture shares one manager, sink and temporary folder; a session is spawned, driven by its id,
 * and killed before the folder is removed. Process checks read /proc, so they depend on Linux.
 */
#include "pty/pty.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <thread>

#include "fixtures/held_events.hpp"
#include "fixtures/waited.hpp"
#include "platform/text.hpp"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// UTF-8 bytes of U+FFFD, the replacement character expected in place of invalid input.
constexpr const char* kFffd = "\xEF\xBF\xBD";

// Keeps the payload in two forms: parsed for looking up fields, and as raw text for tests that
// compare the exact bytes.
struct Recorded {
  std::string event;
  json payload;
  std::string raw;  // the payload text exactly as emitted
};

// Relay threads append here while the test thread reads, so m_ guards events_ and readers get
// copies, never references into the vector.
class RecordingSink : public nalvo::EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard<std::mutex> g(m_);
    // Parsing comes first because the text is moved away on the next line. It also means that a
    // payload that is not valid JSON throws here instead of being recorded.
    json parsed = json::parse(payload_json);
    events_.push_back({std::string(event), std::move(parsed), std::move(payload_json)});
    cv_.notify_all();
  }
  // Returns a snapshot, so a caller can loop over it without the lock while more events arrive.
  std::vector<Recorded> events() {
    std::lock_guard<std::mutex> g(m_);
    return events_;
  }
  std::vector<Recorded> events_for(const std::string& id) {
    std::vector<Recorded> out;
    for (auto& e : events())
      if (e.payload["id"] == id) out.push_back(e);
    return out;
  }
  // Everything the session wrote, decoded, in order.
  std::string output(const std::string& id) {
    std::string out;
    for (auto& e : events_for(id))
      if (e.event == "pty:data") out += e.payload["content"].get<std::string>();
    return out;
  }
  // Blocks until `done` holds or the limit passes, and returns the last result of `done`. It is
  // evaluated before the first wait, after wake-ups and once more at the timeout, so a condition
  // that already holds returns at once.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, limit, [&] {
      // `done` usually calls events(), which takes m_ itself. The mutex is not recursive, so
      // keeping it locked here would deadlock. It must be locked again before returning to cv_.
      g.unlock();
      bool d = done();
      g.lock();
      return d;
    });
  }
  // Searches the whole output so far, joined across events, so a match may span two reads. It also
  // finds old matches, so each thing waited for needs a marker of its own.
  bool wait_for_output(const std::string& id, const std::regex& re, std::chrono::milliseconds limit = 10s) {
    return wait_until([&] { return std::regex_search(output(id), re); }, limit);
  }
  bool wait_for_exit(const std::string& id, std::chrono::milliseconds limit = 10s) {
    return wait_until([&] { return count(id, "pty:exit") > 0; }, limit);
  }
  size_t count(const std::string& id, const std::string& event) {
    size_t n = 0;
    for (auto& e : events_for(id)) n += e.event == event;
    return n;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Recorded> events_;
};

// Sets (or unsets, with nullopt) an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied into a string because the pointer from getenv may not survive the
  // setenv below. The name is kept as a bare pointer and must outlive the object; string literals
  // do.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // Restores the earlier value, or removes the variable if it was unset before. Nested scopes
  // unwind in reverse order, so an inner SHELL gives way to the outer one again.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The folder name comes back with symbolic links resolved, because tests compare it with what
// `pwd` prints in a shell. mkdtemp fills in the X's in place, which is why the template is a
// writable array.
std::string make_temp_dir() {
  char tmpl[] = "/tmp/nalvo-pty-XXXXXX";
  char* d = ::mkdtemp(tmpl);
  EXPECT_NE(d, nullptr);
  char real[PATH_MAX];
  EXPECT_NE(::realpath(d, real), nullptr);
  return real;
}

std::string write_script(const std::string& dir, const std::string& name, const std::string& body, int mode = 0755) {
  std::string path = dir + "/" + name;
  // The temporary stream is closed at the end of this statement, so the text is on disk and no
  // writer is left open before the script is run. The chmod then sets the mode regardless of the
  // umask.
  std::ofstream(path) << body;
  ::chmod(path.c_str(), mode);
  return path;
}

// True for a running or sleeping process, false for a zombie or a missing one.
bool process_alive(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return false;
  // The command name stands in parentheses and may itself contain spaces or `)`, so the last `)`
  // is the one that counts. The state letter is two places on: in "7 (sh) Z 1" the `)` is at 5 and
  // the `Z` at 7, so the process counts as dead.
  size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// Unlike process_alive, this stays true for a zombie, whose /proc entry lasts until its parent
// reaps it.
bool process_exists(pid_t pid) { return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0; }

// The pid and session of the first process whose argument list is exactly `argv`.
std::optional<std::pair<pid_t, pid_t>> find_process(const std::vector<std::string>& argv) {
  std::string want;
  // /proc gives a command line with a NUL after each argument, so {"sleep", "5"} is looked for as
  // "sleep\0" followed by "5\0". Comparing the whole text keeps out a shell whose own arguments
  // merely contain that command.
  for (auto& a : argv) want += a + '\0';
  // The process is started by a shell that runs on its own time, so /proc is scanned up to 100
  // times, 100 ms apart.
  for (int attempt = 0; attempt < 100; ++attempt) {
    DIR* d = ::opendir("/proc");
    while (dirent* e = d ? ::readdir(d) : nullptr) {
      // Names that are not numbers, such as "self", give 0 and are skipped.
      const int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      // A process may end between the directory scan and this open. The text read is then empty
      // and does not match.
      std::ifstream f(std::string("/proc/") + e->d_name + "/cmdline");
      std::string cmd((std::istreambuf_iterator<char>(f)), {});
      if (cmd != want) continue;
      std::ifstream s(std::string("/proc/") + e->d_name + "/stat");
      std::string stat;
      std::getline(s, stat);
      char state;
      long ppid, pgrp, session;
      // After the name come state, parent, process group and session. If the process has just
      // gone, `stat` is empty: rfind gives npos, adding 1 wraps to 0, and sscanf fails on the
      // empty text, so the scan goes on.
      if (std::sscanf(stat.c_str() + stat.rfind(')') + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) == 4) {
        ::closedir(d);
        // The session number is the pid of the session's leader, which lets callers use it as the
        // pid of the shell.
        return std::make_pair(static_cast<pid_t>(pid), static_cast<pid_t>(session));
      }
    }
    if (d) ::closedir(d);
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

nalvo::AppHandle handle_for(std::shared_ptr<RecordingSink> sink) {
  nalvo::AppHandle app;
  app.sink = std::move(sink);
  return app;
}

// Polls every 20 ms, for conditions that no event announces, such as a process disappearing. The
// check after the deadline covers a change during the last sleep.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// A write whose outcome is waited for.
nalvo::Status write_waiting(nalvo::PtyManager& manager, const std::string& id, std::string data) {
  return nalvo_test::waited<nalvo::Status>(
      [&](auto done) { nalvo::pty_write_later(manager, id, std::move(data), done); });
}

// Gives 0 both for an empty registry and when the lock yields no guard, so a 0 alone does not tell
// the two apart.
size_t registered(nalvo::PtyManager& m) {
  auto g = m.lock();
  return g ? (*g)->size() : 0;
}

}  // namespace

// ---- decoding across reads ----

// Each read gives one text (one `pty:data` event), whatever its bytes: binary
// output costs an event a read, not one per invalid byte.
TEST(PtyOutputDecoder, GivesEachReadAsOneTextWithItsInvalidSequencesReplaced) {
  const std::string f = kFffd;
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> texts;  // what each read gives
    // Bytes of an unfinished character still kept back after the last read.
    size_t held;
  };
  // One replacement stands for the longest piece that could have begun a character. E2 82 before
  // "A" is such a piece and gives one; in E0 80 the second byte can never follow E0, so each byte
  // gives its own. Literals are split, as in "abc\xFF" "def", because the hex escape would
  // otherwise swallow the letters d, e and f.
  const Case cases[] = {
      {"valid text", {"plain ascii, \xC3\xA9, \xE2\x82\xAC, \xF0\x9F\x98\x80"}, {"plain ascii, \xC3\xA9, \xE2\x82\xAC, \xF0\x9F\x98\x80"}, 0},
      {"escape sequences pass unchanged", {"\x1b[31mred\x1b[0m\r\n"}, {"\x1b[31mred\x1b[0m\r\n"}, 0},
      {"lone invalid byte inside a read", {"abc\xFF" "def"}, {"abc" + f + "def"}, 0},
      {"only an invalid byte", {"\xFF"}, {f}, 0},
      {"a run of invalid bytes is one text", {"a\xFF\xFE\x80\xBF\xC0z"}, {"a" + f + f + f + f + f + "z"}, 0},
      {"invalid and valid bytes mixed", {"\x80" "a\xFF\xC3\xA9\xFF"}, {f + "a" + f + "\xC3\xA9" + f}, 0},
      {"two-byte lead broken by ASCII", {"\xC3("}, {f + "("}, 0},
      {"E0 with a second byte out of range", {"\xE0\x80"}, {f + f}, 0},
      {"three-byte lead, one good byte, then ASCII", {"\xE2\x82" "A"}, {f + "A"}, 0},
      {"four-byte lead, two good bytes, then ASCII", {"\xF0\x90\x80" "A"}, {f + "A"}, 0},
      {"surrogate half", {"\xED\xA0\x80"}, {f + f + f}, 0},
      {"above U+10FFFF", {"\xF4\x90\x80\x80"}, {f + f + f + f}, 0},
      {"overlong and never-valid leads", {"\xC0\xAF\xF5" "x"}, {f + f + f + "x"}, 0},
      {"two-byte character cut across reads", {"ab\xC3", "\xA9" "cd"}, {"ab", "\xC3\xA9" "cd"}, 0},
      {"four-byte character over three reads", {"x\xF0\x9F", "\x98", "\x80" "y"}, {"x", "", "\xF0\x9F\x98\x80" "y"}, 0},
      {"held piece broken by the next read", {"\xE2\x82", "A"}, {"", f + "A"}, 0},
      {"held piece broken by an invalid byte", {"\xE2\x82", "\xFF\xFF"}, {"", f + f + f}, 0},
      {"held lead followed by a whole character", {"\xC3", "\xC3\xA9"}, {"", f + "\xC3\xA9"}, 0},
      {"cut sequence then a run of invalid bytes", {"\xF0\x9F\x98", "\x80\xFF\xFF" "b"}, {"", "\xF0\x9F\x98\x80" + f + f + "b"}, 0},
      {"output ends inside a character", {"ok\xF0\x9F\x98"}, {"ok"}, 3},
  };
  for (const auto& c : cases) {
    // The decoder carries bytes from one read to the next, so each case needs a fresh one.
    nalvo::PtyOutputDecoder d;
    std::vector<std::string> got;
    for (const auto& r : c.reads) got.push_back(d.feed(r));
    // Comparing the list and not the joined text also pins the empty result of a read that only
    // adds to a held piece.
    EXPECT_EQ(got, c.texts) << c.name;
    EXPECT_EQ(d.held(), c.held) << c.name;
  }
}

// Compares piecewise decoding with lossy_utf8 over the whole text, so the two must agree on how
// many replacements a broken sequence gets.
TEST(PtyOutputDecoder, AnySplitOfTheOutputDecodesLikeTheWholeOutput) {
  // Bytes chosen to hit every class: ASCII, leads of each length and their edge
  // second bytes, continuations and never-valid bytes.
  const unsigned char alphabet[] = {'a', '\n', 0x1b, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xA9, 0xBF, 0xC0, 0xC2,
                                    0xC3, 0xDF, 0xE0, 0xE2, 0xED, 0xEF, 0xF0, 0xF3, 0xF4, 0xF5, 0xFF};
  // The fixed seed gives the same inputs on each run, so a round number in a failure message can
  // be reproduced.
  std::mt19937 rng(12345);
  for (int round = 0; round < 2000; ++round) {
    std::string whole;
    const int len = 1 + static_cast<int>(rng() % 24);
    for (int i = 0; i < len; ++i) whole += static_cast<char>(alphabet[rng() % sizeof alphabet]);
    whole += 'z';  // nothing is left unfinished at the end
    nalvo::PtyOutputDecoder d;
    std::string joined;
    size_t pos = 0;
    while (pos < whole.size()) {
      // Pieces of 1 to 5 bytes can cut a four-byte character at any point. substr shortens the
      // last piece, and pos may then step past the end, which also stops the loop.
      size_t n = 1 + rng() % 5;
      const std::string text = d.feed(std::string_view(whole).substr(pos, n));
      // Each piece must be valid by itself, since each is sent as the text of its own event.
      ASSERT_TRUE(nalvo::is_valid_utf8(text));
      joined += text;
      pos += n;
    }
    ASSERT_EQ(joined, nalvo::lossy_utf8(whole)) << "round " << round;
    ASSERT_EQ(d.held(), 0u);
  }
}

TEST(PtyEvent, IsWrittenCompactWithIdThenContentAndMinimalEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"({"id":"s1","content":""})"},
      {"say \"hi\" \\ bye", R"({"id":"s1","content":"say \"hi\" \\ bye"})"},
      {"\b\t\n\f\r", R"({"id":"s1","content":"\b\t\n\f\r"})"},
      {"\x1b[0m\x01\x1f\x7f", "{\"id\":\"s1\",\"content\":\"\\u001b[0m\\u0001\\u001f\x7f\"}"},
      {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 a/b", "{\"id\":\"s1\",\"content\":\"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 a/b\"}"},
      {"C:\\Users\\ana", R"({"id":"s1","content":"C:\\Users\\ana"})"},
  };
  for (const auto& [content, want] : cases) EXPECT_EQ(nalvo::serialize_pty_event("s1", content), want);
}

// ---- the relay thread over a real descriptor ----

TEST(PtyReaderLoop, RelaysEachReadAsItArrivesAndEndsWithOneExit) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto sink = std::make_shared<RecordingSink>();
  nalvo::AppHandle app = handle_for(sink);
  // The read end is handed to the loop in a PtyFd; the test closes just the write end, which is
  // what ends the output.
  std::thread t(nalvo::pty_session_loop, app, std::string("r1"), nalvo::PtyFd(p[0]), nullptr);
  // ASSERT macros need a function returning void, which this lambda is. A failure leaves the
  // lambda, not the test.
  auto put = [&](std::string_view bytes) { ASSERT_EQ(::write(p[1], bytes.data(), bytes.size()), (ssize_t)bytes.size()); };
  auto data_events = [&] { return sink->count("r1", "pty:data"); };

  put("ab\xC3");
  // Waiting for the event before writing again keeps two writes from being merged into one read,
  // which would change the number of events.
  ASSERT_TRUE(sink->wait_until([&] { return data_events() == 1; }));
  put("\xA9\xF0\x9F");
  ASSERT_TRUE(sink->wait_until([&] { return data_events() == 2; }));
  put("\x98");  // only a piece of a character: nothing to relay yet
  // An absence cannot be waited for, so the loop gets some time in which a wrong event would show.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(data_events(), 2u);
  put("\x80");
  ASSERT_TRUE(sink->wait_until([&] { return data_events() == 3; }));
  put("\xE2");  // a lead byte still held when the output ends is dropped
  std::this_thread::sleep_for(50ms);
  ::close(p[1]);
  // After the join the loop has returned, so the exit event is already recorded.
  t.join();

  std::vector<std::pair<std::string, std::string>> got;
  for (auto& e : sink->events()) got.emplace_back(e.event, e.payload["content"].get<std::string>());
  const std::vector<std::pair<std::string, std::string>> want = {
      {"pty:data", "ab"}, {"pty:data", "\xC3\xA9"}, {"pty:data", "\xF0\x9F\x98\x80"}, {"pty:exit", ""}};
  EXPECT_EQ(got, want);
}

// Runs the loop on the test's own thread: the first read ends it, so all its events are recorded
// by the time it returns.
TEST(PtyReaderLoop, AFirstReadThatEndsOrFailsYieldsOnlyTheExit) {
  const std::pair<const char*, std::function<int()>> cases[] = {
      {"end of stream",
       [] {
         int p[2];
         EXPECT_EQ(::pipe(p), 0);
         ::close(p[1]);
         return p[0];
       }},
      {"read error", [] { return ::open("/tmp", O_RDONLY | O_DIRECTORY); }},
  };
  for (const auto& [name, open_reader] : cases) {
    auto sink = std::make_shared<RecordingSink>();
    nalvo::pty_session_loop(handle_for(sink), "r2", nalvo::PtyFd(open_reader()), nullptr);
    auto ev = sink->events();
    ASSERT_EQ(ev.size(), 1u) << name;
    EXPECT_EQ(ev[0].event, "pty:exit") << name;
    EXPECT_EQ(ev[0].raw, R"({"id":"r2","content":""})") << name;
  }
}

// While the page is behind, the relay reads nothing more: the program on the
// terminal then waits on its own writes. Once room comes, everything written
// meanwhile arrives, in order, and the end still comes.
TEST(PtyReaderLoop, StopsReadingWhileThePageIsBehindAndGoesOnWhenRoomComes) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // With a non-blocking write end, a full pipe makes write() fail at once instead of hanging the
  // test.
  ASSERT_EQ(::fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
  auto sink = std::make_shared<RecordingSink>();
  auto held = std::make_shared<nalvo_test::HeldEvents>(sink);
  // Room is taken away before the thread starts, so not even the first read can get through.
  held->set_room(false);
  nalvo::AppHandle app{held, "", ""};
  std::thread t(nalvo::pty_session_loop, app, std::string("r3"), nalvo::PtyFd(p[0]), nullptr);

  // Write until the pipe takes nothing more for a while.
  const std::string chunk(4096, 'q');
  size_t written = 0;
  // Ends once no write has succeeded for 300 ms, which means the pipe is full and nobody drains
  // it. The 8 MiB cap ends the loop even if the relay keeps reading.
  for (auto quiet_since = std::chrono::steady_clock::now();
       std::chrono::steady_clock::now() - quiet_since < 300ms && written < (8u << 20);) {
    const ssize_t n = ::write(p[1], chunk.data(), chunk.size());
    if (n > 0) {
      written += static_cast<size_t>(n);
      quiet_since = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  // The pipe's buffer and what the relay had already read fit well below 1 MiB. A relay that went
  // on reading would let the count run up towards the 8 MiB cap.
  EXPECT_LE(written, 1u << 20) << "the relay went on reading";
  EXPECT_TRUE(sink->events().empty());
  // Shows that the relay did try to send and was turned away, so the empty sink is not just a
  // thread that had yet to start.
  EXPECT_GT(held->refusals(), 0);

  held->set_room(true);
  // Once all of this has arrived the pipe is drained, so the three-byte non-blocking write that
  // follows finds room.
  ASSERT_TRUE(sink->wait_until([&] { return sink->output("r3").size() == written; }));
  ASSERT_EQ(::write(p[1], "end", 3), 3);
  ::close(p[1]);
  t.join();
  EXPECT_EQ(sink->output("r3"), std::string(written, 'q') + "end");
  EXPECT_EQ(sink->events().back().event, "pty:exit");
}

// ---- sessions on real terminals ----

class PtySessions : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir(); }
  void TearDown() override {
    // Tests may have killed some of these already; killing an unknown id is answered with success,
    // so repeating it does no harm.
    for (auto& id : ids_) (void)nalvo::pty_kill(manager_, id);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // A function that returns a value cannot use ASSERT, so a failed start is recorded and ""
  // returned. Callers must check for the empty id before going on.
  std::string spawn(const std::string& workspace, std::optional<std::string> command = std::nullopt) {
    auto r = nalvo::pty_spawn(manager_, app_, workspace, command);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    if (!r.ok()) return "";
    ids_.push_back(r.value());
    return r.value();
  }

  std::string dir_;
  nalvo::PtyManager manager_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  nalvo::AppHandle app_ = handle_for(sink_);
  // Fixes the shell, so results do not depend on the one set for whoever runs the tests. A test
  // can put another SHELL over it in an inner scope.
  ScopedEnv shell_{"SHELL", "/bin/sh"};
  std::vector<std::string> ids_;
};

TEST_F(PtySessions, SpawnRunsTheTypedCommandAndAnnouncesTheSession) {
  // Without TERM in the host's environment the typed "clear && ..." must still run.
  for (std::optional<std::string> term : {std::optional<std::string>(), std::optional<std::string>("xterm")}) {
    ScopedEnv t("TERM", term);
    // The terminal echoes the typed line, so the command must not contain the text waited for.
    // "42x" can appear only once the shell has worked out 6*7.
    const std::string a = spawn(dir_, "echo $((6*7))x");
    const std::string b = spawn(dir_, "echo $((6*8))y");
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a.size(), 36u);
    EXPECT_NE(a, b);
    // agent:started is out before pty_spawn answers.
    std::vector<std::string> started;
    for (auto& e : sink_->events())
      if (e.event == "agent:started") started.push_back(e.raw);
    // b was spawned last, so its announcement is the last one recorded.
    EXPECT_EQ(started.back(), "{\"id\":\"" + b + "\",\"content\":\"" + dir_ + "\"}");
    EXPECT_NE(std::find(started.begin(), started.end(), nalvo::serialize_pty_event(a, dir_)), started.end());

    EXPECT_TRUE(sink_->wait_for_output(a, std::regex("42x"))) << sink_->output(a);
    EXPECT_TRUE(sink_->wait_for_output(b, std::regex("48y"))) << sink_->output(b);
    EXPECT_EQ(sink_->output(a).find("48y"), std::string::npos);
    EXPECT_EQ(sink_->count(a, "pty:exit"), 0u);
  }
  // Two sessions for each of the two TERM settings, none of them killed yet.
  EXPECT_EQ(registered(manager_), 4u);
}

TEST_F(PtySessions, StartsInTheWorkspaceElseTheHomeFolderElseTheHostFolder) {
  const std::string home = make_temp_dir();
  char host_cwd[PATH_MAX];
  ASSERT_NE(::getcwd(host_cwd, sizeof host_cwd), nullptr);
  struct Case {
    std::string workspace;
    std::optional<std::string> home;
    std::string expected;
  };
  // Each row takes away one more choice: the workspace exists, then only the home folder does,
  // then neither, which leaves the folder the test itself runs in.
  const Case cases[] = {
      {dir_, home, dir_},
      {dir_ + "/missing", home, home},
      {"/nonexistent/folder", std::string("/nonexistent/home"), host_cwd},
  };
  // Unset so that a value from the surrounding environment cannot have a say in the home folder.
  ScopedEnv no_profile("USERPROFILE", std::nullopt);
  int n = 0;
  for (const auto& c : cases) {
    ScopedEnv h("HOME", c.home);
    // The echoed command line shows `<$(pwd)>` unexpanded, so the match must come from the shell's
    // own output.
    const std::string id = spawn(c.workspace, "echo \"<$(pwd)>\"");
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(sink_->wait_for_output(id, std::regex("<" + c.expected + ">"))) << n << ": " << sink_->output(id);
    // The announced folder is the argument as given, whatever folder was used.
    bool announced = false;
    for (auto& e : sink_->events_for(id))
      announced |= e.event == "agent:started" && e.payload["content"] == c.workspace;
    EXPECT_TRUE(announced) << n;
    ++n;
  }
  std::system(("rm -rf '" + home + "'").c_str());
}

TEST_F(PtySessions, TypesExactlyTheGivenBytes) {
  // A terminal program that reports every input byte as <hex>.
  const std::string dumper = write_script(dir_, "dump.sh",
                                          "#!/bin/sh\n"
                                          "stty raw -echo\n"
                                          "printf 'READY'\n"
                                          "while :; do\n"
                                          "  b=$(dd bs=1 count=1 2>/dev/null | od -An -tx1 | tr -d ' \\n')\n"
                                          "  [ -n \"$b\" ] || exit 0\n"
                                          "  printf '<%s>' \"$b\"\n"
                                          "done\n");
  // The dumper takes the place of the shell, so it receives whatever would have been typed into
  // one.
  ScopedEnv sh("SHELL", dumper);
  struct Case {
    std::optional<std::string> command;
    std::vector<std::string> writes;
    std::string expected;
  };
  // With no command nothing is typed. A command, even an empty one, is typed after "clear && " and
  // followed by a newline (0a), with its quotes untouched. The empty write in the second row
  // succeeds and adds no byte.
  const Case cases[] = {
      {std::nullopt, {"ls"}, "<6c><73>"},
      {std::nullopt, {"", "\xC3\xA9\r"}, "<c3><a9><0d>"},
      {std::string(""), {}, "<63><6c><65><61><72><20><26><26><20><0a>"},
      {std::string("a 'b'"), {}, "<63><6c><65><61><72><20><26><26><20><61><20><27><62><27><0a>"},
  };
  for (const auto& c : cases) {
    const std::string id = spawn(dir_, c.command);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(sink_->wait_for_output(id, std::regex("READY"))) << sink_->output(id);
    for (const auto& w : c.writes) {
      auto r = write_waiting(manager_, id, w);
      EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    }
    // Z (5a) marks the end: once it is reported, all earlier bytes have been too, so a missing or
    // extra byte shows up in the comparison.
    ASSERT_TRUE(write_waiting(manager_, id, "Z").ok());
    ASSERT_TRUE(sink_->wait_for_output(id, std::regex("<5a>"))) << sink_->output(id);
    std::string out = sink_->output(id);
    std::string tokens;
    std::regex tok("<[0-9a-f]{2}>");
    // Keeps just the <hex> tokens, leaving out READY and anything else on the screen.
    for (auto it = std::sregex_iterator(out.begin(), out.end(), tok); it != std::sregex_iterator(); ++it)
      tokens += it->str();
    EXPECT_EQ(tokens, c.expected + "<5a>");
  }
}

TEST_F(PtySessions, ResizeReachesTheTerminalUnchanged) {
  const std::string id = spawn(dir_);
  ASSERT_FALSE(id.empty());
  struct Case {
    std::optional<std::pair<uint16_t, uint16_t>> size;  // cols, rows; none = as started
    std::string shown;                                  // rows then cols, as stty reports
  };
  // pty_resize takes columns first while stty prints rows first, so {100, 30} is shown as "30
  // 100". The first row checks the starting size, 40 rows by 120 columns; 0 and 65535 check that
  // the limits of the type are not clamped.
  const Case cases[] = {{std::nullopt, "40 120"}, {{{100, 30}}, "30 100"}, {{{0, 0}}, "0 0"}, {{{65535, 1}}, "1 65535"}};
  int n = 0;
  for (const auto& c : cases) {
    if (c.size) {
      auto r = nalvo::pty_resize(manager_, id, c.size->first, c.size->second);
      ASSERT_TRUE(r.ok()) << r.error();
    }
    // The number in front tells this answer from earlier ones, since the wait searches the
    // session's whole output.
    ASSERT_TRUE(write_waiting(manager_, id, "echo " + std::to_string(n) + "=$(stty size)\n").ok());
    EXPECT_TRUE(sink_->wait_for_output(id, std::regex(std::to_string(n) + "=" + c.shown))) << sink_->output(id);
    ++n;
  }
}

TEST_F(PtySessions, UnknownIdsAreNotFoundExceptForKill) {
  const std::string id = spawn(dir_);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(nalvo::pty_kill(manager_, id).ok());
  const size_t events_before = sink_->events().size();
  // Besides an id never used, these are the one just killed, the same id cut short by a character,
  // and one with a leading space: the lookup must be exact.
  for (const std::string& unknown : {std::string("never-registered"), id, id.substr(0, 35), " " + id}) {
    auto w = write_waiting(manager_, unknown, "x");
    auto r = nalvo::pty_resize(manager_, unknown, 80, 24);
    ASSERT_FALSE(w.ok());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(w.error(), "PTY not found");
    EXPECT_EQ(r.error(), "PTY not found");
    EXPECT_TRUE(nalvo::pty_kill(manager_, unknown).ok());
  }
  // Nothing but the killed session's own ending may follow.
  for (size_t i = events_before; i < sink_->events().size(); ++i) EXPECT_EQ(sink_->events()[i].payload["id"], id);
}

TEST_F(PtySessions, KillLeavesNoProcessOfTheSessionBehind) {
  struct Case {
    std::string command;
    std::vector<std::string> argv;  // the process that must be gone afterwards
  };
  // Durations unique to this test process, so that no other run's leftovers match.
  const std::string tag = std::to_string(::getpid());
  // The process to find is a foreground job, a background job, and a child of a nested shell. The
  // `; true` gives the inner sh something to do afterwards, so it does not simply turn into the
  // sleep.
  const Case cases[] = {
      {"sleep 3217." + tag + "1", {"sleep", "3217." + tag + "1"}},
      {"sleep 3217." + tag + "2 & echo started", {"sleep", "3217." + tag + "2"}},
      {"sh -c 'sleep 3217." + tag + "3; true'", {"sleep", "3217." + tag + "3"}},
  };
  for (const auto& c : cases) {
    const std::string id = spawn(dir_, c.command);
    ASSERT_FALSE(id.empty());
    auto found = find_process(c.argv);
    ASSERT_TRUE(found) << c.command;
    // The sleep's session leader is the shell that pty_spawn started, so this yields the shell's
    // pid without asking the manager.
    const auto [pid, shell] = *found;
    ASSERT_TRUE(process_alive(shell));

    ASSERT_TRUE(nalvo::pty_kill(manager_, id).ok());
    // A zombie is accepted here, because once its parent is gone the sleep is reaped by some other
    // process.
    EXPECT_TRUE(eventually([&] { return !process_alive(pid); })) << c.command;
    // The shell is ours to reap: it must vanish entirely, not linger as a zombie.
    EXPECT_TRUE(eventually([&] { return !process_exists(shell); })) << c.command;
    EXPECT_TRUE(sink_->wait_for_exit(id)) << c.command;
    // Leaves time for a second exit event, which the count below would then catch.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sink_->count(id, "pty:exit"), 1u);
    EXPECT_EQ(sink_->events_for(id).back().event, "pty:exit");
    auto w = write_waiting(manager_, id, "x");
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error(), "PTY not found");
  }
  EXPECT_EQ(registered(manager_), 0u);
}

// The end of the output and the end of the registration are separate: after the exit event a
// resize still succeeds, and just the kill removes the entry. Neither kill adds another exit
// event.
TEST_F(PtySessions, AShellThatExitsStaysRegisteredUntilKilled) {
  const std::string id = spawn(dir_, "exit 3");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(sink_->wait_for_exit(id));
  EXPECT_EQ(registered(manager_), 1u);
  EXPECT_TRUE(nalvo::pty_resize(manager_, id, 90, 20).ok());
  EXPECT_TRUE(nalvo::pty_kill(manager_, id).ok());
  EXPECT_EQ(registered(manager_), 0u);
  EXPECT_TRUE(nalvo::pty_kill(manager_, id).ok());
  EXPECT_EQ(sink_->count(id, "pty:exit"), 1u);
}

TEST_F(PtySessions, AFailedStartRegistersAndEmitsNothing) {
  const std::string not_executable = write_script(dir_, "plain.txt", "hello\n", 0644);
  // An unset or undecodable SHELL falls back to /bin/zsh. That shows as a failed start only where
  // zsh is absent, so those two cases are added on that condition.
  const bool zsh_present = ::access("/bin/zsh", X_OK) == 0;
  struct Case {
    std::optional<std::string> shell;
    std::string error;
  };
  // The messages are compared word for word, down to the quoting of the shell and folder and the
  // error number: 2 for a file that does not exist, 13 for one without execute permission.
  std::vector<Case> cases = {
      {std::string(""), "posix_spawnp `\"\"` in cwd `Some(\"" + dir_ + "\")` failed: No such file or directory (os error 2)"},
      {std::string("/nonexistent/sh"),
       "posix_spawnp `\"/nonexistent/sh\"` in cwd `Some(\"" + dir_ + "\")` failed: No such file or directory (os error 2)"},
      {not_executable,
       "posix_spawnp `\"" + not_executable + "\"` in cwd `Some(\"" + dir_ + "\")` failed: Permission denied (os error 13)"},
  };
  if (!zsh_present) {
    const std::string zsh_error =
        "posix_spawnp `\"/bin/zsh\"` in cwd `Some(\"" + dir_ + "\")` failed: No such file or directory (os error 2)";
    cases.push_back({std::nullopt, zsh_error});
    cases.push_back({std::string("\xFF/bin/sh"), zsh_error});  // not valid text: the default is used
  }
  for (const auto& c : cases) {
    ScopedEnv sh("SHELL", c.shell);
    auto r = nalvo::pty_spawn(manager_, app_, dir_, std::string("echo hi"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(registered(manager_), 0u);
  EXPECT_TRUE(sink_->events().empty());
}

TEST_F(PtySessions, PoisonedLocksAnswerThePoisonedText) {
  const std::string id = spawn(dir_);
  ASSERT_FALSE(id.empty());
  const std::string poisoned = "poisoned lock: another task failed inside";

  // A separate manager is poisoned, so the fixture's own can still kill the live session at the
  // end.
  nalvo::PtyManager broken;
  broken.lock()->poison();
  const size_t before = sink_->events().size();
  auto s = nalvo::pty_spawn(broken, app_, dir_, std::nullopt);
  std::vector<std::pair<const char*, std::string>> answers = {
      {"pty_spawn", s.ok() ? "" : s.error()},
      {"pty_write", write_waiting(broken, id, "x").error()},
      {"pty_resize", nalvo::pty_resize(broken, id, 1, 1).error()},
      {"pty_kill", nalvo::pty_kill(broken, id).error()},
  };
  for (auto& [cmd, text] : answers) EXPECT_EQ(text, poisoned) << cmd;
  std::this_thread::sleep_for(100ms);
  // The live session may print; nothing else may appear.
  auto all = sink_->events();
  for (size_t i = before; i < all.size(); ++i) EXPECT_EQ(all[i].payload["id"], id) << all[i].raw;
}

TEST_F(PtySessions, AWriteToAProgramThatNeverReadsFailsWithoutHangingTheRegistry) {
  // The script never reads its input, and exec leaves the sleep as the session's program, so the
  // terminal's input buffer fills up and stays full.
  const std::string stuck = write_script(dir_, "stuck.sh", "#!/bin/sh\nstty raw -echo\nprintf READY\nexec sleep 3217.9\n");
  ScopedEnv sh("SHELL", stuck);
  const std::string id = spawn(dir_);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(sink_->wait_for_output(id, std::regex("READY")));

  std::atomic<bool> other_done{false};
  std::thread other([&] {
    std::this_thread::sleep_for(200ms);
    // The registry is free while the write stalls: this goes through at once.
    (void)nalvo::pty_resize(manager_, id, 100, 30);
    other_done = true;
  });
  const auto t0 = std::chrono::steady_clock::now();
  // 4 MiB is far more than a terminal buffers, so the write has to stall partway.
  auto w = write_waiting(manager_, id, std::string(4 << 20, 'x'));
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(w.ok());
  // A write that makes no progress ends with EAGAIN; the next test expects ETIMEDOUT when the
  // total time runs out instead.
  EXPECT_EQ(w.error(), nalvo::os_error_text(EAGAIN));
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 15s);
  // Must be checked before the join, which would itself wait for the resize and make this true in
  // any case.
  EXPECT_TRUE(other_done) << "the resize waited for the stalled write";
  other.join();
  EXPECT_TRUE(nalvo::pty_kill(manager_, id).ok());
}

// A program that takes its input a trickle at a time never stalls a write, so
// only the total bound ends one it would take minutes to finish.
TEST_F(PtySessions, AWriteTheTerminalTakesTooSlowlyFailsAtItsTotalBound) {
  // Takes at most 256 bytes per round with a 0.05 s pause, so 2 MiB needs 8192 rounds, about 410
  // seconds of pauses alone.
  const std::string slow = write_script(
      dir_, "slow.sh", "#!/bin/sh\nstty raw -echo\nprintf READY\nwhile :; do head -c 256 >/dev/null; sleep 0.05; done\n");
  ScopedEnv sh("SHELL", slow);
  const std::string id = spawn(dir_);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(sink_->wait_for_output(id, std::regex("READY")));

  // The first limit bounds a stall, the second the whole write. The program reads again long
  // before 10 s pass, so the 1.5 s total is the one that ends the write.
  const nalvo::SendLimits limits{10s, 1500ms};
  const auto t0 = std::chrono::steady_clock::now();
  auto w = nalvo_test::waited<nalvo::Status>([&](auto done) {
    nalvo::pty_write_later(manager_, id, std::string(2 << 20, 'x'), done, limits);
  });
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), nalvo::os_error_text(ETIMEDOUT));
  // Slightly under the 1.5 s limit to allow for timer slack; the wide upper bound allows for a
  // loaded machine.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 8s);
  // The terminal goes on: a later write that fits is taken.
  EXPECT_TRUE(write_waiting(manager_, id, "y").ok());
  EXPECT_TRUE(nalvo::pty_kill(manager_, id).ok());
}
