#include "files/agent_guard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include "files/files.hpp"
#include "files/fs_util.hpp"
#include "platform/text.hpp"

namespace nalvo::files {

namespace {

constexpr int kOpenDir = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// One step up an absolute path without "." or ".." in it; "/" stays "/".
void climb(std::string& path) {
  const size_t slash = path.rfind('/');
  path.resize(slash == 0 || slash == std::string::npos ? 1 : slash);
}

// A place reached while resolving. `path` is its absolute text; `dir` the
// deepest folder on it that was opened, and `below` the number of names of
// `path` past that folder (0: `path` is that folder). Every step works on one
// name inside `dir`, so a path costs time in proportion to its length.
struct Place {
  std::string path;
  Fd dir;
  size_t below = 0;

  Place copy() const { return {path, Fd(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0)), below}; }
};

// "/" or the working folder.
Result<Place> start_at(bool absolute) {
  Place at;
  if (absolute) {
    at.path = "/";
  } else {
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (!cwd) return err(last_os_error());
    at.path = cwd.get();
  }
  at.dir.reset(::open(absolute ? "/" : ".", kOpenDir));
  if (!at.dir) return err(last_os_error());
  return at;
}

// Moves `at` on by one name the way the system resolves a path: a link is
// followed wherever it leads (at most kMaxLinkDepth of them for the whole path,
// counted in `links`), and nothing on the way may be missing. Answers 0, or the
// error number with `at` left as it was.
int resolve_name(Place& at, const std::string& name, int& links) {
  std::optional<Place> before_links;
  auto fail = [&](int e) {
    if (before_links) at = std::move(*before_links);
    return e;
  };
  std::vector<std::string> pending{name};  // the next name last
  while (!pending.empty()) {
    const std::string n = std::move(pending.back());
    pending.pop_back();
    if (at.below > 0) return fail(ENOTDIR);  // nothing lies below a file
    if (n == "..") {
      Fd up(::openat(at.dir.get(), "..", kOpenDir));
      if (!up) return fail(errno);
      at.dir = std::move(up);
      climb(at.path);
      continue;
    }
    struct stat st;
    if (::fstatat(at.dir.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno);
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinkDepth) return fail(ELOOP);
      auto target = read_link_at(at.dir.get(), n);
      if (!target) return fail(errno);
      if (!before_links) before_links = at.copy();
      const SplitPath t = split_path(*target);
      if (t.absolute) {
        at.path = "/";
        at.dir.reset(::open("/", kOpenDir));
        if (!at.dir) return fail(errno);
      }
      pending.insert(pending.end(), t.parts.rbegin(), t.parts.rend());
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      Fd d(::openat(at.dir.get(), n.c_str(), kOpenDir));
      if (!d) return fail(errno);
      at.dir = std::move(d);
    } else {
      at.below = 1;
    }
    at.path = join_path(at.path, n);
  }
  return 0;
}

bool contains(const std::string& root, const std::string& path) {
  SplitPath r = split_path(root), p = split_path(path);
  if (r.absolute != p.absolute || r.parts.size() > p.parts.size()) return false;
  for (size_t i = 0; i < r.parts.size(); ++i)
    if (r.parts[i] != p.parts[i]) return false;
  return true;
}

Error outside(const std::string& path) {
  return err("acesso negado: " + lossy_utf8(path) + " está fora das pastas de trabalho liberadas do agente");
}

Status refuse_nul(const std::string& path, const std::vector<std::string>& roots) {
  if (has_nul(path)) return nul_path_error(path);
  for (const auto& r : roots)
    if (has_nul(r)) return nul_path_error(r);
  return ok_status();
}

