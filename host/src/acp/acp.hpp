#pragma once
// Agent sessions: one child process per session, spoken to line by line. A
// session lasts as long as its process: when the process ends, whatever it
// started is ended too, its output drains, `acp:exit` is sent once and the
// session leaves the registry. `acp:exit` is {"id", "payload": the error tail,
// "exit": {"code"} or {"signal", "name"}}, in that order; "exit" is left out
// when the process could not be waited for.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_handle.hpp"
#include "platform/fd.hpp"
#include "platform/poison_mutex.hpp"
#include "platform/process.hpp"
#include "platform/result.hpp"
#include "platform/session_registry.hpp"
#include "platform/write_queue.hpp"

namespace nalvo {

// The error lines kept for `acp:exit`: the last ones, at most this many and
// this much JSON text together (the start of a longer line is kept), enough
// for the error the page shows however much the agent wrote.
inline constexpr size_t kAcpStderrTailLines = 40;
inline constexpr size_t kAcpStderrTailBytes = 64u << 10;
// A line is weighed by its JSON text (a control byte takes six bytes of it).
// Longer lines are not delivered: the session says so on `acp:stderr` and goes
// on. Output lines carry whole messages (file contents among them); error
// lines are shown as they are, so theirs is smaller.
inline constexpr size_t kAcpMaxOutputLine = 64u << 20;
inline constexpr size_t kAcpMaxErrorLine = 1u << 20;
// After the agent's process has ended, how long output may still come from
// processes that escaped the end, before the session closes its pipes.
inline constexpr std::chrono::milliseconds kAcpDrainGrace{500};
// How long acp_kill waits for the killed process to be reaped.
inline constexpr std::chrono::milliseconds kAcpKillWait{2000};
// The environment entry NAME=<session id> given to every agent. Processes it
// starts keep it even when they leave its process group and session, which is
// how they are found when the agent ends.
inline constexpr const char* kAcpSessionVariable = "NALVO_AGENT_SESSION";

// What a send in progress (and every later one) fails with once the session
// was killed.
inline constexpr const char* kAcpKilled = "agent write failed: session killed";

// The agent's standard input. Messages are written one after another by the
// session's own thread, as the agent takes them, so that an agent that does
// not read holds no caller's thread. A message that fails part-way closes the
// pipe (the agent sees end of input) and refuses every later message, so that
// no message is ever glued to the rest of one cut short.
class AgentInput {
 public:
  explicit AgentInput(Fd fd);
  AgentInput(const AgentInput&) = delete;
  AgentInput& operator=(const AgentInput&) = delete;

  // Queues `payload` and a line feed, to be written within the limits; `done`
  // gets the outcome, on the session's thread (at once when refused).
  void send(std::string payload, const SendLimits& limits, std::function<void(Status)> done);
  // Ends a write in progress at once and fails it and every later one with
  // `why`. Never waits, so it may run where nothing may block.
  void interrupt(const std::string& why);
  // Closes the pipe and fails what is still queued (the session's thread, at
  // its end; call interrupt first).
  void close();
  // What the session's thread polls and serves.
  WriteQueue& queue() { return queue_; }

 private:
  WriteQueue queue_;
};

// The agent's process, watched by its session's thread.
class AgentProcess {
 public:
  AgentProcess(pid_t pid, std::string marker);
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Sends `sig` to the agent and to every process it started: its process
  // group, its session, and the processes carrying its marker (those that
  // left both). Nothing once the agent has been reaped.
  void signal_tree(int sig);
  // SIGKILL to the agent's process group only: quick, and the agent's end
  // makes reap() find and end the rest.
  void kill_group();
  // The agent has ended (it is a zombie): SIGKILL to what it left behind, then
  // the agent is reaped. Only the session's thread calls it.
  void reap();
  // Waits until the agent is reaped / its session has sent `acp:exit` and
  // closed its pipes; false when `deadline` came first.
  bool wait_reaped(std::chrono::steady_clock::time_point deadline);
  bool wait_ended(std::chrono::steady_clock::time_point deadline);
  // The session's thread is done with it.
  void mark_ended();
  // How the agent ended, once reaped; nothing when it could not be waited for.
  std::optional<ExitStatus> exit_status();

 private:
  void signal_tree_locked(int sig);

  const pid_t pid_;
  const std::string marker_;  // NAME=<id>, as in the processes' environment
  // When the agent started: what it starts can only be younger, so older
  // processes need no look at their environment.
  const unsigned long long start_;
  std::mutex m_;
  std::condition_variable cv_;
  bool reaped_ = false;
  bool ended_ = false;
  std::optional<ExitStatus> status_;
};

struct AcpSession {
  pid_t pid = 0;  // the agent's process id, readable while the session is registered
  std::shared_ptr<AgentInput> input;
  std::shared_ptr<AgentProcess> process;
};

// Agent sessions by id: one for the life of the process.
using AcpManager = PoisonMutex<SessionRegistry<AcpSession>>;

Result<std::string> acp_spawn(const std::shared_ptr<AcpManager>& manager, const AppHandle& app,
                              const std::string& workspace, const std::optional<std::string>& program,
                              const std::optional<std::vector<std::string>>& args);
// Hands `payload` to the session's writer; `done` gets the outcome once the
// agent has taken the whole message, or why it did not. The caller's thread is
// never held: the agent may take its time within the limits.
void acp_send_later(AcpManager& manager, const std::string& id, std::string payload, const SendLimits& limits,
                    std::function<void(Status)> done);
// Ends the session: a send in progress fails with kAcpKilled, the agent and
// every process it started get SIGKILL, and the call waits (at most
// kAcpKillWait) until the agent is reaped. `acp:exit` follows from the
// session's thread.
Status acp_kill(AcpManager& manager, const std::string& id);
// The part of acp_kill that must not wait behind the session's pending sends:
// the send in progress and every later one fail with kAcpKilled at once.
void acp_interrupt(AcpManager& manager, const std::string& id);

}  // namespace nalvo
