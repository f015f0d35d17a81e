#include "platform/text.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace nalvo {

std::string os_error_text(int code) {
  char buf[256];
  const char* msg = strerror_r(code, buf, sizeof buf);  // GNU variant returns the text
  return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error() { return os_error_text(errno); }

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024, kMiB = 1024 * 1024;
  if (bytes != 0 && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes != 0 && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

Utf8Seq utf8_sequence_at(std::string_view s, size_t i, size_t& len) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return Utf8Seq::Valid;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return Utf8Seq::Invalid;  // cannot begin a character
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return Utf8Seq::Unfinished;
    const unsigned char d = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) return Utf8Seq::Invalid;  // len counts the bytes that fitted
    len = k + 1;
  }
  return Utf8Seq::Valid;
}

namespace {

// Eight bytes of a text at a time, for the checks of whole files and agent
// lines: most words of a text are plain ASCII and need no look at their bytes
// one by one.
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

std::uint64_t word_at(std::string_view s, size_t i) {
  std::uint64_t w;
  std::memcpy(&w, s.data() + i, sizeof w);
  return w;
}

// How many bytes from the start of `s` are whole valid characters.
size_t valid_utf8_prefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (i + 8 <= s.size() && (word_at(s, i) & kHighBits) == 0) {
      i += 8;
      continue;
    }
    size_t n;
    if (utf8_sequence_at(s, i, n) != Utf8Seq::Valid) return i;
    i += n;
  }
  return i;
}

}  // namespace

std::string lossy_utf8(std::string_view s) {
  // An unfinished sequence at the end is invalid too: finish replaces it.
  std::string out;
  out.reserve(s.size());
  Utf8Mender mender;
  mender.feed(s, out);
  mender.finish(out);
  return out;
}

void Utf8Mender::feed(std::string_view s, std::string& out) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  size_t i = 0;
  if (held_ > 0) {
    // The held bytes are a valid beginning of a character: with the bytes
    // that follow they make it whole, or stop being one (then the held bytes,
    // and any that still fitted, are one maximal invalid subpart).
    char joined[4];
    std::copy_n(bytes_, held_, joined);
    const size_t more = std::min<size_t>(4 - held_, s.size());
    std::copy_n(s.data(), more, joined + held_);
    const std::string_view j(joined, held_ + more);
    size_t len;
    switch (utf8_sequence_at(j, 0, len)) {
      case Utf8Seq::Unfinished:
        std::copy_n(s.data(), more, bytes_ + held_);
        held_ += more;
        return;
      case Utf8Seq::Valid:
        out.append(j.substr(0, len));
        break;
      case Utf8Seq::Invalid:
        out.append(kReplacement);
        break;
    }
    i = len - held_;
    held_ = 0;
  }
  size_t plain = i;  // start of the valid run not yet appended
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    const Utf8Seq kind = utf8_sequence_at(s, i, len);
    if (kind == Utf8Seq::Valid) {
      i += len;
      continue;
    }
    out.append(s.substr(plain, i - plain));
    if (kind == Utf8Seq::Unfinished) {
      held_ = s.size() - i;
      std::copy_n(s.data() + i, held_, bytes_);
      return;
    }
    out.append(kReplacement);
    i += len;
    plain = i;
  }
  out.append(s.substr(plain));
}

std::string_view Utf8Mender::mend(std::string_view s, std::string& spare) {
  if (held_ == 0) {
    const size_t valid = valid_utf8_prefix(s);
    if (valid == s.size()) return s;
    size_t len;
    if (utf8_sequence_at(s, valid, len) == Utf8Seq::Unfinished) {
      held_ = s.size() - valid;
      std::copy_n(s.data() + valid, held_, bytes_);
      return s.substr(0, valid);
    }
  }
  spare.clear();
  feed(s, spare);
  return spare;
}

void Utf8Mender::finish(std::string& out) {
  if (held_ > 0) out.append("\xEF\xBF\xBD");
  held_ = 0;
}

bool is_valid_utf8(std::string_view s) { return valid_utf8_prefix(s) == s.size(); }

