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

static_assert(kMaxUploadBytes == files::kMaxAnswerBytes, "an upload is bounded as the largest answer is");

// The number of bytes a base64 text decodes to, told from its length (and
// its padding) alone, so that a text too large is refused before decoding.
size_t decoded_size(std::string_view b64) {
  const size_t whole = b64.size() / 4 * 3, rest = b64.size() % 4;
  if (rest > 0) return whole + rest - 1;
  size_t pad = 0;
  for (size_t i = b64.size(); i > 0 && pad < 2 && b64[i - 1] == '='; --i) ++pad;
  return whole - pad;
}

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
  if (const size_t size = decoded_size(b64); size > kMaxUploadBytes)
    return err("upload grande demais: " + std::to_string(size) + " bytes, acima do limite de " +
               std::to_string(kMaxUploadBytes) + " bytes: " + lossy_utf8(name));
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
  const std::string shown = files::join_path(folder, stored);
  files::SaveOptions options;
  options.at_name = files::AtName::kReplace;
  options.create_mode = 0600;
  Status saved = files::save_file({d.get(), stored, shown, std::nullopt}, *bytes, options);
  if (!saved.ok()) return std::move(saved).take_error();
  return lossy_utf8(shown);
}

}  // namespace nalvo
