#include "files/fs_util.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/text.hpp"
#include "platform/uuid.hpp"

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

Error too_big(uint64_t size, size_t max_bytes, std::string_view shown, std::string_view advice = {}) {
  return err("arquivo grande demais: " + std::to_string(size) + " bytes, acima do limite de " +
             std::to_string(max_bytes) + " bytes" + std::string(advice) + ": " + lossy_utf8(shown));
}

// A file that passed `max_bytes` while it was read, `read` bytes so far: its
// size now, when that tells more.
Error grown_too_big(int fd, uint64_t read, size_t max_bytes, std::string_view shown, std::string_view advice) {
  struct stat st;
  const uint64_t now = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return too_big(std::max(now, read), max_bytes, shown, advice);
}

Error too_many_lines(size_t max_bytes, std::string_view shown) {
  return err("linhas demais de uma vez: o trecho pedido passa do limite de " + std::to_string(max_bytes) +
             " bytes; peça menos linhas com limit: " + lossy_utf8(shown));
}

Error invalid_utf8() { return err("stream did not contain valid UTF-8"); }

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

}  // namespace

// Opens a regular file without blocking on a FIFO or device, refusing those
// (and a folder) before anything is read; the descriptor is handed out
// blocking.
Result<OpenedFile> open_regular_file(const FileAt& f) {
  if (has_nul(f.name)) return nul_path_error(f.name);
  OpenedFile out;
  const int extra = O_NONBLOCK | O_CLOEXEC | (f.link_refusal ? O_NOFOLLOW : 0);
  out.fd.reset(::openat(f.dir, f.name.c_str(), O_RDONLY | extra));
  if (!out.fd) return open_failure(f, errno);
  if (::fstat(out.fd.get(), &out.st) != 0) return err(last_os_error());
  if (S_ISDIR(out.st.st_mode)) return err(os_error_text(EISDIR));
  if (!S_ISREG(out.st.st_mode)) return err(kNotRegularPrefix + lossy_utf8(f.shown));
  make_blocking(out.fd.get());
  return out;
}

