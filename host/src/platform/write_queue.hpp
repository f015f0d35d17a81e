#pragma once
// Writing to a child's input without holding whoever asked: messages are
// queued and written, as the descriptor takes them, by the thread that already
// watches the child (its session's own thread), never by the caller. A caller
// hands a message over and is told its outcome later through a callback.
//
// The owning thread polls wake_fd() for reading, and fd() for writing while
// wants_out() holds, waits at most timeout_ms(), then calls serve().
#include <poll.h>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fd.hpp"
#include "platform/result.hpp"

namespace nalvo {

// Bounds of one message to a child (an agent's send, a terminal's write): how
// long the child may take nothing at all, and how long the whole message may
// take. Without the first one a stuck child would hold its message for ever;
// without the second a child reading a trickle at a time would.
struct SendLimits {
  std::chrono::milliseconds stall{10000};
  std::chrono::milliseconds total{30000};
};

class WriteQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Done = std::function<void(Status)>;

  // How long a message may go without any byte taken, and how long it may take
  // in all (zero: no bound).
  struct Bounds {
    std::chrono::milliseconds stall{0};
    std::chrono::milliseconds total{0};
  };

  enum class Failure {
    System,   // the write failed: `code` is the system's error number
    Stalled,  // nothing taken for the stall bound
    TooLong,  // the whole message not taken within the total bound (`limit`)
  };
  // The text a failed message is answered with.
  using Describe = std::function<std::string(Failure, int code, std::chrono::milliseconds limit)>;

  // `fd` is made non-blocking. With `cut_refusal` set, a message that fails
  // after part of it went out closes the descriptor (the reader sees end of
  // input right after that part, never the part glued to the next message)
  // and every later message fails with that text.
  WriteQueue(Fd fd, Describe describe, std::string cut_refusal = {});
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  // From any thread: queues `body` followed by `tail`. `done` is called once,
  // at once when the queue refuses messages already, else on the owning
  // thread.
  void send(std::string body, std::string tail, Bounds bounds, Done done);
  // From any thread, without waiting: the message being written and every
  // later one fail with `why` (the first reason given stays).
  void refuse(const std::string& why);

  // For the owning thread.
  int wake_fd() const { return wake_.get(); }
  int fd() const;
  bool wants_out() const;
  // Milliseconds until the message being written is to be tried again or
  // reaches a bound; -1 when nothing waits.
  int timeout_ms() const;
  // Writes what the descriptor takes, ends messages that failed or reached a
  // bound, and tells their outcomes. `out_events` are the descriptor's poll
  // results (zero when it was not polled).
  void serve(short out_events);
  // While the other side is held (its output is not read because the page
  // has not taken what came before), it may not read either: its stall clock
  // stands still meanwhile.
  void hold_stall_clock(bool held);
  // Refuses with `why`, fails what is queued and closes the descriptor.
  void close(const std::string& why);

 private:
  struct Message {
    std::string body, tail;
    Bounds bounds;
    Done done;
    std::size_t written = 0;
    bool started = false;
    Clock::time_point start{}, progress{};
    std::size_t size() const { return body.size() + tail.size(); }
  };
  using Outcomes = std::vector<std::pair<Done, Status>>;

  void fail_front_locked(const std::string& why, Outcomes& out);
  void fail_all_locked(Outcomes& out);
  static void tell(Outcomes& out);

  const Describe describe_;
  const std::string cut_refusal_;
  Fd wake_;  // readable when something was queued or refused
  mutable std::mutex m_;
  Fd fd_;
  std::deque<Message> queue_;
  std::string refusal_;  // why messages fail; empty while they may go on
  bool held_ = false;
};

}  // namespace nalvo
