#include "acp/acp.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <deque>

#include "acp/agent_lines.hpp"
#include "platform/child_session.hpp"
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

// {"id":…,"payload":" — an agent event's JSON text up to its payload's text.
std::string event_head(const std::string& id) {
  std::string head = "{\"id\":";
  append_json_string(head, id);
  head.append(",\"payload\":\"");
  return head;
}

// {"id":…,"payload":{"bytes":…,"jsonBytes":…,"limit":…,"idJson":…,"methodJson":…}}:
// an output line that was not delivered, with the JSON texts of its message's
// "id" and "method" as texts (left out when not found). The page reads them;
// the host only found them.
std::string skipped_event(const std::string& id, size_t limit, const AgentLines::Skipped& line) {
  std::string event = "{\"id\":";
  append_json_string(event, id);
  event.append(",\"payload\":{\"bytes\":").append(std::to_string(line.bytes));
  event.append(",\"jsonBytes\":").append(std::to_string(line.json_bytes));
  event.append(",\"limit\":").append(std::to_string(limit));
  if (!line.id.empty()) {
    event.append(",\"idJson\":");
    append_json_string(event, line.id);
  }
  if (!line.method.empty()) {
    event.append(",\"methodJson\":");
    append_json_string(event, line.method);
  }
  event.append("}}");
  return event;
}

// Where escaped JSON text may be cut at or before `max` bytes: never inside
// an escape or a character.
size_t escaped_cut(std::string_view esc, size_t max) {
  size_t i = 0;
  while (i < esc.size()) {
    const auto c = static_cast<unsigned char>(esc[i]);
    size_t n = 1;
    if (c == '\\')
      n = i + 1 < esc.size() && esc[i + 1] == 'u' ? 6 : 2;
    else if (c >= 0xF0)
      n = 4;
    else if (c >= 0xE0)
      n = 3;
    else if (c >= 0xC0)
      n = 2;
    if (i + n > max) break;
    i += n;
  }
  return i;
}

// The signal's name as the system's headers write it ("SIGKILL",
// "SIGRTMIN+2"); empty for a number the system does not name.
std::string signal_name(int sig) {
  if (sig >= SIGRTMIN && sig <= SIGRTMAX) return sig == SIGRTMIN ? "SIGRTMIN" : "SIGRTMIN+" + std::to_string(sig - SIGRTMIN);
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : std::string();
}

// ,"exit":{"code":N} or ,"exit":{"signal":N,"name":"SIG…"}
void append_exit_record(std::string& out, const ExitStatus& end) {
  if (end.signal) {
    out.append(",\"exit\":{\"signal\":").append(std::to_string(end.signal));
    if (std::string name = signal_name(end.signal); !name.empty()) {
      out.append(",\"name\":");
      append_json_string(out, name);
    }
    out.push_back('}');
  } else if (end.code >= 0) {
    out.append(",\"exit\":{\"code\":").append(std::to_string(end.code)).push_back('}');
  }
}

// The last error lines, kept as the JSON text they take in `acp:exit`, within
// kAcpStderrTailLines and kAcpStderrTailBytes.
class ErrorTail {
 public:
  void add(std::string_view escaped) {
    std::string line;
    if (escaped.size() > kAcpStderrTailBytes) {
      static constexpr std::string_view kCut = "\xE2\x80\xA6";  // …
      line.assign(escaped.substr(0, escaped_cut(escaped, kAcpStderrTailBytes - kCut.size())));
      line.append(kCut);
    } else {
      line.assign(escaped);
    }
    bytes_ += line.size();
    lines_.push_back(std::move(line));
    while (lines_.size() > kAcpStderrTailLines || bytes_ > kAcpStderrTailBytes) {
      bytes_ -= lines_.front().size();
      lines_.pop_front();
    }
  }
  // The lines joined by line feeds, written after `head`, then how the
  // process ended when that is known.
  std::string event(std::string head, const std::optional<ExitStatus>& end) const {
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (i) head.append("\\n");
      head.append(lines_[i]);
    }
    head.push_back('"');
    if (end) append_exit_record(head, *end);
    head.push_back('}');
    return head;
  }

 private:
  std::deque<std::string> lines_;
  size_t bytes_ = 0;
};

// The session's one thread: the engine relays both output streams line by
// line, writes the messages sent to the agent as it takes them, and notices
// the process's end (through a pidfd); the agent and what it left are ended
// and reaped, the output drains for a short grace, then the session is
// unregistered and `acp:exit` sent with the error tail. While the page has not
// taken enough of what the agent said, neither stream is read (the agent waits
// on its own writes, as it would in a terminal); everything else goes on.
void watch_agent(std::string id, std::weak_ptr<AcpManager> registry, std::shared_ptr<AcpSession> session, Fd out,
                 Fd err, AppHandle app) {
  pthread_setname_np(pthread_self(), "nalvo-agent");
  AgentProcess& process = *session->process;
  const std::shared_ptr<EventSource> events = app.source();
  const std::string head = event_head(id);
  ErrorTail tail;

  auto error_event = [&](std::string event) {
    tail.add(std::string_view(event).substr(head.size(), event.size() - head.size() - 2));
    events->emit(events::kAcpStderr, std::move(event));
  };
  auto error_text = [&](std::string_view text) {
    std::string event = head;
    append_json_escaped(event, text);
    event.append("\"}");
    error_event(std::move(event));
  };
  auto report_skipped = [&](const char* stream, size_t max, const AgentLines::Skipped& line) {
    error_text("agent " + std::string(stream) + " line of " + std::to_string(line.bytes) + " bytes (" +
               std::to_string(line.json_bytes) + " bytes as JSON text) not delivered: longer than the limit of " +
               std::to_string(max) + " bytes of JSON text");
  };
  AgentLines output_lines(
      head, kAcpMaxOutputLine, [&](std::string event) { events->emit(events::kAcpMessage, std::move(event)); },
      [&](const AgentLines::Skipped& line) {
        report_skipped("output", kAcpMaxOutputLine, line);
        // In the lines' order: the page answers what the line asked, or fails
        // its own request the line answered, before it reads the next line.
        events->emit(events::kAcpSkipped, skipped_event(id, kAcpMaxOutputLine, line));
      });
  AgentLines error_lines(head, kAcpMaxErrorLine, error_event, [&](const AgentLines::Skipped& line) {
    report_skipped("error", kAcpMaxErrorLine, line);
  });

  SessionOutput outputs[2] = {{std::move(out), &output_lines}, {std::move(err), &error_lines}};
  WatchedChild child{process.pid(),
                     [&] {
                       process.reap();
                       session->input->interrupt(kExited);
                     },
                     kAcpDrainGrace};
  run_child_session(*events, outputs, &session->input->queue(), std::move(child));

  session->input->interrupt(kExited);
  session->input->close();
  if (auto manager = registry.lock()) {
    if (auto sessions = manager->lock()) {
      auto it = (*sessions)->find(id);
      if (it != (*sessions)->end() && it->second == session) (*sessions)->erase(it);
    }
  }
  events->emit(events::kAcpExit, tail.event(head, process.exit_status()));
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
    auto reaped = reap_child(pid_, true);
    if (reaped && *reaped) status_ = **reaped;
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

std::optional<ExitStatus> AgentProcess::exit_status() {
  std::lock_guard<std::mutex> g(m_);
  return status_;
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
