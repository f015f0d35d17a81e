#include "platform/base64.hpp"

#include <array>
#include <cstdint>

namespace nalvo {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;
constexpr unsigned char kPad = '=';

constexpr std::array<uint8_t, 256> make_table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr std::array<uint8_t, 256> kTable = make_table();

Error invalid_symbol(size_t offset, unsigned char byte) {
  return err("Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".");
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t n = at(i) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t n = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Strict decoding. Every quad but the last must be four alphabet symbols; the
// last quad carries the padding, which must be exactly what an encoder writes,
// and the bits of its last symbol that hold no data must be zero. The error
// texts name the first fault found, in the order checked below.
Result<std::string> base64_decode(std::string_view text) {
  const size_t len = text.size();
  const size_t rem = len % 4;
  auto byte_at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };

  // A stray byte dangling after the last whole quad (a trailing line break,
  // say) is reported as what it is rather than as a length fault.
  if (rem == 1) {
    unsigned char last = byte_at(len - 1);
    if (last != kPad && kTable[last] == kInvalid) return invalid_symbol(len - 1, last);
  }

  // The quads before the last one, which may hold padding, are decoded in full.
  const size_t body = rem == 0 ? (len >= 4 ? len - 4 : 0) : len - rem;
  std::string out;
  out.reserve(len / 4 * 3 + 3);
  for (size_t i = 0; i < body; i += 4) {
    uint32_t n = 0;
    for (size_t k = 0; k < 4; ++k) {
      uint8_t v = kTable[byte_at(i + k)];
      if (v == kInvalid) return invalid_symbol(i + k, byte_at(i + k));
      n = (n << 6) | v;
    }
    out += static_cast<char>((n >> 16) & 0xFF);
    out += static_cast<char>((n >> 8) & 0xFF);
    out += static_cast<char>(n & 0xFF);
  }

  // The last quad (up to four symbols).
  uint8_t morsels[4] = {0, 0, 0, 0};
  size_t symbols = 0;
  size_t pads = 0;
  size_t first_pad = 0;
  unsigned char last_symbol = 0;
  for (size_t k = body; k < len; ++k) {
    unsigned char b = byte_at(k);
    if (b == kPad) {
      // Padding may only follow two or three symbols of a quad.
      if (k - body < 2) return invalid_symbol(k, b);
      if (pads == 0) first_pad = k;
      ++pads;
      continue;
    }
    // A symbol after padding: report the first "=" as the misplaced byte.
    if (pads > 0) return invalid_symbol(first_pad, kPad);
    uint8_t v = kTable[b];
    if (v == kInvalid) return invalid_symbol(k, b);
    last_symbol = b;
    morsels[symbols++] = v;
  }

  if (len > 0 && symbols < 2) return err("Invalid input length: " + std::to_string(body + symbols));
  if ((pads + symbols) % 4 != 0) return err("Invalid padding");

  const size_t tail_bytes = symbols * 6 / 8;
  uint32_t n = (uint32_t{morsels[0]} << 26) | (uint32_t{morsels[1]} << 20) | (uint32_t{morsels[2]} << 14) |
               (uint32_t{morsels[3]} << 8);
  const uint32_t unused = tail_bytes >= 4 ? 0 : (~uint32_t{0} >> (tail_bytes * 8));
  if ((n & unused) != 0) {
    return err("Invalid last symbol " + std::to_string(last_symbol) + ", offset " + std::to_string(body + symbols - 1) +
               ".");
  }
  for (size_t k = 0; k < tail_bytes; ++k) out += static_cast<char>((n >> (24 - 8 * k)) & 0xFF);
  return out;
}

}  // namespace nalvo
