#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "platform/cgroups.hpp"
#include "platform/session_registry.hpp"
#include "platform/text.hpp"
#include "platform/thread.hpp"

extern char** environ;

namespace nalvo {

namespace {

Error os_err(int code) { return err(os_error_text(code)); }

struct Pipe {
  Fd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return os_err(errno);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

bool is_executable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path for execve: a name with a slash is used as it is (relative
// ones are taken from the child's working folder); a bare name is searched in
// PATH, the child's own when the options replace it.
Result<std::string> resolve_program(const SpawnOptions& o) {
  if (o.program.empty()) return os_err(ENOENT);
  if (o.program.find('/') != std::string::npos) return o.program;
  std::string path;
  bool have_path = false;
  for (const auto& [k, v] : o.env)
    if (k == "PATH") path = v, have_path = true;
  if (!have_path) {
    const char* p = std::getenv("PATH");
    path = p ? p : "/usr/local/bin:/usr/bin:/bin";
  }
  bool saw_denied = false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + o.program;
    if (is_executable_file(cand)) return cand;
    if (::access(cand.c_str(), F_OK) == 0) saw_denied = true;
    start = end + 1;
  }
  return os_err(saw_denied ? EACCES : ENOENT);
}

const std::string& lasting_entry();

std::vector<std::string> child_environment(const SpawnOptions& o, std::uint64_t page) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    std::string_view key = kv.substr(0, eq);
    bool replaced = false;
    for (const auto& [k, v] : o.env)
      if (k == key) replaced = true;
    if (!replaced) out.emplace_back(kv);
  }
  for (const auto& [k, v] : o.env) out.push_back(k + "=" + v);
  if (o.role == ProcessRole::Lasting) out.push_back(lasting_entry());
  if (o.role == ProcessRole::Session) out.push_back(std::string(kPageVariable) + "=" + std::to_string(page));
  return out;
}

std::vector<char*> c_array(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A child the host started and has not reaped yet.
struct Recorded {
  ProcessRole role = ProcessRole::Session;
  std::uint64_t page = 0;  // the page it was started for
  std::string cgroup;      // its own cgroup, where the host makes them
};

// The children the host started and has not reaped yet, and the pages.
// The lock is held across each start and each reaping, so that the orphans'
// reaper never takes a child that is being recorded or that its owner waits for.
struct HostChildren {
  std::mutex m;
  std::unordered_map<pid_t, Recorded> started;
  bool closing = false;
  // The page shown: a Session start that no page's call asked for is its.
  std::uint64_t page = 0;
  // Session starts for the pages before it are refused: those pages end.
  std::uint64_t first_live_page = 0;
  // The run's cgroup, where the Session children's cgroups are made; none
  // where the host makes no cgroups.
  std::optional<std::string> run_cgroup;
  // Its place in the cgroup hierarchy ("/…/nalvo-<pid>-<start>"), as
  // /proc/<pid>/cgroup names it.
  std::string run_cgroup_path;
  std::uint64_t next_cgroup = 0;
  // The cgroups of reaped children, removed once nothing runs in them.
  std::vector<std::string> released;
};
HostChildren& host_children() {
  static auto* children = new HostChildren();  // the reaper thread outlives every destructor
  return *children;
}

// NAME=value of kLastingVariable for this run: the host's pid and start time.
const std::string& lasting_entry() {
  static const std::string entry = [] {
    const pid_t self = ::getpid();
    const auto own = process_entry(self);
    return std::string(kLastingVariable) + "=" + std::to_string(self) + "." +
           std::to_string(own ? own->start : 0);
  }();
  return entry;
}

// How often the orphans that ended are reaped: a zombie holds no more than its
// process id meanwhile.
constexpr std::chrono::seconds kOrphanReapInterval{1};

// The children of a process, from its threads' lists (a child belongs to the
// thread that started it, an orphan to the thread it was given to); empty once
// it has ended; nullopt where the kernel keeps no such lists.
std::optional<std::vector<pid_t>> children_of(pid_t pid) {
  static const bool listed = ::access(("/proc/self/task/" + std::to_string(::getpid()) + "/children").c_str(), R_OK) == 0;
  if (!listed) return std::nullopt;
  std::vector<pid_t> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(tasks.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream f(tasks + "/" + e->d_name + "/children");
    pid_t child;
    while (f >> child) out.push_back(child);
  }
  ::closedir(d);
  return out;
}

// The host's children; from all of /proc where the kernel keeps no lists.
std::vector<pid_t> direct_children() {
  const pid_t self = ::getpid();
  if (auto listed = children_of(self)) return *listed;
  std::vector<pid_t> out;
  for (const auto& p : list_processes())
    if (p.parent == self) out.push_back(p.pid);
  return out;
}

// The web engine's own processes, whatever their process group.
bool is_web_engine(pid_t pid) {
  char target[4096];
  const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  const std::string_view exe(target, static_cast<size_t>(n));
  const std::string_view name = exe.substr(exe.rfind('/') + 1);
  return exe.find("/webkit2gtk-") != std::string_view::npos || exe.find("/webkitgtk-") != std::string_view::npos ||
         name.rfind("WebKit", 0) == 0;
}

// Whether the process runs the host's own program: a child the host is
// starting, which holds every descriptor of the host until its exec while the
// thread that starts it waits, holding the children's lock. It belongs to no
// run and to no page yet: stopping it would stop that thread, and with it
// every start, reaping and kill of the host's children, the stop's own
// listings included.
bool runs_host_image(pid_t pid) {
  static const std::optional<std::pair<dev_t, ino_t>> host = []() -> std::optional<std::pair<dev_t, ino_t>> {
    struct stat st;
    if (::stat("/proc/self/exe", &st) != 0) return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
  }();
  struct stat st;
  if (!host || ::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &st) != 0) return false;
  return st.st_dev == host->first && st.st_ino == host->second;
}

ExitStatus decode_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

// ---- starting a child ----
//
// A child starts as posix_spawn starts one: cloned with the host's memory
// shared (CLONE_VM) and the calling thread held until the child has called
// execve or ended (CLONE_VFORK), so that no page table of the large host is
// copied (a fork of the host, with the toolkit and the web engine, measured
// 38-46 ms for an agent's start in the window). What posix_spawn cannot do is
// the first step here: the child writes itself into its cgroup's cgroup.procs
// before anything else, so the program's first instruction already runs in
// the cgroup and nothing it starts leaves it but by moving itself. (clone3's
// CLONE_INTO_CGROUP would do the same from the host's side without the
// kernel's migration lock, but glibc 2.36 has no clone3 wrapper that runs the
// child on a stack of its own, and a hand-written one is machine code per
// architecture; the move and the cgroup's making measured 1.7 ms more per
// start, 3.0 against 1.2 ms, on a loaded machine.)
//
// The child runs on the host's memory: it only makes system calls, touches
// nothing but the plan, and reports a failure in `error` before it ends.

struct ChildPlan {
  const char* path = nullptr;  // none: the child ends once in its cgroup (a probe)
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  int stdio[3] = {-1, -1, -1};     // descriptors above 2 that become 0, 1 and 2
  const char* terminal = nullptr;  // opened after setsid as 0, 1 and 2
  bool new_session = false;
  int cgroup_procs = -1;  // the cgroup.procs the child writes itself into first
  volatile int error = 0;
};

// The kernel's sigset: 64 signals.
constexpr unsigned long kAllSignals = ~0UL;
constexpr unsigned long kNoSignals = 0UL;
constexpr int kKernelSignals = 64;

[[noreturn]] void child_failed(ChildPlan& plan, int code) {
  plan.error = code ? code : EINVAL;
  ::_exit(127);
}

int child_main(void* arg) {
  ChildPlan& plan = *static_cast<ChildPlan*>(arg);
  if (plan.cgroup_procs >= 0 && ::write(plan.cgroup_procs, "0", 1) != 1) child_failed(plan, errno);
  if (!plan.path) ::_exit(0);
  // Every signal at its default: what the host handles, the program must
  // not run the host's handler for, and what the host ignores (SIGPIPE) the
  // program gets as usual. A zeroed kernel sigaction is SIG_DFL.
  for (int sig = 1; sig <= kKernelSignals; ++sig) {
    unsigned long action[4] = {0, 0, 0, 0};
    ::syscall(SYS_rt_sigaction, sig, action, nullptr, sizeof(unsigned long));
  }
  if (plan.new_session && ::setsid() < 0) child_failed(plan, errno);
  if (plan.terminal) {
    // The first terminal a session leader opens becomes its controlling one.
    const int fd = ::open(plan.terminal, O_RDWR);
    if (fd < 0) child_failed(plan, errno);
    for (int i = 0; i < 3; ++i)
      if (fd != i && ::dup2(fd, i) < 0) child_failed(plan, errno);
    if (fd > 2) ::close(fd);
  } else {
    for (int i = 0; i < 3; ++i)
      if (plan.stdio[i] >= 0 && ::dup2(plan.stdio[i], i) < 0) child_failed(plan, errno);
  }
  // Whatever another part of the host opened without close-on-exec stays out
  // of the child too.
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    for (int fd = 3; fd < 65536; ++fd) ::close(fd);
  }
  if (plan.cwd && ::chdir(plan.cwd) < 0) child_failed(plan, errno);
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &kNoSignals, nullptr, sizeof(unsigned long));
  ::execve(plan.path, plan.argv, plan.envp);
  child_failed(plan, errno);
}

