// Stand-in for the download hosts: an HTTPS server on loopback that serves
// the files under a folder and can answer as a poor link or server does.
//   standin-download-server --cert <pem> --key <pem> --root <folder>
//                           --port-file <file> [--scenario <file.json>] [--log <file>]
// It listens on a free port of 127.0.0.1 and writes that port to the port
// file once it accepts connections. A request for /a/b is answered with the
// file <root>/a/b: 200 with all of it, or 206 with the rest from the offset
// of a "Range: bytes=N-" header (416 when N is not inside the file); 404 when
// there is no such file. Every request is one connection ("Connection: close").
//
// The scenario is a JSON object whose keys are URL paths (or "*" for any
// other) and whose values are lists of answers, one for each request of that
// path in turn; the last one is given again to every later request. An
// answer is an object of:
//   "ranges": false   the Range header is ignored: 200 with the whole file
//   "status": N       N with no body instead of the file
//   "rate": N         the body is sent at N bytes a second (in tenths)
//   "cut": N          the connection is closed after N bytes of the body
//   "stall": N        after N bytes of the body nothing more is sent, and the
//                     connection is held until the client leaves
// Each request is appended to the log as one JSON line:
//   {"host": "<Host header>", "path": "/a/b", "range": "bytes=N-" or null}
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

using nlohmann::json;

namespace {

std::string g_root, g_log;
json g_scenario = json::object();
std::map<std::string, size_t> g_requests;  // per scenario key, how many came
std::mutex g_mutex;
SSL_CTX* g_tls = nullptr;

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The answer for this request of `path`, and the request logged.
json next_answer(const std::string& host, const std::string& path, const std::optional<std::string>& range) {
  std::lock_guard<std::mutex> g(g_mutex);
  if (!g_log.empty()) {
    std::ofstream log(g_log, std::ios::app);
    log << json{{"host", host}, {"path", path}, {"range", range ? json(*range) : json(nullptr)}}.dump() << "\n";
  }
  const std::string key = g_scenario.contains(path) ? path : "*";
  if (!g_scenario.contains(key) || !g_scenario[key].is_array() || g_scenario[key].empty()) return json::object();
  const json& answers = g_scenario[key];
  const size_t n = g_requests[key]++;
  return answers[std::min(n, answers.size() - 1)];
}

bool send_all(SSL* ssl, const char* data, size_t size) {
  while (size > 0) {
    const int n = SSL_write(ssl, data, static_cast<int>(std::min<size_t>(size, 1 << 20)));
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Holds the connection until the client leaves (or an hour, the longest a
// test could want).
void hold(SSL* ssl, int fd) {
  char buf[256];
  for (int i = 0; i < 3600 * 10; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) == 0) continue;
    if (SSL_read(ssl, buf, sizeof buf) <= 0) return;
  }
}

std::string header_value(const std::string& head, const std::string& name) {
  std::istringstream lines(head);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    if (key != name) continue;
    const size_t v = line.find_first_not_of(' ', colon + 1);
    return v == std::string::npos ? "" : line.substr(v);
  }
  return "";
}

void serve(int fd) {
  SSL* ssl = SSL_new(g_tls);
  SSL_set_fd(ssl, fd);
  bool orderly = true;  // whether the connection ends with TLS's close
  if (SSL_accept(ssl) == 1) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    std::string method, path;
    std::istringstream(head) >> method >> path;
    const std::string range_text = header_value(head, "range");
    const std::optional<std::string> range = range_text.empty() ? std::nullopt : std::optional(range_text);
    const json answer = next_answer(header_value(head, "host"), path, range);

    const auto file = path.find("..") == std::string::npos ? read_file(g_root + path) : std::nullopt;
    std::string status = "200 OK", extra;
    size_t from = 0;
    if (answer.contains("status")) {
      status = std::to_string(answer["status"].get<int>()) + " Scenario";
    } else if (!file) {
      status = "404 Not Found";
    } else if (range && answer.value("ranges", true) && range->rfind("bytes=", 0) == 0) {
      from = std::stoull(range->substr(6));
      if (from >= file->size()) {
        status = "416 Range Not Satisfiable";
        extra = "Content-Range: bytes */" + std::to_string(file->size()) + "\r\n";
      } else {
        status = "206 Partial Content";
        extra = "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(file->size() - 1) + "/" +
                std::to_string(file->size()) + "\r\n";
      }
    }
    const bool with_body = file && status.rfind("20", 0) == 0;
    const std::string body = with_body ? file->substr(from) : "";
    const std::string reply = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                              extra + "Connection: close\r\n\r\n";
    if (send_all(ssl, reply.data(), reply.size())) {
      size_t until = body.size();
      if (answer.contains("cut")) until = std::min<size_t>(until, answer["cut"].get<size_t>());
      if (answer.contains("stall")) until = std::min<size_t>(until, answer["stall"].get<size_t>());
      const size_t rate = answer.value("rate", size_t{0});
      const size_t step = rate > 0 ? std::max<size_t>(1, rate / 10) : until;
      bool sent = true;
      for (size_t at = 0; sent && at < until; at += step) {
        sent = send_all(ssl, body.data() + at, std::min(step, until - at));
        if (rate > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (sent && answer.contains("stall")) hold(ssl, fd);
      if (answer.contains("cut") || answer.contains("stall")) orderly = false;
    }
  }
  if (orderly) SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string cert, key, port_file;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--cert") cert = v;
    if (a == "--key") key = v;
    if (a == "--root") g_root = v;
    if (a == "--port-file") port_file = v;
    if (a == "--log") g_log = v;
    if (a == "--scenario") g_scenario = json::parse(read_file(v).value_or("{}"));
  }
  ::signal(SIGPIPE, SIG_IGN);
  g_tls = SSL_CTX_new(TLS_server_method());
  if (!g_tls || SSL_CTX_use_certificate_chain_file(g_tls, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(g_tls, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    ERR_print_errors_fp(stderr);
    return 2;
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("listen");
    return 2;
  }
  {
    const std::string tmp = port_file + ".tmp";
    std::ofstream(tmp) << ntohs(a.sin_port) << "\n";
    std::rename(tmp.c_str(), port_file.c_str());
  }
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread(serve, fd).detach();
  }
}
