// Outside programs that write more than their answers can hold, through the
// headless bridge: the host keeps a bounded part of what they write, ends
// them, and answers.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>

#include "fixtures/bridge_harness.hpp"
#include "tools_test_support.hpp"

using namespace tools_test;
using namespace std::chrono_literals;

namespace {

constexpr long kMiB = 1024;  // in KiB

bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }
bool ends_with(const std::string& s, const std::string& p) {
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

}  // namespace

// Each case floods the host from a fake program, through as many calls at
// once as the program has slots, so that every slot holds what its run kept.
// The calls are answered (the bound's text where the answer cannot be made
// from what was kept, before any deadline), the bridge's resident memory grows
// by at most 64 MiB, nothing of the programs runs afterwards (a descendant in
// a session of its own that writes to the same pipe included), and the bridge
// holds no more descriptors than before. The bridge runs under a 2 GiB
// address-space limit, so that a host that keeps everything fails here
// instead of taking the machine's memory.
TEST(OutputBounds, AProgramThatFloodsTheHostIsCutAtItsBound) {
  struct Case {
    const char* name;
    const char* program;  // where the fake lies below the home: on PATH (bin/), or where the host looks for it
    std::string flood;    // its script once the warm-up is over; `$PIDS` is where it records its processes
    const char* command;
    int calls;  // the program's slots
    std::function<void(const std::string&)> check_error;
  };
  const Case cases[] = {
      {"git writes its output without end", "bin/git",
       "( setsid sh -c 'echo $$ >> \"$PIDS\"; exec yes left-behind' & )\n"
       "exec yes users/maria.oliveira/feature/PROJ-12345-flood\n",
       "git_branches", 4,
       [](const std::string& e) { EXPECT_EQ(e, "git wrote more than 8 MiB of output"); }},
      {"git writes 135 MB of warnings, then fails", "bin/git",
       "yes 'warning: noise' | head -n 9000000 >&2\necho 'fatal: the last words' >&2\nexit 128\n", "git_branches",
       4,
       [](const std::string& e) {
         EXPECT_LE(e.size(), 64u * 1024) << "the error text is the tail of what git wrote";
         EXPECT_TRUE(starts_with(e, "warning: noise\n")) << "the tail starts on a whole line: " << e.substr(0, 40);
         EXPECT_TRUE(ends_with(e, "\nfatal: the last words")) << e.substr(e.size() - std::min<size_t>(e.size(), 40));
       }},
      {"ps writes its output without end", "bin/ps", "exec yes '  101  256 12'\n", "resource_usage", 2,
       [](const std::string& e) { EXPECT_EQ(e, "ps wrote more than 256 bytes of output"); }},
      {"the transcriber writes its transcript without end", "bin/whisper-cli",
       "exec yes ' e o ditado segue, frase após frase, sem fim'\n", "transcribe_audio", 2,
       [](const std::string& e) { EXPECT_EQ(e, "whisper-cli wrote more than 64 KiB of output"); }},
      {"the transcriber logs 135 MB, then fails", "bin/whisper-cli",
       "yes 'whisper_full_with_state: noise' | head -n 4300000 >&2\n"
       "echo 'error: failed to read the audio' >&2\nexit 1\n",
       "transcribe_audio", 2,
       [](const std::string& e) {
         EXPECT_LE(e.size(), 64u * 1024) << "the error text is the tail of what the transcriber wrote";
         EXPECT_TRUE(starts_with(e, "whisper_full_with_state: noise\n")) << e.substr(0, 40);
         EXPECT_TRUE(ends_with(e, "\nerror: failed to read the audio")) << e.substr(e.size() - std::min<size_t>(e.size(), 40));
       }},
      {"the graph sidecar writes its search answer without end", ".cache/nalvocode/quarn/nalvo-codebase-memory",
       "exec yes '{\"id\":1,\"name\":\"flood\",\"label\":\"Function\"},'\n", "quarn_search_graph", 2,
       [](const std::string& e) { EXPECT_EQ(e, "nalvo-codebase-memory wrote more than 16 MiB of output"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const std::string works = home / "works", pids = home / "pids";
    write_file(home / c.program,
               "#!/bin/sh\n"
               "[ -e '" + works + "' ] && { echo main; exit 0; }\n"
               "PIDS='" + pids + "'\n"
               "echo $$ >> \"$PIDS\"\n" + c.flood,
               true);
    const KillListed kill_left{pids};
    const char* path = std::getenv("PATH");
    nalvo_test::Bridge b({{"PATH", home / "bin:" + std::string(path ? path : "/usr/bin:/bin")},
                          {"XDG_DATA_HOME", home / "data"},
                          {"NALVO_WHISPER_BIN", home / "bin/whisper-cli"}});
    const struct rlimit cap{2048ul << 20, 2048ul << 20};
    ASSERT_EQ(::prlimit(b.pid(), RLIMIT_AS, &cap, nullptr), 0);

    // resource_usage samples the agents: one that sleeps.
    if (std::string(c.command) == "resource_usage") {
      const auto agent = b.call("acp_spawn", {{"workspace", home.path()}, {"program", "sh"},
                                              {"args", {"-c", "exec sleep 600"}}});
      ASSERT_TRUE(agent.contains("ok")) << agent.dump();
    }
    // The transcriber's model is in place, so that nothing is fetched.
    if (std::string(c.command) == "transcribe_audio") write_file(home / ".cache/nalvocode/whisper/ggml-base.bin", "");
    const std::map<std::string, nlohmann::json> arguments{
        {"git_branches", {{"path", home.path()}}},
        {"transcribe_audio", {{"wavB64", "UklGRg=="}}},  // a recording too short to add to the bound
        {"quarn_search_graph", {{"query", "flood"}, {"project", "app"}}},
    };
    const auto named = arguments.find(c.command);
    const nlohmann::json args = named != arguments.end() ? named->second : nlohmann::json::object();

    // A warm-up with the program working starts the slots' threads.
    write_file(works, "");
    for (int i = 0; i < c.calls; ++i) b.send(c.command, args, "warm-up " + std::to_string(i));
    for (int i = 0; i < c.calls; ++i) {
      const auto a = b.answer_for("warm-up " + std::to_string(i));
      ASSERT_TRUE(a.contains("ok")) << a.dump();
    }
    fs::remove(works);
    const size_t descriptors = descriptors_of(b.pid());
    ASSERT_TRUE(nalvo_test::restart_peak_rss(b.pid()));
    const long before = nalvo_test::rss_kib(b.pid());

    const auto until = std::chrono::steady_clock::now() + 60s;
    for (int i = 0; i < c.calls; ++i) b.send(c.command, args, i);
    for (int i = 0; i < c.calls; ++i) {
      SCOPED_TRACE("call " + std::to_string(i));
      nlohmann::json a;
      try {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        a = b.answer_for(i, std::max(left, 1ms));
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what() << " within 60 s";
        continue;
      }
      ASSERT_TRUE(a.contains("err")) << a.dump().substr(0, 200);
      c.check_error(a["err"].get<std::string>());
    }
    const long grown = nalvo_test::peak_rss_kib(b.pid()) - before;
    EXPECT_LE(grown, 64 * kMiB) << "the bridge's peak resident memory grew by " << grown / kMiB << " MiB";
    const auto left = running_after(pids, 10s);
    EXPECT_TRUE(left.empty()) << left.size() << " of the programs' processes still run 10 s after the answers";
    EXPECT_GE(read_lines(pids).size(), static_cast<size_t>(c.calls));
    EXPECT_EQ(descriptors_of(b.pid()), descriptors) << "the bridge holds descriptors of the programs";
    std::printf("[figure] %s: %d calls at once, the bridge's peak resident memory grew by %.1f MiB\n", c.name,
                c.calls, static_cast<double>(grown) / kMiB);
  }
}

// The transcriber's last resort asks the shell where the program is. A shell
// that never answers (a folder of PATH on a hung mount) is ended at the
// lookup's deadline, one that writes without end at its bound; either way the
// search goes on and ends as a search that found nothing, and nothing of the
// shell is left running.
TEST(OutputBounds, TheTranscribersShellLookupEndsAtItsDeadlineOrBound) {
  const char* kUnavailable =
      "whisper-cli indisponível: não veio no bundle e o download automático falhou (publique whisper/latest/ no R2 "
      "com scripts/build-whisper.sh, ou defina NALVO_WHISPER_BIN)";
  const std::pair<const char*, const char*> cases[] = {
      {"the shell never answers", "exec sleep 600\n"},
      {"the shell writes without end", "exec yes /usr/local/bin/whisper-cli\n"},
  };
  for (const auto& [name, lookup] : cases) {
    SCOPED_TRACE(name);
    TempHome home;
    const std::string pids = home / "pids";
    // Only the lookup is faked; any other use of sh gets the real one.
    write_file(home / "bin/sh",
               "#!/bin/sh\n"
               "case \"$2\" in 'command -v '*) ;; *) exec /bin/sh \"$@\" ;; esac\n"
               "echo $$ >> '" + pids + "'\n" + lookup,
               true);
    const KillListed kill_left{pids};
    const char* path = std::getenv("PATH");
    nalvo_test::Bridge b({{"PATH", home / "bin:" + std::string(path ? path : "/usr/bin:/bin")},
                          {"XDG_DATA_HOME", home / "data"}});
    const struct rlimit cap{2048ul << 20, 2048ul << 20};
    ASSERT_EQ(::prlimit(b.pid(), RLIMIT_AS, &cap, nullptr), 0);
    // One answered call first: until the bridge runs, its process is the test's
    // fork, with the test's memory and the descriptor that reports the start.
    b.call("read_directory", {{"path", home.path()}});
    const size_t descriptors = descriptors_of(b.pid());
    ASSERT_TRUE(nalvo_test::restart_peak_rss(b.pid()));
    const long before = nalvo_test::rss_kib(b.pid());

    b.send("transcribe_audio", {{"wavB64", "UklGRg=="}}, 1);
    nlohmann::json a;
    try {
      a = b.answer_for(1, 30s);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << " within 30 s";
      continue;
    }
    ASSERT_TRUE(a.contains("err")) << a.dump().substr(0, 200);
    EXPECT_EQ(a["err"], kUnavailable);
    const long grown = nalvo_test::peak_rss_kib(b.pid()) - before;
    EXPECT_LE(grown, 64 * kMiB) << "the bridge's peak resident memory grew by " << grown / kMiB << " MiB";
    EXPECT_FALSE(read_lines(pids).empty()) << "the lookup ran";
    const auto left = running_after(pids, 10s);
    EXPECT_TRUE(left.empty()) << left.size() << " of the shell's processes still run 10 s after the answer";
    EXPECT_EQ(descriptors_of(b.pid()), descriptors) << "the bridge holds descriptors of the shell";
  }
}
