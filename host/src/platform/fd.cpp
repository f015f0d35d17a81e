/*
 * Replacing a held descriptor closes the old one; negative means none.
 */
#include "platform/fd.hpp"

#include <unistd.h>

namespace nalvo {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace nalvo
