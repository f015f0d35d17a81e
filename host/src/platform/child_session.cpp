/*
 * Runs a session as one poll loop on the calling thread. A turn gathers the descriptors to wait
 * on, polls, reads the outputs, serves the input queue and last looks for the child's end. While
 * the event source has no room, its room descriptor is polled in place of the outputs, so unread
 * bytes pile up and hold the child back.
 */
#include "platform/child_session.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/process.hpp"

namespace nalvo {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds up, so that 0.4 ms left waits 1 ms instead of spinning on a timeout of 0. The cap keeps
// the value within int; a longer wait just takes another turn.
int poll_timeout(Clock::duration left) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
}

// Waits until the process has ended, without reaping it.
void wait_for_exit(const Fd& pidfd, pid_t pid) {
  if (pidfd) {
    pollfd p{pidfd.get(), POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    return;
  }
  // WNOWAIT leaves the process to be reaped by the ended callback.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

}  // namespace

void run_child_session(EventSource& events, std::span<SessionOutput> outputs, WriteQueue* input,
                       std::optional<WatchedChild> child) {
  const bool watched = child && child->pid > 0;
  Fd pidfd = watched ? open_pidfd(child->pid) : Fd();
  bool reaped = false;
  auto end_stream = [](SessionOutput& o) {
    if (o.framing) o.framing->finish();
    o.fd.reset();
  };
  auto any_open = [&] {
    return std::any_of(outputs.begin(), outputs.end(), [](const SessionOutput& o) { return bool(o.fd); });
  };

  std::vector<char> buf(kSessionReadBytes);
  std::vector<pollfd> fds;
  // Maps an output's index to its place in fds for this turn; -1 means it is not polled.
  std::vector<int> slot(outputs.size());
  // Once the child has ended, how much longer its output may still come.
  Clock::duration drain_left = watched ? Clock::duration(child->drain_grace) : Clock::duration::zero();
  auto last = Clock::now();
  for (;;) {
    // Outputs that all close before a watched child ends do not end the session.
    if (watched) {
      if (reaped && (!any_open() || drain_left <= Clock::duration::zero())) break;
    } else if (!any_open()) {
      break;
    }
    const bool room = events.has_room();
    if (input) input->hold_stall_clock(!room);
    fds.clear();
    std::fill(slot.begin(), slot.end(), -1);
    int pid_slot = -1, out_slot = -1;
    if (room) {
      for (size_t i = 0; i < outputs.size(); ++i)
        if (outputs[i].fd) slot[i] = static_cast<int>(fds.size()), fds.push_back({outputs[i].fd.get(), POLLIN, 0});
    } else if (events.room_fd() >= 0) {
      fds.push_back({events.room_fd(), POLLIN, 0});
    }
    if (watched && !reaped && pidfd) pid_slot = static_cast<int>(fds.size()), fds.push_back({pidfd.get(), POLLIN, 0});
    int timeout = -1;
    if (input) {
      if (input->wake_fd() >= 0) fds.push_back({input->wake_fd(), POLLIN, 0});
      if (input->wants_out()) out_slot = static_cast<int>(fds.size()), fds.push_back({input->fd(), POLLOUT, 0});
      timeout = input->timeout_ms();
    }
    // Lowers the timeout but never raises it; a negative one means no limit. So -1 becomes 50,
    // while 20 stays 20 when offered 50.
    auto sooner = [&timeout](int t) {
      if (t >= 0 && (timeout < 0 || t < timeout)) timeout = t;
    };
    if (reaped && room) sooner(poll_timeout(drain_left));
    if (watched && !reaped && !pidfd) sooner(50);
    const int r = ::poll(fds.data(), fds.size(), timeout);
    const auto now = Clock::now();
    // Only turns that polled the outputs use up the grace. Of 500 ms, 200 ms with room leave 300,
    // and a following second without room still leaves 300.
    if (reaped && room) drain_left -= now - last;
    last = now;
    if (r < 0 && errno != EINTR) break;
    for (size_t i = 0; i < outputs.size() && r > 0; ++i) {
      // A hangup still leads to a read, since bytes may remain in the pipe; the stream ends when
      // read returns 0 or a lasting error.
      if (slot[i] < 0 || !(fds[slot[i]].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
      const ssize_t got = ::read(outputs[i].fd.get(), buf.data(), buf.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (got <= 0) {  // end of stream, or a read error taken as one (EIO once a terminal is closed)
        end_stream(outputs[i]);
        continue;
      }
      if (outputs[i].framing) outputs[i].framing->feed(std::string_view(buf.data(), static_cast<size_t>(got)));
    }
    // Served on each turn, with 0 when writability was not reported, because the wake descriptor
    // or the queue's timeout may have ended the wait.
    if (input) input->serve(out_slot >= 0 && r > 0 ? fds[out_slot].revents : 0);
    const bool exited = watched && !reaped &&
                        (pidfd ? (pid_slot >= 0 && r > 0 && (fds[pid_slot].revents & POLLIN)) : has_exited(child->pid));
    if (exited) {
      if (child->ended) child->ended();
      // Also takes the pidfd out of later polls, where it would stay readable and make the loop
      // spin.
      reaped = true;
    }
  }
  for (auto& o : outputs)
    if (o.fd) end_stream(o);
  if (watched && !reaped) {
    // Only when polling failed: the session lasts until the process ends.
    wait_for_exit(pidfd, child->pid);
    if (child->ended) child->ended();
  }
}

}  // namespace nalvo
