#include "acp/acp.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <deque>

#include "platform/host_events.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/thread.hpp"
#include "platform/uuid.hpp"

namespace nalvo {

namespace {

using Clock = std::chrono::steady_clock;

// Later sends after a message was cut short.
constexpr const char* kCutShort = "agent input closed: an earlier message was cut short";
// A send in progress when the agent's process ended.
constexpr const char* kExited = "agent write failed: agent exited";
// Read size per stream: a pipe's whole default capacity in one call.
constexpr size_t kReadSize = 64 * 1024;

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

int poll_timeout(Clock::duration left) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
}

// {"id":…,"payload":…}, written straight from the line: one copy of it.
std::string acp_event(const std::string& id, std::string_view payload) {
  std::string e;
  e.reserve(payload.size() + id.size() + 32);
  e.append("{\"id\":");
  append_json_string(e, id);
  e.append(",\"payload\":");
  append_json_string(e, payload);
  e.push_back('}');
  return e;
}

// Splits one stream of agent output into lines: decoded with invalid sequences
// replaced, trimmed at the end, blank lines skipped, a last line without a line
// feed included. A line longer than the cap is not kept at all: from the moment
// it passes the cap only its length is counted.
class AgentLines {
 public:
  explicit AgentLines(size_t max_bytes) : max_(max_bytes) {}

  template <class OnLine, class OnSkipped>
  void feed(std::string_view chunk, OnLine&& on_line, OnSkipped&& on_skipped) {
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      take(chunk.substr(0, nl));
      if (nl == std::string_view::npos) return;
      complete(on_line, on_skipped);
      chunk.remove_prefix(nl + 1);
    }
  }

  template <class OnLine, class OnSkipped>
  void finish(OnLine&& on_line, OnSkipped&& on_skipped) {
    if (!line_.empty() || skipped_ > 0) complete(on_line, on_skipped);
  }

 private:
  void take(std::string_view piece) {
    if (skipped_ > 0) {
      skipped_ += piece.size();
    } else if (line_.size() + piece.size() > max_) {
      skipped_ = line_.size() + piece.size();
      line_ = std::string();  // its memory goes now, not at the line's end
    } else {
      line_.append(piece);
    }
  }

  template <class OnLine, class OnSkipped>
  void complete(OnLine& on_line, OnSkipped& on_skipped) {
    if (skipped_ > 0) {
      on_skipped(skipped_, max_);
      skipped_ = 0;
      return;
    }
    std::string line = std::move(line_);
    line_ = std::string();
    if (!is_valid_utf8(line)) line = lossy_utf8(line);
    line.resize(trim_end(line).size());
    if (trim_start(line).empty()) return;
    on_line(std::move(line));
  }

  const size_t max_;
  std::string line_;
  size_t skipped_ = 0;  // length so far of a line over the cap
};

// One of the agent's two output streams as its session's thread reads it.
struct Stream {
  Fd fd;
  AgentLines lines;
  const char* name;
};

// Joins the error tail for `acp:exit`.
std::string joined(const std::deque<std::string>& tail) {
  std::string out;
  for (size_t i = 0; i < tail.size(); ++i) {
    if (i) out.push_back('\n');
    out.append(tail[i]);
  }
  return out;
}

// A descriptor that becomes readable when the process ends; none where the
// kernel has no pidfd (then the end is polled for).
Fd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  return Fd();
#endif
}

