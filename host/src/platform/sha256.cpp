/*
 * Hashes bytes in memory, or a file read in 64 KiB pieces, through one GLib checksum, so equal
 * content gives equal digests.
 */
#include "platform/sha256.hpp"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/text.hpp"

namespace nalvo {

namespace {

struct ChecksumFree {
  void operator()(GChecksum* c) const { g_checksum_free(c); }
};
using Checksum = std::unique_ptr<GChecksum, ChecksumFree>;

Checksum new_sha256() { return Checksum(g_checksum_new(G_CHECKSUM_SHA256)); }

void feed(GChecksum* c, std::string_view bytes) {
  g_checksum_update(c, reinterpret_cast<const guchar*>(bytes.data()), static_cast<gssize>(bytes.size()));
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  Checksum c = new_sha256();
  feed(c.get(), bytes);
  return g_checksum_get_string(c.get());
}

Result<std::string> sha256_file_hex(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(last_os_error());
  Checksum c = new_sha256();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The text is taken before close, which may overwrite errno.
      std::string e = last_os_error();
      ::close(fd);
      return err(e);
    }
    if (n == 0) break;
    // A short read leaves older bytes after the first n, so only those n are fed.
    feed(c.get(), std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
  // The digest text belongs to the checksum, so it is copied before c frees it.
  return std::string(g_checksum_get_string(c.get()));
}

}  // namespace nalvo
