// An agent's output stream framed as lines, each the JSON text of its event,
// fed in reads of any size: what each event holds, and what a line over the
// cap leaves behind.
#include "acp/agent_lines.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "acp/acp.hpp"
#include "platform/app_handle.hpp"

namespace {

const std::string kId = "agent-1";
const std::string kHead = "{\"id\":\"agent-1\",\"payload\":\"";

// The event the JSON library writes for a line of this text.
std::string event_of(const std::string& text) { return nlohmann::json{{"id", kId}, {"payload", text}}.dump(); }

struct Framed {
  std::vector<std::string> events;
  std::vector<std::pair<size_t, size_t>> skipped;  // bytes, JSON bytes
  std::vector<std::pair<std::string, std::string>> keys;  // of each skipped line: its id and method
};

// Frames `stream` as one agent stream whose reads end at `cuts` (offsets,
// ascending), then at its end.
Framed frame(std::string_view stream, const std::vector<size_t>& cuts, size_t max = nalvo::kAcpMaxOutputLine) {
  Framed out;
  nalvo::AgentLines lines(
      kHead, max, [&](std::string e) { out.events.push_back(std::move(e)); },
      [&](const nalvo::AgentLines::Skipped& line) {
        out.skipped.emplace_back(line.bytes, line.json_bytes);
        out.keys.emplace_back(line.id, line.method);
      });
  size_t at = 0;
  for (size_t cut : cuts) {
    lines.feed(stream.substr(at, cut - at));
    at = cut;
  }
  lines.feed(stream.substr(at));
  lines.finish();
  return out;
}

// Reads of `n` bytes each.
std::vector<size_t> every(size_t n, size_t size) {
  std::vector<size_t> cuts;
  for (size_t at = n; at < size; at += n) cuts.push_back(at);
  return cuts;
}

// Where two long texts first differ, instead of both printed whole.
testing::AssertionResult same_text(const std::string& got, const std::string& want) {
  if (got == want) return testing::AssertionSuccess();
  const size_t at = std::mismatch(got.begin(), got.begin() + std::min(got.size(), want.size()), want.begin()).first -
                    got.begin();
  const size_t from = at < 20 ? 0 : at - 20;
  return testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size() << ", first difference at "
                                     << at << ": got …" << got.substr(from, 40) << "… want …" << want.substr(from, 40)
                                     << "…";
}

// Every event is what the JSON library writes for its line, and leaves the
// carrier room to frame it where it lies, but takes no more: events wait for
// the page by the thousand.
void expect_events(const Framed& got, const std::vector<std::string>& lines, const std::string& how) {
  ASSERT_EQ(got.events.size(), lines.size()) << how;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(same_text(got.events[i], event_of(lines[i]))) << how << ", line " << i;
    const size_t room = got.events[i].capacity() - got.events[i].size();
    EXPECT_GE(room, nalvo::kEventFramingRoom) << how << ", line " << i;
    EXPECT_LE(room, 2 * nalvo::kEventFramingRoom) << how << ", line " << i;
  }
  EXPECT_TRUE(got.skipped.empty()) << how;
}

}  // namespace