// The stack the child runs on until its execve.
constexpr size_t kChildStack = 64 * 1024;

// Starts the child of `plan`; fails with the error of the step that failed in
// the child (which has then ended and been reaped).
Result<pid_t> start_child(ChildPlan& plan) {
  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return os_err(errno);
  // No handler of the host may run in the child before its execve, the
  // library's own signals included: all are blocked around the clone.
  unsigned long old_mask = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &kAllSignals, &old_mask, sizeof(unsigned long));
  plan.error = 0;
  const pid_t pid = ::clone(child_main, static_cast<char*>(stack) + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int clone_error = errno;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old_mask, nullptr, sizeof(unsigned long));
  ::munmap(stack, kChildStack);
  if (pid < 0) return os_err(clone_error);
  if (plan.error != 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return os_err(plan.error);
  }
  return pid;
}

// The page a start belongs to: the calling page's, else the page shown.
std::uint64_t start_page(const HostChildren& children) { return calling_page().value_or(children.page); }

// Why a start of `role` for `page` is refused now, if it is (the lock held).
const char* start_refusal(const HostChildren& children, ProcessRole role, std::uint64_t page) {
  if (role != ProcessRole::Session) return nullptr;
  if (children.closing) return kHostClosing;
  if (page < children.first_live_page) return kStartForReplacedPage;
  return nullptr;
}

std::string page_cgroup_name(std::uint64_t page) { return "page-" + std::to_string(page); }

// A number that is all of `text`.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t n = 0;
  const char* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, n);
  if (text.empty() || ec != std::errc{} || at != end) return std::nullopt;
  return n;
}

// The page of a page's cgroup name (page_cgroup_name); nullopt for another name.
std::optional<std::uint64_t> page_of_cgroup_name(std::string_view name) {
  constexpr std::string_view kPrefix = "page-";
  if (name.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  return whole_number(name.substr(kPrefix.size()));
}

// Makes the cgroup of a new Session child of `page` (the lock held).
Result<std::string> make_child_cgroup(HostChildren& children, std::uint64_t page) {
  const std::string page_folder = *children.run_cgroup + "/" + page_cgroup_name(page);
  if (auto made = cgroup::make(page_folder); !made) return err("cannot make the page's cgroup: " + made.error());
  const std::string folder = page_folder + "/" + std::to_string(++children.next_cgroup);
  if (auto made = cgroup::make(folder); !made) return err("cannot make the process's cgroup: " + made.error());
  return folder;
}

}  // namespace

