// The page's persisted store, kept as opaque text in state.json in the
// per-application data folder. A save goes through state.json.tmp, flushed to
// disk, and a rename, so the file always holds one complete save.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "files/files.hpp"
#include "files/fs_util.hpp"
#include "platform/text.hpp"

namespace nalvo {

namespace {

constexpr const char* kStateFileName = "state.json";

// Saves share one temporary file, so they run one after the other. The set
// remembers the state files already backed up in this run.
struct SaveGate {
  std::mutex mutex;
  std::set<std::string> backed_up;
};
SaveGate& save_gate() {
  static SaveGate gate;
  return gate;
}

// Reads a file as text, or nothing when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_text(const std::string& path) {
  auto bytes = files::read_regular_file(files::file_at_path(path));
  if (!bytes.ok() || !is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(bytes).value();
}

Status sync_folder(const std::string& folder) {
  Fd d(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return err(last_os_error());
  if (::fsync(d.get()) != 0 && errno != EINVAL) return err(last_os_error());
  return ok_status();
}

// Writes `content` to `tmp`, flushes it to disk and renames it over `target`.
Status replace_file(const std::string& folder, const std::string& tmp, const std::string& target,
                    std::string_view content) {
  Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!f) return err(last_os_error());
  ::fchmod(f.get(), 0600);  // a file left by an older save may be wider open
  Status w = files::write_all(f.get(), content);
  if (!w.ok()) return w;
  if (::fsync(f.get()) != 0) return err(last_os_error());
  if (Status c = files::close_written(f); !c.ok()) return c;
  if (::rename(tmp.c_str(), target.c_str()) != 0) return err(last_os_error());
  return sync_folder(folder);
}

// Before a run first replaces a non-empty state file, the file is kept as
// state.json.bak: a start that went wrong and saved an empty store must not
// cost the user every agent and chat.
Status back_up_once(SaveGate& gate, const std::string& folder, const std::string& state) {
  if (gate.backed_up.count(state)) return ok_status();
  struct stat st;
  if (::stat(state.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    auto previous = files::read_regular_file(files::file_at_path(state));
    if (!previous.ok()) return std::move(previous).take_error();
    Status s = replace_file(folder, state + ".bak.tmp", state + ".bak", *previous);
    if (!s.ok()) return s;
  }
  gate.backed_up.insert(state);
  return ok_status();
}

// Without a home folder the data folder would come out relative to wherever
// the process was started; that is no place to keep the user's store.
bool usable(const std::string& folder) { return !folder.empty() && folder.front() == '/' && !files::has_nul(folder); }

}  // namespace

Result<std::string> load_app_state(const AppHandle& app) {
  if (!usable(app.data_dir)) return err("unknown path");
  if (auto text = read_text(files::join_path(app.data_dir, kStateFileName)); text && !text->empty()) return *text;
  if (!usable(app.legacy_data_dir)) return std::string();
  if (auto legacy = read_text(files::join_path(app.legacy_data_dir, kStateFileName))) return *legacy;
  return std::string();
}

Status save_app_state(const AppHandle& app, const std::string& content) {
  if (!usable(app.data_dir)) return err("unknown path");
  SaveGate& gate = save_gate();
  std::lock_guard<std::mutex> lock(gate.mutex);
  // The folder holds the user's chats: private to the user.
  Status made = files::create_dir_all(app.data_dir, 0700);
  if (!made.ok()) return made;
  const std::string state = files::join_path(app.data_dir, kStateFileName);
  Status backed = back_up_once(gate, app.data_dir, state);
  if (!backed.ok()) return backed;
  return replace_file(app.data_dir, state + ".tmp", state, content);
}

}  // namespace nalvo
