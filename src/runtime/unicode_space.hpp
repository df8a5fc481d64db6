#pragma once
// White space as Unicode counts it (the White_Space property), for every test of
// "blank" and every trim of a setting, token or file text.
#include <cstddef>
#include <string_view>
#include <vector>

namespace pelorin::runtime {

bool is_unicode_space(char32_t c);

// `s` without leading and trailing white space; invalid UTF-8 is never white space.
std::string_view trim_unicode_space(std::string_view s);

// Empty, or nothing but white space.
bool is_blank(std::string_view s);

// The words between runs of white space; none for blank text.
std::vector<std::string_view> split_unicode_space(std::string_view s);

// The first `count` characters of UTF-8 text (all of it when it is shorter); a
// multi-byte character is never split.
std::string_view utf8_prefix(std::string_view s, std::size_t count);

}  // namespace pelorin::runtime
