// nalvo-bridge: runs the real command layer over standard input and output.
// Each input line is one call {"cmd": name, "args": value, "id"?: value}; each
// answer is one line {"ok": value} or {"err": "text"}, with "id" first when the
// call had one; every host event is printed as a line
// {"event": name, "payload": value} as soon as it is emitted.
// Calls are bounded and scheduled as the window bounds and schedules them. An answer to a call with
// an id is printed as soon as it is ready; answers to calls without one are
// printed in the order of their calls. A line that cannot be read as a call is
// answered with an error (carrying its id when one can be read) and the next
// line is read. At the end of the input the bridge waits for every answer,
// stops every agent and terminal, and exits; SIGTERM and SIGINT stop them at
// once and end the bridge by the same signal.
// The line {"page": "replaced"} does what the window does when its page is
// replaced by a new one (a reload); it is answered {"ok": null} in call order.
#include <nlohmann/json.hpp>

#include <pthread.h>
#include <csignal>
#include <cstdio>
#include <deque>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/bridge_router.hpp"
#include "lib/stop_sessions.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "platform/thread.hpp"

namespace {

std::mutex g_out;

class PrintSink : public nalvo::EventSink {
 public:
  // The payload is printed where it lies: an agent's line may be tens of MiB
  // of JSON text, and a copy of it per event would double what the host holds.
  void emit(std::string_view event, std::string payload_json) override {
    const std::string head = "{\"event\":" + nalvo::json_string(event) + ",\"payload\":";
    std::lock_guard<std::mutex> g(g_out);
    std::fwrite(head.data(), 1, head.size(), stdout);
    std::fwrite(payload_json.data(), 1, payload_json.size(), stdout);
    std::fputs("}\n", stdout);
    std::fflush(stdout);
  }
};

// One answer line, {"id":…,"ok":value} or {"err":"text"}, in two pieces: an
// answer's value may be a whole file's text, which is printed where it lies
// rather than copied into a line of its own.
struct AnswerLine {
  std::string head;  // up to the value: {"id":…,"ok":
  std::string value;
};

AnswerLine answer_line(nalvo::Answer a, const std::optional<nlohmann::json>& id) {
  std::string head = id ? "{\"id\":" + id->dump() + "," : "{";
  if (a.ok) return {head + "\"ok\":", std::move(a.body)};
  return {head + "\"err\":", nalvo::json_string(a.body)};
}

void print_answer(const AnswerLine& line) {
  std::lock_guard<std::mutex> g(g_out);
  std::fwrite(line.head.data(), 1, line.head.size(), stdout);
  std::fwrite(line.value.data(), 1, line.value.size(), stdout);
  std::fputs("}\n", stdout);
  std::fflush(stdout);
}

// Answers to calls without an id, printed in the order of their calls: each
// call takes a slot, and slots are printed from the front once filled.
class OrderedAnswers {
 public:
  using Slot = std::shared_ptr<std::optional<AnswerLine>>;
  Slot take_slot() {
    std::lock_guard<std::mutex> g(m_);
    slots_.push_back(std::make_shared<std::optional<AnswerLine>>());
    return slots_.back();
  }
  void fill(const Slot& slot, AnswerLine line) {
    std::lock_guard<std::mutex> g(m_);
    *slot = std::move(line);
    while (!slots_.empty() && slots_.front()->has_value()) {
      print_answer(**slots_.front());
      slots_.pop_front();
    }
  }

 private:
  std::mutex m_;
  std::deque<Slot> slots_;
};

// Answers a call now or in its turn: at once when it carries an id, else after
// the calls before it.
void answer_now(OrderedAnswers& ordered, nalvo::Answer a, const std::optional<nlohmann::json>& id) {
  if (id)
    print_answer(answer_line(std::move(a), id));
  else
    ordered.fill(ordered.take_slot(), answer_line(std::move(a), id));
}

// Lines of a descriptor, read in large blocks: a call may carry many
// megabytes, and reading it a character at a time would hold up every call
// behind it.
class LineReader {
  static constexpr size_t kCopiedLine = size_t{1} << 20;

