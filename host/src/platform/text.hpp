#pragma once
// Text helpers shared by every module: lossy UTF-8, trimming, and the
// "<message> (os error N)" form in which system failures reach the page.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nalvo {

// The system's message for errno value `code`, followed by " (os error N)".
std::string os_error_text(int code);
// os_error_text(errno).
std::string last_os_error();

// A duration as the page's messages say it: "20 s" for whole seconds, else
// "1500 ms".
std::string duration_text(std::chrono::milliseconds d);
// A size as the page's messages say it: "8 MiB" for whole MiB, "64 KiB" for
// whole KiB, else "300 bytes".
std::string size_text(std::size_t bytes);

// How the bytes from s[i] on stand as UTF-8: a whole valid character, the
// start of one that the text ends before finishing (every byte so far fits),
// or an invalid sequence. `len` receives the valid character's length, or for
// the other two the bytes that fitted: the maximal invalid subpart, which
// never includes the byte that broke the sequence. Requires i < s.size().
enum class Utf8Seq { Valid, Unfinished, Invalid };
Utf8Seq utf8_sequence_at(std::string_view s, size_t i, size_t& len);

// Replaces every invalid UTF-8 sequence with U+FFFD (one per maximal invalid
// subpart, as the Unicode standard recommends).
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// lossy_utf8 for bytes that come in pieces (a pipe's reads): each piece gives
// its text at once, with every invalid sequence replaced exactly as lossy_utf8
// replaces it in the whole stream. Between pieces it holds at most the one to
// three bytes of a character that a piece cut short.
class Utf8Mender {
 public:
  // Appends the text of `bytes` (after what was held) to `out`, the bytes of
  // a character still cut short held back.
  void feed(std::string_view bytes, std::string& out);
  // The same text without a copy where none is needed: `bytes` themselves
  // (less a character cut short at their end, held back) when nothing was
  // held and they need no mending; otherwise `spare`, which then holds it.
  std::string_view mend(std::string_view bytes, std::string& spare);
  // The stream ends: a held piece of a character becomes one U+FFFD.
  void finish(std::string& out);
  std::size_t held() const { return held_; }

 private:
  char bytes_[4] = {};
  std::size_t held_ = 0;
};

// is_valid_utf8 for bytes that come in pieces (a file read a piece at a
// time): after the last piece, finish() answers what is_valid_utf8 answers
// for all of them together. Between pieces it holds at most the one to three
// bytes of a character that a piece cut short.
class Utf8Check {
 public:
  // False once what was fed so far holds an invalid sequence.
  bool feed(std::string_view bytes);
  // Everything fed was valid, with no character cut short at its end.
  bool finish() const { return valid_ && held_ == 0; }

 private:
  char bytes_[4] = {};
  std::size_t held_ = 0;
  bool valid_ = true;
};

// The length of `text` written as a JSON string, quotes included: '"', '\\'
// and the control characters with a short escape (newline, tab, ...) take two
// bytes each, the other control characters six, everything else one.
std::size_t json_string_size(std::string_view text);
// Appends `text` (valid UTF-8) as a JSON string, quotes included, exactly as
// the JSON library writes it: '"', '\\' and control characters escaped,
// everything else as it is. Made for large texts (a whole file becomes one
// answer): the room is measured first and taken once, then written in one
// pass, so no intermediate copy is ever held.
void append_json_string(std::string& out, std::string_view text);
// The same without the quotes: json_string_size(text) - 2 bytes, which a caller
// that measured them already passes as `escaped_size`.
void append_json_escaped(std::string& out, std::string_view text);
void append_json_escaped(std::string& out, std::string_view text, std::size_t escaped_size);
// Writes the same at `to`, which has room for those bytes, and returns their
// end: for room the caller holds itself.
char* write_json_escaped(char* to, std::string_view text);
// The same as a new string; invalid UTF-8 is mended (U+FFFD) first.
std::string json_string(std::string_view text);

// The lines of a program's output: split at each "\n" with a "\r" before it
// dropped, and no empty line after a final "\n". A last line without "\n"
// keeps a trailing "\r".
std::vector<std::string_view> split_lines(std::string_view text);

// The value of a hexadecimal digit, or -1 for any other character.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t c);
// Decodes the code point at s[i] of valid UTF-8 and sets `len` to its byte
// length; a sequence the text ends before finishing reads as U+FFFD of one byte.
char32_t decode_utf8_at(std::string_view s, size_t i, size_t& len);

// Unicode White_Space trimming on valid UTF-8 text.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

}  // namespace nalvo
