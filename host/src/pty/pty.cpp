#include "pty/pty.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/child_session.hpp"
#include "platform/host_events.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/thread.hpp"
#include "platform/uuid.hpp"

namespace nalvo {

namespace {

using Sessions = std::unordered_map<BackendSessionId, std::shared_ptr<PtySession>>;

constexpr uint16_t kStartRows = 40;
constexpr uint16_t kStartCols = 120;
// How long the typed command of a new session may make no progress before
// the start gives up.
constexpr std::chrono::milliseconds kStall{5000};

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '\\' || ch == '"') out += '\\';
    out += ch;
  }
  return out + "\"";
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The terminal's program: $SHELL when set and valid text (even empty), else /bin/zsh.
std::string terminal_shell() {
  const char* v = std::getenv("SHELL");
  if (v && is_valid_utf8(v)) return v;
  return "/bin/zsh";
}

struct OpenedPty {
  PtyFd master;
  PtyFd slave;
  std::string slave_path;
};

Error open_error(const char* op, int code) {
  return err(std::string("failed to create pseudo terminal: ") + op + ": " + os_error_text(code));
}

Result<OpenedPty> open_pty(uint16_t rows, uint16_t cols) {
  OpenedPty p;
  p.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p.master) return open_error("posix_openpt", errno);
  if (::grantpt(p.master.get()) != 0) return open_error("grantpt", errno);
  if (::unlockpt(p.master.get()) != 0) return open_error("unlockpt", errno);
  char name[128];
  if (int e = ::ptsname_r(p.master.get(), name, sizeof name); e != 0) return open_error("ptsname_r", e);
  p.slave_path = name;
  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(p.master.get(), TIOCSWINSZ, &ws) != 0) return open_error("TIOCSWINSZ", errno);
  // Shared by every descriptor of the master: the writer must never block, and
  // the reader waits with poll instead.
  const int fl = ::fcntl(p.master.get(), F_GETFL);
  if (fl < 0 || ::fcntl(p.master.get(), F_SETFL, fl | O_NONBLOCK) != 0) return open_error("fcntl", errno);
  p.slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p.slave) return open_error("open", errno);
  return p;
}

Result<PtyFd> clone_fd(const PtyFd& fd) {
  PtyFd copy(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) return err(last_os_error());
  return copy;
}

// Starts the program on the terminal: a new session whose controlling terminal
// is the slave (opened by path right after setsid), standard streams on it,
// default signal dispositions, in `cwd` when given.
Result<PtyChild> start_on_terminal(const std::string& program, const std::string& slave_path,
                                   const std::optional<std::string>& cwd, const std::string& workspace) {
  SpawnOptions o;
  o.program = program;
  o.cwd = cwd;
  o.terminal = slave_path;
  o.role = ProcessRole::Session;
  // Without TERM, terminal programs such as `clear` refuse to run, and the
  // typed "clear && command" would never run; an empty one is as good as none.
  if (const char* term = std::getenv("TERM"); !term || !*term) o.env = {{"TERM", "xterm-256color"}};
  auto started = spawn_process(o);
  if (!started) {
    const std::string& why = started.error();
    if (why == kHostClosing || why == kStartForReplacedPage) return std::move(started).take_error();
    return err("posix_spawnp `" + debug_quoted(program) + "` in cwd `Some(" + debug_quoted(workspace) + ")` failed: " +
               why);
  }
  return PtyChild(started->pid);
}

// Processes whose session id is `sid`; zombies only when `with_zombies`.
std::vector<pid_t> session_members(pid_t sid, bool with_zombies = true) {
  std::vector<pid_t> out;
  for (const auto& p : list_processes())
    if (p.session == sid && (with_zombies || p.state != 'Z')) out.push_back(p.pid);
  return out;
}

// How a terminal write that failed is answered: the system's own text, as a
// blocking write would have failed.
std::string describe_write_failure(WriteQueue::Failure kind, int code, std::chrono::milliseconds) {
  switch (kind) {
    case WriteQueue::Failure::Stalled:
      return os_error_text(EAGAIN);
    case WriteQueue::Failure::TooLong:
      return os_error_text(ETIMEDOUT);
    case WriteQueue::Failure::System:
      break;
  }
  return os_error_text(code);
}