Result<Place> resolve_place(const std::string& p, int depth) {
  if (depth > kMaxLinkDepth) return err("muitos níveis de symlink: " + lossy_utf8(p));
  if (p.size() > kMaxPathBytes) return path_too_long();
  const SplitPath sp = split_path(p);
  const size_t n = sp.parts.size();
  if (n == 0 && !sp.absolute) return err("caminho inválido: " + lossy_utf8(p));

  // As far as the system itself can resolve the path, it is taken as the
  // system resolves it.
  auto started = start_at(sp.absolute);
  if (!started.ok()) return started;
  Place at = std::move(started).value();
  int links = 0;
  size_t k = 0;
  while (k < n && resolve_name(at, sp.parts[k], links) == 0) ++k;
  if (k == n) return at;
  if (k == 0 && !sp.absolute) return err("caminho inválido: " + lossy_utf8(n == 1 ? p : sp.parts[0]));

  // From the first name it cannot resolve (a missing part, a dangling link, a
  // loop) on, one name at a time: a name that cannot be looked at is kept as
  // written, and so is everything below it; a link is followed by hand, one
  // level deeper; ".." climbs from the place reached so far, never above "/"
  // (resolving it to that place itself would let "new/../f" land in "new/f").
  for (; k < n; ++k) {
    const std::string& name = sp.parts[k];
    if (name == "..") {
      climb(at.path);
      if (at.below > 0) {
        --at.below;
      } else if (Fd up(::openat(at.dir.get(), "..", kOpenDir)); up) {
        at.dir = std::move(up);
      } else {
        at.below = 1;
      }
      continue;
    }
    struct stat st;
    if (at.below > 0 || ::fstatat(at.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      at.path = join_path(at.path, name);
      ++at.below;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      auto target = read_link_at(at.dir.get(), name);
      if (!target) return err(last_os_error());
      const bool absolute = !target->empty() && target->front() == '/';
      auto followed = resolve_place(absolute ? *target : join_path(at.path, *target), depth + 1);
      if (!followed.ok()) return followed;
      at = std::move(followed).value();
      continue;
    }
    Fd d(S_ISDIR(st.st_mode) ? ::openat(at.dir.get(), name.c_str(), kOpenDir) : -1);
    at.path = join_path(at.path, name);
    if (d)
      at.dir = std::move(d);
    else
      at.below = 1;
  }
  if (at.path.size() > kMaxPathBytes) return path_too_long();
  return at;
}

// What the last name of a resolved place is, when it lies in an opened folder
// (`below` 1): none for a missing one, or one below a missing folder.
std::optional<struct stat> stat_of_last(const Place& place) {
  if (place.below != 1) return std::nullopt;
  struct stat st;
  const std::string name = place.path.substr(place.path.rfind('/') + 1);
  if (::fstatat(place.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

}  // namespace

Result<std::string> resolve_following_symlinks(const std::string& p, int depth) {
  auto place = resolve_place(p, depth);
  if (!place.ok()) return std::move(place).take_error();
  return std::move(place->path);
}

std::string same_file_key(std::string_view path) {
  if (path.empty() || has_nul(path) || path.size() > kMaxPathBytes) return std::string(path);
  if (auto place = resolve_place(std::string(path), 0); place.ok()) {
    if (auto st = stat_of_last(*place); st && !S_ISDIR(st->st_mode) && st->st_nlink > 1)
      return "inode " + std::to_string(st->st_dev) + ":" + std::to_string(st->st_ino);
    return std::move(place->path);
  }
  const SplitPath sp = split_path(path);
  std::vector<std::string_view> kept;
  for (const auto& part : sp.parts) {
    if (part == "." && kept.empty() && !sp.absolute) continue;
    if (part == ".." && !kept.empty() && kept.back() != "..")
      kept.pop_back();
    else if (part != ".." || !sp.absolute)
      kept.push_back(part);
  }
  std::string out = sp.absolute ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) out.append(i ? "/" : "").append(kept[i]);
  return out;
}

namespace {

// The resolved place of a request and the granted folder it lies in.
struct Placed {
  std::string tested;  // the path as tested: absolute as sent, or joined onto the first folder
  std::string resolved;
  std::string root;  // the granted folder, resolved
  // Set when the request is let in as an attached file: the file that must
  // be there.
  std::optional<std::string> identity;
};

bool same_place(const std::string& a, const std::string& b) {
  const SplitPath x = split_path(a), y = split_path(b);
  return x.absolute && y.absolute && x.parts == y.parts;
}

Result<Placed> place(std::string tested, const std::vector<std::string>& roots,
                     const std::vector<AttachedFile>& attached = {}) {
  auto resolved = resolve_following_symlinks(tested, 0);
  if (!resolved.ok()) return std::move(resolved).take_error();
  for (const auto& root : roots) {
    auto r = resolve_following_symlinks(root, 0);
    if (!r.ok()) continue;  // a granted folder that cannot be resolved grants nothing
    if (contains(*r, *resolved))
      return Placed{std::move(tested), std::move(resolved).value(), std::move(r).value(), std::nullopt};
  }
  // An attached file opens that file alone, and only at the place it was
  // given at (already resolved): the request must lead there now, so a link
  // put at its name or on its way since then leads elsewhere and is refused,
  // and what is opened there must still be that file. Its folder is the way
  // in, opened as a granted folder is, no link followed.
  for (const auto& file : attached) {
    std::string folder, name;
    if (same_place(file.place, *resolved) && parent_of(*resolved, folder, name))
      return Placed{std::move(tested), std::move(resolved).value(), std::move(folder), file.identity};
  }
  return outside(tested);
}

Result<Placed> place_request(const std::string& path, const std::vector<std::string>& roots,
                             const std::vector<AttachedFile>& attached = {}) {
  if (!path.empty() && path.front() == '/') return place(path, roots, attached);
  if (roots.empty()) return err("acesso negado: nenhuma pasta de trabalho liberada para o agente");
  return place(join_path(roots.front(), path), roots, attached);
}

// The folder that holds the resolved place, opened from the granted folder
// without following any link, and the place's own name in it (empty for the
// granted folder itself). The resolution left no link on that way: one found
// now was put there since, and the call is refused as going outside.
struct Reached {
  Fd dir;
  std::string name;
};

Result<Reached> reach(const Placed& p, bool create) {
  const SplitPath root = split_path(p.root), full = split_path(p.resolved);
  if (!root.absolute || !full.absolute) return err("caminho inválido: " + lossy_utf8(p.tested));
  auto failed = [&](int e) { return e == ELOOP || e == EXDEV ? outside(p.tested) : err(os_error_text(e)); };
  Fd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top) return err(last_os_error());
  OpenedDir granted = open_dir_beneath(top.get(), root.parts, create);
  if (!granted.fd) return failed(granted.error);
  if (full.parts.size() == root.parts.size()) return Reached{std::move(granted.fd), ""};
  const std::span<const std::string> below(full.parts.begin() + root.parts.size(), full.parts.end() - 1);
  OpenedDir holder = open_dir_beneath(granted.fd.get(), below, create);
  if (!holder.fd) return failed(holder.error);
  return Reached{std::move(holder.fd), full.parts.back()};
}

}  // namespace

Result<std::string> check_inside_roots(const std::string& path, const std::vector<std::string>& roots) {
  auto placed = place(path, roots);
  if (!placed.ok()) return std::move(placed).take_error();
  return std::move(placed->resolved);
}

Result<std::string> resolve_in_roots(const std::string& path, const std::vector<std::string>& roots) {
  auto placed = place_request(path, roots);
  if (!placed.ok()) return std::move(placed).take_error();
  return std::move(placed->resolved);
}

std::optional<std::string> file_identity(int dir, const char* name, int flags) {
  struct statx sx {};
  if (::statx(dir, name, flags | AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &sx) == 0) {
    std::string id = std::to_string(::makedev(sx.stx_dev_major, sx.stx_dev_minor)) + ":" + std::to_string(sx.stx_ino);
    if (sx.stx_mask & STATX_BTIME)
      id += ":" + std::to_string(sx.stx_btime.tv_sec) + "." + std::to_string(sx.stx_btime.tv_nsec);
    return id;
  }
  // Where statx is not let through (an old sandbox), device and inode alone.
  if (errno != ENOSYS && errno != EPERM) return std::nullopt;
  struct stat st;
  if (::fstatat(dir, name, &st, flags | AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

std::optional<AttachedFile> attached_file(const std::string& path) {
  if (path.empty() || path.front() != '/' || has_nul(path)) return std::nullopt;
  auto place = resolve_place(path, 0);
  if (!place.ok()) return std::nullopt;
  if (auto st = stat_of_last(*place); !st || !S_ISREG(st->st_mode)) return std::nullopt;
  const std::string name = place->path.substr(place->path.rfind('/') + 1);
  auto identity = file_identity(place->dir.get(), name.c_str(), 0);
  if (!identity) return std::nullopt;
  return AttachedFile{std::move(place->path), std::move(*identity)};
}

}  // namespace nalvo::files

namespace nalvo {

namespace {

// Whole reads of a file over the bound are told to ask for it in parts.
constexpr std::string_view kReadInParts = " de uma leitura inteira; leia-o em partes, com line e limit";

// The lines an agent's request keeps; none when it asked for the whole file.
std::optional<files::LineSpan> span_of(const LineRequest& r) {
  if (!r.line && !r.limit) return std::nullopt;
  files::LineSpan span;
  if (r.line && *r.line > 1) span.first = static_cast<uint64_t>(*r.line) - 1;
  if (r.limit) span.count = *r.limit > 0 ? static_cast<uint64_t>(*r.limit) : 0;
  return span;
}

}  // namespace

// Both commands act on the resolved place as reached from its granted folder
// with no link followed, never on the path as sent: a folder swapped for a link
// after the check makes the call fail as going outside.

Result<std::string> agent_read_file_content(const std::string& path, const std::vector<std::string>& roots,
                                            const std::vector<files::AttachedFile>& attached,
                                            const LineRequest& lines) {
  if (auto nul = files::refuse_nul(path, roots); !nul.ok()) return std::move(nul).take_error();
  auto placed = files::place_request(path, roots, attached);
  if (!placed.ok()) return std::move(placed).take_error();
  auto at = files::reach(*placed, /*create=*/false);
  if (!at.ok()) return std::move(at).take_error();
  if (at->name.empty()) return err(files::kNotRegularPrefix + lossy_utf8(path));
  struct stat st;
  if (::fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return err(last_os_error());
  if (S_ISLNK(st.st_mode)) return files::outside(placed->tested);
  if (S_ISDIR(st.st_mode)) return err(files::kNotRegularPrefix + lossy_utf8(path));
  auto opened = files::open_regular_file({at->dir.get(), at->name, path, files::outside(placed->tested).message});
  if (!opened.ok()) return std::move(opened).take_error();
  // An attached file is that file, not its name: what was opened is checked,
  // so nothing can be put at the name between the check and the read.
  if (placed->identity && files::file_identity(opened->fd.get(), "", AT_EMPTY_PATH) != placed->identity)
    return err("o arquivo anexado foi substituído desde que foi anexado: " + lossy_utf8(path));
  const auto span = span_of(lines);
  auto text = span ? files::read_lines(*opened, *span, files::kMaxReadBytes,
                                       static_cast<uint64_t>(opened->st.st_size) <= files::kMaxReadBytes, path)
                   : files::read_opened_file(*opened, files::kMaxReadBytes, path, kReadInParts);
  if (!text.ok()) return text;
  if (!span && !is_valid_utf8(*text)) return err("stream did not contain valid UTF-8");
  if (Status fits = files::fits_in_answer(*text, path); !fits.ok()) return std::move(fits).take_error();
  return text;
}

nlohmann::json resolve_attached_files(const std::vector<std::string>& paths) {
  nlohmann::json answer = nlohmann::json::array();
  for (const auto& path : paths) {
    auto file = files::attached_file(path);
    if (file)
      answer.push_back({{"place", lossy_utf8(file->place)}, {"identity", file->identity}});
    else
      answer.push_back(nullptr);
  }
  return answer;
}

// Attached files are never written: a write goes by the folders alone.
Status agent_write_file_content(const std::string& path, const std::string& content,
                                const std::vector<std::string>& roots) {
  if (auto nul = files::refuse_nul(path, roots); !nul.ok()) return nul;
  auto placed = files::place_request(path, roots);
  if (!placed.ok()) return std::move(placed).take_error();
  // Missing folders on the way are made inside the folders opened before them.
  auto at = files::reach(*placed, /*create=*/true);
  if (!at.ok()) return std::move(at).take_error();
  if (at->name.empty()) return err(os_error_text(EISDIR));
  return files::save_file({at->dir.get(), at->name, path, files::outside(placed->tested).message}, content);
}

}  // namespace nalvo
