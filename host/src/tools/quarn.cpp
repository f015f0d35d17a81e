/*
 * Keeps a local web UI running and drives the command line of the same program to index
 * repositories and search their graphs. quarn_ui_ensure first takes whatever already answers on
 * the loopback port, and only then looks at the caller's slot, where the child it starts is kept
 * under a lock. A search with a project is a single run whose text is returned as it came. Without
 * one, the projects are listed, their names read from JSON or else from plain lines, and each
 * graph is merged into one answer with its identifiers shifted.
 */
#include "tools/quarn.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "tools/tools.hpp"

namespace nalvo {

namespace {

constexpr const char* kProgramName = "nalvo-codebase-memory";
// With the pause below, 50 failed probes take at least 10 s; the time each probe itself waits
// comes on top.
constexpr int kReadyProbes = 50;
constexpr auto kProbePause = std::chrono::milliseconds(200);
constexpr size_t kMaxProjects = 25;
constexpr int64_t kOffsetStep = 1'000'000;

// Closes the descriptor on each of the probe's early returns; the negative one of a failed socket
// call is left alone.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Connects without blocking so that poll can bound the wait, then puts the old flags back, because
// the caller's send and receive count on a blocking socket. On failure the flags may stay changed,
// which is harmless only as the caller then closes the socket.
bool connect_with_timeout(int fd, const sockaddr_in& addr, int timeout_ms) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (rc != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      // Worked out anew on each pass, so that signals interrupting poll do not lengthen the wait.
      // Less than a whole millisecond left counts as none.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc > 0) break;
      if (rc == 0 || errno != EINTR) return false;
    }
    // A refused connection makes the socket writable too; only SO_ERROR tells it from an
    // established one.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) < 0 || so_error != 0) return false;
  }
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

// The identifier rule: a JSON integer within the signed 64-bit range is moved
// by the offset. A sum that would leave the range keeps the original value.
void shift_identifier(nlohmann::json& obj, const char* key, int64_t offset) {
  auto it = obj.find(key);
  if (it == obj.end()) return;
  int64_t v;
  // The library's is_number_integer is also true for unsigned values, so these are set apart and
  // checked against the signed maximum before the cast.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    v = it->get<int64_t>();
  } else if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return;
    v = static_cast<int64_t>(u);
  } else {
    // Text, fractions and other kinds of identifier stay as they are.
    return;
  }
  int64_t sum;
  if (__builtin_add_overflow(v, offset, &sum)) return;
  *it = sum;
}

std::string program_path() { return cache_path("quarn", kProgramName); }

}  // namespace

