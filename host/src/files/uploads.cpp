// Files dropped on the chat without a path on disk: stored under a random
// prefix in a private folder inside the temporary folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "files/files.hpp"
#include "files/fs_util.hpp"
#include "platform/base64.hpp"
#include "platform/text.hpp"
#include "platform/uuid.hpp"

namespace nalvo {

namespace {

constexpr const char* kUploadFolderName = "nalvo-uploads";

std::string temp_dir() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t == '/') return t;
  return "/tmp";
}

// The temporary folder is shared with other users: the upload folder must be
// a real folder (not a link someone planted) that belongs to us and that only
// we can enter.
Result<Fd> open_upload_folder(const std::string& folder) {
  std::string parent, last;
  if (files::parent_of(folder, parent, last)) {
    Status up = files::create_dir_all(parent);
    if (!up.ok()) return std::move(up).take_error();
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return err(last_os_error());
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR) return err("pasta de uploads recusada, não é uma pasta real: " + lossy_utf8(folder));
    return err(last_os_error());
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return err(last_os_error());
  if (st.st_uid != ::geteuid())
    return err("pasta de uploads recusada, pertence a outro usuário: " + lossy_utf8(folder));
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return err(last_os_error());
  return fd;
}

}  // namespace

Result<std::string> save_upload(const std::string& name, const std::string& b64) {
  auto bytes = base64_decode(b64);
  if (!bytes.ok()) return err("upload inválido: " + bytes.error());
  if (files::has_nul(name)) return files::nul_path_error(name);

  std::string safe = name;
  for (char& c : safe)
    if (c == '/' || c == '\\') c = '_';

  const std::string folder = files::join_path(temp_dir(), kUploadFolderName);
  auto dir = open_upload_folder(folder);
  if (!dir.ok()) return std::move(dir).take_error();
  Fd d = std::move(dir).value();

  const std::string stored = new_uuid_v4().substr(0, 8) + "-" + safe;
  Fd f(::openat(d.get(), stored.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!f) return err(last_os_error());
  struct stat st;
  if (::fstat(f.get(), &st) != 0) return err(last_os_error());
  if (!S_ISREG(st.st_mode)) return err(files::kNotRegularPrefix + lossy_utf8(files::join_path(folder, stored)));
  if ((st.st_mode & 077) != 0) ::fchmod(f.get(), 0600);
  Status w = files::write_all(f.get(), *bytes);
  if (!w.ok()) return std::move(w).take_error();
  if (Status c = files::close_written(f); !c.ok()) return std::move(c).take_error();
  return lossy_utf8(files::join_path(folder, stored));
}

}  // namespace nalvo
