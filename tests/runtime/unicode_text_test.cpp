/*
 * Checks that trimming, splitting and cutting UTF-8 text work on whole characters, including white
 * space outside ASCII.
 */
#include <gtest/gtest.h>

#include "runtime/unicode_text.hpp"

namespace pelorin::runtime {
namespace {

TEST(UnicodeText, TrimAndSplitAtAnyWhiteSpace) {
  EXPECT_EQ(trim_unicode_space("\t x \u3000"), "x");
  EXPECT_EQ(trim_unicode_space("\u00a0\u2028 a b\u205f"), "a b");
  EXPECT_EQ(trim_unicode_space(" \n"), "");
  EXPECT_EQ(trim_unicode_space("\xe3\x80"), "\xe3\x80") << "a cut-off sequence is not white space";
  using Words = std::vector<std::string_view>;
  // Runs of white space count as one separator, and none at either end yields an empty word.
  EXPECT_EQ(split_unicode_space(" 10.0.0.1  fe80::1\u00a0é\n"), (Words{"10.0.0.1", "fe80::1", "é"}));
  EXPECT_EQ(split_unicode_space("one"), Words{"one"});
  EXPECT_EQ(split_unicode_space("\u3000\t"), Words{});
  EXPECT_EQ(split_unicode_space(""), Words{});
}

TEST(UnicodeText, PrefixCountsCharactersNotBytes) {
  // Two characters but three bytes, as é takes two; a count past the end gives the whole text.
  EXPECT_EQ(utf8_prefix("héllo", 2), "hé");
  EXPECT_EQ(utf8_prefix("日本語", 1), "日");
  EXPECT_EQ(utf8_prefix("ab", 5), "ab");
  EXPECT_EQ(utf8_prefix("😀x", 1), "😀");
  EXPECT_EQ(utf8_prefix("abc", 0), "");
}

}  // namespace
}  // namespace pelorin::runtime
