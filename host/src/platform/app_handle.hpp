#pragma once
// The application handle given to command bodies: the way to emit host events to
// every page listener and to find the per-application data folder. It is cheap to
// copy and may be moved to worker threads.
#include <memory>
#include <string>
#include <string_view>

namespace nalvo {

// Receives every host event. The window's carrier delivers them to the page in
// the order each thread emitted them; the headless bridge prints them.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // payload_json is the compact JSON text of the payload.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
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
};

}  // namespace nalvo
