#include "acp/agent_lines.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "platform/app_handle.hpp"

namespace nalvo {

namespace {

// The least room taken at once, so that a line that comes in many small reads
// does not grow a few bytes at a time.
constexpr size_t kLeastRoom = 4096;

}  // namespace

AgentLines::Room::~Room() { std::free(data_); }

void AgentLines::Room::reserve(size_t n, size_t most) {
  if (n <= capacity_) return;
  // Doubled, so that a line read in many pieces grows a few times only.
  const size_t want = std::min(std::max({n, 2 * capacity_, kLeastRoom}), std::max(n, most));
  void* grown = std::realloc(data_, want);
  if (!grown) throw std::bad_alloc();
  data_ = static_cast<char*>(grown);
  capacity_ = want;
}

void AgentLines::Room::keep_at_most(size_t n) {
  if (capacity_ <= n) return;
  if (void* kept = std::realloc(data_, n)) {
    data_ = static_cast<char*>(kept);
    capacity_ = n;
  }
}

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
  add(mender_.mend(piece, mended_));
}

void AgentLines::add(std::string_view text) {
  if (text.empty()) return;
  const size_t escaped = json_string_size(text) - 2;
  json_ += escaped;
  if (skipping_) return keys_.feed(text);
  if (json_ + 2 > max_) {
    skipping_ = true;
    // Ordinary lines are never looked into: only now is the line read for its
    // keys, from the text escaped so far, then from each piece as it comes.
    keys_.feed_escaped(std::string_view(room_.data(), json_ - escaped));
    keys_.feed(text);
    room_.keep_at_most(kKeptRoom);  // what the line took beyond it goes now, not at its end
    return;
  }
  // The escaped text never passes the cap, less its quotes.
  room_.reserve(json_, max_ - 2);
  write_json_escaped(room_.data() + json_ - escaped, text);
  // Each character escapes on its own: the trimmed end is measured alone.
  const size_t kept = trim_end(text).size();
  if (kept == text.size())
    content_end_ = json_;
  else if (kept > 0)
    content_end_ = json_ - (json_string_size(text.substr(kept)) - 2);
}

void AgentLines::complete() {
  mended_.clear();
  mender_.finish(mended_);
  add(mended_);
  if (skipping_) {
    on_skipped_(Skipped{bytes_, json_ + 2, keys_.id(), keys_.method()});
    keys_.reset();
  } else if (content_end_ > 0) {
    // The line's one copy: into an event of its own size, with room for the
    // carrier to frame it where it lies. Once the page has let go of an event
    // as large, glibc takes the next from memory given back (its mmap
    // threshold rises to the largest block freed, up to 32 MiB), not from
    // fresh pages of a mapping of its own.
    std::string event;
    event.reserve(head_.size() + content_end_ + 2 + kEventFramingRoom);
    event.append(head_).append(room_.data(), content_end_).append("\"}");
    on_line_(std::move(event));
  }
  room_.keep_at_most(kKeptRoom);
  content_end_ = bytes_ = json_ = 0;
  skipping_ = false;
}

}  // namespace nalvo
