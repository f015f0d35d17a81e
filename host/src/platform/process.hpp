#pragma once
// The one process helper of the host: argv arrays (never a shell), working
// folder set at start, every descriptor close-on-exec, start failures known at
// start time, every child reaped by its pid.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fd.hpp"
#include "platform/result.hpp"

namespace nalvo {

enum class Stdio { Inherit, Null, Pipe };

// Whom a child the host starts belongs to, and so whether it (with everything
// it starts) ends with the user's sessions.
enum class ProcessRole {
  // Started for the user's work: agents, terminals, the sign-in, the memory
  // tool and the helpers the commands run. It starts in a session of its own
  // (so nothing of it shares the host's process group), and it and what it
  // starts end when the page is replaced and when the application closes.
  Session,
  // Hand-offs to the desktop (the user's browser, file manager, terminal) and
  // the graph sidecar's UI server, which is kept running and reused: left
  // running with what they start, which carries kLastingVariable.
  Lasting,
};
// The environment entry that a Lasting child and everything it starts carry:
// its value names this run of the host. It tells what such a child started
// apart from what the sessions started once the link between them is gone
// (an orphan re-parented to the host). Nothing to be ended relies on it.
inline constexpr const char* kLastingVariable = "NALVO_LASTING";
// A Session start once the host is closing.
inline constexpr const char* kHostClosing = "the application is closing";
// A Session start for a page that has been replaced (its processes are ending).
inline constexpr const char* kStartForReplacedPage = "refused: the page that made this call has been replaced";
// The environment entry that a Session child carries: its value is the number
// of the page it was started for. Where the host has no cgroups, it tells
// which page an orphan re-parented to the host belongs to, when the orphan
// kept its environment.
inline constexpr const char* kPageVariable = "NALVO_PAGE";
// The switch that makes the host end its sessions by signals alone even where
// it could make cgroups: NALVO_CGROUPS=off.
inline constexpr const char* kCgroupsVariable = "NALVO_CGROUPS";

struct SpawnOptions {
  std::string program;             // a path, or a bare name searched in PATH
  std::vector<std::string> args;   // without the program itself
  std::optional<std::string> cwd;  // a missing folder fails the start
  Stdio in = Stdio::Inherit, out = Stdio::Inherit, err = Stdio::Inherit;
  // "Without a console window": the child starts in a new session (setsid),
  // with no controlling terminal. Also makes it a process-group leader. Every
  // Session child starts so.
  bool new_session = false;
  ProcessRole role = ProcessRole::Session;
  // Variables set (or replaced) in the child's environment.
  std::vector<std::pair<std::string, std::string>> env;
  // A terminal (the path of a pseudo-terminal's slave side) that becomes the
  // child's standard streams and controlling terminal, opened once the child
  // leads its new session; `in`, `out` and `err` are not used then.
  std::optional<std::string> terminal;
};

// How a child ended.
struct ExitStatus {
  int code = -1;    // exit code when it exited, else -1
  int signal = 0;   // terminating signal, else 0
  bool success() const { return signal == 0 && code == 0; }
  // The exit code as the page sees it: the code, or 128 + signal when a signal
  // ended the child (the shell's convention).
  int display_code() const { return signal ? 128 + signal : code; }
};

// A started child. The pipe ends are handed out by moving them away.
struct ChildProcess {
  pid_t pid = -1;
  Fd stdin_fd, stdout_fd, stderr_fd;
  std::optional<ExitStatus> status;  // set once reaped
  bool group_leader = false;         // started in a new session

