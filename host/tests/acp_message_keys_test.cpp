// The "id" and "method" of a message too long to keep, found as its text
// streams past: what a JSON parser of the whole line would take, whatever the
// reads cut, and nothing it would not.
#include "acp/message_keys.hpp"

#include <gtest/gtest.h>

#include "platform/text.hpp"

namespace {

struct Found {
  std::string id, method;
  bool operator==(const Found&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Found& f) { return os << "{id " << f.id << ", method " << f.method << "}"; }

// The text fed whole, a byte at a time, cut in two at every place, and (as a
// line that passed the cap is read) its start escaped and the rest as it is.
std::vector<std::pair<std::string, Found>> fed_every_way(const std::string& text) {
  std::vector<std::pair<std::string, Found>> out;
  auto found = [](const nalvo::MessageKeys& k) { return Found{k.id(), k.method()}; };
  nalvo::MessageKeys keys;
  keys.feed(text);
  out.emplace_back("whole", found(keys));
  keys.reset();
  for (char c : text) keys.feed(std::string_view(&c, 1));
  out.emplace_back("a byte at a time", found(keys));
  for (size_t cut = 1; cut < text.size(); ++cut) {
    keys.reset();
    keys.feed(std::string_view(text).substr(0, cut));
    keys.feed(std::string_view(text).substr(cut));
    out.emplace_back("cut at " + std::to_string(cut), found(keys));
    keys.reset();
    std::string escaped;
    nalvo::append_json_escaped(escaped, std::string_view(text).substr(0, cut));
    keys.feed_escaped(escaped);
    keys.feed(std::string_view(text).substr(cut));
    out.emplace_back("escaped up to " + std::to_string(cut), found(keys));
  }
  return out;
}

}  // namespace

TEST(MessageKeys, FindsTheTopLevelIdAndMethodAsAParserWould) {
  const std::string long_id = "\"" + std::string(nalvo::MessageKeys::kMaxValue - 2, 'x') + "\"";
  struct Case {
    const char* name;
    std::string text;
    Found want;
  };
  const Case cases[] = {
      {"a request", R"({"jsonrpc":"2.0","id":7,"method":"fs/write_text_file","params":{"content":"x"}})",
       {"7", R"("fs/write_text_file")"}},
      {"the id after the params, ids and methods nested in them",
       R"({"method":"m","params":{"id":1,"method":"inner","list":[{"id":2},"id"],"s":"\"id\":3"},"id":"late"})",
       {R"("late")", R"("m")"}},
      {"a string id with escapes, braces and a colon in it", R"({"id":"a\"b\\}c\u0041{:,","method":"m"})",
       {R"("a\"b\\}c\u0041{:,")", R"("m")"}},
      {"duplicate keys: the last wins", R"({"id":1,"method":"a","id":2,"method":"b"})", {"2", R"("b")"}},
      {"only nested keys", R"({"params":{"id":1,"method":"x"},"result":[{"id":2}]})", {}},
      {"keys written with escapes", R"({"\u0069d":5,"me\u0074ho\u0064":"m"})", {"5", R"("m")"}},
      {"keys that are not quite ours", R"({"idx":1,"ID":2,"method ":3,"i\"d":4,"\u0069":5,"i\nd":6})", {}},
      {"a response", R"({"jsonrpc":"2.0","id":0,"result":{"content":"{\"id\":9}"}})", {"0", ""}},
      {"a notification", R"({"jsonrpc":"2.0","method":"session/update","params":{}})", {"", R"("session/update")"}},
      {"a null id", R"({"id":null,"method":"n"})", {"null", R"("n")"}},
      {"a composite id, kept as written", R"({"id":[1,{"a":"}]"}],"method":"m"})", {R"([1,{"a":"}]"}])", R"("m")"}},
      {"white space around everything", " \t{ \"id\" :\r 12 , \"method\" :\"m\"\t}  ", {"12", R"("m")"}},
      {"cut off in its params: what ended is kept", R"({"id":1,"method":"m","params":{"content":"aaa)",
       {"1", R"("m")"}},
      {"cut off in its id", R"({"method":"m","id":12)", {"", R"("m")"}},
      {"an array", R"([{"id":1,"method":"m"}])", {}},
      {"a string", R"("{\"id\":1}")", {}},
      {"nothing after the object counts", R"({"method":"m"} {"id":5})", {"", R"("m")"}},
      {"an id at the bound", "{\"id\":" + long_id + ",\"method\":\"m\"}", {long_id, R"("m")"}},
      {"an id over the bound", "{\"id\":" + long_id + "x,\"method\":\"m\"}", {"", R"("m")"}},
      {"an id over the bound after a short one", "{\"id\":1,\"id\":\"" + std::string(2000, 'y') + "\"}", {}},
      {"bytes that are not UTF-8", "{\"id\":\"\xFF\xC0\",\"method\":\"m\xFE\"}", {"\"\xFF\xC0\"", "\"m\xFE\""}},
      {"control bytes in strings", "{\"params\":\"a\t\x01\\\"\",\"id\":\"\x02\"}", {"\"\x02\"", ""}},
  };
  for (const auto& c : cases) {
    for (const auto& [how, got] : fed_every_way(c.text)) EXPECT_EQ(got, c.want) << c.name << ", " << how;
  }
}

// Keys found before a long string still stand after it, and a new line
// starts clean.
TEST(MessageKeys, KeysOutlastALongStringAndAResetForgetsThem) {
  nalvo::MessageKeys keys;
  keys.feed(R"({"id":3,"method":"m","params":{"content":")");
  for (int i = 0; i < 64; ++i) keys.feed(std::string(1 << 20, 'a'));
  keys.feed(R"("}})");
  EXPECT_EQ(keys.id(), "3");
  EXPECT_EQ(keys.method(), R"("m")");
  keys.reset();
  keys.feed(R"({"jsonrpc":"2.0"})");
  EXPECT_EQ(keys.id(), "");
  EXPECT_EQ(keys.method(), "");
}