Result<ChildProcess> spawn_process(const SpawnOptions& opts) {
  auto program = resolve_program(opts);
  if (!program) return std::move(program).take_error();

  if (opts.cwd) {
    // Checked here too so that the common failure starts no child; the
    // child's chdir remains the real test.
    struct stat st;
    if (::stat(opts.cwd->c_str(), &st) != 0) return os_err(errno);
    if (!S_ISDIR(st.st_mode)) return os_err(ENOTDIR);
  }

  // The child's end and the parent's end of each standard stream.
  Fd child_fd[3];
  Fd parent_fd[3];
  const Stdio modes[3] = {opts.in, opts.out, opts.err};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::Null) {
      int fd = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0) return os_err(errno);
      child_fd[i].reset(fd);
    } else if (modes[i] == Stdio::Pipe) {
      auto p = make_pipe();
      if (!p) return std::move(p).take_error();
      if (i == 0) {
        child_fd[i] = std::move(p->read);
        parent_fd[i] = std::move(p->write);
      } else {
        child_fd[i] = std::move(p->write);
        parent_fd[i] = std::move(p->read);
      }
    }
  }
  // The ends the child gets sit above 2, so that putting them in place as its
  // standard streams cannot overwrite one another.
  for (auto& f : child_fd) {
    if (f && f.get() <= 2) {
      int moved = ::fcntl(f.get(), F_DUPFD_CLOEXEC, 3);
      if (moved < 0) return os_err(errno);
      f.reset(moved);
    }
  }

  std::vector<std::string> argv_s;
  argv_s.push_back(opts.program);
  for (const auto& a : opts.args) argv_s.push_back(a);
  std::vector<char*> argv = c_array(argv_s);
  const bool own_session = opts.new_session || opts.role == ProcessRole::Session || opts.terminal.has_value();

  ChildPlan plan;
  plan.path = program->c_str();
  plan.argv = argv.data();
  plan.cwd = opts.cwd ? opts.cwd->c_str() : nullptr;
  plan.terminal = opts.terminal ? opts.terminal->c_str() : nullptr;
  plan.new_session = own_session;
  for (int i = 0; i < 3; ++i) plan.stdio[i] = child_fd[i] ? child_fd[i].get() : -1;

  pid_t pid = -1;
  {
    // The children's lock is held across the start, so that the child is
    // recorded with its role and page before the orphans' reaper can see it.
    HostChildren& children = host_children();
    std::lock_guard<std::mutex> g(children.m);
    const std::uint64_t page = start_page(children);
    if (const char* refusal = start_refusal(children, opts.role, page)) return err(refusal);
    std::vector<std::string> env_s = child_environment(opts, page);
    std::vector<char*> envp = c_array(env_s);
    plan.envp = envp.data();
    Recorded record{opts.role, page, {}};
    Fd procs;
    if (opts.role == ProcessRole::Session && children.run_cgroup) {
      auto folder = make_child_cgroup(children, page);
      if (!folder) return std::move(folder).take_error();
      record.cgroup = std::move(folder.value());
      procs.reset(::open((record.cgroup + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
      if (!procs) {
        const int code = errno;
        (void)cgroup::remove(record.cgroup);
        return os_err(code);
      }
      plan.cgroup_procs = procs.get();
    }
    auto started = start_child(plan);
    if (!started) {
      if (!record.cgroup.empty()) (void)cgroup::remove(record.cgroup);
      return std::move(started).take_error();
    }
    pid = *started;
    children.started[pid] = std::move(record);
  }
  for (auto& f : child_fd) f.reset();

  ChildProcess child;
  child.pid = pid;
  child.group_leader = own_session;
  child.stdin_fd = std::move(parent_fd[0]);
  child.stdout_fd = std::move(parent_fd[1]);
  child.stderr_fd = std::move(parent_fd[2]);
  return child;
}

Result<ExitStatus> ChildProcess::wait() {
  if (status) return *status;
  if (pid <= 0) return os_err(ECHILD);
  auto reaped = reap_child(pid, true);
  if (!reaped) return std::move(reaped).take_error();
  status = **reaped;
  return *status;
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (status) return std::optional<ExitStatus>(*status);
  if (pid <= 0) return os_err(ECHILD);
  auto reaped = reap_child(pid, false);
  if (!reaped) return std::move(reaped).take_error();
  if (*reaped) status = **reaped;
  return *reaped;
}

Status ChildProcess::kill() {
  // Once reaped, the pid may already name another process: leave it alone.
  if (status || pid <= 0) return ok_status();
  // In a cgroup of its own, whatever it started ends with it, wherever it
  // went; the child itself is signalled too, as it may have left its cgroup.
  (void)signal_child_cgroup(pid, SIGKILL);
  if (group_leader && ::kill(-pid, SIGKILL) == 0) return ok_status();
  if (::kill(pid, SIGKILL) != 0) return os_err(errno);
  return ok_status();
}

SigpipeHold::SigpipeHold() {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
  sigset_t pending;
  sigpending(&pending);
  was_pending_ = sigismember(&pending, SIGPIPE);
}

SigpipeHold::~SigpipeHold() {
  if (raised_ && !was_pending_) {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    timespec zero{0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

Status write_all_fd(int fd, std::string_view data, std::chrono::milliseconds stall) {
  SigpipeHold hold;
  int flags = ::fcntl(fd, F_GETFL);
  const bool bounded = stall.count() > 0;
  if (bounded && flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);

  int failure = 0;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      failure = EIO;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN && bounded) {
      pollfd p{fd, POLLOUT, 0};
      int r;
      do {
        r = ::poll(&p, 1, static_cast<int>(stall.count()));
      } while (r < 0 && errno == EINTR);
      if (r == 0) {
        failure = ETIMEDOUT;
        break;
      }
      if (r < 0) {
        failure = errno;
        break;
      }
      continue;  // writable, or an error that the next write reports
    }
    failure = errno;
    break;
  }

  if (bounded && flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags);
  if (failure == EPIPE) hold.raised();
  if (failure) return os_err(failure);
  return ok_status();
}

std::string read_to_end(int fd) {
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;

// What is left until `until`, in whole milliseconds rounded up (for poll):
// zero once it has passed.
int millis_left(Clock::time_point until) {
  const auto left = until - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, std::numeric_limits<int>::max()));
}

// Waits until the child `pid` has ended or `until` passes; whether it ended.
bool ended_by(pid_t pid, const Fd& watch, Clock::time_point until) {
  for (;;) {
    if (has_exited(pid)) return true;
    const int left = millis_left(until);
    if (left == 0) return false;
    if (watch) {
      pollfd p{watch.get(), POLLIN, 0};
      (void)::poll(&p, 1, left);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 10)));
    }
  }
}