  // Waits for the child (by its pid) unless it was already reaped.
  Result<ExitStatus> wait();
  // Reaps the child if it has ended; nullopt while it still runs.
  Result<std::optional<ExitStatus>> try_wait();
  // SIGKILL to the child (to its whole group when it leads one), and to its
  // cgroup where it has one.
  Status kill();
};

// A descriptor that becomes readable once the child `pid` has ended; none
// where the kernel has no pidfd (its end is then looked for now and then).
Fd open_pidfd(pid_t pid);
// Whether the child `pid` has ended (or is no child to wait for). It is not
// reaped, so that its pid, its group and its cgroup still name it.
bool has_exited(pid_t pid);

// Starts a child. Fails with "<strerror> (os error N)" when it cannot be started
// (missing program, missing working folder, not executable, ...).
Result<ChildProcess> spawn_process(const SpawnOptions& opts);

// The collected result of a child run to completion.
struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
  // A stream past a bound that keeps its end: what it holds is only the last
  // bytes of what the child wrote (see StreamBound).
  bool out_cut = false;
  bool err_cut = false;
};

// How much of one of its output streams a run keeps. A program outside the
// host may write without end (a broken one, one that loops); the host keeps
// no more than the answer it waits for can hold.
struct StreamBound {
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
  std::size_t bytes = kUnbounded;
  // A child that writes more: the run stops reading, ends it as at a passed
  // deadline and fails with "<program> wrote more than <bytes> of output"
  // ("of error output" for standard error), for an answer made of a part of
  // it would be wrong; or the stream's last `bytes` are kept and the rest is
  // read and let go (what only explains a failure, or is not needed at all).
  enum class Past { Fail, KeepEnd } past = Past::Fail;
};
struct OutputBounds {
  StreamBound out;
  StreamBound err{StreamBound::kUnbounded, StreamBound::Past::KeepEnd};
};

// A time limit on a run of a program outside the host: a program that hangs
// (on a stuck mount, behind a lock) must not hold its caller for ever.
struct Deadline {
  std::chrono::steady_clock::time_point until;
  // The limit as the failure tells it.
  std::chrono::milliseconds limit{0};
  // The deadline `limit` from now.
  static Deadline after(std::chrono::milliseconds limit) { return {std::chrono::steady_clock::now() + limit, limit}; }
};

// A run that may take as long as it keeps moving: one that writes a download
// into a file has no fixed end, only a time within which its next byte must
// come. `measure` is read every `every` (the size of the file the child
// writes); once it has not changed for `within`, the child is ended as at a
// passed deadline and the run fails "<program> made no progress within
// <within>"; once it passes `most`, the child is ended the same way and the
// run fails "<program> wrote more than <most> of output".
struct ProgressWatch {
  std::function<std::uint64_t()> measure;
  std::chrono::milliseconds within{0};
  std::chrono::milliseconds every{250};
  std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
};

// Runs a child to completion with standard input from /dev/null (unless
// `input` is given, which is written to it), draining standard output and error
// together so that neither pipe can fill up and stall the child.
// With a deadline, the child's end and the end of its output must both come
// before it passes. When it passes, the child is ended with everything of it:
// its process group, its cgroup, the processes below it, and what below the
// host holds one of its pipes (a descendant that forked away in a session of
// its own, whose parent is gone); its pipes are closed, it is reaped (by a
// thread of its own when the kill does not end it within a second, as in an
// uninterruptible wait), and the run fails with "<program> did not finish
// within <limit>", the program named by the last part of its path. A deadline
// that has passed already starts nothing. What it writes is kept within
// `bounds`; a stream that fails past its bound ends the run the same way, and
// so does a `progress` watch that sees the run stop moving or pass its most.
Result<Output> run_to_completion(SpawnOptions opts, const std::optional<std::string>& input = std::nullopt,
                                 const std::optional<Deadline>& deadline = std::nullopt,
                                 const OutputBounds& bounds = {},
                                 const std::optional<ProgressWatch>& progress = std::nullopt);

// The error of a run whose standard output (or error, with `error_stream`)
// passed its bound: "<program> wrote more than <bound> of output".
Error wrote_too_much(const SpawnOptions& opts, const StreamBound& bound, bool error_stream = false);

// How a failed run's standard error becomes its error text.
enum class ErrorText { Trimmed, AsIs };

