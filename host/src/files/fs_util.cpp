#include "files/fs_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/text.hpp"

namespace nalvo::files {

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

Error nul_path_error(std::string_view path) {
  std::string shown;
  for (char c : path) {
    if (c == '\0')
      shown += "\\0";
    else
      shown += c;
  }
  return err("caminho recusado: contém um byte NUL: " + lossy_utf8(shown));
}

SplitPath split_path(std::string_view path) {
  SplitPath out;
  out.absolute = !path.empty() && path.front() == '/';
  size_t i = 0;
  bool first = true;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && (part != "." || (first && !out.absolute && i == 0))) out.parts.emplace_back(part);
    first = false;
    i = j + 1;
  }
  return out;
}

namespace {

std::string build(const SplitPath& sp, size_t count) {
  std::string s = sp.absolute ? "/" : "";
  for (size_t k = 0; k < count; ++k) {
    if (k > 0) s += '/';
    s += sp.parts[k];
  }
  return s;
}

}  // namespace

bool parent_of(std::string_view path, std::string& parent, std::string& last) {
  SplitPath sp = split_path(path);
  if (sp.parts.empty()) return false;
  last = sp.parts.back();
  parent = build(sp, sp.parts.size() - 1);
  return true;
}

std::string join_path(std::string_view base, std::string_view name) {
  std::string out(base);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

Status create_dir_all(const std::string& path, mode_t mode) {
  if (path.empty()) return ok_status();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok_status();
  if (::mkdir(path.c_str(), mode) == 0) return ok_status();
  int e = errno;
  if (e == ENOENT) {
    std::string parent, last;
    if (parent_of(path, parent, last) && !parent.empty() && parent != path) {
      Status up = create_dir_all(parent, mode);
      if (!up.ok()) return up;
      if (::mkdir(path.c_str(), mode) == 0) return ok_status();
      e = errno;
    }
  }
  // Another caller may have made it meanwhile.
  if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok_status();
  return err(os_error_text(e));
}

namespace {

// After a failed open: a FIFO without a reader or a socket answers ENXIO; say
// what the thing is rather than passing on a puzzling device error.
bool is_special(const std::string& path, bool no_follow) {
  struct stat st;
  int rc = no_follow ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
  return rc == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);
}

// Regular files ignore O_NONBLOCK; it is cleared anyway so that nothing
// surprising happens on file systems that honour it.
void make_blocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

struct OpenedFile {
  Fd fd;
  off_t size = 0;
};

// Opens a regular file without blocking on a FIFO or device, refusing those
// (and a folder) before anything is read or written; the descriptor is handed
// out blocking.
Result<OpenedFile> open_regular(const std::string& path, int flags, mode_t mode, std::string_view shown_path,
                                bool no_follow) {
  if (has_nul(path)) return nul_path_error(path);
  OpenedFile f;
  f.fd.reset(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0), mode));
  if (!f.fd) {
    int e = errno;
    if (is_special(path, no_follow)) return err(kNotRegularPrefix + std::string(shown_path));
    return err(os_error_text(e));
  }
  struct stat st;
  if (::fstat(f.fd.get(), &st) != 0) return err(last_os_error());
  if (S_ISDIR(st.st_mode)) return err(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return err(kNotRegularPrefix + std::string(shown_path));
  make_blocking(f.fd.get());
  f.size = st.st_size;
  return f;
}

}  // namespace

Result<std::string> read_regular_file(const std::string& path, std::string_view shown_path, bool no_follow) {
  auto opened = open_regular(path, O_RDONLY, 0, shown_path, no_follow);
  if (!opened) return std::move(opened).take_error();
  const OpenedFile& f = *opened;
  std::string out;
  if (f.size > 0) out.reserve(static_cast<size_t>(f.size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(last_os_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(last_os_error());
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok_status();
}

Status close_written(Fd& f) {
  if (::close(f.release()) != 0 && errno != EINTR) return err(last_os_error());
  return ok_status();
}

Status write_regular_file(const std::string& path, std::string_view content, std::string_view shown_path,
                          bool no_follow, mode_t mode) {
  // Not truncated on open: the type is checked first, so a device or FIFO is
  // never touched.
  auto opened = open_regular(path, O_WRONLY | O_CREAT, mode, shown_path, no_follow);
  if (!opened) return std::move(opened).take_error();
  Fd& fd = opened->fd;
  if (::ftruncate(fd.get(), 0) != 0) return err(last_os_error());
  Status w = write_all(fd.get(), content);
  if (!w.ok()) return w;
  return close_written(fd);
}

}  // namespace nalvo::files
