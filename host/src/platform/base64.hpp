#pragma once
// Standard base64 (RFC 4648 alphabet, padded).
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace nalvo {
std::string base64_encode(std::string_view bytes);
// Strict decode: standard alphabet, padding required; the error names what was
// wrong and where.
Result<std::string> base64_decode(std::string_view text);
}  // namespace nalvo
