#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "platform/session_registry.hpp"
#include "tools_test_support.hpp"

extern char** environ;

using namespace nalvo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

fs::path temp_dir() {
  char tmpl[] = "/tmp/nalvo-proc-XXXXXX";
  return fs::path(::mkdtemp(tmpl));
}

SpawnOptions opts(std::string program, std::vector<std::string> args) {
  SpawnOptions o;
  o.program = std::move(program);
  o.args = std::move(args);
  return o;
}

// Whether the descriptor reaches end of stream within the time.
bool eof_within(int fd, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[256];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return true;
  }
  return false;
}

}  // namespace

TEST(Process, ArgumentsReachTheChildLiterallyWithoutAShell) {
  const std::vector<std::string> hostile = {"a b", "$(touch /tmp/nalvo-pwned)", "x & y | z", "\"q'", "", "`id`;ls",
                                            "%PATH%^"};
  std::vector<std::string> args = {"%s\\n"};
  args.insert(args.end(), hostile.begin(), hostile.end());
  auto r = run_to_completion(opts("printf", args));
  ASSERT_TRUE(r.ok()) << r.error();
  std::string expect;
  for (const auto& h : hostile) expect += h + "\n";
  EXPECT_EQ(r->out, expect);
  EXPECT_FALSE(fs::exists("/tmp/nalvo-pwned"));
}

TEST(Process, StartFailuresAreKnownAtStartWithTheSystemText) {
  fs::path dir = temp_dir();
  std::ofstream(dir / "plain.txt") << "not a program";
  struct Case {
    SpawnOptions o;
    std::string text;
  } cases[] = {
      {opts("nalvo-no-such-program-xyz", {}), "No such file or directory (os error 2)"},
      {opts((dir / "missing").string(), {}), "No such file or directory (os error 2)"},
      {opts((dir / "plain.txt").string(), {}), "Permission denied (os error 13)"},
      {[&] {
         auto o = opts("true", {});
         o.cwd = (dir / "gone").string();
         return o;
       }(),
       "No such file or directory (os error 2)"},
      {[&] {
         auto o = opts("true", {});
         o.cwd = (dir / "plain.txt").string();
         return o;
       }(),
       "Not a directory (os error 20)"},
  };
  for (auto& c : cases) {
    auto r = spawn_process(c.o);
    ASSERT_FALSE(r.ok()) << c.o.program;
    EXPECT_EQ(r.error(), c.text) << c.o.program;
  }
  fs::remove_all(dir);
}

TEST(Process, WorkingFolderAndEnvironmentAreSetAtStart) {
  fs::path dir = temp_dir();
  auto o = opts("sh", {"-c", "pwd; printf '%s' \"$NALVO_PROBE\""});
  o.cwd = dir.string();
  o.env = {{"NALVO_PROBE", "value with spaces"}};
  auto r = run_to_completion(o);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, fs::canonical(dir).string() + "\nvalue with spaces");
  fs::remove_all(dir);
}

TEST(Process, ChildrenInheritNoOtherDescriptors) {
  // One of the host's own descriptors opened without close-on-exec, and the
  // input pipe of another running child: neither may show up in a new child.
  int loose = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(loose, 3);
  auto other = opts("cat", {});
  other.in = Stdio::Pipe;
  other.out = Stdio::Null;
  auto running = spawn_process(other);
  ASSERT_TRUE(running.ok()) << running.error();
  for (int fd : {loose, running->stdin_fd.get()}) {
    auto r = run_to_completion(opts("test", {"-e", "/proc/self/fd/" + std::to_string(fd)}));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status.code, 1) << "descriptor " << fd << " leaked into the child";
  }
  ::close(loose);
  running->stdin_fd.reset();
  auto st = running->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->success());
}

TEST(Process, ChildGetsDefaultSigpipeEvenWhenTheHostIgnoresIt) {
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  auto o = opts("yes", {});
  o.out = Stdio::Pipe;
  o.err = Stdio::Null;
  auto child = spawn_process(o);
  std::signal(SIGPIPE, previous);
  ASSERT_TRUE(child.ok()) << child.error();
  child->stdout_fd.reset();
  auto st = child->wait();
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(st->signal, SIGPIPE);
}