Result<std::string> read_opened_file(const OpenedFile& file, size_t max_bytes, std::string_view shown,
                                     std::string_view advice) {
  const int fd = file.fd.get();
  const off_t size = file.st.st_size;
  if (static_cast<uint64_t>(size) > max_bytes) return too_big(size, max_bytes, shown, advice);
  // Read straight into the text, so that the file's bytes are held once.
  std::string out(static_cast<size_t>(size), '\0');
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
    if (out.size() + static_cast<size_t>(n) > max_bytes)
      return grown_too_big(fd, out.size() + n, max_bytes, shown, advice);
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> read_regular_file(const FileAt& file, size_t max_bytes) {
  auto opened = open_regular_file(file);
  if (!opened) return std::move(opened).take_error();
  return read_opened_file(*opened, max_bytes, file.shown);
}

Result<std::string> read_lines(const OpenedFile& file, const LineSpan& span, size_t max_bytes,
                               bool whole_file_checked, std::string_view shown, size_t piece_bytes) {
  const int fd = file.fd.get();
  const uint64_t first = span.first;
  const uint64_t end = span.count && *span.count < UINT64_MAX - first ? first + *span.count : UINT64_MAX;
  // Room for the most the kept lines can hold, taken once: a string grown a
  // line at a time would double its room, to twice the bound at worst. Pages
  // of it that are never written cost no memory.
  std::string out;
  out.reserve(std::min<uint64_t>(max_bytes, static_cast<uint64_t>(file.st.st_size)));
  // Adds kept text, refusing what would pass the bound before it is held.
  auto keep = [&](std::string_view part) {
    if (out.size() + part.size() > max_bytes) return false;
    out.append(part);
    return true;
  };
  Utf8Check utf8;
  std::vector<char> buf(std::max<size_t>(piece_bytes, 1));
  uint64_t line = 0;  // the index of the line the next byte belongs to
  size_t taken = 0;   // bytes read so far
  for (;;) {
    if (line >= end && !whole_file_checked) break;
    const ssize_t n = read_some(fd, buf.data(), buf.size());
    if (n < 0) return err(last_os_error());
    if (n == 0) break;
    taken += static_cast<size_t>(n);
    if (whole_file_checked && taken > max_bytes) return grown_too_big(fd, taken, max_bytes, shown, {});
    std::string_view piece(buf.data(), static_cast<size_t>(n));
    size_t at = 0;
    while (at < piece.size() && line < end) {
      const size_t nl = piece.find('\n', at);
      const size_t stop = nl == std::string_view::npos ? piece.size() : nl;
      if (line >= first && !keep(piece.substr(at, stop - at))) return too_many_lines(max_bytes, shown);
      if (nl == std::string_view::npos) {
        at = piece.size();
        break;
      }
      at = nl + 1;
      // The line feed between two kept lines is kept; the one after the last is not.
      if (line >= first && line + 1 < end && !keep("\n")) return too_many_lines(max_bytes, shown);
      ++line;
    }
    // Once the kept lines are done, what follows the line feed that ends them is not checked.
    if (!utf8.feed(whole_file_checked || line < end ? piece : piece.substr(0, at == 0 ? 0 : at - 1)))
      return invalid_utf8();
  }
  if (!utf8.finish()) return invalid_utf8();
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

std::optional<std::string> read_link_at(int dir, const std::string& name) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

namespace {

std::atomic<bool> g_unnamed_temps{true};

// Links followed from the name a save was given, as many as the system itself
// follows in one path.
constexpr int kMaxSaveLinks = 40;

Error os_err(int e) { return err(os_error_text(e)); }

// An unnamed file is given its name through its entry under /proc.
bool proc_fd_usable() {
  static const bool usable = ::access("/proc/self/fd", F_OK) == 0;
  return usable;
}

// Where a save lands: the folder that holds the file (opened as a path only)
// and the file's name in it, with what is there now.
struct SavePlace {
  Fd dir;
  std::string name;
  bool exists = false;
  struct stat st {};
};

// A path that ends in "/" or "/." names a folder, whatever is there.
bool names_a_folder(std::string_view p) {
  return (!p.empty() && p.back() == '/') || (p.size() >= 2 && p.substr(p.size() - 2) == "/.");
}

// The kernel's rule for links in folders that others share
// (fs.protected_symlinks): in a folder that is sticky and that anyone may
// write, such as /tmp, a link is followed only when it belongs to the one who
// follows it or to the folder's owner. The system applies it to the links it
// follows; a save follows the last links of its path itself (to put the new
// file beside the one they name), so it applies the rule to them, whatever the
// system's setting: a link another user planted there does not send the text
// elsewhere, nor make a file where that user chose.
bool may_follow(int dir, const struct stat& link) {
  struct stat folder;
  if (::fstat(dir, &folder) != 0) return false;
  if ((folder.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
  return link.st_uid == ::geteuid() || link.st_uid == folder.st_uid;
}

// Finds the folder and name a save writes. With kWrite a link is followed,
// one level at a time, to the file it finally names: a relative target is
// taken from the link's own folder, and a missing file at the end of the
// chain is where the new file goes (as the system's own create would put it).
// The folders on the way are opened by the system, which follows their links
// under its own rules; the links followed here answer "Permission denied" where
// may_follow refuses them, as the system would.
Result<SavePlace> find_place(const FileAt& f, AtName at_name) {
  SavePlace out;
  std::string path = f.name;
  int base = f.dir;
  bool folder_only = false;
  for (int links = 0;; ++links) {
    std::string parent, last;
    if (!parent_of(path, parent, last)) return os_err(path.empty() ? ENOENT : EISDIR);
    folder_only = folder_only || names_a_folder(path);
    Fd dir(::openat(base, parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return os_err(errno);
    out.dir = std::move(dir);
    base = out.dir.get();
    out.name = std::move(last);
    out.exists = ::fstatat(base, out.name.c_str(), &out.st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!out.exists && errno != ENOENT) return os_err(errno);
    if (!out.exists || !S_ISLNK(out.st.st_mode) || at_name != AtName::kWrite) break;
    if (f.link_refusal) return err(*f.link_refusal);
    if (links == kMaxSaveLinks) return os_err(ELOOP);
    if (!may_follow(base, out.st)) return os_err(EACCES);
    auto target = read_link_at(base, out.name);
    if (!target) return os_err(errno);
    if (target->empty()) return os_err(ENOENT);
    path = std::move(*target);
  }
  if (out.exists && S_ISDIR(out.st.st_mode)) return os_err(EISDIR);
  if (folder_only) return os_err(out.exists ? ENOTDIR : EISDIR);
  return out;
}

// Reads `size` bytes of the open file `fd` from its start into `out` (fewer
// where the file is shorter now). Answers 0 or the error number.
int read_start(int fd, size_t size, std::string& out) {
  out.assign(size, '\0');
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return 0;
}

// Writes `data` at `offset` of `fd`, counting in `done` what was written.
// Answers 0 or the error number.
int write_at(int fd, std::string_view data, off_t offset, size_t& done) {
  done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Writes `content` over the open file `fd` (whose state was `st`) from its
// start. What can refuse the write is asked before its first byte changes:
// the size the process may write, and room on the disk for a longer text
// (taken now, the file's size left as it is). Overwriting can still need new
// room half way (copy-on-write file systems, quotas, the holes of a sparse
// file, file systems without fallocate), so the part about to be overwritten,
// at most the new text's size, is read aside first and put back when a write
// fails; the error is answered then. Only a kill half way, or a failure to put
// the old part back (which the error says), leaves the file part new, part
// old; so does a failure in a file the host may write but not read, of which
// nothing could be read aside.
Status write_in_place(Fd& fd, const struct stat& st, std::string_view content, std::string_view shown) {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && content.size() > lim.rlim_cur)
    return os_err(EFBIG);
  if (content.size() > static_cast<size_t>(st.st_size) &&
      ::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(content.size())) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS)
    return os_err(errno);
  std::optional<std::string> aside;
  if ((::fcntl(fd.get(), F_GETFL) & O_ACCMODE) == O_RDWR) {
    aside.emplace();
    const size_t overwritten = std::min(static_cast<size_t>(st.st_size), content.size());
    if (int e = read_start(fd.get(), overwritten, *aside); e != 0) return os_err(e);
  }
  // After a failed write of `done` bytes: the old start back and the old size.
  auto failed = [&](int e, size_t done) -> Status {
    if (done == 0) return os_err(e);
    size_t put_back = 0;
    if (aside && write_at(fd.get(), std::string_view(*aside).substr(0, done), 0, put_back) == 0 &&
        ::ftruncate(fd.get(), st.st_size) == 0 && ::fsync(fd.get()) == 0)
      return os_err(e);
    return err(os_error_text(e) + "; o arquivo ficou em parte com o texto novo: " + lossy_utf8(shown));
  };
  size_t done = 0;
  if (int e = write_at(fd.get(), content, 0, done); e != 0) return failed(e, done);
  if (::ftruncate(fd.get(), static_cast<off_t>(content.size())) != 0) return failed(errno, done);
  // A failed flush leaves the whole new text in the file, only perhaps not on
  // the disk: nothing is put back over it.
  if (::fsync(fd.get()) != 0) return os_err(errno);
  return close_written(fd);
}

std::atomic<bool> g_mount_check{true};

// Whether the open file `fd` is the root of a mount (a single file mounted
// over its name, as containers do): no rename can replace it. The kernel says
// so where it can (STATX_ATTR_MOUNT_ROOT); elsewhere a device other than its
// folder's tells (a mount of the same file system is then found by the
// rename's refusal).
bool is_mount_root(int fd, const struct stat& st, int dir) {
  if (!g_mount_check) return false;
#ifdef STATX_ATTR_MOUNT_ROOT
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, 0, &sx) == 0 && (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
    return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#endif
  struct stat folder;
  return ::fstat(dir, &folder) == 0 && folder.st_dev != st.st_dev;
}

// An extended attribute: its name and value.
using Attr = std::pair<std::string, std::string>;

// The names of the extended attributes of `fd` (none where its file system
// keeps none). Answers 0 or the error number.
int attr_names(int fd, std::vector<std::string>& names) {
  names.clear();
  std::string list;
  for (;;) {
    ssize_t n = ::flistxattr(fd, nullptr, 0);
    if (n < 0) return errno == ENOTSUP ? 0 : errno;
    if (n == 0) return 0;
    list.assign(static_cast<size_t>(n), '\0');
    n = ::flistxattr(fd, list.data(), list.size());
    if (n >= 0) {
      list.resize(static_cast<size_t>(n));
      break;
    }
    if (errno != ERANGE) return errno;  // ERANGE: the list grew since
  }
  for (size_t i = 0; i < list.size();) {
    const size_t end = list.find('\0', i);
    if (end == std::string::npos) break;
    if (end > i) names.emplace_back(list, i, end - i);
    i = end + 1;
  }
  return 0;
}

// The value of one extended attribute of `fd`. Answers 0 or the error number.
int attr_value(int fd, const std::string& name, std::string& value) {
  for (;;) {
    ssize_t n = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (n < 0) return errno;
    value.assign(static_cast<size_t>(n), '\0');
    n = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (n >= 0) {
      value.resize(static_cast<size_t>(n));
      return 0;
    }
    if (errno != ERANGE) return errno;
  }
}

// What a new file must be given of the old one's extended attributes (user
// attributes, POSIX ACLs, security labels), or nothing where the file is to be
// written in place instead: where they cannot all be read, or where the file
// has attributes that describe its text (an integrity hash or signature,
// security.ima and security.evm), which the system keeps current through a
// write and which no copy could be. security.capability is left out: the
// system takes a file's capabilities away at any write, and a new text must
// not be given what the old one was granted.
std::optional<std::vector<Attr>> attrs_to_keep(int fd) {
  std::vector<std::string> names;
  if (attr_names(fd, names) != 0) return std::nullopt;
  std::vector<Attr> out;
  for (auto& name : names) {
    if (name == "security.capability") continue;
    if (name == "security.ima" || name == "security.evm") return std::nullopt;
    std::string value;
    if (int e = attr_value(fd, name, value); e != 0) {
      if (e == ENODATA) continue;  // removed since it was listed
      return std::nullopt;
    }
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// Gives the new file `fd` exactly the extended attributes `attrs`: each set
// (unless it has it already, as a label or an ACL from its folder), and any
// other it was given at its making removed. False where one could not be.
bool give_attrs(int fd, const std::vector<Attr>& attrs) {
  std::vector<std::string> had;
  if (attr_names(fd, had) != 0) return false;
  for (const auto& [name, value] : attrs) {
    std::string now;
    if (std::find(had.begin(), had.end(), name) != had.end() && attr_value(fd, name, now) == 0 && now == value)
      continue;
    if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) return false;
  }
  for (const auto& name : had) {
    const bool kept = std::any_of(attrs.begin(), attrs.end(), [&](const Attr& a) { return a.first == name; });
    if (!kept && ::fremovexattr(fd, name.c_str()) != 0 && errno != ENODATA) return false;
  }
  return true;
}

// ".<name>.<8 hex digits>.nalvo-tmp", the name cut short where it would make
// the whole too long for the system.
std::string fresh_temp_name(std::string_view name) {
  const std::string tail = "." + new_uuid_v4().substr(0, 8) + ".nalvo-tmp";
  const size_t room = NAME_MAX - 1 - tail.size();
  if (name.size() > room) {
    name = name.substr(0, room);
    while (!name.empty() && (static_cast<unsigned char>(name.back()) & 0x80)) name.remove_suffix(1);
  }
  return "." + std::string(name) + tail;
}

// A save's temporary file in the folder `dir`, and its name there once it has one.
struct TempFile {
  Fd fd;
  std::string name;
  bool unnamed = false;
};

// Opens the temporary file with `mode` (less the umask): without a name where
// the file system offers that, else under the given name or a fresh one.
// Answers 0 or the error number.
int open_temp(int dir, const std::string& target, const SaveOptions& o, mode_t mode, TempFile& t) {
  if (g_unnamed_temps && proc_fd_usable()) {
    t.fd.reset(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (t.fd) {
      t.unnamed = true;
      return 0;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
  }
  for (int tries = 0; tries < 8; ++tries) {
    t.name = o.temp_name.empty() ? fresh_temp_name(target) : o.temp_name;
    t.fd.reset(::openat(dir, t.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (t.fd) return 0;
    if (errno != EEXIST) return errno;
    if (!o.temp_name.empty()) ::unlinkat(dir, t.name.c_str(), 0);  // an earlier save's, cut short
  }
  t.name.clear();
  return EEXIST;
}

// Gives the unnamed temporary file the name `name` in `dir`. Answers 0 or the
// error number.
int link_unnamed(const TempFile& t, int dir, const std::string& name) {
  const std::string entry = "/proc/self/fd/" + std::to_string(t.fd.get());
  return ::linkat(AT_FDCWD, entry.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// Names the unnamed temporary file beside the file, under the given name (an
// earlier save's file there is removed) or a fresh one.
int name_temp(TempFile& t, int dir, const std::string& target, const SaveOptions& o) {
  for (int tries = 0; tries < 8; ++tries) {
    const std::string name = o.temp_name.empty() ? fresh_temp_name(target) : o.temp_name;
    const int e = link_unnamed(t, dir, name);
    if (e == 0) {
      t.name = name;
      return 0;
    }
    if (e != EEXIST) return e;
    if (!o.temp_name.empty()) ::unlinkat(dir, name.c_str(), 0);
  }
  return EEXIST;
}

// Flushes a folder's entries to disk. A folder that cannot be opened for
// reading cannot be flushed: the rename in it stands all the same.
Status sync_folder(int dir) {
  Fd d(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return errno == EACCES ? ok_status() : os_err(errno);
  if (::fsync(d.get()) != 0 && errno != EINVAL) return os_err(errno);
  return ok_status();
}

// Flushes the folder once the new text is under the file's name. A failure
// there does not make the save a failed one: the file holds the new text,
// flushed, and every reader sees it; only a power cut before the system
// writes the folder could bring the old text back, whole. Answering an error
// would say that the old text is still there. It is told on the host's
// standard error instead.
void flush_folder(int dir, std::string_view shown) {
  if (Status s = sync_folder(dir); !s.ok())
    std::fprintf(stderr, "warning: saved %s, but its folder was not flushed to disk: %s\n",
                 lossy_utf8(shown).c_str(), s.error().c_str());
}

}  // namespace

void use_unnamed_temp_files(bool on) { g_unnamed_temps = on; }

void use_mount_point_check(bool on) { g_mount_check = on; }

Status save_file(const FileAt& file, std::string_view content, const SaveOptions& o) {
  if (has_nul(file.name)) return nul_path_error(file.name);
  auto found = find_place(file, o.at_name);
  if (!found.ok()) return std::move(found).take_error();
  SavePlace& at = *found;
  const int dir = at.dir.get();
  if (o.at_name == AtName::kCreate && at.exists) return os_err(EEXIST);

  // The file there must be one the caller may write, as a plain write would
  // find; its mode, owner, attributes and names are what the new text keeps.
  // It stays open until the new text is in its place, so that a save that
  // turns to writing in place writes the file that was checked. Opened for
  // reading too where it may be, so that a write in place can keep aside what
  // it overwrites.
  Fd old;
  struct stat st {};
  std::vector<Attr> attrs;
  const bool keep = o.at_name == AtName::kWrite && at.exists;
  auto in_place = [&] { return write_in_place(old, st, content, file.shown); };
  if (keep) {
    const FileAt there{dir, at.name, file.shown, file.link_refusal};
    if (!S_ISREG(at.st.st_mode)) return err(kNotRegularPrefix + lossy_utf8(file.shown));
    const int flags = O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
    old.reset(::openat(dir, at.name.c_str(), O_RDWR | flags));
    if (!old && errno == EACCES) old.reset(::openat(dir, at.name.c_str(), O_WRONLY | flags));
    if (!old) return open_failure(there, errno);
    if (::fstat(old.get(), &st) != 0) return os_err(errno);
    if (!S_ISREG(st.st_mode)) return err(kNotRegularPrefix + lossy_utf8(file.shown));
    make_blocking(old.get());
    // A rename would leave the other names with the old text, could not
    // replace a file mounted over its name, and would lose attributes that no
    // new file can be given.
    if (st.st_nlink > 1 || is_mount_root(old.get(), st, dir)) return in_place();
    auto kept = attrs_to_keep(old.get());
    if (!kept) return in_place();
    attrs = std::move(*kept);
  }

  TempFile t;
  const mode_t mode = o.exact_mode ? *o.exact_mode : keep ? 0600 : o.create_mode;
  if (int e = open_temp(dir, at.name, o, mode, t); e != 0) {
    // A folder that takes no new file, where the file itself may be written.
    if (old && (e == EACCES || e == EPERM)) return in_place();
    return os_err(e);
  }
  auto drop_name = [&] {
    if (!t.name.empty()) ::unlinkat(dir, t.name.c_str(), 0);
    t.name.clear();
  };
  auto fail = [&](Status s) {
    drop_name();
    return s;
  };
  // Where the new file cannot have what the old one has: the old one is
  // written in place instead.
  auto instead_in_place = [&] {
    drop_name();
    t.fd.reset();
    return in_place();
  };
  if (keep) {
    struct stat made {};
    if (::fstat(t.fd.get(), &made) != 0) return fail(err(last_os_error()));
    if ((made.st_uid != st.st_uid || made.st_gid != st.st_gid) && ::fchown(t.fd.get(), st.st_uid, st.st_gid) != 0)
      return instead_in_place();
    // After the owner (a change of owner drops some), before the mode (an ACL
    // sets the mode's group bits, which the mode then sets back to the same).
    if (!give_attrs(t.fd.get(), attrs)) return instead_in_place();
    if (::fchmod(t.fd.get(), o.exact_mode ? *o.exact_mode : st.st_mode & 07777) != 0)
      return fail(err(last_os_error()));
  } else if (o.exact_mode && ::fchmod(t.fd.get(), *o.exact_mode) != 0) {
    return fail(err(last_os_error()));
  }

  Status w = write_all(t.fd.get(), content);
  if (w.ok() && ::fsync(t.fd.get()) != 0) w = err(last_os_error());
  if (!w.ok()) return fail(std::move(w));

  if (o.at_name == AtName::kCreate) {
    // Linked under the file's own name, which fails when the name is taken.
    int e = t.unnamed ? link_unnamed(t, dir, at.name)
                      : (::linkat(dir, t.name.c_str(), dir, at.name.c_str(), 0) == 0 ? 0 : errno);
    if (e != 0) return fail(os_err(e));
    drop_name();  // the temporary name, if any, goes
    if (Status c = close_written(t.fd); !c.ok()) return c;
    flush_folder(dir, file.shown);
    return ok_status();
  }
  if (t.unnamed) {
    if (int e = name_temp(t, dir, at.name, o); e != 0) return os_err(e);
  }
  if (Status c = close_written(t.fd); !c.ok()) return fail(std::move(c));
  if (::renameat(dir, t.name.c_str(), dir, at.name.c_str()) != 0) {
    const int e = errno;
    drop_name();
    // A file mounted over its name that was not told before.
    if (old && (e == EBUSY || e == EXDEV)) return in_place();
    return os_err(e);
  }
  old.reset();
  flush_folder(dir, file.shown);
  return ok_status();
}

}  // namespace nalvo::files