 public:
  explicit LineReader(int fd) : fd_(fd) {}
  bool next(std::string& line) {
    for (;;) {
      size_t nl = pending_.find('\n', scanned_);
      if (nl != std::string::npos) {
        if (nl > kCopiedLine) {
          // A long line is handed over where it lies; the little read past
          // it is what is copied.
          line = std::move(pending_);
          pending_.assign(line, nl + 1);
          line.resize(nl);
        } else {
          line.assign(pending_, 0, nl);
          pending_.erase(0, nl + 1);
        }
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

// What a call line holds: a call object, or the reason it is none, with the
// call's id when one can still be read from it.
struct CallLine {
  std::optional<nlohmann::json> call;
  std::optional<nlohmann::json> id;
  std::string error;
};

// Reads a JSON text only for a top-level "id" whose value is a number, a
// string, a boolean or null, stopping at the first fault.
class IdScan : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<nlohmann::json> id;

  bool null() override { return take(nullptr); }
  bool boolean(bool v) override { return take(v); }
  bool number_integer(number_integer_t v) override { return take(v); }
  bool number_unsigned(number_unsigned_t v) override { return take(v); }
  bool number_float(number_float_t v, const string_t&) override { return take(v); }
  bool string(string_t& v) override { return take(v); }
  bool binary(binary_t&) override { return take(nullptr, false); }
  bool key(string_t& k) override {
    at_id_ = depth_ == 1 && k == "id";
    return true;
  }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_object() override { return --depth_, true; }
  bool end_array() override { return --depth_, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  template <class V>
  bool take(V&& v, bool usable = true) {
    if (at_id_ && usable) id = nlohmann::json(std::forward<V>(v));
    at_id_ = false;
    return true;
  }
  bool open() {
    at_id_ = false;
    ++depth_;
    return true;
  }
  int depth_ = 0;
  bool at_id_ = false;
};

// Builds the parsed value as nlohmann::json::parse does, but moves each text
// out of the parser instead of copying it: a call may carry a file of tens of
// MiB, and the parser already holds it twice while it reads it.
class MovingDom : public nlohmann::json_sax<nlohmann::json> {
 public:
  nlohmann::json root;
  std::string error;  // the parser's text, when it stopped at a fault

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t& v) override { return put(nlohmann::json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(nlohmann::json::object()); }
  bool start_array(std::size_t) override { return open(nlohmann::json::array()); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  // The new value's place: the root, the end of the open array, or the open
  // object's member under the last key (a repeated key keeps the last value,
  // as parse does). A value in an open container is not moved while that
  // container is open, so the pointers held stay good.
  nlohmann::json* place(nlohmann::json v) {
    if (open_.empty()) return &(root = std::move(v));
    nlohmann::json& in = *open_.back();
    if (in.is_array()) {
      in.push_back(std::move(v));
      return &in.back();
    }
    return &(in[key_] = std::move(v));
  }
  bool put(nlohmann::json v) {
    place(std::move(v));
    return true;
  }
  bool open(nlohmann::json v) {
    open_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  std::vector<nlohmann::json*> open_;
  std::string key_;
};

CallLine read_call_line(const std::string& line) {
  CallLine out;
  MovingDom dom;
  if (nlohmann::json::sax_parse(line, &dom)) {
    out.call = std::move(dom.root);
    if (out.call->is_object() && out.call->contains("id")) out.id = (*out.call)["id"];
    return out;
  }
  // The reason quotes the text it stopped at, which may be long or not
  // UTF-8: a little of it, mended, is enough.
  out.error = std::string("bad call line: ") + nalvo::lossy_utf8(std::string_view(dom.error).substr(0, 1024));
  // A line that is whole but for bytes that are not UTF-8 still tells its id
  // once mended; a broken one as far as it reads.
  const std::string mended = nalvo::lossy_utf8(line);
  nlohmann::json whole = nlohmann::json::parse(mended, nullptr, false);
  if (whole.is_object() && whole.contains("id")) {
    out.id = whole["id"];
  } else {
    IdScan scan;
    nlohmann::json::sax_parse(mended, &scan);
    out.id = std::move(scan.id);
  }
  return out;
}

// SIGTERM and SIGINT end the bridge as they end the window: every agent and
// terminal is asked to end, given its grace and then killed, and the bridge
// ends by the signal it got. The signals are taken by a thread of their own;
// they are blocked here, before any other thread starts, so that every thread
// inherits the mask (the programs started later get a clean one).
void stop_sessions_on_signals(nalvo::AppState& state) {
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  nalvo::start_detached([&state, ending] {
    int sig = 0;
    while (sigwait(&ending, &sig) != 0) {
    }
    nalvo::SessionStop stop(state, true);
    stop.ask_to_end();
    stop.finish();
    std::signal(sig, SIG_DFL);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, sig);
    pthread_sigmask(SIG_UNBLOCK, &just, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
  });
}

// The length of the compact JSON text of `args`, as the page's JSON.stringify
// writes it (a byte buffer: the list of its values), counted without writing
// it: the window bounds a call by that text.
size_t args_text_size(const nalvo::CallArgs& args) {
  if (const auto* raw = std::get_if<nalvo::RawBytes>(&args)) {
    size_t n = 2 + (raw->bytes.empty() ? 0 : raw->bytes.size() - 1);
    for (unsigned char b : raw->bytes) n += b >= 100 ? 3 : b >= 10 ? 2 : 1;
    return n;
  }
  size_t n = 0;
  std::vector<const nlohmann::json*> todo{&std::get<nlohmann::json>(args)};
  while (!todo.empty()) {
    const nlohmann::json& v = *todo.back();
    todo.pop_back();
    switch (v.type()) {
      case nlohmann::json::value_t::object:
        n += 2 + (v.empty() ? 0 : v.size() - 1);
        for (const auto& [key, value] : v.items()) {
          n += nalvo::json_string_size(key) + 1;
          todo.push_back(&value);
        }
        break;
      case nlohmann::json::value_t::array:
        n += 2 + (v.empty() ? 0 : v.size() - 1);
        for (const auto& value : v) todo.push_back(&value);
        break;
      case nlohmann::json::value_t::string:
        n += nalvo::json_string_size(v.get_ref<const std::string&>());
        break;
      default:
        n += v.dump().size();
    }
  }
  return n;
}

// The bridge's own lines, which stand for what the window does besides
// carrying calls. Answers whether `line` was one.
bool window_line(const nlohmann::json& line, nalvo::AppState& state, std::uint64_t& page, OrderedAnswers& ordered) {
  if (!line.is_object() || !line.contains("page")) return false;
  if (line["page"] != "replaced") {
    answer_now(ordered, nalvo::Answer::failure("bad page line: expected {\"page\": \"replaced\"}"), std::nullopt);
    return true;
  }
  nalvo::replace_page(state, ++page);
  answer_now(ordered, nalvo::Answer::success("null"), std::nullopt);
  return true;
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);  // as the window: a write past the file-size limit fails with EFBIG
  nalvo::AppState state;
  // Before any other thread starts: every thread inherits the blocked signals.
  stop_sessions_on_signals(state);
  nalvo::adopt_orphans();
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
    CallLine read = read_call_line(line);
    if (line.size() > (size_t{1} << 20)) std::string().swap(line);  // parsed: a long line's room goes back
    const std::optional<nlohmann::json>& id = read.id;
    if (!read.call) {
      answer_now(ordered, nalvo::Answer::failure(std::move(read.error)), id);
      continue;
    }
    nlohmann::json& call = *read.call;
    if (window_line(call, state, page, ordered)) continue;
    if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
      answer_now(ordered, nalvo::Answer::failure("bad call line: expected {\"cmd\": name, \"args\": value}"), id);
      continue;
    }
    nalvo::CallArgs args = call.contains("args") ? std::move(call["args"]) : nlohmann::json::object();
    if (call.contains("bytes") && call["bytes"].is_string()) args = nalvo::RawBytes{call["bytes"].get<std::string>()};
    std::function<void(nalvo::Answer)> done;
    if (id) {
      done = [id](nalvo::Answer a) { print_answer(answer_line(std::move(a), id)); };
    } else {
      done = [&ordered, slot = ordered.take_slot()](nalvo::Answer a) {
        ordered.fill(slot, answer_line(std::move(a), std::nullopt));
      };
    }
    std::string name = call["cmd"].get<std::string>();
    // Bounded as the window bounds it.
    if (const size_t bound = nalvo::longest_call_text(name); args_text_size(args) > bound) {
      done(nalvo::Answer::failure(nalvo::call_too_long_text(name, bound)));
      continue;
    }
    std::string lane = nalvo::call_lane(name, args);
    nalvo::schedule_call(scheduler, std::move(name), std::move(args), std::move(lane), state, plugins,
                         std::move(done), page);
  }
  scheduler.wait_idle();
  nalvo::SessionStop stop(state, true);
  stop.ask_to_end();
  stop.finish();
  return 0;
}
