// The sign-in flow through the headless bridge, with the stand-in agent tool.
#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/bridge_harness.hpp"

using namespace nalvo_test;
namespace fs = std::filesystem;

namespace {

struct SignInHome {
  fs::path home = make_temp_dir("home");
  fs::path tool_home = home / "tool-settings";
  std::string bin = (home / ".local/bin/nalvocode").string();
  SignInHome() {
    fs::create_directories(home / ".local/bin");
    fs::create_symlink(standin_tool(), bin);
  }
  ~SignInHome() { fs::remove_all(home); }
  std::vector<std::pair<std::string, std::string>> env(const std::string& mode) const {
    return {{"HOME", home.string()},
            {"USERPROFILE", ""},
            {"NALVOCODE_HOME", tool_home.string()},
            {"NALVOCODE_STANDIN_LOGIN", mode},
            {"NALVOCODE_STANDIN_DELAY", "0"}};
  }
};

// Accepts either outcome, so an unexpected failure shows up as the wrong event instead of running
// into the timeout.
bool is_end(const json& e) { return e["event"] == "auth:login-finished" || e["event"] == "auth:login-failed"; }

}  // namespace

TEST(AuthLogin, SuccessfulSignInEmitsItsEventsInOrderAndSignsIn) {
  SignInHome h;
  Bridge b(h.env("ok"));
  // The ok value is itself JSON text, so offset 1 is right after the opening brace:
  // "authenticated" is the first key and is false before signing in.
  EXPECT_EQ(b.call("check_auth")["ok"].get<std::string>().find("\"authenticated\":false"), 1u);
  // A null ok only says the tool was started; the outcome arrives later as an event, even when
  // sign-in fails.
  EXPECT_EQ(b.call("login"), json({{"ok", nullptr}}));
  ASSERT_TRUE(b.wait_event(is_end));
  // Line events and the end event come from different threads; give stragglers a moment.
  std::this_thread::sleep_for(300ms);
  auto ev = b.events();
  ASSERT_GE(ev.size(), 4u);
  EXPECT_EQ(ev.front(), json({{"event", "auth:login-started"}, {"payload", {{"bin", h.bin}}}}));
  std::vector<std::string> lines;
  for (const auto& e : ev)
    if (e["event"] == "auth:login-log") lines.push_back(e["payload"]["line"]);
  // The address itself is missing from these lines because it is relayed as auth:login-url
  // instead.
  EXPECT_EQ(lines, (std::vector<std::string>{"nalvocode stand-in: starting sign-in",
                                             "Open this address in your browser to sign in:",
                                             "Signed in as demo@example.com"}));
  auto urls = b.events_named("auth:login-url");
  ASSERT_EQ(urls.size(), 1u);
  // rfind with position 0 is a prefix test, so a leading blank would make it fail.
  EXPECT_EQ(urls[0]["url"].get<std::string>().rfind("https://sign-in.example.com/device?code=", 0), 0u)
      << "leading blanks are trimmed";
  EXPECT_EQ(b.events_named("auth:login-finished"), (std::vector<json>{{{"code", 0}}}));
  EXPECT_TRUE(b.events_named("auth:login-failed").empty());
  EXPECT_EQ(b.all_output().find("stdout is not shown"), std::string::npos);
  EXPECT_NE(b.all_output().find("[login] invoking " + h.bin + " login\n"), std::string::npos);

  // Comparing the whole object also rejects any extra field in the answer.
  json st = json::parse(b.call("check_auth")["ok"].get<std::string>());
  EXPECT_EQ(st, json({{"authenticated", true},
                      {"email", "demo@example.com"},
                      {"path", (h.tool_home / "auth.json").string()},
                      {"provider", "nalvo"}}));
  // Runs last so that the searched output includes the check_auth answer made after the key was
  // stored.
  EXPECT_EQ(b.all_output().find("stand-in-placeholder-key"), std::string::npos) << "the key must never travel";
}

TEST(AuthLogin, FailuresCarryTheirTexts) {
  struct Case {
    const char* mode;
    std::string message;
  } cases[] = {
      {"fail", "nalvocode login terminou com código 1"},
      {"status:255", "nalvocode login terminou com código 255"},
      {"status:42", "nalvocode login terminou com código 42"},
  };
  for (const auto& c : cases) {
    SignInHome h;
    Bridge b(h.env(c.mode));
    EXPECT_EQ(b.call("login"), json({{"ok", nullptr}}));
    auto end = b.wait_event(is_end);
    ASSERT_TRUE(end) << c.mode;
    EXPECT_EQ(*end, json({{"event", "auth:login-failed"}, {"payload", {{"message", c.message}}}})) << c.mode;
    EXPECT_FALSE(fs::exists(h.tool_home / "auth.json"));
  }
}

TEST(AuthLogin, ToolFoundNowhereFailsTheCallWithoutEvents) {
  SignInHome h;
  // Removes only the link; with PATH narrowed as well, neither place offers the tool.
  fs::remove(h.bin);
  auto env = h.env("ok");
  env.push_back({"PATH", "/usr/bin:/bin"});
  Bridge b(env);
  EXPECT_EQ(b.call("login"),
            json({{"err", "não foi possível executar nalvocode: No such file or directory (os error 2)"}}));
  // An absent event can only be observed by waiting; checking at once would pass even if one were
  // on its way.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(b.events().empty());
}

TEST(AuthLogin, BadBytesStopTheRelayButTheToolIsStillDrainedAndSucceeds) {
  SignInHome h;
  Bridge b(h.env("badbytes"));
  EXPECT_EQ(b.call("login"), json({{"ok", nullptr}}));
  auto end = b.wait_event(is_end, 20s);
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["event"], "auth:login-finished") << end->dump();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(b.events_named("auth:login-url").size(), 1u);
  // events_named yields payloads, hence e["line"] here rather than e["payload"]["line"].
  for (const auto& e : b.events_named("auth:login-log"))
    EXPECT_EQ(e["line"].get<std::string>().find("progress line"), std::string::npos) << "relayed after a bad line";
  // The file shows that the tool completed its sign-in although its lines were no longer relayed.
  EXPECT_TRUE(fs::exists(h.tool_home / "auth.json"));
}
