#include "runtime/unicode_space.hpp"

#include <gtest/gtest.h>

using namespace pelorin::runtime;

namespace {

TEST(UnicodeSpace, TrimAndBlankFollowTheWhiteSpaceProperty) {
  struct Case {
    const char* text;
    const char* trimmed;
  } cases[] = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000", ""},
      {"\u3000tok en\u00a0", "tok en"},
      {"\u200btok", "\u200btok"},          // zero-width space is not white space
      {"\ufefftok\ufeff", "\ufefftok\ufeff"},  // nor is the byte-order mark
      {"tok\xe3\x80", "tok\xe3\x80"},      // a cut-off sequence is not white space
      {"\xc2 x", "\xc2 x"},                // nor is a lead byte without its continuation
      {"é", "é"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trim_unicode_space(c.text), c.trimmed);
    EXPECT_EQ(is_blank(c.text), std::string_view(c.trimmed).empty());
  }
}

}  // namespace
