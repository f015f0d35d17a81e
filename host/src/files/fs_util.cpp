#include "files/fs_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include <algorithm>
#include <atomic>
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

Error path_too_long() { return err(os_error_text(ENAMETOOLONG)); }

namespace {

// Opens `base`/`names...` one name at a time, making missing folders when
// `create` is set. With `follow` unset a link or ".." on the way stops the walk
// (ELOOP, EXDEV). Each step works on one name inside the folder opened before
// it, so the work grows with the number of names and no step can be sent
// elsewhere by a name changed since an earlier one.
OpenedDir walk_dirs(int base, std::span<const std::string> names, bool create, mode_t mode, bool follow) {
  const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  int dir = base;
  Fd held;
  for (size_t i = 0; i < names.size(); ++i) {
    const char* name = names[i].c_str();
    if (!follow && names[i] == "..") return {Fd(), EXDEV};
    Fd next(::openat(dir, name, flags));
    bool existed = false;
    if (!next && errno == ENOENT && create) {
      existed = ::mkdirat(dir, name, mode) != 0;
      if (existed && errno != EEXIST) return {Fd(), errno};
      next.reset(::openat(dir, name, flags));
    }
    if (!next) {
      int e = errno;
      struct stat st;
      if (!follow && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        e = ELOOP;
      else if (create && (existed || (e == ENOTDIR && i + 1 == names.size())))
        e = EEXIST;  // something that is not a folder holds the name
      return {Fd(), e};
    }
    held = std::move(next);
    dir = held.get();
  }
  if (!held) held.reset(base == AT_FDCWD ? ::open(".", flags) : ::fcntl(base, F_DUPFD_CLOEXEC, 0));
  if (!held) return {Fd(), errno};
  return {std::move(held), 0};
}

#if defined(SYS_openat2) && __has_include(<linux/openat2.h>)
std::atomic<bool> g_single_call{true};

// The kernel's own walk with the same rules: one call, or -1 with errno (ENOSYS
// where the kernel or a seccomp filter does not offer it).
int openat2_beneath(int base, const std::string& rel) {
  if (!g_single_call) return errno = ENOSYS, -1;
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, base, rel.c_str(), &how, sizeof how);
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
    g_single_call = false;
    errno = ENOSYS;
  }
  return static_cast<int>(fd);
}
#else
std::atomic<bool> g_single_call{false};
int openat2_beneath(int, const std::string&) { return errno = ENOSYS, -1; }
#endif

}  // namespace

void use_single_call_open_beneath(bool on) { g_single_call = on; }

OpenedDir open_dir_beneath(int base, std::span<const std::string> names, bool create, mode_t mode) {
  if (!names.empty()) {
    std::string rel;
    for (const auto& n : names) rel += (rel.empty() ? "" : "/") + n;
    if (rel.size() <= kMaxPathBytes) {
      Fd fd(openat2_beneath(base, rel));
      if (fd) return {std::move(fd), 0};
    }
  }
  // Where the single call is not offered, or failed: step by step, which also
  // makes the missing folders and words the failure as mkdir -p would.
  return walk_dirs(base, names, create, mode, /*follow=*/false);
}

Status create_dir_all(const std::string& path, mode_t mode) {
  if (path.size() > kMaxPathBytes) return path_too_long();
  SplitPath sp = split_path(path);
  Fd top;
  if (sp.absolute) {
    top.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!top) return err(last_os_error());
  }
  OpenedDir d = walk_dirs(sp.absolute ? top.get() : AT_FDCWD, sp.parts, /*create=*/true, mode, /*follow=*/true);
  if (!d.fd) return err(os_error_text(d.error));
  return ok_status();
}

namespace {

Error too_big(off_t size, size_t max_bytes, std::string_view shown) {
  return err("arquivo grande demais: " + std::to_string(size) + " bytes, acima do limite de " +
             std::to_string(max_bytes) + " bytes: " + lossy_utf8(shown));
}

}  // namespace