// Runs a child to completion (as run_to_completion) for its output: standard
// output as lossy UTF-8 when it exits with success, else an error whose text is
// its standard error as lossy UTF-8, trimmed unless `AsIs`; when only the end
// of standard error was kept, the text starts after the first line feed of it,
// on a whole line. A child that cannot be started fails with the start error,
// one past its deadline or a bound with that one's text (see run_to_completion).
Result<std::string> run_for_text(SpawnOptions opts, ErrorText error_text = ErrorText::Trimmed,
                                 const std::optional<Deadline>& deadline = std::nullopt,
                                 const OutputBounds& bounds = {});

// Starts a program in a new session with the host's standard streams (in the
// given working folder, else the host's), does not wait for it and lets it go;
// a background thread reaps it by its pid so that no zombie stays behind. Fails
// only when the program cannot be started.
Status run_detached(const std::string& program, const std::vector<std::string>& args,
                    const std::optional<std::string>& cwd = std::nullopt);

// While it lives, SIGPIPE is held back on the calling thread, so that a write
// to a closed pipe fails with EPIPE instead of ending the host; a SIGPIPE that
// such a write raised is taken back before the mask is restored.
class SigpipeHold {
 public:
  SigpipeHold();
  ~SigpipeHold();
  SigpipeHold(const SigpipeHold&) = delete;
  SigpipeHold& operator=(const SigpipeHold&) = delete;
  // A write failed with EPIPE: the signal it raised is to be taken back.
  void raised() { raised_ = true; }

 private:
  sigset_t old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

// Writes all of `data` to a pipe or file descriptor. A write to a closed pipe
// fails with EPIPE whatever the host does with SIGPIPE. When the descriptor
// takes nothing for `stall` on end, the write fails with ETIMEDOUT; zero means
// wait for ever. Fails with "<strerror> (os error N)".
Status write_all_fd(int fd, std::string_view data, std::chrono::milliseconds stall = std::chrono::milliseconds(0));

// One process of the system as /proc shows it.
struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;    // process group id
  pid_t session = 0;  // session id
  char state = '?';   // 'Z' for a zombie
  unsigned long long start = 0;  // start time, in clock ticks after boot
};
// Every process that /proc lists now (the caller's own included).
std::vector<ProcessEntry> list_processes();
// One process, when /proc lists it.
std::optional<ProcessEntry> process_entry(pid_t pid);
// The value of `name` in the environment the process started with; nullopt
// when it has none or it cannot be read (another user's process).
std::optional<std::string> environment_value(pid_t pid, std::string_view name);
// Whether that environment holds exactly `entry` ("NAME=value").
bool environment_has(pid_t pid, std::string_view entry);

// Reads the descriptor to its end and returns the bytes; a read error ends the
// reading as the end of stream would.
std::string read_to_end(int fd);

// ---- the host's children and their descendants --------------------------
//
// The host is the subreaper of everything it starts: a descendant whose parent
// ends is re-parented to the host, not to init, so no descendant ever leaves
// the host's tree. Every child the host starts is recorded with its role and
// its page from its start until it is reaped.
//
// Where the host can make cgroups (cgroup v2 with cgroup.kill, a folder of its
// own cgroup it may write), every Session child starts in a cgroup of its own,
// below one for its page, below one for this run of the host:
//   <the host's cgroup>/nalvo-<pid>-<start time>/page-<n>/<child>
// It is put there before the program's first instruction, so that nothing it
// starts leaves it by parting from it (a fork, a new session, a cleared
// environment). Ending a page is then cgroup.kill of the page's cgroup. A
// process may still move itself into another cgroup it may write to (the
// host's own, as a program that asks for a scope of its own does): what is
// outside the run's cgroup is found by parent links below the host as
// without cgroups. Elsewhere (or with NALVO_CGROUPS=off) all the sessions'
// processes are found so, and an orphan re-parented to the host is given to a
// page by what it kept (see ProcessSweep).

