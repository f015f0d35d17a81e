/*
 * Ends the process by abort; no destructors or exit handlers run.
 */
#include "platform/thread.hpp"

#include <cstdio>
#include <cstdlib>

namespace nalvo {

void thread_start_failed() {
  std::fputs("failed to spawn thread\n", stderr);
  std::abort();
}

}  // namespace nalvo
