// Children whose output or input is heavy, through the headless bridge with
// real processes: a terminal printing binary bytes, a paste into a terminal
// that reads a trickle at a time, agents whose lines are control bytes (six
// bytes of JSON text each). Figures are printed; the bounds are generous.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "fixtures/bridge_harness.hpp"
#include "platform/text.hpp"

using namespace nalvo_test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double percentile(std::vector<double> xs, double p) {
  if (xs.empty()) return -1;
  std::sort(xs.begin(), xs.end());
  const size_t i = static_cast<size_t>(std::max(0.0, std::ceil(p / 100 * xs.size()) - 1));
  return xs[std::min(i, xs.size() - 1)];
}

std::string write_script(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path path = dir / name;
  std::ofstream(path) << body;
  fs::permissions(path, fs::perms::owner_all);
  return path.string();
}

std::string spawn_sh(Bridge& b, const fs::path& dir, const std::string& script) {
  json a = b.call("acp_spawn", {{"workspace", dir.string()}, {"program", "sh"}, {"args", {"-c", script}}});
  if (!a.contains("ok")) throw std::runtime_error("acp_spawn failed: " + a.dump());
  return a["ok"].get<std::string>();
}

std::function<bool(const json&)> is_message(const std::string& id, const std::string& text) {
  return [id, text](const json& e) {
    return e["event"] == "acp:message" && e["payload"]["id"] == id && e["payload"]["payload"] == text;
  };
}

}  // namespace

