#pragma once
// SHA-256, used to check a downloaded program against the digest pinned at
// build time before it is ever made executable. The digest is GLib's.
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace nalvo {

// The digest as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);
// Digest of a file's content; fails with the system's error text.
Result<std::string> sha256_file_hex(const std::string& path);

}  // namespace nalvo
