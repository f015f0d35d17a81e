#pragma once
// The agents' file access is held to the folders the user granted them. A path
// is resolved to where it really leads (links followed, also through parts that
// do not exist yet) and accepted only when that place lies inside one of the
// granted folders, resolved the same way. The commands then act on the
// resolved place, never on the path as sent.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace nalvo::files {

// Links followed in one chain before giving up.
inline constexpr int kMaxLinkDepth = 40;

// The absolute place `path` leads to: canonical for every part that exists,
// with the names of the missing parts appended as sent.
Result<std::string> resolve_following_symlinks(const std::string& path, int depth);

// resolve_following_symlinks(path) when it lies inside one of `roots` (whole
// components compared); roots that cannot be resolved are skipped.
Result<std::string> check_inside_roots(const std::string& path, const std::vector<std::string>& roots);

// As check_inside_roots, with a relative path taken from the first root.
Result<std::string> resolve_in_roots(const std::string& path, const std::vector<std::string>& roots);

// A file attached for an agent: the place its path led to, resolved as the
// folders are, and which file lay there (file_identity).
struct AttachedFile {
  std::string place;
  std::string identity;
};

// Where an absolute path leads when that is a regular file, and which file it
// is. Nothing for a path that leads to no regular file (missing, a folder, a
// FIFO), or that is relative or cannot be resolved.
std::optional<AttachedFile> attached_file(const std::string& path);

// Which file `name` in the open folder `dir` is (with AT_EMPTY_PATH and an
// empty name: the open file `dir` itself), not following a last link: its
// device and inode, and its birth time where the file system keeps one, as
// one text. A file edited in place keeps it; another file put at its name,
// by a rename, a hard link or a new file made there, has another, also when
// the system gives the new file the number of an inode it freed. Nothing when
// the system cannot tell.
std::optional<std::string> file_identity(int dir, const char* name, int flags);

// One text for every name of a file, so that the calls on a file can be kept
// in order whichever name each uses. A file that has more than one name (hard
// links) is known by what it is: "inode <device>:<inode>". Any other path by
// the place resolve_following_symlinks finds ("." and ".." taken, repeated
// separators dropped, links followed, the folder part resolved when the file
// is not there yet); a relative path is taken from the working folder; where
// the path cannot be resolved, its text with "." and ".." taken by hand.
// A file with one name is not keyed by its inode: a save replaces it by
// rename, which gives it a new inode at every save (as any editor's save by
// rename does), while its place stays; a file with several names is written
// in place and keeps its inode. Only a name added or removed outside the
// application moves a file from one kind of key to the other.
std::string same_file_key(std::string_view path);

}  // namespace nalvo::files
