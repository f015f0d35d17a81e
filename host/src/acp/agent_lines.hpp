#pragma once
// An agent's output stream as lines, each handed over as the JSON text of its
// event.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "acp/message_keys.hpp"
#include "platform/child_session.hpp"
#include "platform/text.hpp"

namespace nalvo {

// Splits one stream of agent output into lines, each decoded with invalid
// sequences replaced, trimmed at the end, blank lines skipped, a last line
// without a line feed included. A line weighs its JSON text: once that passes
// the cap the line is not kept at all, only its length counted, and its
// top-level "id" and "method" looked for (MessageKeys), so that what it asked
// can still be answered.
//
// A line is escaped as it is read into room the stream keeps from one line to
// the next, and at its end copied once into its event, which takes exactly
// the event's text and the carrier's framing room (kEventFramingRoom): a
// queued event holds no more than that, and the pages a line is written to
// are, in a steady stream, the ones the last line was written to.
class AgentLines : public OutputFraming {
 public:
  // The room kept for the next line: a line of 1 MiB with its escapes is
  // written within it; a longer line's room beyond it goes at its end.
  static constexpr size_t kKeptRoom = 2u << 20;

  // `on_line` gets the event's JSON text; the line's escaped text starts at
  // `head.size()` and ends two bytes before its end.
  using OnLine = std::function<void(std::string event_json)>;
  // A line over the cap: its length in bytes and as JSON text, and the JSON
  // texts of its message's "id" and "method" (empty when not found).
  struct Skipped {
    size_t bytes = 0;
    size_t json_bytes = 0;
    std::string id;
    std::string method;
  };
  using OnSkipped = std::function<void(const Skipped&)>;

  // `head` is the event's JSON text up to the line's ({"id":…,"payload":"),
  // `max_json` the cap on a line's JSON text, quotes included.
  AgentLines(std::string head, size_t max_json, OnLine on_line, OnSkipped on_skipped);

  void feed(std::string_view chunk) override;
  void finish() override;

 private:
  // Room for a line's escaped text, grown as the line needs it. It grows
  // through realloc: glibc moves a block of its own mapping (any block over
  // its mmap threshold) by remapping its pages, without a copy.
  class Room {
   public:
    Room() = default;
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;
    ~Room();
    char* data() const { return data_; }
    // At least `n` bytes, keeping what is written; at most `most`.
    void reserve(size_t n, size_t most);
    // Gives back what is beyond `n` bytes.
    void keep_at_most(size_t n);

   private:
    char* data_ = nullptr;
    size_t capacity_ = 0;
  };

  void take(std::string_view piece);
  void add(std::string_view text);
  void complete();

  const std::string head_;
  const size_t max_;
  const OnLine on_line_;
  const OnSkipped on_skipped_;
  Utf8Mender mender_;
  std::string mended_;        // a read's text, when it needed mending
  Room room_;                 // the line's escaped text so far (json_ bytes)
  size_t content_end_ = 0;    // where the text ends once trimmed; 0 while blank
  size_t bytes_ = 0;          // the line's bytes so far
  size_t json_ = 0;           // its JSON text's length so far, without the quotes
  bool skipping_ = false;     // over the cap: only counted
  MessageKeys keys_;          // of a line being skipped
};

}  // namespace nalvo
