#pragma once
// An agent's output stream as lines, each written as the JSON text of its
// event while it is read.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/child_session.hpp"
#include "platform/text.hpp"

namespace nalvo {

// Splits one stream of agent output into lines and writes each straight into
// the JSON text of its event as the bytes come (no other copy of a line is
// held): decoded with invalid sequences replaced, trimmed at the end, blank
// lines skipped, a last line without a line feed included. A line weighs its
// JSON text: once that passes the cap the line is not kept at all, only its
// length counted.
class AgentLines : public OutputFraming {
 public:
  // Past this, a line's event takes the room of the longest line at once (and
  // moves into room of its own size once complete).
  static constexpr size_t kLongLine = 1u << 20;

  // `on_line` gets the event's JSON text; the line's escaped text starts at
  // `head.size()` and ends two bytes before its end.
  using OnLine = std::function<void(std::string event_json)>;
  // A line over the cap: its length in bytes and as JSON text.
  using OnSkipped = std::function<void(size_t bytes, size_t json_bytes)>;

  // `head` is the event's JSON text up to the line's ({"id":…,"payload":"),
  // `max_json` the cap on a line's JSON text, quotes included.
  AgentLines(std::string head, size_t max_json, OnLine on_line, OnSkipped on_skipped);

  void feed(std::string_view chunk) override;
  void finish() override;

 private:
  void take(std::string_view piece);
  void add(std::string_view text);
  void complete();

  const std::string head_;
  const size_t max_;
  const OnLine on_line_;
  const OnSkipped on_skipped_;
  Utf8Mender mender_;
  std::string text_;          // one read's text, mended
  std::string event_;         // the line's event so far
  size_t content_end_ = 0;    // where the event's text ends once trimmed; 0 while blank
  size_t bytes_ = 0;          // the line's bytes so far
  size_t json_ = 0;           // its JSON text's length so far, without the quotes
  bool skipping_ = false;     // over the cap: only counted
};

}  // namespace nalvo