// How /proc names the pipe that `fd` is an end of ("pipe:[<inode>]").
std::string pipe_name(const Fd& fd) {
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0) return {};
  return "pipe:[" + std::to_string(st.st_ino) + "]";
}

// Whether the process holds an end of one of the pipes.
bool holds_pipe(pid_t pid, const std::vector<std::string>& pipes) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return false;
  bool holds = false;
  char target[64];
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) == sizeof target) continue;
    const std::string_view link(target, static_cast<size_t>(n));
    for (const auto& p : pipes) holds = holds || link == p;
    if (holds) break;
  }
  ::closedir(d);
  return holds;
}

// How long the processes of an overdue run are listed again while they are
// being stopped, at most.
constexpr std::chrono::seconds kOverdueListing{1};
// How long an overdue child has to end once killed before its reaping is left
// to a thread of its own: one in an uninterruptible wait (a stuck mount) ends
// only when that wait does.
constexpr std::chrono::seconds kOverdueReap{1};

// Ends a run's child with everything of it: what shares its group or its
// cgroup, what is below it, and what below the host holds one of the run's
// `pipes`. Those pipes were made for this child alone (every other child
// closes what it did not ask for), so whoever holds one is of this run: a
// descendant that forked away into a session of its own and lost its parent,
// which neither the group nor parent links find; but not a child the host is
// starting (runs_host_image), which holds them only until its exec.
// Everything found is stopped first, so that none of it starts another
// process or hands a pipe on between the listing and the kill.
void end_run(ChildProcess& child, const std::vector<std::string>& pipes) {
  const pid_t pid = child.pid;
  (void)signal_child_cgroup(pid, SIGSTOP);
  ::kill(child.group_leader ? -pid : pid, SIGSTOP);
  std::set<pid_t> found;
  bool fresh = true;
  auto stop = [&](pid_t p) {
    if (p == pid || !found.insert(p).second) return;
    ::kill(p, SIGSTOP);
    fresh = true;
  };
  const auto until = Clock::now() + kOverdueListing;
  while (fresh && Clock::now() < until) {
    fresh = false;
    for (pid_t p : descendants_of(pid)) stop(p);
    if (pipes.empty()) continue;
    for (pid_t p : descendants_of(::getpid())) {
      if (p == pid || found.count(p) || !holds_pipe(p, pipes) || runs_host_image(p)) continue;
      stop(p);
      for (pid_t below : descendants_of(p)) stop(below);
    }
  }
  (void)child.kill();
  for (pid_t p : found) ::kill(p, SIGKILL);
}

// The program as a failure names it: the last part of its path.
std::string_view program_name(std::string_view program) {
  const size_t slash = program.rfind('/');
  return slash == std::string_view::npos ? program : program.substr(slash + 1);
}

Error overdue(const SpawnOptions& opts, const Deadline& deadline) {
  return err(std::string(program_name(opts.program)) + " did not finish within " + duration_text(deadline.limit));
}

// What a run reads at once: a pipe's whole room.
constexpr size_t kReadChunk = 64 * 1024;

// Takes `n` more bytes of a stream into `into` within `bound`; false when they
// pass a bound that fails. The text's room grows by doubling, as a string's
// does, but never past the bound, so that a stream held at its bound takes no
// more than it.
bool take_within(std::string& into, bool& cut, const StreamBound& bound, const char* bytes, size_t n) {
  if (bound.past == StreamBound::Past::Fail) {
    if (n > bound.bytes - into.size()) return false;
    if (into.size() + n > into.capacity())
      into.reserve(std::min(bound.bytes, std::max(into.size() + n, 2 * into.capacity())));
    into.append(bytes, n);
    return true;
  }
  if (n >= bound.bytes) {
    cut = cut || n > bound.bytes || !into.empty();
    into.assign(bytes + (n - bound.bytes), bound.bytes);
    return true;
  }
  if (n > bound.bytes - into.size()) {
    into.erase(0, into.size() + n - bound.bytes);
    cut = true;
  }
  into.append(bytes, n);
  return true;
}

}  // namespace

Error wrote_too_much(const SpawnOptions& opts, const StreamBound& bound, bool error_stream) {
  return err(std::string(program_name(opts.program)) + " wrote more than " + size_text(bound.bytes) +
             (error_stream ? " of error output" : " of output"));
}

