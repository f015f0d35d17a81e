// check_auth over the agent tool's auth.json.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "auth/auth.hpp"
#include "fixtures/bridge_harness.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // Copies the old value before changing the variable, since setenv may invalidate the pointer
  // getenv returned. A null value unsets the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // An empty old_ means the variable was unset, which is restored as unset and not as an empty
  // string.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

// Parsing discards key order and spacing, so tests of the exact text call check_auth directly.
json status() {
  auto r = nalvo::check_auth();
  EXPECT_TRUE(r.ok());
  return json::parse(r.value());
}

}  // namespace

TEST(AuthStatus, FileContentsDecideTheAnswer) {
  fs::path dir = nalvo_test::make_temp_dir("auth");
  ScopedEnv env("NALVOCODE_HOME", dir.c_str());
  const std::string path = (dir / "auth.json").string();
  const std::string secret = "sk-very-secret-value";
  // The answer for a file that exists but yields no sign-in; unlike the signed-in answer, it has
  // file_exists and no email or provider.
  const json out{{"authenticated", false}, {"file_exists", true}, {"path", path}};
  auto in = [&](const std::string& email, const std::string& provider) {
    return json{{"authenticated", true}, {"email", email}, {"path", path}, {"provider", provider}};
  };
  // An entry counts when it is an object holding a "key", whatever that key's value, even null. In
  // the skipping case "a" is text and "b" has no key, so "c" answers. "Alpha" beats "zeta" though
  // written later, because 'A' (0x41) sorts before 'z' (0x7A). An email that is not text becomes
  // "", and such an auth_mode becomes "nalvo".
  struct Case {
    const char* what;
    std::string content;
    json expect;
  } cases[] = {
      {"empty object", "{}", out},
      {"array", "[{\"key\":\"" + secret + "\"}]", out},
      {"number", "42", out},
      {"trailing characters", "{\"a\":{\"key\":1}} x", out},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\":{\"key\":1}}", out},
      {"not UTF-8", "{\"a\":{\"key\":\"\xff\"}}", out},
      {"broken JSON", "{\"a\":{\"key\":", out},
      {"empty file", "", out},
      {"key null counts", "{\"a\":{\"key\":null}}", in("", "nalvo")},
      {"full entry", "\n {\"nalvo\":{\"key\":\"" + secret + "\",\"email\":\"me@x.org\",\"auth_mode\":\"oauth\"}} \r\n",
       in("me@x.org", "oauth")},
      {"text and keyless entries are skipped",
       "{\"a\":\"" + secret + "\",\"b\":{\"email\":\"no@key\"},\"c\":{\"key\":\"" + secret + "\",\"email\":\"c@x\"}}",
       in("c@x", "nalvo")},
      {"first by byte order wins", "{\"zeta\":{\"key\":1,\"email\":\"z@x\"},\"Alpha\":{\"key\":1,\"email\":\"A@x\"}}",
       in("A@x", "nalvo")},
      {"non-text email and mode", "{\"a\":{\"key\":1,\"email\":5,\"auth_mode\":[]}}", in("", "nalvo")},
      {"later duplicate counts", "{\"a\":{\"key\":1,\"email\":\"first\"},\"a\":{\"key\":1,\"email\":\"second\"}}",
       in("second", "nalvo")},
  };
  for (const auto& c : cases) {
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // check_auth reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    auto r = nalvo::check_auth();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(json::parse(r.value()), c.expect) << c.what;
    // Searches the raw text, so the secret would be found under any field name.
    EXPECT_EQ(r.value().find(secret), std::string::npos) << c.what << ": the key leaked";
  }
  // Map objects are written with their keys in byte order, compactly.
  std::ofstream(path, std::ios::trunc) << "{\"a\":{\"key\":1,\"email\":\"e\"}}";
  // Compared as text because parsed objects would be equal in any key order; dump() quotes and
  // escapes the path just as the answer does.
  EXPECT_EQ(nalvo::check_auth().value(),
            "{\"authenticated\":true,\"email\":\"e\",\"path\":" + json(path).dump() + ",\"provider\":\"nalvo\"}");
  fs::remove_all(dir);
}

TEST(AuthStatus, MissingFileAndFolderInsteadOfFile) {
  fs::path dir = nalvo_test::make_temp_dir("auth");
  ScopedEnv env("NALVOCODE_HOME", dir.c_str());
  const std::string path = (dir / "auth.json").string();
  EXPECT_EQ(nalvo::check_auth().value(),
            "{\"authenticated\":false,\"file_exists\":false,\"path\":" + json(path).dump() + "}");
  // A folder at that path exists but holds no readable JSON, so it gives file_exists true and no
  // sign-in, not an error.
  fs::create_directory(dir / "auth.json");
  EXPECT_EQ(status(), json({{"authenticated", false}, {"file_exists", true}, {"path", path}}));
  fs::remove_all(dir);
}

TEST(AuthStatus, SettingsFolderComesFromTheEnvironment) {
  fs::path home = nalvo_test::make_temp_dir("home");
  // Unset so that the expected path depends on HOME alone.
  ScopedEnv u("USERPROFILE", nullptr);
  ScopedEnv h("HOME", home.c_str());
  // Unset and empty must both fall back to the home folder. The cast gives both list elements one
  // type, which the braced list needs.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv env("NALVOCODE_HOME", value);
    EXPECT_EQ(status()["path"], (home / ".nalvocode/auth.json").string());
  }
  ScopedEnv env("NALVOCODE_HOME", " /x/ ");
  // The trailing blank means the value does not end in a slash, so one is added before auth.json.
  // The folder need not exist for its path to be reported.
  EXPECT_EQ(status()["path"], " /x/ /auth.json") << "the value is taken whole";
  fs::remove_all(home);
}
