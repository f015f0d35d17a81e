#pragma once
// File-system helpers shared by the workspace, guard, upload and state-file
// commands. Paths are byte strings; texts sent to the page go through
// lossy_utf8.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.hpp"
#include "platform/result.hpp"

namespace nalvo::files {

inline constexpr const char* kNotRegularPrefix = "não é um arquivo regular: ";

// A JSON string may carry U+0000, which no system call can take: such a path
// is refused as a whole instead of being cut at the NUL.
bool has_nul(std::string_view path);
Error nul_path_error(std::string_view path);

// A path taken apart the way the guard reads it: "/" separators, empty and "."
// components dropped (a leading "." of a relative path is kept).
struct SplitPath {
  bool absolute = false;
  std::vector<std::string> parts;
};
SplitPath split_path(std::string_view path);

// The parent of a path and whether it has one: "/" and "" have none, a bare
// name has the empty parent.
bool parent_of(std::string_view path, std::string& parent, std::string& last);

// base + "/" + name, without doubling a trailing "/"; an empty base gives name.
std::string join_path(std::string_view base, std::string_view name);

// Creates the folder and every missing ancestor; an existing folder is no error.
Status create_dir_all(const std::string& path, mode_t mode = 0777);

// Reads a whole regular file without ever blocking on a FIFO or device: those
// are refused with kNotRegularPrefix + shown_path. A folder answers the
// system's own refusal.
Result<std::string> read_regular_file(const std::string& path, std::string_view shown_path, bool no_follow = false);

// Creates or truncates a regular file and writes `content` whole. A FIFO,
// socket or device at the path is refused as in read_regular_file.
Status write_regular_file(const std::string& path, std::string_view content, std::string_view shown_path,
                          bool no_follow = false, mode_t mode = 0666);

// Writes all of `data` to an open descriptor, retrying on interruption.
Status write_all(int fd, std::string_view data);

// Closes a file that was written to and reports a failed close, where a late
// write error may show; an interrupted close counts as closed.
Status close_written(Fd& f);

}  // namespace nalvo::files