Result<Output> run_to_completion(SpawnOptions opts, const std::optional<std::string>& input,
                                 const std::optional<Deadline>& deadline, const OutputBounds& bounds,
                                 const std::optional<ProgressWatch>& progress) {
  if (deadline && millis_left(deadline->until) == 0) return overdue(opts, *deadline);
  opts.in = input ? Stdio::Pipe : Stdio::Null;
  opts.out = Stdio::Pipe;
  opts.err = Stdio::Pipe;
  auto started = spawn_process(opts);
  if (!started) return std::move(started).take_error();
  ChildProcess child = std::move(started.value());

  Output result;
  Fd in = std::move(child.stdin_fd);
  Fd out = std::move(child.stdout_fd);
  Fd errfd = std::move(child.stderr_fd);
  // A run that may be ended early (a deadline, a bound that fails) watches
  // the child's end too: it may close its output and go on running, and what
  // it left may hold its output open after it.
  auto may_fail = [](const StreamBound& b) {
    return b.past == StreamBound::Past::Fail && b.bytes != StreamBound::kUnbounded;
  };
  // A run with a time to keep (a deadline, a watch on its progress) wakes for
  // it, not only for output, until the child has ended.
  const bool timed = deadline || progress;
  const bool may_end_early = timed || may_fail(bounds.out) || may_fail(bounds.err);
  Fd watch;
  std::vector<std::string> pipes;
  bool ended = false;
  if (may_end_early) {
    watch = open_pidfd(child.pid);
    for (const Fd* fd : {&in, &out, &errfd})
      if (auto name = pipe_name(*fd); !name.empty()) pipes.push_back(std::move(name));
  }
  std::string_view pending = input ? std::string_view(*input) : std::string_view();
  if (in) {
    int fl = ::fcntl(in.get(), F_GETFL);
    ::fcntl(in.get(), F_SETFL, fl | O_NONBLOCK);
    if (pending.empty()) in.reset();
  }

  std::optional<SigpipeHold> hold(std::in_place);

  bool late = false;
  bool stalled = false, past_most = false;  // what the progress watch saw
  std::uint64_t seen = progress ? progress->measure() : 0;
  Clock::time_point moved = Clock::now();
  Clock::time_point next_look = moved + (progress ? progress->every : std::chrono::milliseconds(0));
  std::optional<bool> past_bound;  // set (to whether it is standard error) once a stream passed a bound that fails
  std::string buf(kReadChunk, '\0');
  while (out || errfd || in || (timed && !ended)) {
    int timeout = -1;
    if (progress) {
      const auto now = Clock::now();
      if (now >= next_look) {
        const std::uint64_t measured = progress->measure();
        if (measured != seen) {
          seen = measured;
          moved = now;
        }
        next_look = now + progress->every;
        if (measured > progress->most) {
          past_most = true;
          break;
        }
      }
      if (millis_left(moved + progress->within) == 0) {
        stalled = true;
        break;
      }
      timeout = millis_left(next_look);
    }
    if (deadline) {
      const int left = millis_left(deadline->until);
      if (left == 0) {
        late = true;
        break;
      }
      timeout = timeout < 0 ? left : std::min(timeout, left);
    }
    if (timed && !ended && !watch) timeout = std::min(timeout, 10);
    pollfd fds[4];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out) idx_out = n, fds[n++] = {out.get(), POLLIN, 0};
    if (errfd) idx_err = n, fds[n++] = {errfd.get(), POLLIN, 0};
    if (in) idx_in = n, fds[n++] = {in.get(), POLLOUT, 0};
    if (timed && !ended && watch) fds[n++] = {watch.get(), POLLIN, 0};
    int r = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (!timed) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the deadline or the watch still holds
      continue;
    }
    auto drain = [&](int idx, Fd& fd, std::string& into, bool& cut, const StreamBound& bound, bool error_stream) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd.get(), buf.data(), buf.size());
      if (got > 0) {
        if (!take_within(into, cut, bound, buf.data(), static_cast<size_t>(got))) past_bound = error_stream;
      } else if (!(got < 0 && (errno == EINTR || errno == EAGAIN))) {
        fd.reset();
      }
    };
    drain(idx_out, out, result.out, result.out_cut, bounds.out, false);
    if (past_bound) break;
    drain(idx_err, errfd, result.err, result.err_cut, bounds.err, true);
    if (past_bound) break;
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in.get(), pending.data(), pending.size());
      if (w > 0) {
        pending.remove_prefix(static_cast<size_t>(w));
        if (pending.empty()) in.reset();
      } else if (!(w < 0 && (errno == EINTR || errno == EAGAIN))) {
        if (w < 0 && errno == EPIPE) hold->raised();
        in.reset();  // the child stopped reading: its output still counts
      }
    }
    if (timed && !ended) ended = has_exited(child.pid);
  }

  if (late || stalled || past_most || past_bound) {
    end_run(child, pipes);
    // Whatever still holds the pipes, the run reads no more of them.
    in.reset();
    out.reset();
    errfd.reset();
    hold.reset();
    if (ended_by(child.pid, watch, Clock::now() + kOverdueReap)) {
      (void)child.wait();
    } else {
      start_detached([pid = child.pid] { (void)reap_child(pid, true); });
    }
    if (past_bound) return wrote_too_much(opts, *past_bound ? bounds.err : bounds.out, *past_bound);
    if (past_most) return wrote_too_much(opts, StreamBound{static_cast<std::size_t>(progress->most)});
    if (stalled)
      return err(std::string(program_name(opts.program)) + " made no progress within " +
                 duration_text(progress->within));
    return overdue(opts, *deadline);
  }
  hold.reset();

  auto st = child.wait();
  if (!st) return std::move(st).take_error();
  result.status = *st;
  return result;
}

