// The page's persisted store, kept as text in state.json in the
// per-application data folder. A save goes through state.json.tmp, flushed to
// disk, and a rename (files::save_file), so the file always holds one complete
// save. The text is
// never changed; it is only checked to parse, so that a file damaged outside a
// save (cut short, emptied, blanked) is neither answered nor taken for a
// backup.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <ctime>
#include <mutex>
#include <set>

#include "files/files.hpp"
#include "files/fs_util.hpp"
#include "platform/text.hpp"

namespace nalvo {

namespace {

constexpr const char* kStateFileName = "state.json";

// Saves share one temporary file, so they run one after the other. The set
// remembers the state files whose earlier state was already kept in this run.
struct SaveGate {
  std::mutex mutex;
  std::set<std::string> kept;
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

// A state file as found on disk. The page only ever saves JSON texts, so one
// that does not parse (white space alone included: a file emptied or blanked
// by a crash would otherwise start the page with nothing) was damaged since.
struct Found {
  enum Kind {
    kEmpty,
    kUnreadable,  // missing, or not readable: `text` holds the reason
    kJson,
    kDamaged,  // bytes that are not UTF-8, or no JSON text
  } kind = kEmpty;
  std::string text;
};

Found look_at(const std::string& path) {
  auto bytes = files::read_regular_file(files::file_at_path(path));
  if (!bytes.ok()) return {Found::kUnreadable, bytes.error()};
  if (bytes->empty()) return {};
  std::string text = std::move(bytes).value();
  const bool json = is_valid_utf8(text) && nlohmann::json::accept(text);
  return {json ? Found::kJson : Found::kDamaged, std::move(text)};
}

// Replaces `target` with a file holding `content`, private to the user,
// through the temporary file `tmp` beside it (state.json.tmp), flushed and
// renamed over it.
Status replace_file(const std::string& tmp, const std::string& target, std::string_view content) {
  files::SaveOptions options;
  options.at_name = files::AtName::kReplace;
  options.exact_mode = 0600;  // a file left by an older save may be wider open
  options.temp_name = std::filesystem::path(tmp).filename().string();
  return files::save_file(files::file_at_path(target), content, options);
}

// Keeps a damaged state file's bytes under a name of its own beside it
// (state.json.damaged-<date>-<time>, a number added when that is taken), so
// that what can still be recovered by hand is never overwritten.
Status keep_aside(const std::string& state, std::string_view bytes) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string base = state + ".damaged-" + stamp;
  files::SaveOptions options;
  options.at_name = files::AtName::kCreate;
  options.create_mode = 0600;
  for (int n = 1; n <= 100; ++n) {
    const std::string name = n == 1 ? base : base + "-" + std::to_string(n);
    Status kept = files::save_file(files::file_at_path(name), bytes, options);
    if (!kept.ok() && kept.error() == os_error_text(EEXIST)) continue;
    return kept;
  }
  return err(os_error_text(EEXIST));
}

// Before a run first replaces the state file, the state it found is kept: as
// state.json.bak when it parses (a start that went wrong and saved an empty
// store must not cost the user every agent and chat), aside under a name of its
// own when it is damaged; an empty file has nothing to keep. The backup is thus
// only ever a state that parses.
Status keep_found_state(SaveGate& gate, const std::string& state) {
  if (gate.kept.count(state)) return ok_status();
  Found found = look_at(state);
  Status kept = ok_status();
  struct stat st;
  if (found.kind == Found::kUnreadable && ::stat(state.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    kept = err(found.text);  // a state that is there but cannot be read is not replaced unseen
  else if (found.kind == Found::kJson)
    kept = replace_file(state + ".bak.tmp", state + ".bak", found.text);
  else if (found.kind == Found::kDamaged)
    kept = keep_aside(state, found.text);
  if (!kept.ok()) return kept;
  gate.kept.insert(state);
  return ok_status();
}

// Without a home folder the data folder would come out relative to wherever
// the process was started; that is no place to keep the user's store.
bool usable(const std::string& folder) { return !folder.empty() && folder.front() == '/' && !files::has_nul(folder); }

}  // namespace

Result<std::string> load_app_state(const AppHandle& app) {
  if (!usable(app.data_dir)) return err("unknown path");
  const std::string state = files::join_path(app.data_dir, kStateFileName);
  Found found = look_at(state);
  if (found.kind == Found::kJson) return std::move(found.text);
  // Missing, empty, unreadable or damaged: the state before this one, when a
  // run kept it (a damaged file is left as it is until the next save keeps
  // it aside), else the earlier application's.
  if (Found backup = look_at(state + ".bak"); backup.kind == Found::kJson) return std::move(backup.text);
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
  Status kept = keep_found_state(gate, state);
  if (!kept.ok()) return kept;
  return replace_file(state + ".tmp", state, content);
}

}  // namespace nalvo
