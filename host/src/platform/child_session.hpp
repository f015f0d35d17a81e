#pragma once
// The one engine of the host's child sessions, agents and terminals alike: a
// session's own thread reads the child's output streams and hands their bytes
// to a framing (lines for agents, text for terminals) that emits them through
// the session's event source; while the source has no room nothing is read,
// so the child waits on its own writes. The same thread writes the queued
// input as the child takes it, within its bounds, and notices the child's end.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "platform/app_handle.hpp"
#include "platform/fd.hpp"
#include "platform/write_queue.hpp"

namespace nalvo {

// What one output stream's bytes become. Called on the session's thread only.
class OutputFraming {
 public:
  virtual ~OutputFraming() = default;
  // One read's bytes, in the order read.
  virtual void feed(std::string_view bytes) = 0;
  // The stream ended (end of file, or a read error taken as one).
  virtual void finish() = 0;
};

struct SessionOutput {
  Fd fd;
  OutputFraming* framing = nullptr;
};

// A child process whose end ends the session. Without one the session ends
// with its last output stream (a terminal: its output fails once every
// program on it has closed it).
struct WatchedChild {
  pid_t pid = -1;
  // Called once on the session's thread when the process has ended: it reaps
  // the process and ends what it left behind.
  std::function<void()> ended;
  // After the end, how long output may still come from processes that escaped
  // it. It runs down only while the output is read.
  std::chrono::milliseconds drain_grace{500};
};

// Bytes asked of a stream in one read: a pipe's whole default capacity.
inline constexpr std::size_t kSessionReadBytes = 64 * 1024;

// Runs the session on the calling thread until it is over: every output
// stream ended and, when a child is watched, the child ended and reaped (its
// output then drains for at most the grace). Streams still open at the end
// are finished and closed. `input` (may be null) is served all along; the
// caller closes it afterwards.
void run_child_session(EventSource& events, std::span<SessionOutput> outputs, WriteQueue* input,
                       std::optional<WatchedChild> child);

}  // namespace nalvo
