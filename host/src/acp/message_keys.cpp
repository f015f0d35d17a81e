#include "acp/message_keys.hpp"

#include <algorithm>
#include <cstring>

#include "platform/text.hpp"

namespace nalvo {

namespace {

// A key's text between its quotes, its escapes decoded; a character beyond
// ASCII, or an escape that is not one, becomes a byte no key of interest has.
std::string decoded_key(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out.push_back(raw[i]);
      continue;
    }
    if (++i >= raw.size()) break;
    switch (raw[i]) {
      case 'u': {
        int code = 0;
        for (size_t k = 1; k <= 4; ++k) {
          const int h = i + k < raw.size() ? hex_digit_value(raw[i + k]) : -1;
          code = h < 0 || code < 0 ? -1 : code * 16 + h;
        }
        out.push_back(code >= 0 && code < 0x80 ? static_cast<char>(code) : '\xFF');
        i += 4;
        break;
      }
      case '"': case '\\': case '/': out.push_back(raw[i]); break;
      default: out.push_back('\xFF'); break;  // \b \f \n \r \t, or no escape at all
    }
  }
  return out;
}

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

void MessageKeys::reset() { *this = MessageKeys(); }

bool MessageKeys::keeping() const {
  return phase_ == Phase::InKey || (phase_ == Phase::InValue && target_ != Target::None);
}

// The bulk of a long message (a file's text) is a string whose bytes nobody
// keeps, where only a quote or a backslash matters: it is passed over eight
// bytes at a time, and an escaped character with its backslash.
const char* MessageKeys::skim_string(const char* p, const char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto zero_byte = [&](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  while (p < end) {
    if (*p == '"') return p;
    if (*p == '\\') {
      if (end - p < 2) {
        escaped_ = true;  // what it escapes comes in the next piece
        return end;
      }
      p += 2;
      continue;
    }
    ++p;
    std::uint64_t w;
    while (end - p >= 8) {
      std::memcpy(&w, p, sizeof w);
      if (zero_byte(w ^ ('"' * kOnes)) | zero_byte(w ^ ('\\' * kOnes))) break;
      p += 8;
    }
  }
  return end;
}

void MessageKeys::feed(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end && phase_ != Phase::Done) {
    if (in_string_ && !escaped_ && !keeping()) {
      p = skim_string(p, end);
      if (p == end) return;
    }
    step(static_cast<unsigned char>(*p++));
  }
}

namespace {

// The length of the escaped character at `i`: a byte of UTF-8, \X or \u00XX.
size_t escaped_length(std::string_view escaped, size_t i) {
  if (escaped[i] != '\\') return 1;
  return i + 1 < escaped.size() && escaped[i + 1] == 'u' ? 6 : 2;
}

// The byte the escaped character at `i` stands for.
unsigned char unescaped(std::string_view escaped, size_t i) {
  const auto c = static_cast<unsigned char>(escaped[i]);
  if (c != '\\' || i + 1 >= escaped.size()) return c;
  switch (escaped[i + 1]) {
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'u': {
      // Only control bytes are written this way, \u00XX.
      int code = 0;
      for (size_t k = i + 2; k < i + 6 && k < escaped.size(); ++k) code = code * 16 + std::max(0, hex_digit_value(escaped[k]));
      return static_cast<unsigned char>(code);
    }
    default: return static_cast<unsigned char>(escaped[i + 1]);  // \" and \\ stand for themselves
  }
}

}  // namespace

void MessageKeys::feed_escaped(std::string_view escaped) {
  const char* const start = escaped.data();
  const char* const end = start + escaped.size();
  const char* p = start;
  while (p < end && phase_ != Phase::Done) {
    if (in_string_ && !escaped_ && !keeping()) {
      // A quote or a backslash of the text is written with a backslash
      // before it (\" and \\): only there is anything to look at. Text is
      // escaped whole characters at a time, so an escape is never cut.
      for (;;) {
        if (*p != '\\') {
          p = static_cast<const char*>(std::memchr(p, '\\', end - p));
          if (!p) return;
        }
        if (end - p < 2) return;  // not text this side escaped
        if (p[1] == '"') break;   // the string's end
        if (p[1] == '\\') {
          // The text's backslash: the character it escapes goes with it.
          p += 2;
          if (p == end) {
            escaped_ = true;
            return;
          }
          p += escaped_length(std::string_view(p, end - p), 0);
        } else {
          p += p[1] == 'u' ? 6 : 2;  // a control byte, as \n or \u00XX
        }
        if (p >= end) return;
      }
    }
    const size_t at = p - start;
    const unsigned char c = unescaped(escaped, at);
    p += escaped_length(escaped, at);
    step(c);
  }
}

void MessageKeys::keep(unsigned char c) {
  if (!keeping()) return;
  if (kept_.size() >= (phase_ == Phase::InKey ? kMaxKey : kMaxValue)) {
    over_ = true;
    return;
  }
  kept_.push_back(static_cast<char>(c));
}

void MessageKeys::end_key() {
  target_ = Target::None;
  if (!over_) {
    const std::string key = decoded_key(kept_);
    if (key == "id")
      target_ = Target::Id;
    else if (key == "method")
      target_ = Target::Method;
  }
  kept_.clear();
  over_ = false;
  phase_ = Phase::Colon;
}

void MessageKeys::end_value() {
  if (target_ != Target::None) {
    while (!kept_.empty() && is_space(static_cast<unsigned char>(kept_.back()))) kept_.pop_back();
    // The last of a key that comes twice wins, a value too long to keep too.
    (target_ == Target::Id ? id_ : method_) = over_ ? std::string() : std::move(kept_);
  }
  target_ = Target::None;
  kept_.clear();
  over_ = false;
  phase_ = Phase::Key;
}

void MessageKeys::step(unsigned char c) {
  if (in_string_) {
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      in_string_ = false;
      if (phase_ == Phase::InKey) return end_key();
    }
    return keep(c);
  }
  if (is_space(c)) return keep(c);
  if (phase_ == Phase::Start) {
    // Only an object has members.
    if (c == '{') {
      depth_ = 1;
      phase_ = Phase::Key;
    } else {
      phase_ = Phase::Done;
    }
    return;
  }
  if (depth_ == 1) {
    switch (c) {
      case '"':
        if (phase_ == Phase::Key) {
          in_string_ = true;
          phase_ = Phase::InKey;
          return;
        }
        break;
      case ':':
        if (phase_ == Phase::Colon) {
          phase_ = Phase::Value;
          return;
        }
        break;
      case ',':
        // A value ends here, or a stray comma stands where a key would.
        if (phase_ == Phase::InValue) return end_value();
        phase_ = Phase::Key;
        return;
      case '}':
      case ']':
        if (phase_ == Phase::InValue) end_value();
        phase_ = Phase::Done;
        return;
      default:
        break;
    }
    if (phase_ == Phase::Value) phase_ = Phase::InValue;
  }
  switch (c) {
    case '"': in_string_ = true; break;
    case '{': case '[': ++depth_; break;
    case '}': case ']': --depth_; break;  // above 1 here: the top-level object's own end is taken above
    default: break;
  }
  keep(c);
}

}  // namespace nalvo