// Whatever the host blocks or ignores, a child starts with no signal blocked
// or ignored: the bridge blocks SIGTERM and SIGINT in every thread, and an
// agent that inherited that could never be asked to end.
TEST(Process, ChildrenStartWithNoSignalBlockedOrIgnored) {
  sigset_t blocked, old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &old), 0);
  auto ignored = std::signal(SIGUSR2, SIG_IGN);
  auto handled = std::signal(SIGUSR1, [](int) {});
  auto r = run_to_completion(opts("grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}));
  std::signal(SIGUSR1, handled);
  std::signal(SIGUSR2, ignored);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(Process, NewSessionDetachesFromTheHostSession) {
  // A child for the user's sessions always starts in a session of its own, so
  // that nothing it leaves behind can pass for the host's own processes; a
  // lasting one (the graph sidecar) only when asked.
  const std::tuple<ProcessRole, bool, bool> cases[] = {
      {ProcessRole::Lasting, false, false},
      {ProcessRole::Lasting, true, true},
      {ProcessRole::Session, false, true},
      {ProcessRole::Session, true, true},
  };
  for (const auto& [role, fresh, own_session] : cases) {
    SCOPED_TRACE(std::string(role == ProcessRole::Lasting ? "lasting" : "session") + (fresh ? ", new session" : ""));
    auto o = opts("sleep", {"30"});
    o.new_session = fresh;
    o.role = role;
    auto child = spawn_process(o);
    ASSERT_TRUE(child.ok()) << child.error();
    if (own_session) {
      EXPECT_EQ(::getsid(child->pid), child->pid);
      EXPECT_EQ(::getpgid(child->pid), child->pid);
    } else {
      EXPECT_EQ(::getsid(child->pid), ::getsid(0));
    }
    ASSERT_TRUE(child->kill().ok());
    auto st = child->wait();
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->signal, SIGKILL);
  }
}

TEST(Process, KillEndsTheWholeGroupSoPipesClose) {
  // The grandchild holds the output pipe; only a group kill closes it.
  auto o = opts("sh", {"-c", "sleep 60 & echo started; wait"});
  o.out = Stdio::Pipe;
  o.new_session = true;
  auto child = spawn_process(o);
  ASSERT_TRUE(child.ok()) << child.error();
  char buf[16];
  ASSERT_GT(::read(child->stdout_fd.get(), buf, sizeof buf), 0);
  ASSERT_TRUE(child->kill().ok());
  ASSERT_TRUE(child->wait().ok());
  EXPECT_TRUE(eof_within(child->stdout_fd.get(), 3000ms));
}

TEST(Process, WaitAndTryWaitReportTheExitOnce) {
  auto o = opts("sh", {"-c", "read x; exit 3"});
  o.in = Stdio::Pipe;
  auto c2 = spawn_process(o);
  ASSERT_TRUE(c2.ok());
  auto running = c2->try_wait();
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(running->has_value());
  c2->stdin_fd.reset();
  auto st = c2->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->code, 3);
  EXPECT_FALSE(st->success());
  auto again = c2->try_wait();
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ((*again)->code, 3);
  EXPECT_TRUE(c2->kill().ok());  // already reaped: nothing is signalled
}

TEST(Process, RunToCompletionDrainsBothStreamsAndFeedsInput) {
  std::string big(1 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 97) big[i] = '\n';
  auto echo = run_to_completion(opts("cat", {}), big);
  ASSERT_TRUE(echo.ok()) << echo.error();
  EXPECT_EQ(echo->out, big);

  auto both = run_to_completion(opts("sh", {"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; exit 4"}));
  ASSERT_TRUE(both.ok()) << both.error();
  EXPECT_EQ(both->out.size(), 300000u);
  EXPECT_EQ(both->err.size(), 300000u);
  EXPECT_EQ(both->status.code, 4);

  // A child that never reads its input must not stall the run.
  auto deaf = run_to_completion(opts("true", {}), big);
  ASSERT_TRUE(deaf.ok()) << deaf.error();
  EXPECT_TRUE(deaf->status.success());
}

