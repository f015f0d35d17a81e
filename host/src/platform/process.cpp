#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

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

std::vector<std::string> child_environment(const SpawnOptions& o) {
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
  return out;
}

std::vector<char*> c_array(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The children the host started and has not reaped yet, with their roles.
// The lock is held across each start and each reaping, so that the orphans'
// reaper never takes a child that is being recorded or that its owner waits for.
struct HostChildren {
  std::mutex m;
  std::unordered_map<pid_t, ProcessRole> started;
  bool closing = false;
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

// The host's children, from each thread's list (a child belongs to the thread
// that started it, an orphan to the thread it was given to); from all of /proc
// where the kernel keeps no such lists.
std::vector<pid_t> direct_children() {
  std::vector<pid_t> out;
  bool listed = false;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(tasks)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/children");
      if (!f) continue;
      listed = true;
      pid_t pid;
      while (f >> pid) out.push_back(pid);
    }
    ::closedir(tasks);
  }
  if (!listed) {
    const pid_t self = ::getpid();
    for (const auto& p : list_processes())
      if (p.parent == self) out.push_back(p.pid);
  }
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

ExitStatus decode_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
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
  std::vector<std::string> env_s = child_environment(opts);
  std::vector<char*> argv = c_array(argv_s);
  std::vector<char*> envp = c_array(env_s);

  // posix_spawn rather than fork: the host is a large process (the toolkit and
  // the web engine), and fork copied its page tables on every start (measured
  // at 38-46 ms for an agent's start in the window), while posix_spawn shares
  // the memory until the exec. A failed exec or chdir is reported by
  // posix_spawn itself.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int rc = ::posix_spawn_file_actions_init(&actions);
  if (rc != 0) return os_err(rc);
  rc = ::posix_spawnattr_init(&attr);
  if (rc != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return os_err(rc);
  }
  for (int i = 0; i < 3 && rc == 0; ++i)
    if (child_fd[i]) rc = ::posix_spawn_file_actions_adddup2(&actions, child_fd[i].get(), i);
  // Whatever another part of the host opened without close-on-exec stays out
  // of the child too.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0 && opts.cwd) rc = ::posix_spawn_file_actions_addchdir_np(&actions, opts.cwd->c_str());
  // Signals the host ignores or handles go back to their defaults, none blocked.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  const bool own_session = opts.new_session || opts.role == ProcessRole::Session;
  if (own_session) flags |= POSIX_SPAWN_SETSID;
  if (rc == 0) rc = ::posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  {
    ChildStart start(opts.role);
    if (start.refused()) {
      rc = -1;
    } else {
      if (rc == 0) rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), envp.data());
      if (rc == 0) start.started(pid);
    }
  }
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc == -1) return err(kHostClosing);
  if (rc != 0) return os_err(rc);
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

Result<Output> run_to_completion(SpawnOptions opts, const std::optional<std::string>& input) {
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
  std::string_view pending = input ? std::string_view(*input) : std::string_view();
  if (in) {
    int fl = ::fcntl(in.get(), F_GETFL);
    ::fcntl(in.get(), F_SETFL, fl | O_NONBLOCK);
    if (pending.empty()) in.reset();
  }

  std::optional<SigpipeHold> hold(std::in_place);

  char buf[8192];
  while (out || errfd || in) {
    pollfd fds[3];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out) idx_out = n, fds[n++] = {out.get(), POLLIN, 0};
    if (errfd) idx_err = n, fds[n++] = {errfd.get(), POLLIN, 0};
    if (in) idx_in = n, fds[n++] = {in.get(), POLLOUT, 0};
    int r = ::poll(fds, static_cast<nfds_t>(n), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int idx, Fd& fd, std::string& into) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got > 0)
        into.append(buf, static_cast<size_t>(got));
      else if (!(got < 0 && (errno == EINTR || errno == EAGAIN)))
        fd.reset();
    };
    drain(idx_out, out, result.out);
    drain(idx_err, errfd, result.err);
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

bool environment_has(pid_t pid, std::string_view entry) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string item;
  while (std::getline(f, item, '\0'))
    if (item == entry) return true;
  return false;
}

Result<std::string> run_for_text(SpawnOptions opts, ErrorText error_text) {
  auto run = run_to_completion(std::move(opts));
  if (!run) return std::move(run).take_error();
  if (run->status.success()) return lossy_utf8(run->out);
  std::string text = lossy_utf8(run->err);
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
      children.started.erase(pid);
      return std::optional<ExitStatus>(decode_status(st));
    }
    if (!block) return std::optional<ExitStatus>();
  }
}

ChildStart::ChildStart(ProcessRole role) : role_(role) {
  HostChildren& children = host_children();
  children.m.lock();
  refused_ = role == ProcessRole::Session && children.closing;
}

ChildStart::~ChildStart() { host_children().m.unlock(); }

void ChildStart::started(pid_t pid) { host_children().started[pid] = role_; }

void refuse_session_starts() {
  HostChildren& children = host_children();
  std::lock_guard<std::mutex> g(children.m);
  children.closing = true;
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
  if (ended.empty()) return;
  HostChildren& children = host_children();
  std::lock_guard<std::mutex> g(children.m);
  for (pid_t pid : ended) {
    // A recorded child is reaped by its owner. Looked at again under the lock:
    // the pid may have been reaped and taken by a new child meanwhile.
    if (children.started.count(pid) || !ended_orphan(pid)) continue;
    (void)::waitpid(pid, nullptr, WNOHANG);
  }
}

std::vector<ProcessEntry> session_processes(const std::function<bool(const ProcessEntry& top)>& counts) {
  const pid_t self = ::getpid();
  const pid_t own_group = ::getpgrp();
  std::unordered_map<pid_t, ProcessRole> recorded;
  {
    HostChildren& children = host_children();
    std::lock_guard<std::mutex> g(children.m);
    recorded = children.started;
  }
  const std::vector<ProcessEntry> all = list_processes();
  std::unordered_map<pid_t, std::vector<size_t>> below;
  for (size_t i = 0; i < all.size(); ++i) below[all[i].parent].push_back(i);

  std::vector<ProcessEntry> out;
  for (size_t top : below[self]) {
    const ProcessEntry& p = all[top];
    bool sessions;
    if (auto r = recorded.find(p.pid); r != recorded.end())
      sessions = r->second == ProcessRole::Session;
    else  // an orphan re-parented to the host
      sessions = p.group != own_group && !is_web_engine(p.pid) && !environment_has(p.pid, lasting_entry());
    if (!sessions || (counts && !counts(p))) continue;
    std::vector<size_t> tree{top};
    while (!tree.empty()) {
      const size_t i = tree.back();
      tree.pop_back();
      if (all[i].state != 'Z') out.push_back(all[i]);
      if (auto it = below.find(all[i].pid); it != below.end())
        tree.insert(tree.end(), it->second.begin(), it->second.end());
    }
  }
  return out;
}

void adopt_orphans() {
  // One inherited from another run names that run, not this one.
  ::unsetenv(kLastingVariable);
  (void)lasting_entry();
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  start_detached([] {
    pthread_setname_np(pthread_self(), "nalvo-reaper");
    for (;;) {
      std::this_thread::sleep_for(kOrphanReapInterval);
      reap_orphans();
    }
  });
}

}  // namespace nalvo