std::optional<ProcessEntry> process_entry(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return std::nullopt;
  // The name may hold anything; after its closing parenthesis come state,
  // ppid, pgrp, session, and the start time as the 20th field after it.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcessEntry e;
  e.pid = pid;
  long ppid, group, session;
  if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld %ld %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                  &e.state, &ppid, &group, &session, &e.start) != 5)
    return std::nullopt;
  e.parent = static_cast<pid_t>(ppid);
  e.group = static_cast<pid_t>(group);
  e.session = static_cast<pid_t>(session);
  return e;
}

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    if (auto entry = process_entry(static_cast<pid_t>(pid))) out.push_back(*entry);
  }
  ::closedir(d);
  return out;
}

std::optional<std::string> environment_value(pid_t pid, std::string_view name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string item;
  while (std::getline(f, item, '\0'))
    if (item.size() > name.size() && item.compare(0, name.size(), name) == 0 && item[name.size()] == '=')
      return item.substr(name.size() + 1);
  return std::nullopt;
}

bool environment_has(pid_t pid, std::string_view entry) {
  const size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return false;
  const auto value = environment_value(pid, entry.substr(0, eq));
  return value && *value == entry.substr(eq + 1);
}

Result<std::string> run_for_text(SpawnOptions opts, ErrorText error_text, const std::optional<Deadline>& deadline,
                                 const OutputBounds& bounds) {
  auto run = run_to_completion(std::move(opts), std::nullopt, deadline, bounds);
  if (!run) return std::move(run).take_error();
  if (run->status.success()) return lossy_utf8(run->out);
  std::string_view kept = run->err;
  // A kept end starts anywhere in a line, or in a character: from the next line on.
  if (const size_t line = kept.find('\n'); run->err_cut && line != std::string_view::npos) kept.remove_prefix(line + 1);
  std::string text = lossy_utf8(kept);
  if (error_text == ErrorText::Trimmed) text = std::string(trim(text));
  return err(std::move(text));
}

Status run_detached(const std::string& program, const std::vector<std::string>& args,
                    const std::optional<std::string>& cwd) {
  SpawnOptions o;
  o.program = program;
  o.args = args;
  o.cwd = cwd;
  o.new_session = true;
  o.role = ProcessRole::Lasting;  // the user's browser, files or terminal outlive the host
  auto started = spawn_process(o);
  if (!started) return std::move(started).take_error();
  pid_t pid = started->pid;
  start_detached([pid] { (void)reap_child(pid, true); });
  return ok_status();
}

// ---- the host's children and their descendants ----

Fd open_pidfd(pid_t pid) {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);  // close-on-exec by itself
  return fd < 0 ? Fd() : Fd(static_cast<int>(fd));
}

bool has_exited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
  return info.si_pid == pid;
}

Result<std::optional<ExitStatus>> reap_child(pid_t pid, bool block) {
  for (;;) {
    if (block) {
      // Waits for the end without reaping: the reaping and the forgetting of
      // the record happen together, under the lock.
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0)
        if (errno != EINTR) return os_err(errno);
    }
    HostChildren& children = host_children();
    std::lock_guard<std::mutex> g(children.m);
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return os_err(errno);
    if (r == pid) {
      if (auto it = children.started.find(pid); it != children.started.end()) {
        // What the child started may still run in its cgroup: the cgroup goes
        // once empty (reap_orphans), or with its page.
        if (!it->second.cgroup.empty()) children.released.push_back(std::move(it->second.cgroup));
        children.started.erase(it);
      }
      return std::optional<ExitStatus>(decode_status(st));
    }
    if (!block) return std::optional<ExitStatus>();
  }
}

void refuse_session_starts() {
  HostChildren& children = host_children();
  std::lock_guard<std::mutex> g(children.m);
  children.closing = true;
}

bool session_cgroups() {
  HostChildren& children = host_children();
  std::lock_guard<std::mutex> g(children.m);
  return children.run_cgroup.has_value();
}

void reap_orphans() {
  const pid_t own_group = ::getpgrp();
  // A zombie in the host's own process group is the web engine's or the
  // toolkit's, whose owners wait for it by its pid.
  auto ended_orphan = [own_group](pid_t pid) {
    const auto e = process_entry(pid);
    return e && e->state == 'Z' && e->group != own_group;
  };
  std::vector<pid_t> ended;
  for (pid_t pid : direct_children())
    if (ended_orphan(pid)) ended.push_back(pid);
  HostChildren& children = host_children();
  std::vector<std::string> released;
  {
    std::lock_guard<std::mutex> g(children.m);
    for (pid_t pid : ended) {
      // A recorded child is reaped by its owner. Looked at again under the lock:
      // the pid may have been reaped and taken by a new child meanwhile.
      if (children.started.count(pid) || !ended_orphan(pid)) continue;
      (void)::waitpid(pid, nullptr, WNOHANG);
    }
    released.swap(children.released);
  }
  std::vector<std::string> kept;
  for (auto& folder : released)
    if (!cgroup::remove(folder)) kept.push_back(std::move(folder));
  if (!kept.empty()) {
    std::lock_guard<std::mutex> g(children.m);
    for (auto& folder : kept) children.released.push_back(std::move(folder));
  }
}

bool signal_child_cgroup(pid_t pid, int sig) {
  std::string folder;
  {
    HostChildren& children = host_children();
    std::lock_guard<std::mutex> g(children.m);
    auto it = children.started.find(pid);
    if (it == children.started.end() || it->second.cgroup.empty()) return false;
    folder = it->second.cgroup;
  }
  if (sig == SIGKILL) return cgroup::kill(folder).ok();
  for (pid_t p : cgroup::processes(folder)) ::kill(p, sig);
  return true;
}

// ---- the end of a page's processes ----

namespace {


// How long the stop by signals waits between two listings that found nothing
// new to stop, for the stops sent to take effect.
constexpr std::chrono::milliseconds kStopPass{1};
// How often the cgroups are looked at while waiting for them to empty.
constexpr std::chrono::milliseconds kEmptyPoll{5};

}  // namespace

