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

void memory_stdout_reader(McpChannel::Sender sender, Fd stdout_fd) {
  std::string pending;
  char buf[8192];
  bool at_end = false;
  while (!at_end) {
    size_t nl;
    while ((nl = pending.find('\n')) == std::string::npos) {
      pollfd p{stdout_fd.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(kMcpReaderCheck.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        if (!sender.wanted()) return;
        continue;
      }
      ssize_t n = ::read(stdout_fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        at_end = true;
        break;
      }
      pending.append(buf, static_cast<size_t>(n));
    }
    std::string line;
    if (nl != std::string::npos) {
      line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
    } else {
      if (pending.empty()) break;
      line = std::move(pending);  // a last line without a line feed
      pending.clear();
    }
    if (!is_valid_utf8(line)) break;
    auto value = nlohmann::json::parse(trim(line), nullptr, false);
    if (value.is_discarded()) continue;
    if (!sender.send(std::move(value))) break;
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