// Waits until the process has ended, without reaping it.
void wait_for_exit(const Fd& pidfd, pid_t pid) {
  if (pidfd) {
    pollfd p{pidfd.get(), POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    return;
  }
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

// Whether the process has ended (without reaping it), for kernels without pidfd.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// The session's one thread: relays both output streams line by line, writes
// the messages sent to the agent as it takes them, notices the process's end
// (through a pidfd), ends and reaps it, lets the output drain for a short
// grace, then unregisters the session and sends `acp:exit`. While the page has
// not taken enough of what the agent said, its output is not read (the agent
// waits on its own writes, as it would in a terminal); everything else goes on.
void watch_agent(std::string id, std::weak_ptr<AcpManager> registry, std::shared_ptr<AcpSession> session, Fd out,
                 Fd err, AppHandle app) {
  pthread_setname_np(pthread_self(), "nalvo-agent");
  AgentProcess& process = *session->process;
  WriteQueue& input = session->input->queue();
  const std::shared_ptr<EventSource> events = app.source();
  Fd pidfd = open_pidfd(process.pid());
  Stream streams[2] = {{std::move(out), AgentLines(kAcpMaxOutputLine), "output"},
                       {std::move(err), AgentLines(kAcpMaxErrorLine), "error"}};
  std::deque<std::string> tail;

  auto error_line = [&](std::string line) {
    if (tail.size() >= kAcpStderrTailLines) tail.pop_front();
    tail.push_back(line);
    events->emit(events::kAcpStderr, acp_event(id, line));
  };
  auto message_line = [&](std::string line) { events->emit(events::kAcpMessage, acp_event(id, line)); };
  auto skipped = [&](const char* stream) {
    return [&error_line, stream](size_t bytes, size_t max) {
      error_line("agent " + std::string(stream) + " line of " + std::to_string(bytes) +
                 " bytes not delivered: longer than the limit of " + std::to_string(max) + " bytes");
    };
  };
  auto end_stream = [&](int i) {
    if (i == 0)
      streams[0].lines.finish(message_line, skipped(streams[0].name));
    else
      streams[1].lines.finish(error_line, skipped(streams[1].name));
    streams[i].fd.reset();
  };

  std::vector<char> buf(kReadSize);
  bool reaped = false;
  // Once the agent has ended, how much longer its output may still come. It
  // runs down only while the output is being read.
  Clock::duration drain_left = kAcpDrainGrace;
  auto last = Clock::now();
  for (;;) {
    if (reaped && ((!streams[0].fd && !streams[1].fd) || drain_left <= Clock::duration::zero())) break;
    const bool room = events->has_room();
    input.hold_stall_clock(!room);
    pollfd fds[6];
    nfds_t n = 0;
    int stream_slot[2] = {-1, -1}, pid_slot = -1, out_slot = -1;
    if (room) {
      for (int i = 0; i < 2; ++i)
        if (streams[i].fd) stream_slot[i] = static_cast<int>(n), fds[n++] = {streams[i].fd.get(), POLLIN, 0};
    } else if (events->room_fd() >= 0) {
      fds[n++] = {events->room_fd(), POLLIN, 0};
    }
    if (!reaped && pidfd) pid_slot = static_cast<int>(n), fds[n++] = {pidfd.get(), POLLIN, 0};
    if (input.wake_fd() >= 0) fds[n++] = {input.wake_fd(), POLLIN, 0};
    if (input.wants_out()) out_slot = static_cast<int>(n), fds[n++] = {input.fd(), POLLOUT, 0};
    int timeout = input.timeout_ms();
    auto sooner = [&timeout](int t) {
      if (t >= 0 && (timeout < 0 || t < timeout)) timeout = t;
    };
    if (reaped && room) sooner(poll_timeout(drain_left));
    if (!reaped && !pidfd) sooner(50);
    const int r = ::poll(fds, n, timeout);
    const auto now = Clock::now();
    if (reaped && room) drain_left -= now - last;
    last = now;
    if (r < 0 && errno != EINTR) break;
    for (int i = 0; i < 2 && r > 0; ++i) {
      if (stream_slot[i] < 0 || !(fds[stream_slot[i]].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
      ssize_t got = ::read(streams[i].fd.get(), buf.data(), buf.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {  // end of stream, or a read error taken as one
        end_stream(i);
        continue;
      }
      std::string_view chunk(buf.data(), static_cast<size_t>(got));
      if (i == 0)
        streams[0].lines.feed(chunk, message_line, skipped(streams[0].name));
      else
        streams[1].lines.feed(chunk, error_line, skipped(streams[1].name));
    }
    input.serve(out_slot >= 0 && r > 0 ? fds[out_slot].revents : 0);
    const bool exited =
        !reaped && (pidfd ? (pid_slot >= 0 && r > 0 && (fds[pid_slot].revents & POLLIN)) : has_exited(process.pid()));
    if (exited) {
      process.reap();
      session->input->interrupt(kExited);
      reaped = true;
    }
  }
  for (int i = 0; i < 2; ++i)
    if (streams[i].fd) end_stream(i);
  if (!reaped) {
    // Only when polling failed: the session lasts until the process ends.
    wait_for_exit(pidfd, process.pid());
    process.reap();
  }
  session->input->interrupt(kExited);
  session->input->close();
  if (auto manager = registry.lock()) {
    if (auto sessions = manager->lock()) {
      auto it = (*sessions)->find(id);
      if (it != (*sessions)->end() && it->second == session) (*sessions)->erase(it);
    }
  }
  events->emit(events::kAcpExit, acp_event(id, joined(tail)));
  process.mark_ended();
}

}  // namespace

// ---- input ----

namespace {

std::string describe_send_failure(WriteQueue::Failure kind, int code, std::chrono::milliseconds limit) {
  switch (kind) {
    case WriteQueue::Failure::TooLong:
      return "agent write failed: the agent did not take the whole message within " + duration_text(limit);
    case WriteQueue::Failure::Stalled:
      return "agent write failed: " + os_error_text(ETIMEDOUT);
    case WriteQueue::Failure::System:
      break;
  }
  return "agent write failed: " + os_error_text(code);
}

}  // namespace

AgentInput::AgentInput(Fd fd) : queue_(std::move(fd), describe_send_failure, kCutShort) {}

void AgentInput::send(std::string payload, const SendLimits& limits, std::function<void(Status)> done) {
  queue_.send(std::move(payload), "\n", {limits.stall, limits.total}, std::move(done));
}

void AgentInput::interrupt(const std::string& why) { queue_.refuse(why); }

void AgentInput::close() { queue_.close(kExited); }

// ---- process ----

AgentProcess::AgentProcess(pid_t pid, std::string marker)
    : pid_(pid), marker_(std::move(marker)), start_(process_entry(pid).value_or(ProcessEntry{}).start) {}

void AgentProcess::signal_tree(int sig) {
  std::lock_guard<std::mutex> g(m_);
  signal_tree_locked(sig);
}

void AgentProcess::kill_group() {
  std::lock_guard<std::mutex> g(m_);
  if (reaped_) return;
  // Its cgroup, where the host makes them: what forked away from the agent too.
  (void)signal_child_cgroup(pid_, SIGKILL);
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

void AgentProcess::signal_tree_locked(int sig) {
  // Until it is reaped the agent's pid (and so its group and session id)
  // cannot name another process.
  if (reaped_) return;
  (void)signal_child_cgroup(pid_, sig);
  ::kill(-pid_, sig);
  ::kill(pid_, sig);
  const pid_t self = ::getpid();
  // Twice, to catch a process started between the listing and the signal.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& p : list_processes()) {
      if (p.pid == self || p.state == 'Z') continue;
      if (p.group == pid_ || p.session == pid_ || (p.start >= start_ && environment_has(p.pid, marker_)))
        ::kill(p.pid, sig);
    }
  }
}

void AgentProcess::reap() {
  {
    std::lock_guard<std::mutex> g(m_);
    if (reaped_) return;
    signal_tree_locked(SIGKILL);
    (void)reap_child(pid_, true);
    reaped_ = true;
  }
  cv_.notify_all();
}

bool AgentProcess::wait_reaped(Clock::time_point deadline) {
  std::unique_lock<std::mutex> g(m_);
  return cv_.wait_until(g, deadline, [this] { return reaped_; });
}

bool AgentProcess::wait_ended(Clock::time_point deadline) {
  std::unique_lock<std::mutex> g(m_);
  return cv_.wait_until(g, deadline, [this] { return ended_; });
}

void AgentProcess::mark_ended() {
  {
    std::lock_guard<std::mutex> g(m_);
    ended_ = true;
  }
  cv_.notify_all();
}

// ---- commands ----

Result<std::string> acp_spawn(const std::shared_ptr<AcpManager>& manager, const AppHandle& app,
                              const std::string& workspace, const std::optional<std::string>& program,
                              const std::optional<std::vector<std::string>>& args) {
  std::string id = new_uuid_v4();
  std::string chosen = program && !trim(*program).empty() ? *program : find_tool_program("nalvocode");
  std::vector<std::string> argv = args ? *args : std::vector<std::string>{"agent", "stdio"};

  // Held until the session is registered: its thread unregisters it at the
  // end, which must not come before.
  auto registry = manager->lock();
  if (!registry) return std::move(registry).take_error();
  if ((*registry)->closed) return err(kRegistryClosed);
  if (!starts_for_this_page(**registry)) return err(kPageReplaced);

  SpawnOptions o;
  o.program = chosen;
  o.args = argv;
  o.cwd = workspace;
  o.in = o.out = o.err = Stdio::Pipe;
  // No controlling terminal, and a process group of its own so that a kill
  // takes the agent's helpers along.
  o.new_session = true;
  o.env = {{kAcpSessionVariable, id}};
  auto started = spawn_process(o);
  if (!started) return err("failed to start `" + chosen + "`: " + started.error());
  ChildProcess child = std::move(started.value());
  if (!child.stdin_fd) return err("failed to open agent stdin");
  if (!child.stdout_fd) return err("failed to open agent stdout");
  if (!child.stderr_fd) return err("failed to open agent stderr");

  auto session = std::make_shared<AcpSession>();
  session->pid = child.pid;
  session->input = std::make_shared<AgentInput>(std::move(child.stdin_fd));
  session->process = std::make_shared<AgentProcess>(child.pid, std::string(kAcpSessionVariable) + "=" + id);
  start_detached(watch_agent, id, std::weak_ptr<AcpManager>(manager), session, std::move(child.stdout_fd),
                 std::move(child.stderr_fd), app);
  (**registry)[id] = std::move(session);
  return id;
}

void acp_send_later(AcpManager& manager, const std::string& id, std::string payload, const SendLimits& limits,
                    std::function<void(Status)> done) {
  std::shared_ptr<AgentInput> input;
  {
    auto registry = manager.lock();
    if (!registry) return done(std::move(registry).take_error());
    auto it = (*registry)->find(id);
    if (it == (*registry)->end() || !it->second->input) return done(err("ACP session not found"));
    input = it->second->input;
  }
  input->send(std::move(payload), limits, std::move(done));
}

Status acp_kill(AcpManager& manager, const std::string& id) {
  std::shared_ptr<AcpSession> session;
  {
    auto registry = manager.lock();
    if (!registry) return std::move(registry).take_error();
    auto node = (*registry)->extract(id);
    if (node.empty()) return ok_status();
    session = std::move(node.mapped());
  }
  if (session->input) session->input->interrupt(kAcpKilled);
  if (session->process) {
    // Failures are ignored: a process that has already ended counts as killed.
    session->process->kill_group();
    session->process->wait_reaped(Clock::now() + kAcpKillWait);
  }
  return ok_status();
}

void acp_interrupt(AcpManager& manager, const std::string& id) {
  auto registry = manager.lock();
  if (!registry) return;
  auto it = (*registry)->find(id);
  if (it != (*registry)->end() && it->second->input) it->second->input->interrupt(kAcpKilled);
}

}  // namespace nalvo