TEST(Process, WriteAllFdFailsOnBrokenPipeAndBoundsAStall) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string chunk(1 << 20, 'a');
  auto t0 = std::chrono::steady_clock::now();
  auto stalled = write_all_fd(fds[1], chunk, 200ms);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error(), "Connection timed out (os error 110)");
  EXPECT_LT(took, 3s);
  EXPECT_EQ(::fcntl(fds[1], F_GETFL) & O_NONBLOCK, 0) << "blocking mode must be restored";

  ::close(fds[0]);
  // SIGPIPE is at its default here: the host must survive and see EPIPE.
  auto broken = write_all_fd(fds[1], "hello\n");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), "Broken pipe (os error 32)");
  ::close(fds[1]);
}

TEST(Process, RunDetachedReturnsAtOnceAndReportsStartFailures) {
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_detached("sleep", {"2"}).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  auto bad = run_detached("nalvo-no-such-program-xyz", {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "No such file or directory (os error 2)");
}

TEST(Process, ProcessEntriesGiveGroupSessionStateAndStart) {
  auto self = process_entry(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->group, ::getpgrp());
  EXPECT_EQ(self->session, ::getsid(0));
  EXPECT_GT(self->start, 0u);
  // A child that became a zombie: its own group and session, started after us.
  auto o = opts("sh", {"-c", "exit 0"});
  o.new_session = true;
  auto child = spawn_process(o);
  ASSERT_TRUE(child.ok()) << child.error();
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, child->pid, &info, WEXITED | WNOWAIT), 0);
  auto entry = process_entry(child->pid);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->state, 'Z');
  EXPECT_EQ(entry->group, child->pid);
  EXPECT_EQ(entry->session, child->pid);
  EXPECT_GE(entry->start, self->start);
  bool listed = false;
  for (const auto& p : list_processes()) listed |= p.pid == child->pid && p.start == entry->start;
  EXPECT_TRUE(listed);
  ASSERT_TRUE(child->wait().ok());
  EXPECT_FALSE(process_entry(child->pid));
}

namespace {

// A child started behind the host's record of its children, as the web
// engine's are (in the caller's process group) or as an orphan re-parented
// to the host would be (in a session of its own).
pid_t unrecorded_child(const char* script, bool own_session) {
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  if (own_session) ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  const char* argv[] = {"sh", "-c", script, nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "sh", nullptr, &attr, const_cast<char* const*>(argv), environ);
  ::posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

bool is_zombie(pid_t pid) {
  auto e = process_entry(pid);
  return e && e->state == 'Z';
}

}  // namespace

// The orphans' reaper takes an ended child only when nobody else waits for
// it: not one the host started and will wait for itself, not one of the web
// engine's, whose owners wait for them by their pid.
TEST(Process, TheOrphanReaperTakesOnlyEndedChildrenThatNobodyElseWaitsFor) {
  auto ours = spawn_process(opts("sh", {"-c", "exit 7"}));
  ASSERT_TRUE(ours.ok()) << ours.error();
  const pid_t engines = unrecorded_child("exit 5", false);
  const pid_t orphan = unrecorded_child("exit 6", true);
  ASSERT_GT(engines, 0);
  ASSERT_GT(orphan, 0);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!(is_zombie(ours->pid) && is_zombie(engines) && is_zombie(orphan)) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);

  reap_orphans();

  EXPECT_FALSE(process_entry(orphan).has_value()) << "the orphan was not reaped";
  auto st = ours->wait();
  ASSERT_TRUE(st.ok()) << "the host's own child was taken: " << st.error();
  EXPECT_EQ(st->code, 7);
  int raw = 0;
  ASSERT_EQ(::waitpid(engines, &raw, 0), engines) << "the web engine's child was taken";
  EXPECT_EQ(WEXITSTATUS(raw), 5);
}

