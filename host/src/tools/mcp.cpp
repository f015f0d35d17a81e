#include "tools/mcp.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "platform/text.hpp"

namespace nalvo {

McpChannel::Sender::~Sender() {
  if (!s_) return;
  std::lock_guard<std::mutex> g(s_->m);
  s_->sender_alive = false;
  s_->cv.notify_all();
}

bool McpChannel::Sender::wanted() const {
  std::lock_guard<std::mutex> g(s_->m);
  return s_->receiver_alive;
}

bool McpChannel::Sender::send(nlohmann::json value) {
  std::lock_guard<std::mutex> g(s_->m);
  if (!s_->receiver_alive) return false;
  s_->queue.push_back(std::move(value));
  s_->cv.notify_one();
  return true;
}

McpChannel::Receiver::~Receiver() {
  if (!s_) return;
  std::lock_guard<std::mutex> g(s_->m);
  s_->receiver_alive = false;
  s_->queue.clear();
}

McpChannel::Outcome McpChannel::Receiver::recv_until(std::chrono::steady_clock::time_point deadline,
                                                     nlohmann::json& out) {
  std::unique_lock<std::mutex> g(s_->m);
  for (;;) {
    if (!s_->queue.empty()) {
      out = std::move(s_->queue.front());
      s_->queue.pop_front();
      return Outcome::Value;
    }
    if (!s_->sender_alive) return Outcome::Disconnected;
    if (s_->cv.wait_until(g, deadline) == std::cv_status::timeout && s_->queue.empty() && s_->sender_alive)
      return Outcome::Timeout;
  }
}

std::pair<McpChannel::Sender, McpChannel::Receiver> McpChannel::create() {
  auto s = std::make_shared<State>();
  return {Sender(s), Receiver(s)};
}

Status mcp_send(int stdin_fd, const nlohmann::json& message, std::chrono::milliseconds stall) {
  // Compact, UTF-8 kept as is; control characters are escaped, so the text
  // never holds a raw line feed.
  const std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  Status s = write_all_fd(stdin_fd, text, stall);
  if (s) s = write_all_fd(stdin_fd, "\n", stall);
  // A server that reads nothing of a long message would otherwise hold the
  // call past every deadline.
  if (!s && s.error() == os_error_text(ETIMEDOUT)) return err("nalvo-memory timed out");
  return s;
}

namespace {

// One line of the server's output, its line feed taken off: false once the
// reading is to end (invalid UTF-8, or nothing wants the messages any more).
bool take_line(McpChannel::Sender& sender, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!is_valid_utf8(line)) return false;
  auto value = nlohmann::json::parse(trim(line), nullptr, false);
  return value.is_discarded() || sender.send(std::move(value));
}

}  // namespace

void memory_stdout_reader(McpChannel::Sender sender, Fd stdout_fd) {
  std::string line;       // the line so far, at most kMcpMaxLine bytes
  bool dropping = false;  // the line passed kMcpMaxLine: the rest of it goes too
  char buf[8192];
  // Asked on every pass, not only when nothing comes: what the server left
  // behind may keep writing for ever.
  while (sender.wanted()) {
    pollfd p{stdout_fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(kMcpReaderCheck.count()));
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    const ssize_t n = ready < 0 ? -1 : ::read(stdout_fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A last line without a line feed counts.
      if (!dropping && !line.empty()) (void)take_line(sender, line);
      return;
    }
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, nl);
      if (!dropping && line.size() + piece.size() > kMcpMaxLine) {
        dropping = true;
        std::string().swap(line);  // its memory goes now
      }
      if (!dropping) line.append(piece);
      if (nl == std::string_view::npos) break;
      if (!dropping && !take_line(sender, line)) return;
      line.clear();
      dropping = false;
      chunk.remove_prefix(nl + 1);
    }
  }
}

namespace {

bool answers(const nlohmann::json& msg, int64_t id) {
  if (!msg.is_object()) return false;
  auto it = msg.find("id");
  if (it == msg.end()) return false;
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) && static_cast<int64_t>(u) == id;
  }
  return it->is_number_integer() && it->get<int64_t>() == id;
}

}  // namespace

Result<nlohmann::json> mcp_wait_response(McpChannel::Receiver& receiver, int64_t id,
                                         std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    nlohmann::json msg;
    if (receiver.recv_until(deadline, msg) != McpChannel::Outcome::Value) break;
    if (!answers(msg, id)) continue;
    if (auto e = msg.find("error"); e != msg.end()) {
      if (e->is_object()) {
        auto m = e->find("message");
        if (m != e->end() && m->is_string()) return err(m->get<std::string>());
      }
      return err("MCP error");
    }
    auto r = msg.find("result");
    return r == msg.end() ? nlohmann::json(nullptr) : *r;
  }
  return err("nalvo-memory timed out");
}

std::vector<std::string> collect_object_names(const nlohmann::json& values) {
  std::vector<std::string> names;
  if (!values.is_array()) return names;
  for (const auto& v : values) {
    if (!v.is_object()) continue;
    auto it = v.find("name");
    if (it != v.end() && it->is_string()) names.push_back(it->get<std::string>());
  }
  return names;
}

}  // namespace nalvo
