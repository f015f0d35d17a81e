#pragma once
// Workspace files, the agents' guarded file access, uploads and the state file.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "files/agent_guard.hpp"
#include "platform/app_handle.hpp"
#include "platform/result.hpp"

namespace nalvo {

// A list of DirectoryEntry objects {is_dir, name, path}.
Result<nlohmann::json> read_directory(const std::string& path);
Result<std::string> read_file_content(const std::string& path);
Status write_file_content(const std::string& path, const std::string& content);

// The lines an agent asked for, as it sent them: `line` 1-based (0, a
// negative one or none: from the first), `limit` the most lines (a negative
// one: none). Neither: the whole file.
struct LineRequest {
  std::optional<int64_t> line, limit;
};

// A read inside `roots`, or of one of `attached`: files attached for the
// agent, as resolve_attached_files answered them, each of which opens that
// one file for reading while the path still leads to its place and the file
// there is still that file. A whole file is read up to files::kMaxReadBytes;
// chosen lines are read of a file of any size, the file read a piece at a
// time and only those lines held (up to the same bound).
Result<std::string> agent_read_file_content(const std::string& path, const std::vector<std::string>& roots,
                                            const std::vector<files::AttachedFile>& attached = {},
                                            const LineRequest& lines = {});
Status agent_write_file_content(const std::string& path, const std::string& content,
                                const std::vector<std::string>& roots);

// For each path, in order, {place, identity} of the file it leads to
// (files::attached_file); null where it leads to no regular file.
nlohmann::json resolve_attached_files(const std::vector<std::string>& paths);

// The largest upload, in bytes once decoded. A dropped file crosses the
// bridge as base64 (4/3 of its size) inside a JSON text, which the host holds
// more than once on the way: the bound keeps that within a few hundred MiB. It
// is the size of the largest whole-file answer the host gives; a file meant
// for an agent's model is far smaller.
inline constexpr size_t kMaxUploadBytes = size_t{64} << 20;
// Its base64 text: the longest argument any command takes.
inline constexpr size_t kMaxUploadText = (kMaxUploadBytes + 2) / 3 * 4;

Result<std::string> save_upload(const std::string& name, const std::string& b64);

// The longest state text the page saves, in bytes of UTF-8: it keeps the
// newest items of each chat within it. The host stores any text it is given;
// the bridge takes a save of a text this long however it is escaped.
inline constexpr size_t kMaxStateText = size_t{32} << 20;

Result<std::string> load_app_state(const AppHandle& app);
Status save_app_state(const AppHandle& app, const std::string& content);

}  // namespace nalvo