bool probe_quarn_ui() {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kQuarnUiPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!connect_with_timeout(s.get(), addr, 400)) return false;
  // Zero seconds and 800,000 microseconds: a server that accepts but stays silent makes the
  // receive fail, and so the probe.
  timeval tv{0, 800 * 1000};
  (void)::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  static const char kRequest[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // Leaves out the literal's closing NUL, which is no part of the request.
  const size_t len = sizeof kRequest - 1;
  size_t sent = 0;
  while (sent < len) {
    // May take only part of the request, hence the loop. MSG_NOSIGNAL turns a connection closed by
    // the server into an error here instead of a SIGPIPE, which would by default end the host.
    ssize_t n = ::send(s.get(), kRequest + sent, len - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  char buf[64];
  ssize_t n;
  do {
    n = ::recv(s.get(), buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  // Covers a failed receive, end of stream and an answer too short to hold the 12 bytes compared
  // below and one more. One receive is all that is tried; quarn_ui_ensure simply probes again.
  if (n < 13) return false;
  return std::memcmp(buf, "HTTP/1.1 200", 12) == 0 || std::memcmp(buf, "HTTP/1.0 200", 12) == 0;
}

Result<std::string> quarn_ui_ensure(QuarnUiProcess& slot) {
  if (probe_quarn_ui()) return std::string(kQuarnUiAddress);
  {
    auto g = slot.lock();
    if (!g) return std::move(g).take_error();
    std::shared_ptr<ChildProcess>& held = **g;
    if (held) {
      // Notices a child that has ended since an earlier call, so that the slot is emptied and a
      // new one can be started below.
      auto exited = held->try_wait();
      // A child whose state cannot be asked counts as running.
      if (exited && exited->has_value()) held.reset();
    }
    if (!held) {
      const std::string cached = program_path();
      SpawnOptions opts;
      opts.program = path_exists(cached) ? cached : find_tool_program(kProgramName);
      opts.args = {"--ui=true", "--port=" + std::to_string(kQuarnUiPort)};
      opts.in = Stdio::Pipe;  // held open for the child's life, never written
      opts.out = Stdio::Null;
      opts.err = Stdio::Null;
      // Kept running and reused, by this run and the next: it does not end
      // with the user's sessions.
      opts.role = ProcessRole::Lasting;
      auto child = spawn_process(opts);
      // The slot stays empty on this path, so the next call tries a start again.
      if (!child) return err("failed to start Quarn UI: " + child.error());
      held = std::make_shared<ChildProcess>(std::move(child).value());
    }
  }
  // Runs after the slot's lock is released: other callers are not held up for the whole wait, and
  // one that comes meanwhile finds the child in the slot and waits for it too instead of starting
  // a second. If the probes run out, the child stays in the slot for the next call.
  for (int i = 0; i < kReadyProbes; ++i) {
    if (probe_quarn_ui()) return std::string(kQuarnUiAddress);
    std::this_thread::sleep_for(kProbePause);
  }
  return err(
      "Quarn UI did not become ready on port 9749 — the binary may lack embedded UI assets (rebuild with `make -f "
      "Makefile.quarn quarn-with-ui`)");
}

namespace {

SpawnOptions cli_options(const std::string& program, const std::vector<std::string>& args) {
  SpawnOptions opts;
  opts.program = program;
  opts.args = args;
  return opts;
}

}  // namespace

Result<std::string> run_quarn_cli(const std::string& program, const std::vector<std::string>& args,
                                  const Deadline& deadline, std::size_t output_bound) {
  OutputBounds bounds;
  // Too much output fails the run, since a reply cut short could not be parsed; of standard error
  // only the end is kept.
  bounds.out = {output_bound, StreamBound::Past::Fail};
  bounds.err = {kQuarnErrorTail, StreamBound::Past::KeepEnd};
  return run_for_text(cli_options(program, args), ErrorText::AsIs, deadline, bounds);
}

Result<std::string> quarn_index_repository(const std::string& path, const QuarnLimits& limits) {
  return run_quarn_cli(program_path(), {"cli", "index_repository", "--repo-path", path},
                       Deadline::after(limits.index), limits.output);
}

// "project" is looked at only when "name" is absent: {"project":"b"} gives b, but
// {"name":1,"project":"b"} gives nothing.
std::optional<std::string> project_name_of(const nlohmann::json& element) {
  if (element.is_string()) return element.get<std::string>();
  if (!element.is_object()) return std::nullopt;
  auto it = element.find("name");
  if (it == element.end()) it = element.find("project");
  if (it == element.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Steps into "result" until it meets a list, so {"result":{"projects":[{"name":"a"},"b"]}} gives a
// and b. Each step goes one level deeper into the document, so the loop ends. Elements without a
// usable name are passed over.
std::vector<std::string> project_names_from_reply(const nlohmann::json& reply) {
  const nlohmann::json* v = &reply;
  for (;;) {
    const nlohmann::json* list = nullptr;
    if (v->is_array()) {
      list = v;
    } else if (v->is_object() && v->contains("projects") && (*v)["projects"].is_array()) {
      list = &(*v)["projects"];
    } else if (v->is_object() && v->contains("result")) {
      v = &(*v)["result"];
      continue;
    } else {
      return {};
    }
    std::vector<std::string> names;
    for (const auto& e : *list)
      if (auto n = project_name_of(e)) names.push_back(std::move(*n));
    return names;
  }
}

std::vector<std::string> project_names_from_lines(const std::string& text) {
  std::vector<std::string> names;
  for (std::string_view line : split_lines(text)) {
    line = trim(line);
    // Strip the list markers: "*", "-" and the bullet U+2022, in any mix.
    for (;;) {
      if (!line.empty() && (line.front() == '*' || line.front() == '-')) {
        line.remove_prefix(1);
      } else if (line.substr(0, 3) == "\xE2\x80\xA2") {
        line.remove_prefix(3);
      } else {
        break;
      }
    }
    line = trim(line);
    // Keeps single words only: "- demo" gives demo, while "Projects:", "2 projects found" and a
    // line holding a brace are dropped.
    if (line.empty() || line.back() == ':' || line.find('{') != std::string_view::npos ||
        line.find(' ') != std::string_view::npos)
      continue;
    names.emplace_back(line);
  }
  return names;
}

Result<std::string> quarn_search_graph(const std::string& query, const std::string& project,
                                       const QuarnLimits& limits) {
  const std::string program = program_path();
  // Wrapped so that the query may stand anywhere in a name: "parse" becomes ".*parse.*".
  const std::string pattern = ".*" + query + ".*";
  // One deadline for the call: it holds a slot of the sidecar's for all its runs.
  const Deadline deadline = Deadline::after(limits.search);
  const auto search_args = [&](const std::string& name) {
    return std::vector<std::string>{"cli", "search_graph", "--project", name, "--name-pattern", pattern};
  };
  if (!project.empty()) return run_quarn_cli(program, search_args(project), deadline, limits.output);

  auto listing = run_quarn_cli(program, {"cli", "list_projects"}, deadline, limits.output);
  if (!listing) return std::move(listing).take_error();
  std::vector<std::string> names;
  {
    // With exceptions turned off, text that is not JSON comes back as a discarded value, and the
    // line reader gets its turn.
    auto parsed = nlohmann::json::parse(trim(*listing), nullptr, false);
    if (!parsed.is_discarded()) names = project_names_from_reply(parsed);
  }
  if (names.empty()) names = project_names_from_lines(*listing);
  if (names.empty()) return err("no indexed projects — index a repository first");

  // The searches' standard error is not looked at: nothing of it is kept.
  OutputBounds bounds;
  bounds.out = {limits.output, StreamBound::Past::Fail};
  bounds.err = {0, StreamBound::Past::KeepEnd};
  std::size_t written = 0;  // by the searches that answered, together
  nlohmann::json nodes = nlohmann::json::array();
  nlohmann::json edges = nlohmann::json::array();
  // Only the first 25 projects in the order of the listing are searched.
  for (size_t k = 0; k < names.size() && k < kMaxProjects; ++k) {
    const std::string& name = names[k];
    // Keeps equal identifiers of different projects apart: 42 becomes 1,000,042 in the first
    // project and 2,000,042 in the second. This holds while a project's own identifiers stay from
    // 0 to 999,999. The offset follows the position in the listing, so a project left out still
    // uses up its own.
    const int64_t offset = static_cast<int64_t>(k + 1) * kOffsetStep;
    // A search that ran and failed on its own is left out. One that could not
    // start, or that the host ended (the call's deadline, the bound), fails the
    // call: the answer would leave out this project and, as the next ones
    // would meet the same, every one after it, without saying so.
    auto run = run_to_completion(cli_options(program, search_args(name)), std::nullopt, deadline, bounds);
    if (!run) return std::move(run).take_error();
    if (!run->status.success()) continue;
    written += run->out.size();
    // The searches of one call together past the bound: the same failure as
    // a single run's past it.
    if (written > limits.output) return wrote_too_much(cli_options(program, {}), bounds.out);
    // The parser rejects invalid UTF-8, so the text is mended first; otherwise one bad byte would
    // lose the project's whole graph.
    auto value = nlohmann::json::parse(lossy_utf8(run->out), nullptr, false);
    // Frees the raw text before the merge, so that it is not held beside its parsed form.
    run->out = std::string();
    if (value.is_discarded()) continue;
    // A reference into the reply, whether wrapped in "result" or not: value has to live until both
    // loops below are done.
    nlohmann::json& graph = value.is_object() && value.contains("result") ? value["result"] : value;
    if (!graph.is_object()) continue;
    // The reply's elements are moved into the answer, not copied: the reply
    // is let go after it.
    if (auto it = graph.find("nodes"); it != graph.end() && it->is_array()) {
      for (auto& node : *it) {
        nlohmann::json copy = std::move(node);
        // A null node becomes an object, so that it too carries its project's name.
        if (copy.is_null()) copy = nlohmann::json::object();
        if (copy.is_object()) {
          shift_identifier(copy, "id", offset);
          copy["project"] = name;
        }
        nodes.push_back(std::move(copy));
      }
    }
    if (auto it = graph.find("edges"); it != graph.end() && it->is_array()) {
      for (auto& edge : *it) {
        nlohmann::json copy = std::move(edge);
        if (copy.is_object()) {
          // Both ends move by the offset the nodes' "id" got, so an edge still points at its own
          // project's nodes.
          shift_identifier(copy, "source", offset);
          shift_identifier(copy, "target", offset);
        }
        edges.push_back(std::move(copy));
      }
    }
  }
  nlohmann::json result = nlohmann::json::object();
  result["edges"] = std::move(edges);
  result["nodes"] = std::move(nodes);
  // Compact text; the replace handler puts U+FFFD for invalid UTF-8, where the default one would
  // throw.
  return result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace nalvo
