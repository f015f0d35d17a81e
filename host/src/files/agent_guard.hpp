#pragma once
// The agents' file access is held to the folders the user granted them. A path
// is resolved to where it really leads (links followed, also through parts that
// do not exist yet) and accepted only when that place lies inside one of the
// granted folders, resolved the same way. The commands then act on the
// resolved place, never on the path as sent.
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

// One text for every spelling of a path that names the same file, so that the
// calls on a file can be kept in order whichever spelling each uses: the place
// resolve_following_symlinks finds ("." and ".." taken, repeated separators
// dropped, links followed, the folder part resolved when the file is not
// there yet). A relative path is taken from the working folder. Where the
// path cannot be resolved, its text with "." and ".." taken by hand.
std::string same_file_key(std::string_view path);

}  // namespace nalvo::files