namespace {

// The processes below `top` by parent links. Where the kernel keeps no
// children lists, the tree comes from one listing, made at the first need and
// kept in `below` for the walks that follow.
std::vector<pid_t> walk_below(pid_t top, std::optional<std::unordered_map<pid_t, std::vector<pid_t>>>& below) {
  auto children_of_pid = [&below](pid_t pid) {
    if (!below) {
      if (auto listed = children_of(pid)) return *listed;
      below.emplace();
      for (const auto& p : list_processes()) (*below)[p.parent].push_back(p.pid);
    }
    auto it = below->find(pid);
    return it == below->end() ? std::vector<pid_t>() : it->second;
  };
  std::vector<pid_t> out;
  std::vector<pid_t> tree = children_of_pid(top);
  while (!tree.empty()) {
    const pid_t pid = tree.back();
    tree.pop_back();
    out.push_back(pid);
    const auto more = children_of_pid(pid);
    tree.insert(tree.end(), more.begin(), more.end());
  }
  return out;
}

}  // namespace

std::vector<pid_t> descendants_of(pid_t top) {
  std::optional<std::unordered_map<pid_t, std::vector<pid_t>>> below;
  return walk_below(top, below);
}

ProcessSweep ProcessSweep::pages_before(std::uint64_t page) {
  HostChildren& children = host_children();
  std::lock_guard<std::mutex> g(children.m);
  children.page = std::max(children.page, page);
  children.first_live_page = std::max(children.first_live_page, page);
  return ProcessSweep(page, children.run_cgroup.has_value());
}

ProcessSweep ProcessSweep::every_page() {
  HostChildren& children = host_children();
  std::lock_guard<std::mutex> g(children.m);
  return ProcessSweep(std::numeric_limits<std::uint64_t>::max(), children.run_cgroup.has_value());
}

std::vector<std::string> ProcessSweep::page_cgroups() const {
  std::optional<std::string> run;
  {
    HostChildren& children = host_children();
    std::lock_guard<std::mutex> g(children.m);
    run = children.run_cgroup;
  }
  std::vector<std::string> out;
  if (!run) return out;
  for (const auto& name : cgroup::below(*run))
    if (const auto page = page_of_cgroup_name(name); page && *page < before_) out.push_back(*run + "/" + name);
  return out;
}

namespace {

// Whether the cgroup at `path` (as path_of gives it) is `run` or below it.
bool within(const std::string& path, const std::string& run) {
  return path.size() >= run.size() && path.compare(0, run.size(), run) == 0 &&
         (path.size() == run.size() || path[run.size()] == '/');
}

}  // namespace

std::vector<ProcessEntry> ProcessSweep::left() const {
  std::vector<ProcessEntry> out;
  if (cgroups_) {
    for (const auto& folder : page_cgroups())
      for (pid_t pid : cgroup::processes(folder))
        if (auto e = process_entry(pid); e && e->state != 'Z') out.push_back(*e);
  }
  auto outside = by_parents();
  out.insert(out.end(), outside.begin(), outside.end());
  return out;
}

std::vector<ProcessEntry> ProcessSweep::by_parents() const {
  std::unordered_map<pid_t, Recorded> recorded;
  std::string run;  // the run's cgroup's path, in cgroup mode (kept once it is removed)
  {
    HostChildren& children = host_children();
    std::lock_guard<std::mutex> g(children.m);
    recorded = children.started;
    if (cgroups_) run = children.run_cgroup_path;
  }
  const pid_t own_group = ::getpgrp();
  std::optional<std::unordered_map<pid_t, std::vector<pid_t>>> below;
  // A process's place in the cgroups, with cgroups.
  auto cgroup_of = [&](pid_t pid) { return cgroups_ ? cgroup::path_of(pid) : std::nullopt; };
  // Whether a process at `path` is for the cgroups to end (in the run's cgroup).
  auto in_run = [&](const std::optional<std::string>& path) { return path && within(*path, run); };
  auto ending = [&](const ProcessEntry& top, const std::optional<std::string>& path) {
    if (auto r = recorded.find(top.pid); r != recorded.end())
      return r->second.role == ProcessRole::Session && r->second.page < before_;
    if (in_run(path)) {
      // An orphan still in the cgroups belongs to the page whose cgroup holds it.
      const std::string_view rest = std::string_view(*path).substr(run.size());  // "/page-<n>/<k>"
      const auto page = rest.empty() ? std::nullopt : page_of_cgroup_name(rest.substr(1, rest.find('/', 1) - 1));
      return page && *page < before_;
    }
    // An orphan re-parented to the host.
    if (top.group == own_group || is_web_engine(top.pid) || runs_host_image(top.pid) ||
        environment_has(top.pid, lasting_entry()))
      return false;
    if (auto page = environment_value(top.pid, kPageVariable))
      if (const auto n = whole_number(*page)) return *n < before_;
    if (auto r = recorded.find(top.session); r != recorded.end() && r->second.role == ProcessRole::Session)
      return r->second.page < before_;
    // Nothing links it to a page: it parted from its session with its
    // environment cleared (and, with cgroups, left them) while the ending
    // pages' processes were being asked to end, or before. Only a new
    // page's orphan that did all that in the short time of this stop is
    // taken for the old page's.
    return true;
  };
  std::vector<ProcessEntry> out;
  for (pid_t top : direct_children()) {
    const auto e = process_entry(top);
    if (!e || e->state == 'Z') continue;
    const auto path = cgroup_of(top);
    if (!ending(*e, path)) continue;
    // With cgroups only what left them: the rest is the page cgroups' to end.
    if (!in_run(path)) out.push_back(*e);
    for (pid_t pid : walk_below(top, below))
      if (const auto p = process_entry(pid); p && p->state != 'Z' && !in_run(cgroup_of(pid))) out.push_back(*p);
  }
  return out;
}