// What a write fails with once its terminal was killed or has ended, as a
// write to a terminal that is gone would.
std::string terminal_gone() { return os_error_text(EIO); }

void emit_ignoring_failure(const AppHandle& app, std::string_view event, std::string payload) {
  try {
    app.emit(event, std::move(payload));
  } catch (...) {
  }
}

}  // namespace

// ---- descriptors, writer, child ----

Status PtyChild::kill() {
  // Its cgroup, where the host makes them: what forked away from it too.
  if (pid_ > 0) (void)signal_child_cgroup(pid_, SIGKILL);
  return signal(SIGKILL);
}

Status PtyChild::signal(int sig) {
  if (pid_ <= 0) return ok_status();
  // The leader's group first, so that the shell starts no new job meanwhile;
  // then every member of the session, twice to catch a fork in between.
  int first_error = 0;
  if (::kill(-pid_, sig) != 0 && ::kill(pid_, sig) != 0) first_error = errno;
  for (int pass = 0; pass < 2; ++pass)
    for (pid_t p : session_members(pid_)) ::kill(p, sig);
  if (first_error) return err(os_error_text(first_error));
  return ok_status();
}

bool PtyChild::running() const { return pid_ > 0 && !session_members(pid_, false).empty(); }

void PtyChild::release() {
  const pid_t pid = std::exchange(pid_, -1);
  if (pid <= 0) return;
  start_detached([pid] { (void)reap_child(pid, true); });
}

// ---- output relay ----

std::string PtyOutputDecoder::feed(std::string_view bytes) {
  std::string text;
  mender_.feed(bytes, text);
  return text;
}

std::string serialize_pty_event(std::string_view id, std::string_view content) {
  // Written as the JSON library writes it, invalid UTF-8 mended the same way.
  if (!is_valid_utf8(id) || !is_valid_utf8(content)) return serialize_pty_event(lossy_utf8(id), lossy_utf8(content));
  std::string e;
  e.reserve(json_string_size(id) + json_string_size(content) + 16 + kEventFramingRoom);
  e.append("{\"id\":");
  append_json_string(e, id);
  e.append(",\"content\":");
  append_json_string(e, content);
  e.push_back('}');
  return e;
}

namespace {

// A terminal's output as text: an event a read, written as serialize_pty_event
// writes it (the text is valid once mended, so it is not checked again). A
// piece of a character still held when the output ends is dropped.
class TerminalText : public OutputFraming {
 public:
  TerminalText(EventSource& events, const std::string& id) : events_(events) {
    head_ = "{\"id\":";
    append_json_string(head_, id);
    head_.append(",\"content\":\"");
  }
  void feed(std::string_view bytes) override {
    const std::string text = decoder_.feed(bytes);
    if (text.empty()) return;
    try {
      const size_t escaped = json_string_size(text) - 2;
      std::string event;
      event.reserve(head_.size() + escaped + 2 + kEventFramingRoom);
      event.append(head_);
      append_json_escaped(event, text, escaped);
      event.append("\"}");
      events_.emit(events::kPtyData, std::move(event));
    } catch (...) {
    }
  }
  void finish() override {}

 private:
  EventSource& events_;
  std::string head_;  // {"id":…,"content":"
  PtyOutputDecoder decoder_;
};

}  // namespace

void pty_session_loop(AppHandle app, std::string id, PtyFd reader, std::shared_ptr<WriteQueue> input) {
  const std::shared_ptr<EventSource> events = app.source();
  TerminalText text(*events, id);
  SessionOutput output{std::move(reader), &text};
  run_child_session(*events, std::span(&output, 1), input.get(), std::nullopt);
  try {
    events->emit(events::kPtyExit, serialize_pty_event(id, ""));
  } catch (...) {
  }
  // The terminal is gone: what waits to be typed into it, and what comes
  // later, fails as a write to it would.
  if (input) input->close(terminal_gone());
}

// ---- commands ----

