// The file commands under inputs far past the usual: paths at and over the
// system's length limit, files at and over the read limit. They run through
// the real command layer in a process of its own, so that a crash shows as a
// crash and the memory figure is that process's alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <nlohmann/json.hpp>

#include "files_support_test.hpp"
#include "fixtures/bridge_harness.hpp"

namespace {

using files_test::TempDir;
using nlohmann::json;
namespace fs = std::filesystem;

struct BridgeRun {
  int signal = 0;  // the signal that ended the bridge, 0 when it exited
  std::vector<json> answers;
  long peak_kib = 0;
};

// Feeds the calls to a fresh nalvo-bridge and collects its answers once it has
// ended. Input and output go through files in `scratch`.
BridgeRun run_bridge(const std::vector<json>& calls, const std::string& scratch) {
  const std::string in = scratch + "/calls.jsonl", out = scratch + "/answers.jsonl";
  {
    std::string lines;
    for (const auto& c : calls) lines += c.dump() + "\n";
    files_test::write(in, lines);
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    int i = ::open(in.c_str(), O_RDONLY), o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (i < 0 || o < 0 || ::dup2(i, 0) < 0 || ::dup2(o, 1) < 0) ::_exit(126);
    ::execl(NALVO_BRIDGE_PATH, NALVO_BRIDGE_PATH, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  BridgeRun run;
  int status = 0;
  struct rusage ru {};
  if (::wait4(pid, &status, 0, &ru) != pid) std::abort();
  run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  run.peak_kib = ru.ru_maxrss;
  std::string text = files_test::slurp(out);
  for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    run.answers.push_back(json::parse(text.substr(start, nl - start)));
  return run;
}

json call(const std::string& cmd, json args) { return {{"cmd", cmd}, {"args", std::move(args)}}; }

// `base` followed by "/d" steps and then "/f.txt", `length` bytes in all (the
// step before the file is widened to fit).
std::string path_of_length(const std::string& base, size_t length) {
  std::string p = base;
  while (p.size() + 2 + 6 <= length) p += "/d";
  p += std::string(length - p.size() - 6, 'e') + "/f.txt";
  return p;
}

// Removes a deep chain of folders from the bottom up: a recursive removal
// would hold a descriptor per level.
void remove_chain(std::string file) {
  ::unlink(file.c_str());
  for (std::string dir = file; dir.size() > 1;) {
    dir.resize(dir.rfind('/'));
    if (::rmdir(dir.c_str()) != 0) break;
  }
}

TEST(FileBounds, PathsOverTheSystemLimitAreRefusedAndPathsUpToItWork) {
  TempDir t;
  // Refusals are tried in w, which must stay empty; the path at the limit in v.
  const std::string w = t / "w", v = t / "v";
  fs::create_directory(w);
  fs::create_directory(v);
  const std::string too_long = "File name too long (os error 36)";
  const std::string deep = path_of_length(w, 32 * 1024);  // 16,000 missing folders
  const std::string over = path_of_length(w, PATH_MAX);   // one byte over: PATH_MAX counts the NUL
  const std::string at = path_of_length(v, PATH_MAX - 1);
  const std::string beside = at.substr(0, at.size() - 5) + "g.txt";

  struct Case {
    json call;
    std::string error;  // empty: the call succeeds
  };
  auto agent = [](const std::string& path, const std::string& root, std::optional<std::string> content = {}) {
    json args = {{"path", path}, {"roots", {root}}};
    if (content) args["content"] = *content;
    return call(content ? "agent_write_file_content" : "agent_read_file_content", args);
  };
  const Case cases[] = {
      {agent(deep, w, "x"), too_long},
      {agent(deep, w), too_long},
      {agent(deep.substr(w.size() + 1), w, "x"), too_long},  // relative, taken from the root
      {agent(over, w, "x"), too_long},
      {agent(over, w), too_long},
      {call("write_file_content", {{"path", deep}, {"content", "x"}}), too_long},
      {call("read_file_content", {{"path", deep}}), too_long},
      // At the limit every missing folder is made, and the file reads back;
      // a new file beside it is found below 2,000 folders that all exist.
      {agent(at, v, "deep"), ""},
      {agent(at, v), ""},
      {agent(beside, v, "beside"), ""},
  };
  std::vector<json> calls;
  for (const auto& c : cases) calls.push_back(c.call);
  const auto started = std::chrono::steady_clock::now();
  BridgeRun run = run_bridge(calls, t.path());
  std::printf("[ deep paths ] %zu calls answered in %lld ms\n", std::size(cases),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count()));
  EXPECT_EQ(run.signal, 0) << "the bridge was killed by signal " << run.signal;
  ASSERT_EQ(run.answers.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const json& a = run.answers[i];
    const std::string what = cases[i].call["cmd"].get<std::string>() + " #" + std::to_string(i);
    if (cases[i].error.empty())
      EXPECT_TRUE(a.contains("ok")) << what << ": " << a.dump().substr(0, 300);
    else
      EXPECT_EQ(a.value("err", ""), cases[i].error) << what;
  }
  EXPECT_EQ(run.answers[std::size(cases) - 2].value("ok", ""), "deep");
  EXPECT_TRUE(fs::is_empty(w)) << "a refused write made folders";
  EXPECT_EQ(files_test::slurp(at), "deep");
  EXPECT_EQ(files_test::slurp(beside), "beside");
  ::unlink(beside.c_str());
  remove_chain(at);
}

// Read limit of the page's and the agents' file reads.
constexpr off_t kReadLimit = 32 << 20;

TEST(FileBounds, FilesOverTheReadLimitAreRefusedWithTheirSize) {
  TempDir t;
  const std::string w = t / "w";
  // Exactly at the limit: ordinary text, with characters that JSON escapes.
  const std::string line = "const char* s = \"caf\xC3\xA9\";\tint x = 42;\n";
  std::string text;
  text.reserve(kReadLimit);
  while (text.size() + line.size() <= static_cast<size_t>(kReadLimit)) text += line;
  text.append(static_cast<size_t>(kReadLimit) - text.size(), 'z');
  files_test::write(w + "/at-limit.txt", text);
  // One byte over (a sparse file: only its size matters).
  files_test::write(w + "/over.txt", "");
  ASSERT_EQ(::truncate((w + "/over.txt").c_str(), kReadLimit + 1), 0);
  const json roots = json::array({w});

  const std::string over = "arquivo grande demais: 33554433 bytes, acima do limite de 33554432 bytes";
  const std::pair<json, std::string> refused[] = {
      {call("read_file_content", {{"path", w + "/over.txt"}}), over + ": " + w + "/over.txt"},
      // An agent may read it in parts, and is told so.
      {call("agent_read_file_content", {{"path", "over.txt"}, {"roots", roots}}),
       over + " de uma leitura inteira; leia-o em partes, com line e limit: over.txt"},
  };
  for (const auto& [c, expected] : refused) {
    BridgeRun run = run_bridge({c}, t.path());
    ASSERT_EQ(run.answers.size(), 1u);
    EXPECT_EQ(run.answers[0].value("err", ""), expected);
  }

  for (const json& c : {call("read_file_content", {{"path", w + "/at-limit.txt"}}),
                        call("agent_read_file_content", {{"path", "at-limit.txt"}, {"roots", roots}})}) {
    BridgeRun run = run_bridge({c}, t.path());
    ASSERT_EQ(run.answers.size(), 1u);
    ASSERT_TRUE(run.answers[0].contains("ok")) << run.answers[0].dump().substr(0, 300);
    EXPECT_TRUE(run.answers[0]["ok"] == text);
    std::printf("[ big file ] %s of %lld MiB: peak of the bridge %ld MiB\n", c["cmd"].get<std::string>().c_str(),
                static_cast<long long>(kReadLimit >> 20), run.peak_kib >> 10);
    // A generous bound: the file is held a few times over on its way out, not
    // dozens of times.
    EXPECT_LT(run.peak_kib, 12 * (kReadLimit >> 10));
  }
}

// A file's answer travels as one JSON string, where a control character takes
// six bytes: the answer is bound by its JSON size as well, at twice the read
// limit, and is made without copies on the way, so that the bridge's peak
// stays near the file plus its answer. Each call runs in a bridge of its own,
// whose peak is read while it still runs (a peak measured at its exit would
// count what the test process held when it forked).
TEST(FileBounds, AnswersAreBoundByTheirJsonSize) {
  TempDir t;
  const std::string w = t / "w";
  constexpr size_t kAnswerLimit = 2 * static_cast<size_t>(kReadLimit);
  struct Case {
    std::string what;
    std::string name;
    size_t size;
    char fill;
    bool answered;
  };
  const Case cases[] = {
      // Six bytes each in JSON: 192 MiB for a file within the read limit.
      {"NUL bytes at the read limit", "nul-32.bin", static_cast<size_t>(kReadLimit), '\0', false},
      {"NUL bytes one over the answer limit", "nul-over.bin", kAnswerLimit / 6 + 1, '\0', false},
      {"NUL bytes up to the answer limit", "nul-at.bin", kAnswerLimit / 6, '\0', true},
      // Two bytes each: the most any file without other control characters
      // takes, at the read limit.
      {"line feeds at the read limit", "lf-32.txt", static_cast<size_t>(kReadLimit), '\n', true},
  };
  const json roots = json::array({w});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = w + "/" + c.name;
    files_test::write(path, std::string(c.size, c.fill));
    const size_t encoded = c.fill == '\0' ? 6 * c.size : 2 * c.size;
    for (const json& request : {call("read_file_content", {{"path", path}}),
                                call("agent_read_file_content", {{"path", c.name}, {"roots", roots}})}) {
      const std::string cmd = request["cmd"];
      nalvo_test::Bridge bridge;
      const auto started = std::chrono::steady_clock::now();
      const json a = bridge.call(cmd, request["args"], std::chrono::seconds(60));
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      const long peak_kib = nalvo_test::peak_rss_kib(bridge.pid());
      std::printf("[ file answer ] %s, %s: peak of the bridge %ld MiB, answered in %lld ms\n", c.what.c_str(),
                  cmd.c_str(), peak_kib >> 10, static_cast<long long>(ms.count()));
      if (c.answered) {
        ASSERT_TRUE(a.contains("ok")) << cmd << ": " << a.dump().substr(0, 300);
        EXPECT_TRUE(a["ok"] == std::string(c.size, c.fill)) << cmd;
      } else {
        EXPECT_EQ(a.value("err", ""), "arquivo grande demais: " + std::to_string(encoded) +
                                          " bytes em JSON, acima do limite de 67108864 bytes: " +
                                          (cmd == "read_file_content" ? path : c.name))
            << cmd;
      }
      // The file, its answer and little else: the answer is never held twice.
      const long answer_kib = c.answered ? static_cast<long>(encoded >> 10) : 0;
      EXPECT_LT(peak_kib, static_cast<long>(c.size >> 10) + answer_kib + (16 << 10)) << cmd;
    }
    ::unlink(path.c_str());
  }
}

// An agent reads a file over the whole-read limit in parts: the lines it asks
// for are found reading the file a piece at a time, and only they are held,
// so the bridge's peak stays far below the file. A whole read of it, or a
// part over the limit, is refused saying what to do instead. Past the kept
// lines nothing is read, and so nothing is checked for UTF-8.
TEST(FileBounds, FilesOverTheReadLimitAreReadInParts) {
  TempDir t;
  const std::string w = t / "w";
  std::string text;
  text.reserve((40 << 20) + 64);
  // The most lines from the first whose text (without the line feed after
  // the last) fits within the limit.
  int fitting = 0;
  size_t fitting_bytes = 0;
  for (int i = 1; text.size() < (40u << 20); ++i) {
    text += "line " + std::to_string(i) + "\n";
    if (text.size() - 1 <= static_cast<size_t>(kReadLimit)) fitting = i, fitting_bytes = text.size() - 1;
  }
  const size_t size = text.size();
  const int last = std::stoi(text.substr(text.rfind("line ", size - 2) + 5));
  files_test::write(w + "/forty.txt", text);
  text.clear();
  text.shrink_to_fit();
  // Two short lines, then a byte that is not UTF-8 alone on the second, then
  // 40 MiB of NUL bytes (a sparse file).
  files_test::write(w + "/odd-tail.bin", "first\n\xFF\n");
  ASSERT_EQ(::truncate((w + "/odd-tail.bin").c_str(), 40 << 20), 0);
  const json roots = json::array({w});

  struct Case {
    std::string file;
    json lines;
    std::string answer;  // "!" and the error
  };
  const Case cases[] = {
      {"forty.txt", {{"line", 2}, {"limit", 3}}, "line 2\nline 3\nline 4"},
      {"forty.txt", {{"line", last}, {"limit", 5}}, "line " + std::to_string(last) + "\n"},
      {"forty.txt", json::object(),
       "!arquivo grande demais: " + std::to_string(size) +
           " bytes, acima do limite de 33554432 bytes de uma leitura inteira; leia-o em partes, com line e limit: "
           "forty.txt"},
      {"forty.txt", {{"line", 1}},
       "!linhas demais de uma vez: o trecho pedido passa do limite de 33554432 bytes; peça menos linhas com limit: "
       "forty.txt"},
      {"forty.txt", {{"line", 1}, {"limit", fitting + 1}},
       "!linhas demais de uma vez: o trecho pedido passa do limite de 33554432 bytes; peça menos linhas com limit: "
       "forty.txt"},
      // Up to the limit: shown by its size and its ends.
      {"forty.txt", {{"line", 1}, {"limit", fitting}},
       std::to_string(fitting_bytes) + " bytes: line 1 ... line " + std::to_string(fitting)},
      {"odd-tail.bin", {{"line", 1}, {"limit", 1}}, "first"},
      {"odd-tail.bin", {{"line", 2}, {"limit", 1}}, "!stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    json args = {{"path", c.file}, {"roots", roots}};
    args.update(c.lines);
    nalvo_test::Bridge bridge;
    const json a = bridge.call("agent_read_file_content", args, std::chrono::seconds(60));
    const long peak_kib = nalvo_test::peak_rss_kib(bridge.pid());
    std::printf("[ read in parts ] %s %s: peak of the bridge %ld MiB\n", c.file.c_str(), c.lines.dump().c_str(),
                peak_kib >> 10);
    if (c.answer.starts_with("!")) {
      EXPECT_EQ(a, json({{"err", c.answer.substr(1)}})) << c.file << " " << c.lines;
    } else if (c.answer.ends_with(" line " + std::to_string(fitting))) {
      ASSERT_TRUE(a.contains("ok")) << a.dump().substr(0, 300);
      const std::string got = a["ok"];
      EXPECT_EQ(std::to_string(got.size()) + " bytes: " + got.substr(0, 6) + " ... " + got.substr(got.rfind('\n') + 1),
                c.answer);
      // The kept text and its answer, each once.
      EXPECT_LT(peak_kib, 2 * (kReadLimit >> 10) + (16 << 10));
    } else {
      EXPECT_EQ(a, json({{"ok", c.answer}})) << c.file << " " << c.lines;
      // Far below the 40 MiB file: it is never held.
      EXPECT_LT(peak_kib, 24 << 10) << c.file << " " << c.lines;
    }
  }
}

}  // namespace
