// nalvo-bridge: runs the real command layer over standard input and output.
// Each input line is one call {"cmd": name, "args": value, "id"?: value}; each
// answer is one line {"ok": value} or {"err": "text"}, with "id" first when the
// call had one; every host event is printed as a line
// {"event": name, "payload": value} as soon as it is emitted.
// Calls are scheduled as the window schedules them. An answer to a call with
// an id is printed as soon as it is ready; answers to calls without one are
// printed in the order of their calls. At the end of the input the bridge waits
// for every answer, stops every agent and terminal, and exits.
// The line {"page": "replaced"} does what the window does when its page is
// replaced by a new one (a reload); it is answered {"ok": null} in call order.
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <deque>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/bridge_router.hpp"
#include "lib/dispatch.hpp"
#include "lib/stop_sessions.hpp"
#include "platform/paths.hpp"

namespace {

std::mutex g_out;

void print_line(const std::string& line) {
  std::lock_guard<std::mutex> g(g_out);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class PrintSink : public nalvo::EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    print_line("{\"event\":" + nlohmann::json(std::string(event)).dump() + ",\"payload\":" + payload_json + "}");
  }
};

std::string answer_line(const nalvo::Answer& a, const std::optional<nlohmann::json>& id) {
  std::string head = id ? "{\"id\":" + id->dump() + "," : "{";
  if (a.ok) return head + "\"ok\":" + a.body + "}";
  return head + "\"err\":" + nlohmann::json(a.body).dump() + "}";
}

// Answers to calls without an id, printed in the order of their calls: each
// call takes a slot, and slots are printed from the front once filled.
class OrderedAnswers {
 public:
  std::shared_ptr<std::optional<std::string>> take_slot() {
    std::lock_guard<std::mutex> g(m_);
    slots_.push_back(std::make_shared<std::optional<std::string>>());
    return slots_.back();
  }
  void fill(const std::shared_ptr<std::optional<std::string>>& slot, std::string line) {
    std::lock_guard<std::mutex> g(m_);
    *slot = std::move(line);
    while (!slots_.empty() && slots_.front()->has_value()) {
      print_line(**slots_.front());
      slots_.pop_front();
    }
  }

 private:
  std::mutex m_;
  std::deque<std::shared_ptr<std::optional<std::string>>> slots_;
};

// Lines of a descriptor, read in large blocks: a call may carry many
// megabytes, and reading it a character at a time would hold up every call
// behind it.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  bool next(std::string& line) {
    for (;;) {
      size_t nl = pending_.find('\n', scanned_);
      if (nl != std::string::npos) {
        line.assign(pending_, 0, nl);
        pending_.erase(0, nl + 1);
        scanned_ = 0;
        return true;
      }
      scanned_ = pending_.size();
      char buf[1 << 16];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (pending_.empty()) return false;
        line = std::move(pending_);
        pending_.clear();
        scanned_ = 0;
        return true;
      }
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string pending_;
  size_t scanned_ = 0;  // bytes of pending_ known to hold no line feed
};

// The bridge's own lines, which stand for what the window does besides
// carrying calls. Answers whether `line` was one.
bool window_line(const nlohmann::json& line, nalvo::AppState& state, std::uint64_t& page, OrderedAnswers& ordered) {
  if (!line.is_object() || !line.contains("page")) return false;
  if (line["page"] != "replaced") {
    ordered.fill(ordered.take_slot(), nlohmann::json{{"err", "bad page line: expected {\"page\": \"replaced\"}"}}.dump());
    return true;
  }
  nalvo::replace_page(state, ++page);
  ordered.fill(ordered.take_slot(), "{\"ok\":null}");
  return true;
}

}  // namespace

int main() {
  nalvo::adopt_orphans();
  std::signal(SIGPIPE, SIG_IGN);
  nalvo::AppState state;
  state.app.sink = std::make_shared<PrintSink>();
  state.app.data_dir = nalvo::app_data_dir();
  state.app.legacy_data_dir = nalvo::legacy_app_data_dir();
  nalvo::HeadlessPlugins plugins;
  OrderedAnswers ordered;
  nalvo::CommandScheduler scheduler;

  // The page the calls come from, numbered as the window numbers its pages.
  std::uint64_t page = 0;
  LineReader input(0);
  std::string line;
  while (input.next(line)) {
    if (line.empty()) continue;
    nlohmann::json call;
    try {
      call = nlohmann::json::parse(line);
    } catch (const std::exception& e) {
      ordered.fill(ordered.take_slot(),
                   nlohmann::json{{"err", std::string("bad call line: ") + e.what()}}.dump());
      continue;
    }
    if (window_line(call, state, page, ordered)) continue;
    std::optional<nlohmann::json> id;
    if (call.is_object() && call.contains("id")) id = call["id"];
    if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
      nalvo::Answer bad = nalvo::Answer::failure("bad call line: expected {\"cmd\": name, \"args\": value}");
      if (id)
        print_line(answer_line(bad, id));
      else
        ordered.fill(ordered.take_slot(), answer_line(bad, id));
      continue;
    }
    nalvo::CallArgs args = call.contains("args") ? std::move(call["args"]) : nlohmann::json::object();
    if (call.contains("bytes") && call["bytes"].is_string()) args = nalvo::RawBytes{call["bytes"].get<std::string>()};
    std::function<void(nalvo::Answer)> done;
    if (id) {
      done = [id](nalvo::Answer a) { print_line(answer_line(a, id)); };
    } else {
      done = [&ordered, slot = ordered.take_slot()](nalvo::Answer a) { ordered.fill(slot, answer_line(a, std::nullopt)); };
    }
    nalvo::schedule_call(scheduler, call["cmd"].get<std::string>(), std::move(args), state, plugins, std::move(done),
                         page);
  }
  scheduler.wait_idle();
  nalvo::SessionStop stop(state, true);
  stop.ask_to_end();
  stop.finish();
  return 0;
}
