#include "acp/acp.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <deque>
#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "platform/thread.hpp"
#include "platform/uuid.hpp"

namespace nalvo {

namespace {

using StderrTail = PoisonMutex<std::deque<std::string>>;

// Set by the standard-error reader when its stream ends. When an agent dies,
// both of its streams close at once, but the two readers race: without a short
// wait, `acp:exit` could leave out the very error lines that explain the exit.
struct StderrEnd {
  std::mutex m;
  std::condition_variable cv;
  bool ended = false;

  void mark() {
    {
      std::lock_guard<std::mutex> g(m);
      ended = true;
    }
    cv.notify_all();
  }
  // Bounded: a grandchild holding the stream open must not delay the exit report.
  void wait_briefly() {
    std::unique_lock<std::mutex> g(m);
    cv.wait_for(g, std::chrono::milliseconds(300), [this] { return ended; });
  }
};

std::string acp_event(const std::string& id, const std::string& payload) {
  nlohmann::ordered_json e;
  e["id"] = id;
  e["payload"] = payload;
  return e.dump();
}

void deliver(const std::string& raw, const std::function<void(std::string)>& on_line) {
  std::string text = lossy_utf8(raw);
  std::string_view end_trimmed = trim_end(text);
  if (trim(end_trimmed).empty()) return;
  on_line(std::string(end_trimmed));
}

void stderr_reader(std::string id, std::shared_ptr<StderrTail> tail, std::shared_ptr<StderrEnd> end, Fd fd,
                   AppHandle app) {
  for_each_agent_line(fd.get(), [&](std::string line) {
    if (auto g = tail->lock(); g.ok()) {
      auto& lines = *g.value();
      if (lines.size() >= kAcpStderrTailLines) lines.pop_front();
      lines.push_back(line);
    }
    app.emit("acp:stderr", acp_event(id, line));
  });
  end->mark();
}

void stdout_reader(std::string id, std::shared_ptr<StderrTail> tail, std::shared_ptr<StderrEnd> end, Fd fd,
                   AppHandle app) {
  for_each_agent_line(fd.get(), [&](std::string line) { app.emit("acp:message", acp_event(id, line)); });
  end->wait_briefly();
  std::string joined;
  if (auto g = tail->lock(); g.ok()) {
    const auto& lines = *g.value();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) joined += '\n';
      joined += lines[i];
    }
  }
  fd.reset();
  app.emit("acp:exit", acp_event(id, joined));
}

}  // namespace

void for_each_agent_line(int fd, const std::function<void(std::string)>& on_line) {
  char buf[8192];
  std::string line;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of stream, or a read error taken as one
    std::string_view chunk(buf, static_cast<size_t>(n));
    size_t start = 0;
    while (true) {
      size_t nl = chunk.find('\n', start);
      if (nl == std::string_view::npos) {
        line.append(chunk.substr(start));
        break;
      }
      line.append(chunk.substr(start, nl + 1 - start));
      deliver(line, on_line);
      line.clear();
      start = nl + 1;
    }
  }
  if (!line.empty()) deliver(line, on_line);
}

Result<std::string> acp_spawn(AcpManager& manager, const AppHandle& app, const std::string& workspace,
                              const std::optional<std::string>& program,
                              const std::optional<std::vector<std::string>>& args) {
  std::string id = new_uuid_v4();
  std::string chosen =
      program && !trim(*program).empty() ? *program : find_tool_program("nalvocode");
  std::vector<std::string> argv = args ? *args : std::vector<std::string>{"agent", "stdio"};

  auto registry = manager.lock();
  if (!registry) return std::move(registry).take_error();

  SpawnOptions o;
  o.program = chosen;
  o.args = argv;
  o.cwd = workspace;
  o.in = o.out = o.err = Stdio::Pipe;
  // No controlling terminal, and a process group of its own so that a kill
  // takes the agent's helpers along.
  o.new_session = true;
  auto started = spawn_process(o);
  if (!started) return err("failed to start `" + chosen + "`: " + started.error());
  ChildProcess child = std::move(started.value());
  if (!child.stdin_fd) return err("failed to open agent stdin");
  if (!child.stdout_fd) return err("failed to open agent stdout");
  if (!child.stderr_fd) return err("failed to open agent stderr");

  auto session = std::make_shared<AcpSession>();
  session->pid = child.pid;
  session->stdin_pipe = std::make_shared<PoisonMutex<Fd>>(std::move(child.stdin_fd));
  auto tail = std::make_shared<StderrTail>();
  Fd err_fd = std::move(child.stderr_fd);
  Fd out_fd = std::move(child.stdout_fd);
  session->child = std::move(child);

  auto err_holder = std::make_shared<Fd>(std::move(err_fd));
  auto out_holder = std::make_shared<Fd>(std::move(out_fd));
  auto end = std::make_shared<StderrEnd>();
  start_detached([id, tail, end, err_holder, app] { stderr_reader(id, tail, end, std::move(*err_holder), app); });
  start_detached([id, tail, end, out_holder, app] { stdout_reader(id, tail, end, std::move(*out_holder), app); });

  (*registry.value())[id] = std::move(session);
  return id;
}

Status acp_send(AcpManager& manager, const std::string& id, const std::string& payload) {
  std::shared_ptr<PoisonMutex<Fd>> input;
  {
    auto registry = manager.lock();
    if (!registry) return std::move(registry).take_error();
    auto it = registry.value()->find(id);
    if (it == registry.value()->end()) return err("ACP session not found");
    input = it->second->stdin_pipe;
  }
  auto guard = input->lock();
  if (!guard) return std::move(guard).take_error();
  std::string line;
  line.reserve(payload.size() + 1);
  line.append(payload);
  line.push_back('\n');
  auto written = write_all_fd(guard.value()->get(), line, kAcpWriteStall);
  if (!written) return err("agent write failed: " + written.error());
  return ok_status();
}

Status acp_kill(AcpManager& manager, const std::string& id) {
  auto registry = manager.lock();
  if (!registry) return std::move(registry).take_error();
  auto it = registry.value()->find(id);
  if (it == registry.value()->end()) return ok_status();
  std::shared_ptr<AcpSession> session = std::move(it->second);
  registry.value()->erase(it);
  // Failures are ignored: a process that has already ended counts as killed.
  (void)session->child.kill();
  (void)session->child.wait();
  return ok_status();
}

}  // namespace nalvo
