#include "platform/base64.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

TEST(Base64, EncodesWithStandardAlphabetAndPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFB\xFF\xBF", 3), "+/+/"},
      {std::string("\0\0", 2), "AAA="},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(nalvo::base64_encode(bytes), text) << text;
    auto back = nalvo::base64_decode(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error();
    EXPECT_EQ(*back, bytes) << text;
  }
}

TEST(Base64, RoundTripsEveryLengthOfRandomBytes) {
  std::mt19937 rng(7);
  for (size_t n = 0; n < 200; ++n) {
    std::string bytes(n, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng() & 0xFF);
    auto back = nalvo::base64_decode(nalvo::base64_encode(bytes));
    ASSERT_TRUE(back.ok()) << n << ": " << back.error();
    ASSERT_EQ(*back, bytes) << n;
  }
}

TEST(Base64, StrictDecodingNamesTheFault) {
  const std::pair<std::string, std::string> cases[] = {
      // bytes outside the alphabet, with their value and offset
      {"Zm9v!mFy", "Invalid symbol 33, offset 4."},
      {"Zm9-", "Invalid symbol 45, offset 3."},           // URL-safe alphabet is not accepted
      {"Zm 9v", "Invalid symbol 32, offset 2."},          // white space
      {"Zm9v\nYmFy", "Invalid symbol 10, offset 4."},     // a line break inside
      {"Zm9vYmFy\n", "Invalid symbol 10, offset 8."},     // a trailing line break
      {"Zg==\r\n", "Invalid symbol 61, offset 2."},       // padding inside a full quad
      {"=", "Invalid symbol 61, offset 0."},
      {"Z===", "Invalid symbol 61, offset 1."},           // padding after a single symbol
      {"Zg=a", "Invalid symbol 61, offset 2."},           // a symbol after padding
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},       // padding before the end
      {"Zm9v====", "Invalid symbol 61, offset 4."},
      // a last quad that no encoder writes
      {"Z", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},
      // the unused low bits of the last symbol must be zero
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9vYmF5", ""},                                    // full quad: nothing unused (control)
      // padding missing or not canonical
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zm8==", "Invalid symbol 61, offset 3."},         // an extra "=" opens a new quad
  };
  for (const auto& [text, expected] : cases) {
    auto r = nalvo::base64_decode(text);
    if (expected.empty()) {
      EXPECT_TRUE(r.ok()) << text;
    } else {
      ASSERT_FALSE(r.ok()) << text;
      EXPECT_EQ(r.error(), expected) << text;
    }
  }
}

}  // namespace