// Once its page has been replaced, a Session start asked for by that page is
// refused: its processes are being ended, and one started now would outlive
// them. The new page's starts, the host's own, and the hand-offs (Lasting)
// still start.
TEST(Process, SessionStartsForAReplacedPageAreRefused) {
  (void)ProcessSweep::pages_before(1);
  auto lasting = opts("true", {});
  lasting.role = ProcessRole::Lasting;
  struct Case {
    std::optional<std::uint64_t> page;
    SpawnOptions o;
    bool starts;
  } cases[] = {
      {0, opts("true", {}), false},
      {0, lasting, true},
      {1, opts("true", {}), true},
      {std::nullopt, opts("true", {}), true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.o.role == ProcessRole::Lasting ? "lasting" : "session") + " start for page " +
                 (c.page ? std::to_string(*c.page) : "none"));
    std::optional<CallingPage> calling;
    if (c.page) calling.emplace(*c.page);
    auto r = run_to_completion(c.o);
    if (c.starts) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_TRUE(r->status.success());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), kStartForReplacedPage);
    }
  }
}

namespace {

size_t own_descriptors() {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) n += e.is_symlink() ? 1 : 0;
  return n;
}

}  // namespace

// A run with a deadline ends when it passes, whatever the child does to stay:
// it never ends, it closes its output and runs on, it ended but what it left
// (in a session of its own, its parent gone) holds its output, it takes none
// of its input. Each fails with the deadline's text, and nothing of it runs
// afterwards; no descriptor stays open. A run that ends in time is answered as
// without a deadline, and a deadline that has passed starts nothing. Signals
// alone here (no cgroups), the host's subreaper as in the host.
TEST(Process, ARunPastItsDeadlineEndsWithEverythingItLeftAndFails) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const fs::path dir = temp_dir();
  const std::string pids = (dir / "pids").string();
  const std::string record = "echo $$ >> '" + pids + "'; ";
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::string> input;
    bool passed_already;
    std::optional<std::string> error;  // none: the run is answered
  } cases[] = {
      {"never ends", record + "exec sleep 600", std::nullopt, false, "sh did not finish within 2 s"},
      {"closes its output and runs on", record + "exec >&- 2>&-; exec sleep 600", std::nullopt, false,
       "sh did not finish within 2 s"},
      {"ended, what it left holds its output",
       "trap '' TERM; (setsid sh -c 'echo $$ >> \"" + pids + "\"; exec sleep 600' &); echo left; exit 0",
       std::nullopt, false,
       "sh did not finish within 2 s"},
      {"takes none of its input", record + "exec sleep 600", std::string(1 << 20, 'x'), false,
       "sh did not finish within 2 s"},
      {"ends in time", "cat; printf err >&2; exit 3", std::string("in"), false, std::nullopt},
      {"deadline passed already", record, std::nullopt, true, "sh did not finish within 2 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pids);
    const size_t descriptors = own_descriptors();
    const auto deadline = c.passed_already ? Deadline{std::chrono::steady_clock::now() - 1s, 2s} : Deadline::after(2s);
    auto run = std::async(std::launch::async,
                          [&] { return run_to_completion(opts("/bin/sh", {"-c", c.script}), c.input, deadline); });
    if (run.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer within 30 s";
      for (pid_t pid : tools_test::still_running(pids)) ::kill(pid, SIGKILL);
    }
    auto r = run.get();
    if (c.error) {
      EXPECT_EQ(r.ok() ? "answered: " + r->out : r.error(), *c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->out, "in");
      EXPECT_EQ(r->err, "err");
      EXPECT_EQ(r->status.code, 3);
    }
    const auto left = tools_test::running_after(pids, 10s);
    EXPECT_TRUE(left.empty()) << left.size() << " of its processes still run 10 s after its answer";
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    if (c.passed_already) {
      EXPECT_FALSE(fs::exists(pids)) << "a run past its deadline started";
    }
    EXPECT_EQ(own_descriptors(), descriptors);
  }
  reap_orphans();
  fs::remove_all(dir);
}

