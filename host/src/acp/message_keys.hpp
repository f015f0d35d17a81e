#pragma once
// The "id" and "method" of a JSON-RPC message, found as its text streams past
// without the text being kept.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nalvo {

// Follows a JSON text byte by byte (its depth, its strings and their escapes)
// and keeps the values of the top-level object's "id" and "method" members,
// each as its own JSON text, the last one when a key comes twice (as a JSON
// parser takes it). Keys inside nested values are never taken, nor keys
// written with escapes mistaken for others: a key is compared once decoded.
// Holds at most two values of kMaxValue bytes and one key; a value longer
// than that, or one the text never ends (cut off by the line's end), counts
// as not found. Text that is not JSON is followed as far as it goes, within
// the same bounds: what is found there is the reader's to judge.
class MessageKeys {
 public:
  static constexpr size_t kMaxValue = 1024;

  // The next bytes of the text.
  void feed(std::string_view text);
  // The next bytes of the text as written inside a JSON string (escaped as
  // write_json_escaped escapes it, never cut inside an escape).
  void feed_escaped(std::string_view escaped);
  // Forgets everything, for the next text.
  void reset();

  // The values' JSON texts; empty when not found.
  const std::string& id() const { return id_; }
  const std::string& method() const { return method_; }

 private:
  enum class Phase : uint8_t {
    Start,    // before the text's first byte that is not white space
    Key,      // in the top-level object, before a key
    InKey,    // in a key's string
    Colon,    // after a key
    Value,    // after its colon
    InValue,  // in its value (of any depth), until a comma or the object's end
    Done,     // the top-level value is over, or is not an object
  };
  enum class Target : uint8_t { None, Id, Method };
  // The longest key kept to be compared: "method" with every letter escaped.
  static constexpr size_t kMaxKey = 36;

  void step(unsigned char c);
  void keep(unsigned char c);
  void end_key();
  void end_value();
  // Whether the key or value now read is kept.
  bool keeping() const;
  // From `p`, inside a string, not after a backslash, to the string's closing
  // quote; `end` when the piece ends first.
  const char* skim_string(const char* p, const char* end);

  Phase phase_ = Phase::Start;
  Target target_ = Target::None;
  size_t depth_ = 0;  // 1 inside the top-level object
  bool in_string_ = false;
  bool escaped_ = false;  // the last byte in a string was a backslash
  bool over_ = false;     // the key or value being kept passed its bound
  std::string kept_;      // the key or value being kept
  std::string id_, method_;
};

}  // namespace nalvo
