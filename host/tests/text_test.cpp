#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "platform/uuid.hpp"

TEST(Text, LossyUtf8ReplacesEachMaximalInvalidSubpart) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                       // truncated 3-byte sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(nalvo::lossy_utf8(in), out);
    EXPECT_EQ(nalvo::is_valid_utf8(in), in == out);
  }
}

TEST(Text, SequenceAtTellsAnUnfinishedCharacterFromAnInvalidOne) {
  using nalvo::Utf8Seq;
  struct Case {
    std::string bytes;
    Utf8Seq kind;
    size_t len;
  };
  const Case cases[] = {
      {"a", Utf8Seq::Valid, 1},
      {"\xE2\x82\xAC", Utf8Seq::Valid, 3},
      {"\xE2\x82", Utf8Seq::Unfinished, 2},  // the text ends mid-character
      {"\xF0", Utf8Seq::Unfinished, 1},
      {"\xE2\x82x", Utf8Seq::Invalid, 2},    // the breaking byte is not part of it
      {"\xE0\x80", Utf8Seq::Invalid, 1},     // overlong: the second byte never fits
      {"\xF5\x80", Utf8Seq::Invalid, 1},     // cannot begin a character
  };
  for (const auto& c : cases) {
    size_t len = 99;
    EXPECT_EQ(nalvo::utf8_sequence_at(c.bytes, 0, len), c.kind) << c.bytes;
    EXPECT_EQ(len, c.len) << c.bytes;
  }
}

TEST(Text, SplitLinesDropsTheCarriageReturnOfEndedLinesOnly) {
  using Lines = std::vector<std::string_view>;
  const std::pair<std::string, Lines> cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a\nb", {"a", "b"}},
      {"a\r\n\r\nb\n", {"a", "", "b"}},
      {"a\r\nb\r", {"a", "b\r"}},  // the last line has no end to take it from
      {"\r\r\n", {"\r"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(nalvo::split_lines(in), want) << in;
}

TEST(Text, TrimUsesUnicodeWhitespace) {
  EXPECT_EQ(nalvo::trim("  \t a b \r\n"), "a b");
  EXPECT_EQ(nalvo::trim("\xE3\x80\x80x\xC2\xA0"), "x");  // ideographic space, no-break space
  EXPECT_EQ(nalvo::trim_end("x\xC3\xA9  "), "x\xC3\xA9");
  EXPECT_EQ(nalvo::trim("   "), "");
}

TEST(Text, OsErrorTextCarriesTheCode) {
  EXPECT_EQ(nalvo::os_error_text(ENOENT), "No such file or directory (os error 2)");
}

TEST(Uuid, IsVersionFourLowerCaseHyphenated) {
  std::string u = nalvo::new_uuid_v4();
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[8], '-');
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
  for (char c : u) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  EXPECT_NE(u, nalvo::new_uuid_v4());
}

// The hand-written JSON string writer (used for large agent lines and file
// answers) writes exactly what the JSON library writes.
TEST(Text, JsonStringIsWhatTheJsonLibraryWrites) {
  std::string every_byte_below_0x80;
  for (int c = 0; c < 0x80; ++c) every_byte_below_0x80.push_back(static_cast<char>(c));
  const std::string cases[] = {
      "", "plain", "quote \" backslash \\ slash /", "\b\f\n\r\t", every_byte_below_0x80,
      "ol\xC3\xA1 \xE2\x80\xA8 \xF0\x9F\x98\x80", std::string("nul\0inside", 10),
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nalvo::json_string(c), nlohmann::json(c).dump()) << c;
    EXPECT_EQ(nalvo::json_string_size(c), nlohmann::json(c).dump().size()) << c;
    std::string after = "[1,";  // appended where the text already holds something
    nalvo::append_json_string(after, c);
    EXPECT_EQ(after, "[1," + nlohmann::json(c).dump()) << c;
  }
  // Bytes that are not UTF-8 are mended instead of making the text invalid.
  EXPECT_EQ(nalvo::json_string("a\xFF"), "\"a\xEF\xBF\xBD\"");
}

// Long texts are checked eight bytes at a time: whatever needs a look (a
// character beyond ASCII, a byte that is not UTF-8, and for JSON an escape) is
// found at any place within a word and across two.
TEST(Text, ChecksFindWhatNeedsALookAtEveryPlaceOfAWord) {
  for (size_t at = 0; at < 17; ++at) {
    const std::string before(at, 'a'), after(19 - at, 'b');
    for (const std::string& inside : {std::string("\""), std::string("\\"), std::string("\n"), std::string(1, '\0'),
                                      std::string("\x1F"), std::string("\x7F"), std::string("\xC3\xA9"),
                                      std::string("\xF0\x9F\x98\x80"), std::string(" !#[]"),
                                      std::string("\x01 \xC2\x80\"")}) {
      const std::string text = before + inside + after + inside;
      EXPECT_TRUE(nalvo::is_valid_utf8(text)) << at;
      EXPECT_EQ(nalvo::json_string(text), nlohmann::json(text).dump()) << at;
      EXPECT_EQ(nalvo::json_string_size(text), nlohmann::json(text).dump().size()) << at;
    }
    for (const std::string& bad : {std::string("\xFF"), std::string("\xC3"), std::string("\xED\xA0\x80")})
      EXPECT_FALSE(nalvo::is_valid_utf8(before + bad + after)) << at;
  }
}

// A text checked in pieces, cut at every place into two and into pieces of
// one to four bytes, is judged as the whole text is: a character cut by a
// piece's end counts only once the next piece finishes or breaks it.
TEST(Text, Utf8CheckOfPiecesJudgesAsTheWholeText) {
  const std::string texts[] = {
      "",
      "plain",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80!",
      "\xF0\x9F\x98\x80",
      "ends cut \xF0\x9F\x98",      // a character the text ends before finishing
      "\xE2\x82x",                  // broken by an ASCII byte
      "a\xFF" "b",
      "\xED\xA0\x80",               // a surrogate
      "\xC0\xAF",                   // overlong
      "\xC3\xA9\xC3",               // whole, then cut
      "\xE2\x82\xAC\xE2\x82\xAC\xE2",
  };
  for (const std::string& text : texts) {
    const bool whole = nalvo::is_valid_utf8(text);
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      nalvo::Utf8Check check;
      check.feed(std::string_view(text).substr(0, cut));
      check.feed(std::string_view(text).substr(cut));
      EXPECT_EQ(check.finish(), whole) << "cut at " << cut << " of " << nlohmann::json(nalvo::lossy_utf8(text));
    }
    for (size_t piece = 1; piece <= 4; ++piece) {
      nalvo::Utf8Check check;
      bool fed = true;
      for (size_t at = 0; at < text.size(); at += piece)
        fed = check.feed(std::string_view(text).substr(at, piece)) && fed;
      EXPECT_EQ(check.finish(), whole) << "pieces of " << piece << " of " << nlohmann::json(nalvo::lossy_utf8(text));
      // Told as soon as an invalid sequence is met; never of a valid text.
      if (!fed) {
        EXPECT_FALSE(whole);
      }
    }
  }
}
