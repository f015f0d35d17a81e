#include "platform/write_queue.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/process.hpp"

namespace nalvo {

namespace {

// Bytes one pass of serve() writes at most, so that the owning thread gets
// back to its other work (the child's output) while a long message goes out.
constexpr std::size_t kPassBytes = 1u << 20;
// A terminal does not always say when room comes in its input: while a message
// waits, it is tried again at least this often.
constexpr int kRetryMs = 100;

}  // namespace

WriteQueue::WriteQueue(Fd fd, Describe describe, std::string cut_refusal)
    : describe_(std::move(describe)),
      cut_refusal_(std::move(cut_refusal)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      fd_(std::move(fd)) {
  if (fd_) ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
}

int WriteQueue::fd() const {
  std::lock_guard<std::mutex> g(m_);
  return fd_.get();
}

bool WriteQueue::wants_out() const {
  std::lock_guard<std::mutex> g(m_);
  return fd_ && !queue_.empty();
}

void WriteQueue::send(std::string body, std::string tail, Bounds bounds, Done done) {
  std::unique_lock<std::mutex> g(m_);
  if (!refusal_.empty()) {
    Status refused = err(refusal_);
    g.unlock();
    done(std::move(refused));
    return;
  }
  queue_.push_back(Message{std::move(body), std::move(tail), bounds, std::move(done)});
  g.unlock();
  const std::uint64_t one = 1;
  if (wake_) (void)!::write(wake_.get(), &one, sizeof one);
}

void WriteQueue::refuse(const std::string& why) {
  {
    std::lock_guard<std::mutex> g(m_);
    if (refusal_.empty()) refusal_ = why;
  }
  const std::uint64_t one = 1;
  if (wake_) (void)!::write(wake_.get(), &one, sizeof one);
}

void WriteQueue::hold_stall_clock(bool held) {
  std::lock_guard<std::mutex> g(m_);
  if (held_ && !held && !queue_.empty() && queue_.front().started) queue_.front().progress = Clock::now();
  held_ = held;
}

int WriteQueue::timeout_ms() const {
  std::lock_guard<std::mutex> g(m_);
  if (queue_.empty()) return -1;
  const Message& msg = queue_.front();
  if (!msg.started || !refusal_.empty()) return 0;
  Clock::time_point due = Clock::now() + std::chrono::milliseconds(kRetryMs);
  if (msg.bounds.total.count() > 0) due = std::min(due, msg.start + msg.bounds.total);
  if (msg.bounds.stall.count() > 0 && !held_) due = std::min(due, msg.progress + msg.bounds.stall);
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, kRetryMs));
}

void WriteQueue::fail_front_locked(const std::string& why, Outcomes& out) {
  Message& msg = queue_.front();
  if (msg.written > 0 && !cut_refusal_.empty()) {
    // Part of the message went out: the reader must not take what follows as
    // the rest of it.
    fd_.reset();
    if (refusal_.empty()) refusal_ = cut_refusal_;
  }
  out.emplace_back(std::move(msg.done), err(why));
  queue_.pop_front();
}

void WriteQueue::fail_all_locked(Outcomes& out) {
  while (!queue_.empty()) fail_front_locked(refusal_, out);
}

void WriteQueue::tell(Outcomes& out) {
  for (auto& [done, status] : out)
    if (done) done(std::move(status));
  out.clear();
}

void WriteQueue::serve(short out_events) {
  if (wake_) {
    std::uint64_t count;
    (void)!::read(wake_.get(), &count, sizeof count);
  }
  Outcomes out;
  {
    std::lock_guard<std::mutex> g(m_);
    if (!refusal_.empty()) {
      fail_all_locked(out);
    } else if (!queue_.empty()) {
      SigpipeHold hold;
      std::size_t this_pass = 0;
      while (!queue_.empty() && this_pass < kPassBytes) {
        Message& msg = queue_.front();
        const auto now = Clock::now();
        if (!msg.started) {
          msg.started = true;
          msg.start = msg.progress = now;
        }
        if (held_) msg.progress = now;
        if (msg.written == msg.size()) {
          out.emplace_back(std::move(msg.done), ok_status());
          queue_.pop_front();
          continue;
        }
        // The body and its tail go out together; the body is not copied.
        iovec iov[2];
        int count = 0;
        if (msg.written < msg.body.size())
          iov[count++] = {msg.body.data() + msg.written, msg.body.size() - msg.written};
        const std::size_t tail_done = msg.written > msg.body.size() ? msg.written - msg.body.size() : 0;
        if (tail_done < msg.tail.size()) iov[count++] = {msg.tail.data() + tail_done, msg.tail.size() - tail_done};
        const ssize_t n = ::writev(fd_.get(), iov, count);
        if (n > 0) {
          msg.written += static_cast<std::size_t>(n);
          msg.progress = Clock::now();
          this_pass += static_cast<std::size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          if ((out_events & (POLLERR | POLLHUP)) && !(out_events & POLLOUT)) {
            // Hung up or broken: no room will ever come.
            fail_front_locked(describe_(Failure::System, EIO, {}), out);
            continue;
          }
          const auto at = Clock::now();
          if (msg.bounds.total.count() > 0 && at - msg.start >= msg.bounds.total) {
            fail_front_locked(describe_(Failure::TooLong, 0, msg.bounds.total), out);
            continue;
          }
          if (msg.bounds.stall.count() > 0 && !held_ && at - msg.progress >= msg.bounds.stall) {
            fail_front_locked(describe_(Failure::Stalled, 0, msg.bounds.stall), out);
            continue;
          }
          break;  // the next poll says when there is room
        }
        const int code = n == 0 ? EIO : errno;
        if (code == EPIPE) hold.raised();
        fail_front_locked(describe_(Failure::System, code, {}), out);
      }
      // A cut closed the descriptor: what waits behind fails now.
      if (!refusal_.empty()) fail_all_locked(out);
    }
  }
  tell(out);
}

void WriteQueue::close(const std::string& why) {
  Outcomes out;
  {
    std::lock_guard<std::mutex> g(m_);
    if (refusal_.empty()) refusal_ = why;
    fail_all_locked(out);
    fd_.reset();
  }
  tell(out);
}

}  // namespace nalvo