Status fits_in_answer(std::string_view text, std::string_view shown) {
  const size_t encoded = json_string_size(text) - 2;  // between the quotes
  if (encoded <= kMaxAnswerBytes) return ok_status();
  return err("arquivo grande demais: " + std::to_string(encoded) + " bytes em JSON, acima do limite de " +
             std::to_string(kMaxAnswerBytes) + " bytes: " + lossy_utf8(shown));
}

namespace {

// After a failed open: a FIFO without a reader or a socket answers ENXIO; say
// what the thing is rather than passing on a puzzling device error. A link
// where none may be followed answers the caller's refusal.
Error open_failure(const FileAt& f, int e) {
  struct stat st;
  const int at = f.link_refusal ? AT_SYMLINK_NOFOLLOW : 0;
  if (::fstatat(f.dir, f.name.c_str(), &st, at) == 0) {
    if (S_ISLNK(st.st_mode) && f.link_refusal) return err(*f.link_refusal);
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))
      return err(kNotRegularPrefix + lossy_utf8(f.shown));
  }
  return err(os_error_text(e));
}

ssize_t read_some(int fd, char* into, size_t room) {
  for (;;) {
    ssize_t n = ::read(fd, into, room);
    if (n >= 0 || errno != EINTR) return n;
  }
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
Result<OpenedFile> open_regular(const FileAt& f, int flags, mode_t mode) {
  if (has_nul(f.name)) return nul_path_error(f.name);
  OpenedFile out;
  const int extra = O_NONBLOCK | O_CLOEXEC | (f.link_refusal ? O_NOFOLLOW : 0);
  out.fd.reset(::openat(f.dir, f.name.c_str(), flags | extra, mode));
  if (!out.fd) return open_failure(f, errno);
  struct stat st;
  if (::fstat(out.fd.get(), &st) != 0) return err(last_os_error());
  if (S_ISDIR(st.st_mode)) return err(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return err(kNotRegularPrefix + lossy_utf8(f.shown));
  make_blocking(out.fd.get());
  out.size = st.st_size;
  return out;
}

}  // namespace

Result<std::string> read_regular_file(const FileAt& file, size_t max_bytes) {
  auto opened = open_regular(file, O_RDONLY, 0);
  if (!opened) return std::move(opened).take_error();
  const int fd = opened->fd.get();
  if (static_cast<uint64_t>(opened->size) > max_bytes) return too_big(opened->size, max_bytes, file.shown);
  // Read straight into the text, so that the file's bytes are held once.
  std::string out(static_cast<size_t>(opened->size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = read_some(fd, out.data() + got, out.size() - got);
    if (n < 0) return err(last_os_error());
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < out.size()) {
    out.resize(got);
    return out;
  }
  // The file grew since, or tells no size (as under /proc): read on to its end.
  char buf[65536];
  for (;;) {
    ssize_t n = read_some(fd, buf, sizeof buf);
    if (n < 0) return err(last_os_error());
    if (n == 0) return out;
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      struct stat st;
      const off_t now = ::fstat(fd, &st) == 0 ? st.st_size : 0;
      return too_big(std::max<off_t>(now, static_cast<off_t>(out.size()) + n), max_bytes, file.shown);
    }
    out.append(buf, static_cast<size_t>(n));
  }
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

Status write_regular_file(const FileAt& file, std::string_view content, mode_t mode) {
  // Not truncated on open: the type is checked first, so a device or FIFO is
  // never touched.
  auto opened = open_regular(file, O_WRONLY | O_CREAT, mode);
  if (!opened) return std::move(opened).take_error();
  Fd& fd = opened->fd;
  if (::ftruncate(fd.get(), 0) != 0) return err(last_os_error());
  Status w = write_all(fd.get(), content);
  if (!w.ok()) return w;
  return close_written(fd);
}

}  // namespace nalvo::files
