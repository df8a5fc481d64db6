#pragma once
// Unicode-aware pieces of UTF-8 text: White_Space trimming and splitting, and
// prefixes counted in code points.
#include <cstddef>
#include <string_view>
#include <vector>

namespace pelorin::runtime {

// The Unicode White_Space property.
bool is_unicode_space(char32_t cp);

// Leading and trailing white space removed.
std::string_view trim_unicode_space(std::string_view s);

// The words between runs of white space; none for blank text.
std::vector<std::string_view> split_unicode_space(std::string_view s);

// The first `count` code points (the whole text when it is shorter); a
// multi-byte character is never split.
std::string_view utf8_prefix(std::string_view s, std::size_t count);

}  // namespace pelorin::runtime
