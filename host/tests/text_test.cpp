#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <cerrno>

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