bool Utf8Check::feed(std::string_view s) {
  if (!valid_) return false;
  if (held_ > 0) {
    // The held bytes begin a character: the bytes that follow finish it, or
    // leave it still unfinished when the piece is that short.
    char joined[4];
    std::copy_n(bytes_, held_, joined);
    const size_t more = std::min<size_t>(4 - held_, s.size());
    std::copy_n(s.data(), more, joined + held_);
    size_t len;
    switch (utf8_sequence_at(std::string_view(joined, held_ + more), 0, len)) {
      case Utf8Seq::Valid:
        s.remove_prefix(len - held_);
        held_ = 0;
        break;
      case Utf8Seq::Unfinished:
        std::copy_n(s.data(), more, bytes_ + held_);
        held_ += more;
        return true;
      case Utf8Seq::Invalid:
        return valid_ = false;
    }
  }
  const size_t valid = valid_utf8_prefix(s);
  if (valid == s.size()) return true;
  size_t len;
  if (utf8_sequence_at(s, valid, len) != Utf8Seq::Unfinished) return valid_ = false;
  held_ = s.size() - valid;
  std::copy_n(s.data() + valid, held_, bytes_);
  return true;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    const size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

char32_t decode_utf8_at(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) { len = 1; return c; }
  if ((c >> 5) == 6 && i + 1 < s.size()) { len = 2; return ((c & 0x1F) << 6) | (b(i + 1) & 0x3F); }
  if ((c >> 4) == 14 && i + 2 < s.size()) {
    len = 3;
    return ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
  }
  if ((c >> 3) == 30 && i + 3 < s.size()) {
    len = 4;
    return ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
  }
  len = 1;
  return 0xFFFD;
}

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    char32_t c = decode_utf8_at(s, i, len);
    if (!is_white_space(c)) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    size_t len;
    char32_t c = decode_utf8_at(s, start, len);
    if (start + len != end || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

namespace {

// The length of each byte's escape in a JSON string (a backslash and a letter, or a
// backslash, u and four hex digits); 0 for a byte written as it is.
constexpr unsigned char kShort = 2, kLong = 6;
constexpr std::array<unsigned char, 256> escape_sizes() {
  std::array<unsigned char, 256> sizes{};
  for (int c = 0; c < 0x20; ++c) sizes[c] = kLong;
  for (unsigned char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) sizes[c] = kShort;
  return sizes;
}
constexpr std::array<unsigned char, 256> kEscapeSize = escape_sizes();
// What each byte adds to the text's length: its escape's length but one.
constexpr std::array<unsigned char, 256> escape_extras() {
  std::array<unsigned char, 256> extras{};
  for (int c = 0; c < 256; ++c) extras[c] = kEscapeSize[c] ? kEscapeSize[c] - 1 : 0;
  return extras;
}
constexpr std::array<unsigned char, 256> kEscapeExtra = escape_extras();

// Whether any of a word's eight bytes is escaped in JSON: one below 0x20, a
// quote or a backslash. Each test flags a byte that is (a borrow may flag
// bytes above it too, never a word without one), so most words of a text are
// passed over whole.
bool escapes_in(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighBits; };
  const std::uint64_t control = (w - 0x20 * kOnes) & ~w & kHighBits;
  return (control | zero_byte(w ^ ('"' * kOnes)) | zero_byte(w ^ ('\\' * kOnes))) != 0;
}

}  // namespace

std::size_t json_string_size(std::string_view text) {
  std::size_t extra = 0, i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    if (!escapes_in(word_at(text, i))) continue;
    for (std::size_t k = i; k < i + 8; ++k) extra += kEscapeExtra[static_cast<unsigned char>(text[k])];
  }
  for (; i < text.size(); ++i) extra += kEscapeExtra[static_cast<unsigned char>(text[i])];
  return text.size() + extra + 2;
}

char* write_json_escaped(char* to, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t plain = 0;  // start of the run not yet copied
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = text.size();
    if (i + 8 <= text.size()) {
      if (!escapes_in(word_at(text, i))) {
        i += 8;
        continue;
      }
      end = i + 8;
    }
    for (; i < end; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (!kEscapeSize[c]) continue;
      to = std::copy_n(text.data() + plain, i - plain, to);
      plain = i + 1;
      *to++ = '\\';
      switch (c) {
        case '"': *to++ = '"'; break;
        case '\\': *to++ = '\\'; break;
        case '\b': *to++ = 'b'; break;
        case '\f': *to++ = 'f'; break;
        case '\n': *to++ = 'n'; break;
        case '\r': *to++ = 'r'; break;
        case '\t': *to++ = 't'; break;
        default:
          std::memcpy(to, "u00", 3);
          to[3] = kHex[c >> 4];
          to[4] = kHex[c & 15];
          to += 5;
      }
    }
  }
  return std::copy_n(text.data() + plain, text.size() - plain, to);
}

void append_json_string(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  out.resize(start + json_string_size(text));
  char* to = out.data() + start;
  *to++ = '"';
  to = write_json_escaped(to, text);
  *to = '"';
}

void append_json_escaped(std::string& out, std::string_view text) {
  append_json_escaped(out, text, json_string_size(text) - 2);
}

void append_json_escaped(std::string& out, std::string_view text, std::size_t escaped_size) {
  const std::size_t start = out.size();
  out.resize(start + escaped_size);
  write_json_escaped(out.data() + start, text);
}

std::string json_string(std::string_view text) {
  std::string out;
  if (is_valid_utf8(text)) {
    append_json_string(out, text);
  } else {
    append_json_string(out, lossy_utf8(text));
  }
  return out;
}

}  // namespace nalvo
