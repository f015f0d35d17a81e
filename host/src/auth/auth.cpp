/*
 * Runs the agent tool's sign-in as a child process and reads the sign-in state back from the
 * tool's JSON file. `login` returns as soon as the child has started; three detached threads then
 * relay its error lines as events, drain its output and wait for its exit, so the outcome arrives
 * as an event and not as the return value. `check_auth` shares nothing with that in memory: it
 * reads the file afresh on each call and answers signed out for whatever it cannot use.
 */
#include "auth/auth.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/host_events.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/thread.hpp"

namespace nalvo {

namespace {

// Relays the sign-in tool's error lines. A line that is not valid UTF-8 ends
// the relaying, but the stream is still drained to its end: closing it early
// would kill the tool with a broken pipe and fail the sign-in.
void login_stderr_reader(Fd fd, AppHandle app) {
  char buf[8192];
  std::string line;
  bool relaying = true;
  auto handle = [&](std::string raw) {
    if (!relaying) return;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    if (!is_valid_utf8(raw)) {
      relaying = false;
      return;
    }
    std::string t(trim(raw));
    if (t.empty()) return;
    if (t.rfind("http://", 0) == 0 || t.rfind("https://", 0) == 0)
      app.emit(events::kLoginUrl, nlohmann::json{{"url", t}}.dump());
    else
      app.emit(events::kLoginLog, nlohmann::json{{"line", t}}.dump());
  };
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal that interrupts the read is not the end of the stream.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      // `line` lives across reads, so a line cut by the buffer's end is completed by the next one.
      if (buf[i] == '\n') {
        handle(std::move(line));
        line.clear();
      } else {
        line.push_back(buf[i]);
      }
    }
  }
  // The stream may end without a line feed; what is left is still a line.
  if (!line.empty()) handle(std::move(line));
}

void login_wait_and_report(std::shared_ptr<ChildProcess> child, AppHandle app) {
  auto st = child->wait();
  if (!st) {
    app.emit(events::kLoginFailed, nlohmann::json{{"message", "falha ao aguardar o login: " + st.error()}}.dump());
    return;
  }
  if (st->success()) {
    app.emit(events::kLoginFinished, nlohmann::json{{"code", 0}}.dump());
    return;
  }
  app.emit(events::kLoginFailed,
           nlohmann::json{{"message", "nalvocode login terminou com código " + std::to_string(st->display_code())}}
               .dump());
}

// "/srv" and "/srv/" both give "/srv/auth.json"; an empty base leaves the part relative.
std::string path_join(const std::string& base, const std::string& part) {
  if (base.empty()) return part;
  if (base.back() == '/') return base + part;
  return base + "/" + part;
}

}  // namespace

Status login(const AppHandle& app) {
  std::string bin = find_tool_program("nalvocode");
  std::fprintf(stderr, "[login] invoking %s login\n", bin.c_str());
  std::fflush(stderr);

  SpawnOptions o;
  o.program = bin;
  o.args = {"login"};
  o.in = Stdio::Inherit;
  o.out = Stdio::Pipe;
  o.err = Stdio::Pipe;
  auto started = spawn_process(o);
  if (!started) return err("não foi possível executar " + bin + ": " + started.error());

  // Sent before the threads exist, so it precedes every event they emit.
  app.emit(events::kLoginStarted, nlohmann::json{{"bin", bin}}.dump());

  auto child = std::make_shared<ChildProcess>(std::move(started.value()));
  // Both pipe ends leave the child before any thread starts: each reader owns its own, and the
  // waiting thread uses only the process.
  auto err_fd = std::make_shared<Fd>(std::move(child->stderr_fd));
  auto out_fd = std::make_shared<Fd>(std::move(child->stdout_fd));
  start_detached([err_fd, app] { login_stderr_reader(std::move(*err_fd), app); });
  // The output is read and dropped, since a full pipe would block the tool and the wait would
  // never end.
  start_detached([out_fd] {
    Fd fd = std::move(*out_fd);
    (void)read_to_end(fd.get());
  });
  start_detached([child, app] { login_wait_and_report(child, app); });
  return ok_status();
}

std::string auth_file_path() {
  // A variable set to nothing counts as unset.
  const char* env = std::getenv("NALVOCODE_HOME");
  std::string dir = env && *env ? lossy_utf8(env) : path_join(home_dir(), ".nalvocode");
  return path_join(dir, "auth.json");
}

Result<std::string> check_auth() {
  const std::string path = auth_file_path();
  nlohmann::json signed_out{{"authenticated", false}, {"file_exists", path_exists(path)}, {"path", path}};
  const std::string out_text = signed_out.dump();

  std::ifstream in(path, std::ios::binary);
  if (!in) return out_text;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return out_text;
  const std::string text = buf.str();
  if (!is_valid_utf8(text)) return out_text;
  // A byte-order mark is not JSON white space.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) return out_text;
  // With exceptions off, malformed text comes back as a discarded value, tested next.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return out_text;

  // Members are kept in byte order of their names; the first account wins.
  for (const auto& [name, entry] : doc.items()) {
    // Having a "key" member makes an entry an account; the email and mode may be missing or of
    // another type, and then get defaults.
    if (!entry.is_object() || !entry.contains("key")) continue;
    const auto email = entry.find("email");
    const auto mode = entry.find("auth_mode");
    nlohmann::json signed_in{
        {"authenticated", true},
        {"email", email != entry.end() && email->is_string() ? email->get<std::string>() : std::string()},
        {"path", path},
        {"provider", mode != entry.end() && mode->is_string() ? mode->get<std::string>() : std::string("nalvo")}};
    return signed_in.dump();
  }
  return out_text;
}

}  // namespace nalvo
