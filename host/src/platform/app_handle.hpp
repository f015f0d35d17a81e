#pragma once
// The application handle given to command bodies: the way to emit host events to
// every page listener and to find the per-application data folder. It is cheap to
// copy and may be moved to worker threads.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace nalvo {

// Bytes a producer of large payloads leaves free after its payload's text (as
// capacity): the carrier frames an event in the payload's own memory when it
// finds this much room, instead of copying it.
inline constexpr std::size_t kEventFramingRoom = 64;

// One producer of host events whose output can wait: an agent, a terminal.
// What it emits and the page has not taken yet is counted against a share;
// while it is over its share the producer stops reading what it relays (its
// child then waits on its own writes) and goes on once room comes.
class EventSource {
 public:
  virtual ~EventSource() = default;
  // Events of one source reach the page in the order emitted.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // Whether the producer may take in more output. A producer that is told no
  // polls room_fd() (readable once room may have come) and asks again.
  virtual bool has_room() { return true; }
  // -1 when room never runs out.
  virtual int room_fd() const { return -1; }
};

// Receives every host event. The window's carrier delivers them to the page in
// the order each thread emitted them for each source; the headless bridge
// prints them.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // An event of no source (the sign-in's, …): never held back.
  // payload_json is the compact JSON text of the payload.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // A source of its own for one producer; null when the sink takes every
  // event at once (its emit then holds the producer as long as it must).
  virtual std::shared_ptr<EventSource> open_source() { return nullptr; }
};

struct AppHandle {
  std::shared_ptr<EventSink> sink;
  // $XDG_DATA_HOME/<identifier> (else ~/.local/share/<identifier>) and the
  // legacy identifier's folder beside it. Never empty once the app runs.
  std::string data_dir;
  std::string legacy_data_dir;

  void emit(std::string_view event, std::string payload_json) const {
    if (sink) sink->emit(event, std::move(payload_json));
  }

  // The sink's source for one producer, or one that emits straight to the
  // sink and always has room.
  std::shared_ptr<EventSource> source() const {
    if (sink)
      if (auto own = sink->open_source()) return own;
    struct Direct : EventSource {
      explicit Direct(std::shared_ptr<EventSink> s) : sink(std::move(s)) {}
      void emit(std::string_view event, std::string payload_json) override {
        if (sink) sink->emit(event, std::move(payload_json));
      }
      std::shared_ptr<EventSink> sink;
    };
    return std::make_shared<Direct>(sink);
  }
};

}  // namespace nalvo