// A run watched for progress has no fixed end: it runs on while what it
// writes keeps growing, however long that takes, and is ended with everything
// it left once that stops growing for the watch's time, or grows past the
// watch's most. Each failure names its cause.
TEST(Process, AWatchedRunEndsWhenItStopsMovingNotWhileItMoves) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const fs::path dir = temp_dir();
  const std::string pids = (dir / "pids").string(), file = (dir / "written").string();
  const std::string record = "echo $$ >> '" + pids + "'; ";
  // A byte every 100 ms, `n` times.
  auto bytes = [&](int n) {
    return "i=0; while [ $i -lt " + std::to_string(n) + " ]; do printf x >> '" + file +
           "'; sleep 0.1; i=$((i+1)); done; ";
  };
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::string> error;  // none: the run is answered
    size_t written;
    std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  } cases[] = {
      {"moves for twice the watch's time, then ends", record + bytes(15) + "exit 0", std::nullopt, 15},
      {"moves, then stops", record + bytes(5) + "exec sleep 600", "sh made no progress within 700 ms", 5},
      {"never moves", record + "exec sleep 600", "sh made no progress within 700 ms", 0},
      {"writes past its most", record + bytes(11) + "exec sleep 600", "sh wrote more than 10 bytes of output", 11, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pids);
    fs::remove(file);
    ProgressWatch watch;
    watch.measure = [&] {
      std::error_code ec;
      const auto size = fs::file_size(file, ec);
      return ec ? 0 : static_cast<std::uint64_t>(size);
    };
    watch.within = 700ms;
    watch.every = 50ms;
    watch.most = c.most;
    auto run = std::async(std::launch::async, [&] {
      return run_to_completion(opts("/bin/sh", {"-c", c.script}), std::nullopt, std::nullopt, {}, watch);
    });
    if (run.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer within 30 s";
      for (pid_t pid : tools_test::still_running(pids)) ::kill(pid, SIGKILL);
    }
    auto r = run.get();
    EXPECT_EQ(r.ok() ? std::string("answered") : r.error(), c.error.value_or("answered"));
    const auto left = tools_test::running_after(pids, 10s);
    EXPECT_TRUE(left.empty()) << left.size() << " of its processes still run 10 s after its answer";
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    std::error_code ec;
    const std::uintmax_t written = fs::file_size(file, ec);
    EXPECT_EQ(ec ? 0u : written, c.written);
  }
  reap_orphans();
  fs::remove_all(dir);
}

// A child the host is starting holds every descriptor of the host until its
// exec, an overdue run's pipes among them; the thread starting it waits for
// that exec with the children's lock held. Such a child is not of the run:
// stopping it would stop every start, reaping and kill of the host's children
// for good. A copy of this process, as a child is before its exec, stands for
// it here.
TEST(Process, AnOverdueRunLeavesAChildOfTheHostBeforeItsExecAlone) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const fs::path dir = temp_dir();
  const std::string pids = (dir / "pids").string();
  auto run = std::async(std::launch::async, [&] {
    return run_to_completion(opts("/bin/sh", {"-c", "echo $$ >> '" + pids + "'; exec sleep 600"}), std::nullopt,
                             Deadline::after(3s));
  });
  // Once the child runs, the run's pipes are open in this process.
  const auto started = std::chrono::steady_clock::now();
  while (!fs::exists(pids) && std::chrono::steady_clock::now() - started < 10s) std::this_thread::sleep_for(10ms);
  const pid_t copy = ::fork();
  if (copy == 0) {
    for (;;) ::pause();
  }
  ASSERT_GT(copy, 0);
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready) << "no answer within 30 s";
  auto r = run.get();
  EXPECT_EQ(r.ok() ? "answered: " + r->out : r.error(), "sh did not finish within 3 s");
  const auto entry = process_entry(copy);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->state, 'S') << "the copy of the host was stopped or killed";
  ::kill(copy, SIGKILL);
  while (::waitpid(copy, nullptr, 0) < 0 && errno == EINTR) {
  }
  for (pid_t pid : tools_test::running_after(pids, 10s)) ::kill(pid, SIGKILL);
  reap_orphans();
  fs::remove_all(dir);
}