Status pty_spawn_session(Sessions& sessions, const std::string& id, const std::string& workspace,
                         const std::optional<std::string>& command, AppHandle app) {
  auto opened = open_pty(kStartRows, kStartCols);
  if (!opened) return std::move(opened).take_error();
  OpenedPty pty = std::move(opened).value();

  const std::string program = terminal_shell();
  // The workspace when it is a folder, else the home folder, else the host's own.
  std::optional<std::string> cwd;
  if (is_directory(workspace)) {
    cwd = workspace;
  } else if (std::string home = home_dir(); is_directory(home)) {
    cwd = home;
  }
  auto started = start_on_terminal(program, pty.slave_path, cwd, workspace);
  if (!started) return std::move(started).take_error();
  PtyChild child = std::move(started).value();
  pty.slave.reset();

  auto writer_fd = clone_fd(pty.master);
  if (!writer_fd) return std::move(writer_fd).take_error();
  if (command) {
    const std::string typed = "clear && " + *command + "\n";
    if (auto w = write_all_fd(writer_fd->get(), typed, kStall); !w) return w;
  }
  auto reader = clone_fd(pty.master);
  if (!reader) return std::move(reader).take_error();
  // From now on the session's output thread writes to the terminal.
  auto input = std::make_shared<WriteQueue>(std::move(writer_fd).value(), describe_write_failure);
  start_detached([app, id, input, fd = std::make_shared<PtyFd>(std::move(reader).value())]() mutable {
    pty_session_loop(std::move(app), std::move(id), std::move(*fd), std::move(input));
  });

  sessions.emplace(id, std::make_shared<PtySession>(std::move(pty.master), input, std::move(child)));
  emit_ignoring_failure(app, events::kAgentStarted, serialize_pty_event(id, workspace));
  return ok_status();
}

Result<std::string> pty_spawn(PtyManager& manager, const AppHandle& app, const std::string& workspace,
                              const std::optional<std::string>& command) {
  std::string id = new_uuid_v4();
  auto guard = manager.lock();
  if (!guard) return std::move(guard).take_error();
  if ((*guard)->closed) return err(kRegistryClosed);
  if (!starts_for_this_page(**guard)) return err(kPageReplaced);
  if (auto s = pty_spawn_session(**guard, id, workspace, command, app); !s) return std::move(s).take_error();
  return id;
}

namespace {

// The session's input queue, found without holding the registry while writing:
// a terminal whose program stopped reading holds up only the calls that wait
// for it, not every terminal.
Result<std::shared_ptr<WriteQueue>> input_of(PtyManager& manager, const std::string& id) {
  auto guard = manager.lock();
  if (!guard) return std::move(guard).take_error();
  auto it = (*guard)->find(id);
  if (it == (*guard)->end()) return err("PTY not found");
  return it->second->input;
}

}  // namespace

void pty_write_later(PtyManager& manager, const std::string& id, std::string data, std::function<void(Status)> done,
                     const SendLimits& limits) {
  auto queue = input_of(manager, id);
  if (!queue) return done(std::move(queue).take_error());
  (*queue)->send(std::move(data), {}, {limits.stall, limits.total}, std::move(done));
}

void pty_interrupt(PtyManager& manager, const std::string& id) {
  auto queue = input_of(manager, id);
  if (queue.ok()) (*queue)->refuse(terminal_gone());
}

Status pty_resize_session(Sessions& sessions, const std::string& id, uint16_t cols, uint16_t rows) {
  auto it = sessions.find(id);
  if (it == sessions.end()) return err("PTY not found");
  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(it->second->master.get(), TIOCSWINSZ, &ws) != 0)
    return err("failed to resize terminal to " + std::to_string(cols) + "x" + std::to_string(rows) +
               ": TIOCSWINSZ: " + last_os_error());
  return ok_status();
}

Status pty_resize(PtyManager& manager, const std::string& id, uint16_t cols, uint16_t rows) {
  auto guard = manager.lock();
  if (!guard) return std::move(guard).take_error();
  return pty_resize_session(**guard, id, cols, rows);
}

Status pty_kill(PtyManager& manager, const std::string& id) {
  auto guard = manager.lock();
  if (!guard) return std::move(guard).take_error();
  auto node = (*guard)->extract(id);
  if (node.empty()) return ok_status();
  std::shared_ptr<PtySession> session = std::move(node.mapped());
  session->input->refuse(terminal_gone());
  (void)session->killer.kill();
  session.reset();  // released while the registry is still held
  return ok_status();
}

}  // namespace nalvo
