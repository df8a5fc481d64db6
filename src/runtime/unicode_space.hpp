#pragma once
// White space as Unicode counts it (the White_Space property), for every test of
// "blank" and every trim of a setting, token or file text.
#include <string_view>

namespace pelorin::runtime {

bool is_unicode_space(char32_t c);

// `s` without leading and trailing white space; invalid UTF-8 is never white space.
std::string_view trim_unicode_space(std::string_view s);

// Empty, or nothing but white space.
bool is_blank(std::string_view s);

}  // namespace pelorin::runtime
