#pragma once
// SHA-256 (FIPS 180-4), used to check a downloaded program against the digest
// pinned at build time before it is ever made executable.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace nalvo {

class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  // The digest as 64 lower-case hexadecimal characters; the object is spent.
  std::string hex_digest();

 private:
  void block(const unsigned char* p);
  std::array<uint32_t, 8> h_;
  unsigned char buf_[64];
  size_t buf_len_ = 0;
  uint64_t total_ = 0;
};

std::string sha256_hex(std::string_view bytes);
// Digest of a file's content; fails with the system's error text.
Result<std::string> sha256_file_hex(const std::string& path);

}  // namespace nalvo
