#pragma once
// A Model Context Protocol client over a child's standard streams: one JSON-RPC
// message a line, responses matched to requests by id, a deadline per response.
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform/result.hpp"

namespace nalvo {

// An unbounded one-way queue of JSON values between the reader thread and the
// call. Values queued before the sending end went are still delivered.
class McpChannel {
 public:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::deque<nlohmann::json> queue;
    bool sender_alive = true;
    bool receiver_alive = true;
  };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Sender(Sender&&) = default;
    ~Sender();
    // False (and the value dropped) when the receiving end is gone.
    bool send(nlohmann::json value);
    // Whether the receiving end is still there.
    bool wanted() const;

   private:
    std::shared_ptr<State> s_;
  };

  enum class Outcome { Value, Timeout, Disconnected };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) = default;
    ~Receiver();
    Outcome recv_until(std::chrono::steady_clock::time_point deadline, nlohmann::json& out);

   private:
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> create();
};

inline constexpr std::chrono::seconds kMcpResponseDeadline{20};

// Writes the message's compact text, then a line feed, to the server's input.
// A server that takes none of it for `stall` (when not zero) fails the write
// with "nalvo-memory timed out".
Status mcp_send(int stdin_fd, const nlohmann::json& message,
                std::chrono::milliseconds stall = std::chrono::milliseconds(0));
// Reads the server's output line by line and queues every line that is one
// JSON value (a line longer than kMcpMaxLine is dropped with the rest of it,
// as a line that is no JSON value is); ends at end of stream, on a read error,
// on invalid UTF-8, or once the receiving end is gone: within kMcpReaderCheck
// whether or not output comes (whatever the server left behind may hold its
// output open, or keep writing to it). Closes the descriptor when it ends.
void memory_stdout_reader(McpChannel::Sender sender, Fd stdout_fd);
inline constexpr std::chrono::milliseconds kMcpReaderCheck{100};
// The longest line of the server's output that is read as a message: what the
// reader holds of the output at most.
inline constexpr std::size_t kMcpMaxLine = 16u << 20;
// The `result` of the response to `id` (null when it has none), its error's
// message, "MCP error", or "nalvo-memory timed out".
Result<nlohmann::json> mcp_wait_response(McpChannel::Receiver& receiver, int64_t id,
                                         std::chrono::steady_clock::duration limit = kMcpResponseDeadline);
// The text `name` members of the objects among `values`, in order.
std::vector<std::string> collect_object_names(const nlohmann::json& values);

}  // namespace nalvo