// Short streams, cut at every place into two reads and fed a byte at a time:
// the lines come out the same, whole characters escaped as the JSON library
// escapes them, their end trimmed, blank ones skipped.
TEST(AcpLines, ShortLinesComeOutTheSameHoweverTheReadsCutThem) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"end trimmed, start kept, blanks skipped", "text  \r\n  lead\n \t \n\n\r\nlast without newline",
       {"text", "  lead", "last without newline"}},
      {"control bytes, quotes and backslashes", "a\x01\"\\\tb\x1f\x7f\n", {"a\x01\"\\\tb\x1f\x7f"}},
      {"white space that escapes, trimmed whole", "tab\t\x0b\x0c\r \r\nx\t\ty\n", {"tab", "x\t\ty"}},
      {"white space beyond ASCII at the end", "x\xE3\x80\x80\xC2\xA0\n\xE3\x80\x80y\n", {"x", "\xE3\x80\x80y"}},
      {"a blank line of escapes and wide spaces", "\t\r\x0b\xE2\x80\x83\n.\n", {"."}},
      {"characters of two to four bytes", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\n",
       {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"}},
      {"bad bytes replaced", "bad\xFFx\xC0\xAF\n", {"bad\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"a character cut short by the line feed", "a\xE2\x82\nb\n", {"a\xEF\xBF\xBD", "b"}},
      {"a character cut short by the stream's end", "end \xF0\x9F\x98", {"end \xEF\xBF\xBD"}},
      {"a character cut short, then white space", "a\xE2\x82  \n", {"a\xEF\xBF\xBD"}},
  };
  for (const auto& c : cases) {
    expect_events(frame(c.stream, {}), c.lines, std::string(c.name) + ", in one read");
    expect_events(frame(c.stream, every(1, c.stream.size())), c.lines, std::string(c.name) + ", a byte a read");
    for (size_t cut = 1; cut < c.stream.size(); ++cut)
      expect_events(frame(c.stream, {cut}, nalvo::kAcpMaxOutputLine), c.lines,
                    std::string(c.name) + ", cut at " + std::to_string(cut));
  }
}

// Lines about 1 MiB long, and a few times that, in one stream read as a pipe
// gives it (64 KiB) and in odd reads: each arrives whole, whatever the room
// its event took on the way.
TEST(AcpLines, LongLinesArriveWholeInReadsOfAnySize) {
  constexpr size_t kMiB = 1u << 20, kRead = 64u << 10;
  const std::string x(3 * kMiB, 'x');
  auto xs = [&](size_t n) { return x.substr(0, n); };
  std::vector<std::string> lines;
  std::string stream;
  auto add = [&](std::string line, std::string_view trailing = "") {
    stream += line;
    stream += trailing;
    stream += '\n';
    lines.push_back(std::move(line));
  };
  // A line of about 1 MiB with `ch` starting `before` bytes before the end
  // of a read of 64 KiB.
  auto across_a_read = [&](std::string_view ch, size_t before) {
    const size_t pad = (kRead - (stream.size() + kMiB + before) % kRead) % kRead;
    return xs(kMiB + pad) + std::string(ch) + xs(10);
  };
  add(xs(kMiB - 1), " \t  \t");  // its trailing white space across the first 1 MiB's end, trimmed
  add(xs(kMiB));
  add(xs(kMiB + 1));
  add("1287 " + xs(kMiB));                                    // a flooding agent's line
  add(xs(kMiB - 100) + std::string(60, '"'));                 // its JSON text passes 1 MiB, its bytes do not
  add(xs(kMiB - kHead.size() - 2 - nalvo::kEventFramingRoom));  // an event of 1 MiB with its framing room
  add(across_a_read("\xC3\xA9", 1));
  add(across_a_read("\xF0\x9F\x98\x80", 2));
  add(xs(kMiB) + "\x01\x02");                                 // escapes past 1 MiB
  add(xs(2 * kMiB - 1));
  add(xs(2 * kMiB + 1));
  add(xs(3 * kMiB));
  add("short after long");
  add(xs(kMiB - 3));
  for (size_t read : {kRead, size_t{65537}, size_t{4093}})
    expect_events(frame(stream, every(read, stream.size())), lines, "reads of " + std::to_string(read));
}

// A line whose JSON text passes the cap, by a byte or by an escape, is not
// delivered: it is reported with its length and its weight as JSON text, and
// the next line comes as usual. One that reaches the cap exactly is delivered.
TEST(AcpLines, ALineOverTheCapIsCountedNotKept) {
  struct Case {
    const char* name;
    size_t max;
    size_t plain;      // the line's bytes before its end: all 'a'
    std::string end;   // its last bytes
    std::string json;  // and their JSON text
    bool delivered;
  };
  const size_t out = nalvo::kAcpMaxOutputLine, err = nalvo::kAcpMaxErrorLine;
  const Case cases[] = {
      {"output: JSON text at the cap", out, out - 3, "a", "a", true},
      {"output: a byte over", out, out - 2, "a", "a", false},
      {"output: a control byte at the end takes it over", out, out - 7, "\x01", "\\u0001", false},
      {"output: a control byte that still fits", out, out - 8, "\x01", "\\u0001", true},
      {"output: a character over, cut across reads", out, out - 3, "\xE2\x82\xAC", "\xE2\x82\xAC", false},
      {"error: JSON text at the cap", err, err - 4, "\"", "\\\"", true},
      {"error: a quote over", err, err - 3, "\"", "\\\"", false},
  };
  // One text of 'a' for every case, each case's end written in it and
  // taken out again, so that the lines of 64 MiB are not made anew each time.
  std::string text(out + 16, 'a');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string end = c.end + "\nnext\n";
    text.replace(c.plain, end.size(), end);
    const std::string_view stream(text.data(), c.plain + end.size());
    const size_t bytes = c.plain + c.end.size(), json = c.plain + c.json.size() + 2;
    ASSERT_EQ(json <= c.max, c.delivered);
    const Framed got = frame(stream, every(size_t{64} << 10, stream.size()), c.max);
    text.replace(c.plain, end.size(), end.size(), 'a');
    if (c.delivered) {
      ASSERT_EQ(got.events.size(), 2u);
      const std::string& e = got.events[0];
      ASSERT_EQ(e.size(), kHead.size() + json);
      EXPECT_EQ(e.substr(0, kHead.size()), kHead);
      EXPECT_EQ(e.compare(kHead.size(), c.plain, text, 0, c.plain), 0);
      EXPECT_EQ(e.substr(kHead.size() + c.plain), c.json + "\"}");
      EXPECT_TRUE(got.skipped.empty());
    } else {
      ASSERT_EQ(got.events.size(), 1u);
      EXPECT_EQ(got.skipped, (std::vector<std::pair<size_t, size_t>>{{bytes, json}}));
    }
    EXPECT_EQ(got.events.back(), event_of("next"));
  }
}

// A line over the cap is read for its message's id and method on the way,
// wherever they stand against the cap and however the reads cut it; the
// next line starts with none.
TEST(AcpLines, ALineOverTheCapTellsItsMessagesIdAndMethod) {
  constexpr size_t kMax = 256;
  const std::string as(300, 'a');
  std::string escaped_quotes;  // a text of 150 quotes in JSON, each \" taking 4 bytes once escaped again
  for (int i = 0; i < 150; ++i) escaped_quotes += "\\\"";
  const std::string stream =
      // the id and method before the cap, so found in the text escaped so far
      "{\"jsonrpc\":\"2.0\",\"id\":\"w\\\"7\",\"method\":\"fs/write_text_file\",\"params\":{\"content\":\"" +
      escaped_quotes + "\"}}\n" +
      "short\n" +
      // the id after the cap, a nested one before it
      "{\"method\":\"m\",\"params\":{\"id\":1,\"text\":\"" + as + "\"},\"id\":4}\n" +
      // bytes that are not UTF-8 in the id, replaced as in any line
      "{\"id\":\"\xFF\",\"params\":\"" + as + "\"}\n" +
      // a line with neither, last, without a line feed
      "{\"result\":{\"id\":2,\"method\":\"x\",\"t\":\"" + as + "\"}}";
  const std::vector<std::pair<std::string, std::string>> want = {
      {"\"w\\\"7\"", "\"fs/write_text_file\""},
      {"4", "\"m\""},
      {"\"\xEF\xBF\xBD\"", ""},
      {"", ""},
  };
  for (size_t read : {size_t{1}, size_t{7}, size_t{64}, stream.size()}) {
    SCOPED_TRACE("reads of " + std::to_string(read));
    const Framed got = frame(stream, every(read, stream.size()), kMax);
    EXPECT_EQ(got.keys, want);
    ASSERT_EQ(got.events.size(), 1u);
    EXPECT_EQ(got.events[0], event_of("short"));
  }
}
