#pragma once
// File-system helpers shared by the workspace, guard, upload and state-file
// commands. Paths are byte strings; texts sent to the page go through
// lossy_utf8.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.hpp"
#include "platform/result.hpp"

namespace nalvo::files {

inline constexpr const char* kNotRegularPrefix = "não é um arquivo regular: ";

// The longest path the system takes in one call (PATH_MAX counts the closing
// NUL). Longer paths are refused before any work is done on them.
inline constexpr size_t kMaxPathBytes = PATH_MAX - 1;
// "File name too long (os error 36)", the system's own text for such a path.
Error path_too_long();

// The largest file that a whole-file read hands to the page or an agent. The
// text travels on as one JSON string (escapes can double it) and becomes a
// string in the page twice its size again; an agent's model could not take in
// even a fraction of it.
inline constexpr size_t kMaxReadBytes = size_t{32} << 20;

// The largest whole-file answer, as JSON text between its quotes. A file
// travels as one JSON string, and one control character takes six bytes
// there: a file of NUL bytes within the read limit would become an answer six
// times its size, copied on along the way. Twice the read limit lets through
// every file within it whose only control characters are tabs, line ends and
// the like (two bytes at most for each byte), whatever its quotes and
// backslashes.
inline constexpr size_t kMaxAnswerBytes = 2 * kMaxReadBytes;

// Refuses a text that would make a whole-file answer over kMaxAnswerBytes,
// saying how large it would be; `shown` names the file.
Status fits_in_answer(std::string_view text, std::string_view shown);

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

// A folder opened one name at a time, or the error number of the step that
// failed. ELOOP: a link was met where none may be followed; EXDEV: a ".."
// would have climbed out.
struct OpenedDir {
  Fd fd;
  int error = 0;
};

// Opens the folder reached from the open folder `base` through `names`, each a
// single name, without following any link and never above `base`. Missing
// folders are made on the way when `create` is set, each inside the folder
// opened before it; a name taken by something else than a folder fails as
// mkdir -p does ("File exists" for the last name, "Not a directory" before it).
OpenedDir open_dir_beneath(int base, std::span<const std::string> names, bool create, mode_t mode = 0777);

// Switches the kernel's single call (openat2) for open_dir_beneath on or off,
// so that tests also cover the walk that stands in where the kernel has none.
void use_single_call_open_beneath(bool on);

// Where a file is read or written: `name` inside the open folder `dir`, or a
// path of the process when `dir` is AT_FDCWD.
struct FileAt {
  int dir = AT_FDCWD;
  std::string name;
  std::string_view shown;  // the path as the caller named it, for the texts
  // Set: no link is followed at `name`, and finding one there answers this text.
  std::optional<std::string> link_refusal;
};

// A path of the process, links followed.
inline FileAt file_at_path(const std::string& path) { return {AT_FDCWD, path, path, std::nullopt}; }

// Reads a whole regular file without ever blocking on a FIFO or device: those
// are refused with kNotRegularPrefix + shown. A folder answers the system's own
// refusal; a file over `max_bytes` is refused with its size, before it is read.
Result<std::string> read_regular_file(const FileAt& file, size_t max_bytes = SIZE_MAX);

// The same in two steps, for a caller that looks at the opened file before it
// reads it: the file opened for reading (as read_regular_file opens it) with
// what fstat told of it then, ...
struct OpenedFile {
  Fd fd;
  struct stat st {};
};
Result<OpenedFile> open_regular_file(const FileAt& file);
// ... and its whole text. A file over `max_bytes` is refused with its size;
// `advice`, when given, follows the limit in that text.
Result<std::string> read_opened_file(const OpenedFile& file, size_t max_bytes, std::string_view shown,
                                     std::string_view advice = {});

// Which lines of a text a read keeps: the text is split at every "\n", and
// the lines from index `first` (0 is the first line) on are kept, at most
// `count` of them (all to the end without it), joined by "\n" again. A "\r"
// stays at the end of its line.
struct LineSpan {
  uint64_t first = 0;
  std::optional<uint64_t> count;
};

// The lines `span` keeps of an opened regular file, read a piece of
// `piece_bytes` at a time so that only they are held. The text read must be
// valid UTF-8 ("stream did not contain valid UTF-8"): all of the file when
// `whole_file_checked` is set, which reads it to its end (and refuses it as
// read_opened_file does should it grow past `max_bytes` meanwhile), else the
// text up to the end of the kept lines, where the reading stops. Kept lines
// over `max_bytes` are refused as soon as they pass it.
Result<std::string> read_lines(const OpenedFile& file, const LineSpan& span, size_t max_bytes,
                               bool whole_file_checked, std::string_view shown, size_t piece_bytes = size_t{1} << 20);

// What a save does with what it finds at the file's name.
enum class AtName {
  // Writes the file there. A link is followed to the file it finally names
  // (the link stays a link), unless FileAt::link_refusal refuses links; a
  // link in a sticky folder that anyone may write is followed only when it
  // belongs to the host's user or to the folder's owner, as the system's
  // fs.protected_symlinks rule has it. The file keeps its mode, its owner
  // where the host may set it, its extended attributes but its capabilities,
  // and its other names (hard links). A FIFO, socket or device is refused as
  // in read_regular_file; a missing file is created.
  kWrite,
  // Replaces whatever is there but a folder with the new file; a link there
  // is replaced, never followed.
  kReplace,
  // Creates the file: a name already taken answers "File exists".
  kCreate,
};

struct SaveOptions {
  AtName at_name = AtName::kWrite;
  // A new file's mode, less the umask, as a plain create would give it.
  mode_t create_mode = 0666;
  // Set: the saved file has exactly this mode, whatever it had before.
  std::optional<mode_t> exact_mode;
  // The name of the temporary file beside the file; empty: a fresh hidden
  // name (".<name>.<8 hex digits>.nalvo-tmp").
  std::string temp_name;
};

// Saves `content` as the whole text of a file so that a save that fails or
// is interrupted leaves the old text whole: the text is written to a
// temporary file beside the file, given the old file's owner, extended
// attributes (ACLs, labels) and mode, flushed to disk, and renamed over it;
// then the folder is flushed (a failure of that last flush is told on the
// standard error, not answered: the new text is in place). The temporary file
// has no name while it is written (O_TMPFILE, where the file system offers
// it), so a killed save leaves nothing behind but in the instant between
// naming it and the rename; one that fails removes its temporary file.
// Where a rename would lose something the file has, the file is written in
// place instead, with every check that can refuse the write made before its
// first byte changes and the part it overwrites kept aside to be put back if
// the write fails half way: a file with more than one name (a rename would
// split it), one mounted over its name (no rename can replace it), one whose
// owner or extended attributes the host cannot give the new file, and one in a
// folder where no new file can be made.
Status save_file(const FileAt& file, std::string_view content, const SaveOptions& options = {});

// Switches the temporary files without a name on or off, so that tests also
// cover the named ones that stand in where the file system has none.
void use_unnamed_temp_files(bool on);

// Switches the check for a file mounted over its name before the rename on or
// off, so that tests also cover the rename's refusal, which tells it where the
// kernel does not.
void use_mount_point_check(bool on);

// The target of the link `name` in `dir`, or nothing with errno set.
std::optional<std::string> read_link_at(int dir, const std::string& name);

// Writes all of `data` to an open descriptor, retrying on interruption.
Status write_all(int fd, std::string_view data);

// Closes a file that was written to and reports a failed close, where a late
// write error may show; an interrupted close counts as closed.
Status close_written(Fd& f);

}  // namespace nalvo::files