void ProcessSweep::signal(int sig) const {
  for (const auto& p : left()) ::kill(p.pid, sig);
}

bool ProcessSweep::ended() const {
  if (cgroups_) {
    for (const auto& folder : page_cgroups())
      if (cgroup::populated(folder)) return false;
  }
  return by_parents().empty();
}

void ProcessSweep::kill(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  if (!cgroups_) return stop_by_signals(deadline);

  // What left the cgroups is ended first, found below their processes while
  // those still run; then the cgroups; then what their end left behind.
  stop_by_signals(deadline);
  const auto folders = page_cgroups();
  for (const auto& folder : folders) (void)cgroup::kill(folder);
  for (;;) {
    bool empty = true;
    for (const auto& folder : folders) empty = empty && !cgroup::populated(folder);
    if (empty || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(kEmptyPoll);
  }
  stop_by_signals(deadline);
  for (const auto& folder : folders) (void)cgroup::remove(folder);
  HostChildren& children = host_children();
  std::lock_guard<std::mutex> g(children.m);
  if (before_ == std::numeric_limits<std::uint64_t>::max() && children.closing && children.run_cgroup &&
      cgroup::remove(*children.run_cgroup))
    children.run_cgroup.reset();
}

void ProcessSweep::stop_by_signals(std::chrono::steady_clock::time_point deadline) const {
  using Clock = std::chrono::steady_clock;
  // What is left is frozen first, so that none of it starts another process
  // between the listing and the kill.
  for (;;) {
    std::vector<ProcessEntry> seen;
    std::set<std::pair<pid_t, unsigned long long>> stopped;
    for (;;) {
      seen = by_parents();
      bool running = false, fresh = false;
      for (const auto& p : seen) {
        if (p.state == 'T' || p.state == 't') continue;
        running = true;
        ::kill(p.pid, SIGSTOP);
        fresh = stopped.insert({p.pid, p.start}).second || fresh;
      }
      if (!running || Clock::now() >= deadline) break;
      if (!fresh) std::this_thread::sleep_for(kStopPass);
    }
    if (seen.empty()) return;
    for (const auto& p : seen) ::kill(p.pid, SIGKILL);
    for (const auto& p : seen) ::kill(p.pid, SIGCONT);
    if (Clock::now() >= deadline) return;
    std::this_thread::sleep_for(kStopPass);
  }
}

// ---- the start ----

namespace {

// NAME-<pid>-<start time> of the run's cgroup.
std::string run_cgroup_name(pid_t pid, unsigned long long start) {
  return "nalvo-" + std::to_string(pid) + "-" + std::to_string(start);
}

// Ends and removes the cgroups of runs of the host that ended without
// removing theirs (a crash): what is left in them belonged to sessions that
// no page shows any more.
void clean_stale_runs(const std::string& folder) {
  for (const auto& name : cgroup::below(folder)) {
    long pid = 0;
    unsigned long long start = 0;
    int used = 0;
    if (std::sscanf(name.c_str(), "nalvo-%ld-%llu%n", &pid, &start, &used) != 2 ||
        static_cast<size_t>(used) != name.size())
      continue;
    if (const auto owner = process_entry(static_cast<pid_t>(pid)); owner && owner->start == start) continue;
    const std::string stale = folder + "/" + name;
    (void)cgroup::kill(stale);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (cgroup::populated(stale) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(kEmptyPoll);
    (void)cgroup::remove(stale);
  }
}

struct RunCgroup {
  std::string folder;  // in the cgroup2 file system
  std::string path;    // as /proc/<pid>/cgroup names it
};

// The run's cgroup, where this host may make cgroups, put a child in one and
// kill one; nullopt elsewhere.
std::optional<RunCgroup> make_run_cgroup() {
  if (const char* choice = std::getenv(kCgroupsVariable); choice && std::string_view(choice) == "off")
    return std::nullopt;
  const auto own = cgroup::own_folder();
  const auto own_path = cgroup::path_of(::getpid());
  if (!own || !own_path) return std::nullopt;
  clean_stale_runs(*own);
  const auto self = process_entry(::getpid());
  const std::string name = run_cgroup_name(::getpid(), self ? self->start : 0);
  const std::string run = *own + "/" + name;
  if (!cgroup::make(run)) return std::nullopt;
  // A probe child moves itself in and ends: the delegation of a desktop's
  // cgroups may allow the folder but not the move.
  bool usable = cgroup::can_kill(run);
  if (usable) {
    Fd procs(::open((run + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
    ChildPlan probe;
    probe.cgroup_procs = procs.get();
    auto started = procs ? start_child(probe) : Result<pid_t>(os_err(errno));
    usable = started.ok();
    if (started) {
      while (::waitpid(*started, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  if (!usable) {
    (void)cgroup::remove(run);
    return std::nullopt;
  }
  return RunCgroup{run, (*own_path == "/" ? "" : *own_path) + "/" + name};
}

}  // namespace

void adopt_orphans() {
  // Ones inherited from another run name that run, not this one.
  ::unsetenv(kLastingVariable);
  ::unsetenv(kPageVariable);
  (void)lasting_entry();
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  {
    auto run = make_run_cgroup();
    HostChildren& children = host_children();
    std::lock_guard<std::mutex> g(children.m);
    if (run) {
      children.run_cgroup = std::move(run->folder);
      children.run_cgroup_path = std::move(run->path);
    }
  }
  start_detached([] {
    pthread_setname_np(pthread_self(), "nalvo-reaper");
    for (;;) {
      std::this_thread::sleep_for(kOrphanReapInterval);
      reap_orphans();
    }
  });
}

}  // namespace nalvo
