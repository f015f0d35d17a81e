#include "files/agent_guard.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "files/files.hpp"
#include "files/fs_util.hpp"
#include "platform/text.hpp"

namespace nalvo::files {

namespace {

Result<std::string> canonical(const std::string& path) {
  if (path.empty()) return err(os_error_text(ENOENT));
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(path.c_str(), nullptr), &std::free);
  if (!r) return err(last_os_error());
  return std::string(r.get());
}

Result<std::string> read_link(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return err(last_os_error());
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// The parent of an absolute, already resolved path; "/" stays "/".
std::string lexical_parent(const std::string& resolved) {
  std::string parent, last;
  if (!parent_of(resolved, parent, last) || parent.empty()) return "/";
  return parent;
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

}  // namespace

Result<std::string> resolve_following_symlinks(const std::string& p, int depth) {
  if (depth > kMaxLinkDepth) return err("muitos níveis de symlink: " + lossy_utf8(p));

  // Whatever the system can resolve itself is taken as it says; any failure
  // (a missing part, a dangling link, a loop) is worked out step by step below.
  if (auto c = canonical(p); c.ok()) return c;

  std::string parent, last;
  if (!parent_of(p, parent, last) || parent.empty()) return err("caminho inválido: " + lossy_utf8(p));

  auto rp = resolve_following_symlinks(parent, depth);
  if (!rp.ok()) return rp;

  // ".." climbs from the resolved parent, never above "/"; resolving it to the
  // parent itself would let "new/../f" land in "new/f".
  const std::string candidate = last == ".." ? lexical_parent(*rp) : join_path(*rp, last);

  struct stat st;
  if (::lstat(candidate.c_str(), &st) != 0) return candidate;
  if (!S_ISLNK(st.st_mode)) return candidate;

  auto target = read_link(candidate);
  if (!target.ok()) return target;
  const std::string next = !target->empty() && target->front() == '/' ? *target : join_path(*rp, *target);
  return resolve_following_symlinks(next, depth + 1);
}

Result<std::string> check_inside_roots(const std::string& path, const std::vector<std::string>& roots) {
  auto resolved = resolve_following_symlinks(path, 0);
  if (!resolved.ok()) return resolved;
  for (const auto& root : roots) {
    auto r = resolve_following_symlinks(root, 0);
    if (!r.ok()) continue;  // a granted folder that cannot be resolved grants nothing
    if (contains(*r, *resolved)) return resolved;
  }
  return outside(path);
}

Result<std::string> resolve_in_roots(const std::string& path, const std::vector<std::string>& roots) {
  if (!path.empty() && path.front() == '/') return check_inside_roots(path, roots);
  if (roots.empty()) return err("acesso negado: nenhuma pasta de trabalho liberada para o agente");
  return check_inside_roots(join_path(roots.front(), path), roots);
}

}  // namespace nalvo::files

namespace nalvo {

Result<std::string> agent_read_file_content(const std::string& path, const std::vector<std::string>& roots) {
  if (auto nul = files::refuse_nul(path, roots); !nul.ok()) return std::move(nul).take_error();
  auto r = files::resolve_in_roots(path, roots);
  if (!r.ok()) return r;
  struct stat st;
  if (::lstat(r->c_str(), &st) != 0) return err(last_os_error());
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return err(files::kNotRegularPrefix + path);
  // No link is followed at the last step: the place was checked, not whatever
  // might have been put there since.
  auto bytes = files::read_regular_file(*r, path, /*no_follow=*/true);
  if (!bytes.ok()) return bytes;
  if (!is_valid_utf8(*bytes)) return err("stream did not contain valid UTF-8");
  return bytes;
}

Status agent_write_file_content(const std::string& path, const std::string& content,
                                const std::vector<std::string>& roots) {
  if (auto nul = files::refuse_nul(path, roots); !nul.ok()) return nul;
  auto r = files::resolve_in_roots(path, roots);
  if (!r.ok()) return std::move(r).take_error();
  std::string parent, last;
  if (files::parent_of(*r, parent, last)) {
    Status made = files::create_dir_all(parent);
    if (!made.ok()) return made;
  }
  return files::write_regular_file(*r, content, path, /*no_follow=*/true);
}

}  // namespace nalvo