// The same child, in a session of its own as a child is once it has called
// setsid and not yet its exec, is none of a replaced page's: a stop takes the
// children's lock at every listing, and would wait for ever on the thread
// that holds it while that child is stopped.
TEST(Process, APageStopLeavesAChildOfTheHostBeforeItsExecAlone) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const pid_t copy = ::fork();
  if (copy == 0) {
    ::setsid();
    for (;;) ::pause();
  }
  ASSERT_GT(copy, 0);
  const auto started = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - started < 10s) {
    if (const auto e = process_entry(copy); e && e->session == copy) break;
    std::this_thread::sleep_for(10ms);
  }
  const auto sweep = ProcessSweep::pages_before(1);
  for (const auto& p : sweep.left()) EXPECT_NE(p.pid, copy) << "the copy of the host is taken for a page's";
  ::kill(copy, SIGKILL);
  while (::waitpid(copy, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// A run keeps what its child writes within a bound per stream: just under and
// at the bound everything is kept; past a bound that fails the run fails with
// the bound's text and the child is ended (one that would write for ever
// too, with no deadline to end it); past a bound that keeps the end, the last
// bytes are kept and the run is answered. The child echoes its input to the
// stream of the case, a pattern whose end tells which bytes were kept.
TEST(Process, ARunKeepsWhatItsChildWritesWithinItsBounds) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const fs::path dir = temp_dir();
  const std::string pids = (dir / "pids").string();
  constexpr size_t kBound = 1000;
  using Past = StreamBound::Past;
  std::string pattern;
  for (int i = 0; pattern.size() < 2 * kBound; ++i) pattern += std::to_string(i) + ",";
  struct Case {
    const char* name;
    bool to_err;        // the stream written and bounded
    Past past;
    size_t bytes;       // of the pattern written; 0: `yes` for ever
    std::optional<std::string> error;  // none: the run is answered
    size_t kept;        // the pattern's last bytes kept
    bool cut;
  } cases[] = {
      {"output just under a bound that fails", false, Past::Fail, kBound - 1, std::nullopt, kBound - 1, false},
      {"output at a bound that fails", false, Past::Fail, kBound, std::nullopt, kBound, false},
      {"output past a bound that fails", false, Past::Fail, kBound + 1, "sh wrote more than 1000 bytes of output", 0, false},
      {"output for ever past a bound that fails", false, Past::Fail, 0, "sh wrote more than 1000 bytes of output", 0, false},
      {"error output past a bound that fails", true, Past::Fail, kBound + 1, "sh wrote more than 1000 bytes of error output", 0, false},
      {"error output just under a bound that keeps its end", true, Past::KeepEnd, kBound - 1, std::nullopt, kBound - 1, false},
      {"error output at a bound that keeps its end", true, Past::KeepEnd, kBound, std::nullopt, kBound, false},
      {"error output past a bound that keeps its end", true, Past::KeepEnd, kBound + 1, std::nullopt, kBound, true},
      {"error output twice the bound", true, Past::KeepEnd, 2 * kBound, std::nullopt, kBound, true},
      {"output past a bound that keeps its end", false, Past::KeepEnd, kBound + 1, std::nullopt, kBound, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pids);
    const size_t descriptors = own_descriptors();
    OutputBounds bounds;
    (c.to_err ? bounds.err : bounds.out) = {kBound, c.past};
    const std::string stream = c.to_err ? " >&2" : "";
    const std::string script = "echo $$ >> '" + pids + "'; " + (c.bytes ? "exec cat" : "exec yes") + stream;
    const auto input = c.bytes ? std::optional<std::string>(pattern.substr(0, c.bytes)) : std::nullopt;
    auto run = std::async(std::launch::async, [&] {
      return run_to_completion(opts("/bin/sh", {"-c", script}), input, std::nullopt, bounds);
    });
    if (run.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer within 30 s";
      for (pid_t pid : tools_test::still_running(pids)) ::kill(pid, SIGKILL);
    }
    auto r = run.get();
    if (c.error) {
      EXPECT_EQ(r.ok() ? "answered" : r.error(), *c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_TRUE(r->status.success());
      const std::string written = pattern.substr(0, c.bytes);
      EXPECT_EQ(c.to_err ? r->err : r->out, written.substr(written.size() - c.kept));
      EXPECT_EQ(c.to_err ? r->out : r->err, "");
      EXPECT_EQ(c.to_err ? r->err_cut : r->out_cut, c.cut);
    }
    const auto left = tools_test::running_after(pids, 10s);
    EXPECT_TRUE(left.empty()) << left.size() << " of its processes still run 10 s after its answer";
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    EXPECT_EQ(own_descriptors(), descriptors);
  }
  reap_orphans();
  fs::remove_all(dir);
}
