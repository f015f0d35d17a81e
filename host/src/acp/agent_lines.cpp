#include "acp/agent_lines.hpp"

#include <algorithm>

#include "platform/app_handle.hpp"

namespace nalvo {

AgentLines::AgentLines(std::string head, size_t max_json, OnLine on_line, OnSkipped on_skipped)
    : head_(std::move(head)), max_(max_json), on_line_(std::move(on_line)), on_skipped_(std::move(on_skipped)) {}

void AgentLines::feed(std::string_view chunk) {
  while (!chunk.empty()) {
    const size_t nl = chunk.find('\n');
    take(chunk.substr(0, nl));
    if (nl == std::string_view::npos) return;
    complete();
    chunk.remove_prefix(nl + 1);
  }
}

void AgentLines::finish() {
  if (bytes_ > 0) complete();
}

void AgentLines::take(std::string_view piece) {
  if (piece.empty()) return;
  bytes_ += piece.size();
  text_.clear();
  mender_.feed(piece, text_);
  add(text_);
}

void AgentLines::add(std::string_view text) {
  if (text.empty()) return;
  const size_t escaped = json_string_size(text) - 2;
  json_ += escaped;
  if (skipping_) return;
  if (json_ + 2 > max_) {
    skipping_ = true;
    event_ = std::string();  // its memory goes now, not at the line's end
    return;
  }
  if (event_.empty()) event_ = head_;
  const size_t at = event_.size();
  const size_t need = at + escaped + 2 + kEventFramingRoom;
  // Always with room left for the closing and the carrier's framing, so
  // that the event is never copied to get either. A long line takes the
  // room of the longest at once: room not yet written takes no memory, and
  // the line is not copied again and again (nor left behind in the
  // allocator's pieces) as it grows.
  if (need > event_.capacity()) {
    const size_t longest = head_.size() + max_ + kEventFramingRoom;
    event_.reserve(need > kLongLine ? longest : std::min(std::max(need, 2 * event_.capacity()), longest));
  }
  append_json_escaped(event_, text, escaped);
  // Each character escapes on its own: the trimmed end is measured alone.
  const size_t kept = trim_end(text).size();
  if (kept == text.size())
    content_end_ = event_.size();
  else if (kept > 0)
    content_end_ = event_.size() - (json_string_size(text.substr(kept)) - 2);
}

void AgentLines::complete() {
  text_.clear();
  mender_.finish(text_);
  add(text_);
  if (skipping_) {
    on_skipped_(bytes_, json_ + 2);
  } else if (content_end_ > 0) {
    event_.resize(content_end_);
    event_.append("\"}");
    // A long line grew in the room of the longest: it moves once into room
    // of its own size, so that each event waiting for the page holds little
    // more than its text.
    if (event_.capacity() > 2 * event_.size() + kEventFramingRoom) {
      std::string fitted;
      fitted.reserve(event_.size() + kEventFramingRoom);
      fitted.append(event_);
      event_ = std::move(fitted);
    }
    on_line_(std::move(event_));
  }
  event_ = std::string();
  content_end_ = bytes_ = json_ = 0;
  skipping_ = false;
}

}  // namespace nalvo