// Makes this process the subreaper of its descendants, makes the run's cgroup
// where it can (ending and removing those that an earlier run of the host
// left behind), and starts the thread that reaps the orphans re-parented to it
// once they end (only those: never a child that another part of the process
// waits for). Call once, first thing.
void adopt_orphans();

// Whether the Session children start in cgroups (set by adopt_orphans).
bool session_cgroups();

// Reaps the orphans re-parented to the host that have ended, and removes the
// cgroups of reaped children that have emptied.
void reap_orphans();

// From now on no Session child can start: the host is closing.
void refuse_session_starts();

// `sig` to every process in the cgroup of the Session child `pid`, that is the
// child and everything it started that did not move itself out; SIGKILL
// through cgroup.kill, which no fork escapes. False when the child has no
// cgroup (the host makes none, or `pid` is no child it started and has yet to
// reap), nothing sent, or when cgroup.kill failed (its cgroup is gone): the
// caller signals by other means then.
bool signal_child_cgroup(pid_t pid, int sig);

// The processes below `top` by parent links now (zombies included), for ending
// a child with what it started before its end cuts those links.
std::vector<pid_t> descendants_of(pid_t top);

// The end of what the sessions of some pages started: of the pages before
// `page` when that page replaced them, of every page at the close. Built once
// per stop; its methods may be called from any one thread.
class ProcessSweep {
 public:
  // The pages before `page` end: Session starts for them are refused from now
  // on, and a Session start that no page's call asked for belongs to `page`.
  static ProcessSweep pages_before(std::uint64_t page);
  // Every page ends (the host is closing).
  static ProcessSweep every_page();

  // Whether it ends them by cgroups (else by signals alone).
  bool by_cgroups() const { return cgroups_; }
  // The processes to end now (zombies left out): the trees below the host of
  // the ending pages' children, and of the orphans re-parented to the host
  // that belong to them, and by cgroups every process in the ending pages'
  // cgroups. An orphan in a page's cgroup belongs to that page; else one that
  // carries kPageVariable to that page, one in the session of a child the host
  // started to that child's page; one that kept none of these (a helper in a
  // session of its own with an empty environment, moved out of the cgroups)
  // to the pages ending while this stop runs. Neither the host's own processes
  // (its process group, the web engine's, a child it is starting, which runs
  // the host's program until its exec), nor what a Lasting child started
  // (kLastingVariable), ever belong to a page.
  std::vector<ProcessEntry> left() const;
  // `sig` to each of them.
  void signal(int sig) const;
  // Whether nothing of the ending pages runs.
  bool ended() const;
  // Ends what is left for good and waits, at most `limit`, until nothing is
  // left. By signals: every process left is stopped (SIGSTOP), listed again
  // and stopped again until a listing finds none still running, so that none
  // can start another meanwhile; then SIGKILL and SIGCONT to them all; again
  // until none is left. By cgroups: so for what is outside the run's cgroup,
  // then cgroup.kill of each ending page's cgroup, so again for what that end
  // left behind, and each page's cgroup's removal once empty (at the close
  // the run's cgroup goes too).
  void kill(std::chrono::milliseconds limit);

 private:
  ProcessSweep(std::uint64_t before, bool cgroups) : before_(before), cgroups_(cgroups) {}
  std::vector<std::string> page_cgroups() const;
  // The trees below the host of the ending pages' children and orphans (see
  // left); by cgroups only their processes outside the run's cgroup.
  std::vector<ProcessEntry> by_parents() const;
  // The stop by signals of what by_parents finds, until `deadline` at most.
  void stop_by_signals(std::chrono::steady_clock::time_point deadline) const;

  std::uint64_t before_;  // the pages below it end
  bool cgroups_;
};

// Waits (with `block`) until a child the host started has ended, or checks
// whether it has, and then reaps it; nullopt while it runs.
Result<std::optional<ExitStatus>> reap_child(pid_t pid, bool block);

}  // namespace nalvo
