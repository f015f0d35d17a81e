#pragma once
// Background threads of the host: readers, reapers and waiters that live on
// their own. A host that cannot start one cannot keep its promises to the page
// (a stream never drained, a child never reaped), so that failure is fatal.
#include <system_error>
#include <thread>
#include <utility>

namespace nalvo {

// Prints "failed to spawn thread" to standard error and aborts.
[[noreturn]] void thread_start_failed();

// Runs f(args...) on a detached thread; see thread_start_failed for when none
// can be started. Move-only callables and arguments are fine.
template <class F, class... Args>
void start_detached(F&& f, Args&&... args) {
  try {
    std::thread(std::forward<F>(f), std::forward<Args>(args)...).detach();
  } catch (const std::system_error&) {
    thread_start_failed();
  }
}

}  // namespace nalvo