// 10 MB of random bytes (mostly invalid UTF-8) reach the page as text in
// about as many events as the terminal gave reads, while other calls are
// answered as usual.
TEST(ChildSessionFaults, BinaryTerminalOutputComesInAnEventARead) {
  fs::path dir = make_temp_dir("engine");
  Bridge b(std::vector<std::pair<std::string, std::string>>{{"SHELL", "/bin/sh"}});
  b.forget_raw_output();
  constexpr long kBytes = 10'000'000;
  const auto t0 = Clock::now();
  json spawned = b.call("pty_spawn", {{"workspace", dir.string()},
                                      {"command", "head -c " + std::to_string(kBytes) +
                                                      " /dev/urandom; sleep 0.3; echo END$((40+2))DONE"}});
  ASSERT_TRUE(spawned.contains("ok")) << spawned.dump();
  const std::string id = spawned["ok"];
  auto marker = [&](const json& e) {
    if (e["event"] != "pty:data" || e["payload"]["id"] != id) return false;
    const auto& content = e["payload"]["content"].get_ref<const std::string&>();
    return content.size() < 64 && content.find("END42DONE") != std::string::npos;
  };
  std::vector<double> lookups;
  bool arrived = false;
  for (int k = 0; !arrived && ms_since(t0) < 60'000; ++k) {
    const auto t = Clock::now();
    b.send("plugin:path|resolve_directory", {{"directory", 21}}, json(k));
    EXPECT_TRUE(b.answer_for(json(k)).contains("ok"));
    lookups.push_back(ms_since(t));
    arrived = b.wait_event(marker, 20ms).has_value();
  }
  const double took = ms_since(t0);
  ASSERT_TRUE(arrived) << "the output did not arrive within 60 s";
  const size_t events = b.events_named("pty:data", id).size();
  std::printf("[figure] 10 MB of random bytes through a terminal: %.0f ms, %zu pty:data events; "
              "%zu path lookups meanwhile, p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
              took, events, lookups.size(), percentile(lookups, 50), percentile(lookups, 99),
              percentile(lookups, 100));
  EXPECT_LT(took, 20'000);
  // A read of a terminal gives at least a few hundred bytes under a flood; one
  // event per invalid byte would be millions.
  EXPECT_LT(events, static_cast<size_t>(kBytes / 256));
  EXPECT_LT(percentile(lookups, 100), 2000);
  EXPECT_EQ(b.call("pty_kill", {{"id", id}}), json({{"ok", nullptr}}));
  fs::remove_all(dir);
}

// A paste into a program that takes its input a trickle at a time would hold
// the terminal's lane for minutes: the kill goes first, answers at once, and
// the paste fails.
TEST(ChildSessionFaults, KillDuringAPasteIntoASlowTerminalAnswersAtOnce) {
  fs::path dir = make_temp_dir("engine");
  const std::string slow = write_script(
      dir, "slow.sh", "#!/bin/sh\nstty raw -echo\nprintf READY\nwhile :; do head -c 256 >/dev/null; sleep 0.05; done\n");
  Bridge b(std::vector<std::pair<std::string, std::string>>{{"SHELL", slow}});
  json spawned = b.call("pty_spawn", {{"workspace", dir.string()}});
  ASSERT_TRUE(spawned.contains("ok")) << spawned.dump();
  const std::string id = spawned["ok"];
  ASSERT_TRUE(b.wait_event([&](const json& e) {
    return e["event"] == "pty:data" && e["payload"]["content"].get<std::string>().find("READY") != std::string::npos;
  }));

  b.send("pty_write", {{"id", id}, {"data", std::string(1'400'000, 'x')}}, json("paste"));
  std::this_thread::sleep_for(500ms);
  const auto t0 = Clock::now();
  b.send("pty_kill", {{"id", id}}, json("kill"));
  json killed = b.answer_for(json("kill"), 20s);
  const double kill_ms = ms_since(t0);
  json paste = b.answer_for(json("paste"), 5s);
  std::printf("[figure] pty_kill during a stuck 1.4 MB paste answered in %.1f ms\n", kill_ms);
  EXPECT_EQ(killed, json({{"ok", nullptr}}));
  EXPECT_LT(kill_ms, 3000);
  EXPECT_EQ(paste, json({{"err", nalvo::os_error_text(EIO)}}));
  EXPECT_TRUE(b.wait_event(is_event("pty:exit", id), 5s));
  fs::remove_all(dir);
}

// Four agents write 40 MiB of control bytes each on their error stream, in
// lines of 1 MiB (six times that as JSON text, over the error line's
// cap) or of 100 KiB (delivered), and are killed: the host holds no more than
// a few lines of it at a time, and the exit carries a bounded tail.
TEST(ChildSessionFaults, ControlByteErrorStreamsOfFourAgentsKeepTheHostSmall) {
  struct Shape {
    const char* name;
    long line_bytes;
    int lines;
  };
  const Shape shapes[] = {{"40 lines of 1 MiB", (1 << 20) - 8, 40}, {"400 lines of 100 KiB", 100 << 10, 400}};
  for (const auto& shape : shapes) {
    fs::path dir = make_temp_dir("engine");
    Bridge b;
    b.forget_raw_output();
    const std::string script = "i=0; while [ $i -lt " + std::to_string(shape.lines) + " ]; do head -c " +
                               std::to_string(shape.line_bytes) +
                               " /dev/zero | tr '\\000' '\\001' >&2; echo ' tail' >&2; i=$((i+1)); done; "
                               "echo written; exec sleep 600";
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(spawn_sh(b, dir, script));
    for (const auto& id : ids) ASSERT_TRUE(b.wait_event(is_message(id, "written"), 120s)) << shape.name;
    for (const auto& id : ids) EXPECT_EQ(b.call("acp_kill", {{"id", id}}), json({{"ok", nullptr}})) << shape.name;
    for (const auto& id : ids) {
      auto exit = b.wait_event(is_event("acp:exit", id), 10s);
      ASSERT_TRUE(exit) << shape.name;
      const std::string tail = (*exit)["payload"]["payload"];
      EXPECT_LE(nalvo::json_string_size(tail), (64u << 10) + 64) << shape.name;
      EXPECT_FALSE(tail.empty()) << shape.name;
    }
    const long peak = peak_rss_kib(b.pid());
    std::printf("[figure] host peak memory, 4 agents with 40 MiB of control-byte stderr each (%s): %.1f MiB\n",
                shape.name, peak / 1024.0);
    EXPECT_LT(peak, 400 * 1024) << shape.name;
    fs::remove_all(dir);
  }
}

// Three agents each write one 60 MiB line of control bytes: 360 MiB of JSON
// text each, over the output line's cap, so it is counted, reported with its
// weight, and not kept.
TEST(ChildSessionFaults, AControlByteLineOfThreeAgentsIsWeighedAsJsonAndSkipped) {
  fs::path dir = make_temp_dir("engine");
  Bridge b;
  b.forget_raw_output();
  constexpr long kLine = 60L << 20;
  const std::string script = "head -c " + std::to_string(kLine) +
                             " /dev/zero | tr '\\000' '\\001'; echo; echo after; exec sleep 600";
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(spawn_sh(b, dir, script));
  for (const auto& id : ids) ASSERT_TRUE(b.wait_event(is_message(id, "after"), 120s));
  for (const auto& id : ids) {
    auto messages = b.events_named("acp:message", id);
    ASSERT_EQ(messages.size(), 1u);
    auto reports = b.events_named("acp:stderr", id);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["payload"],
              "agent output line of " + std::to_string(kLine) + " bytes (" + std::to_string(kLine * 6 + 2) +
                  " bytes as JSON text) not delivered: longer than the limit of 67108864 bytes of JSON text");
  }
  const long peak = peak_rss_kib(b.pid());
  std::printf("[figure] host peak memory, 3 agents each with a 60 MiB control-byte line: %.1f MiB\n", peak / 1024.0);
  EXPECT_LT(peak, 400 * 1024);
  for (const auto& id : ids) EXPECT_EQ(b.call("acp_kill", {{"id", id}}), json({{"ok", nullptr}}));
  fs::remove_all(dir);
}
