#pragma once
// Terminal sessions on pseudo-terminals: the program named by $SHELL started on
// a terminal of its own, its output relayed to the page as `pty:data` events
// (and its end as one `pty:exit`), its input, size and life driven by commands.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/app_handle.hpp"
#include "platform/fd.hpp"
#include "platform/poison_mutex.hpp"
#include "platform/result.hpp"
#include "platform/session_registry.hpp"
#include "platform/text.hpp"
#include "platform/write_queue.hpp"

namespace nalvo {

// An owned descriptor of one end of a pseudo-terminal.
using PtyFd = Fd;

// The started program, the leader of the terminal's session. Releasing it
// never ends the program; a small thread reaps it by pid once it has ended.
class PtyChild {
 public:
  PtyChild() = default;
  explicit PtyChild(pid_t pid) : pid_(pid) {}
  PtyChild(PtyChild&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  PtyChild& operator=(PtyChild&&) = delete;
  PtyChild(const PtyChild&) = delete;
  ~PtyChild() { release(); }

  pid_t pid() const { return pid_; }
  // SIGKILL to every process of the session: its leader's group, and every
  // other process whose session is the leader's (jobs in groups of their own).
  Status kill();
  // The same with another signal.
  Status signal(int sig);
  // Whether a process of the session still runs (zombies do not count).
  bool running() const;
  // Lets go of the program: from now on only the reaper thread knows its pid.
  void release();

 private:
  pid_t pid_ = -1;
};

struct PtySession {
  // The controlling side, used to resize the terminal.
  PtyFd master;
  // The terminal's input (always there): writes are handed to it and the session's output
  // thread writes them (to a descriptor of the master side of its own, never
  // in a way that blocks), so that a program that stops reading holds no
  // caller's thread.
  std::shared_ptr<WriteQueue> input;
  // The program; killing goes through it.
  PtyChild killer;

  PtySession(PtyFd m, std::shared_ptr<WriteQueue> in, PtyChild&& k)
      : master(std::move(m)), input(std::move(in)), killer(std::move(k)) {}
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;
  // Released master first (closing the terminal), then the input, then the
  // program's handle (which does not end the program).
  ~PtySession() {
    master.reset();
    input.reset();
    killer.release();
  }
};

// Terminal sessions by id: one for the life of the process.
using PtyManager = PoisonMutex<SessionRegistry<PtySession>>;

Result<std::string> pty_spawn(PtyManager& manager, const AppHandle& app, const std::string& workspace,
                              const std::optional<std::string>& command);
// Hands `data` to the session's writer; `done` gets the outcome once the
// terminal took all of it, or why it did not (the system's text: EAGAIN when
// it took nothing for `limits.stall`, ETIMEDOUT when not all of it within
// `limits.total`, EIO once the terminal was killed or has ended).
void pty_write_later(PtyManager& manager, const std::string& id, std::string data, std::function<void(Status)> done,
                     const SendLimits& limits = {});
Status pty_resize(PtyManager& manager, const std::string& id, uint16_t cols, uint16_t rows);
// Ends the session: the write in progress and every later one fail at once,
// every process of the terminal gets SIGKILL.
Status pty_kill(PtyManager& manager, const std::string& id);
// The part of pty_kill that must not wait behind the session's pending writes:
// they fail at once.
void pty_interrupt(PtyManager& manager, const std::string& id);

// The steps behind the commands, run on the registry's map while its lock is held.
Status pty_spawn_session(std::unordered_map<BackendSessionId, std::shared_ptr<PtySession>>& sessions,
                         const std::string& id, const std::string& workspace,
                         const std::optional<std::string>& command, AppHandle app);
Status pty_resize_session(std::unordered_map<BackendSessionId, std::shared_ptr<PtySession>>& sessions,
                          const std::string& id, uint16_t cols, uint16_t rows);

// Decodes terminal output as UTF-8 across reads. Between reads it holds at most
// the one to three bytes of a character that the last read cut short.
class PtyOutputDecoder {
 public:
  // Takes one read and gives the content of the one `pty:data` event it
  // yields: its text with one U+FFFD per invalid sequence, exactly as the
  // whole output would be mended, so that binary output costs an event a read
  // and not one a byte. Empty when the read held only part of a character.
  std::string feed(std::string_view bytes);
  // Bytes held back for the next read.
  size_t held() const { return mender_.held(); }

 private:
  Utf8Mender mender_;
};

// The payload of every terminal event: {"id":..,"content":..}, compact, in this order.
std::string serialize_pty_event(std::string_view id, std::string_view content);

// The body of a session's one thread: relays everything read from `reader`
// as `pty:data` (an event a read), then emits one `pty:exit` when a read ends
// the output (end of stream or any error), and closes the reader. While the
// page has not taken enough of the output, the output is not read. It also
// writes what is queued on `input` (when given), which it closes at the end.
void pty_session_loop(AppHandle app, std::string id, PtyFd reader, std::shared_ptr<WriteQueue> input);

}  // namespace nalvo
