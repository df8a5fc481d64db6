#include "runtime/unicode_space.hpp"

namespace pelorin::runtime {

namespace {

// Byte length of the white space character that starts `s`, 0 when it starts with
// anything else. White space characters are at most 3 bytes long in UTF-8.
std::size_t space_prefix(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  auto cont = [&](std::size_t i) { return (b(i) & 0xC0) == 0x80; };
  if (s.empty()) return 0;
  if (b(0) < 0x80) return is_unicode_space(b(0)) ? 1 : 0;
  if ((b(0) & 0xE0) == 0xC0 && s.size() >= 2 && cont(1))
    return is_unicode_space(((b(0) & 0x1F) << 6) | (b(1) & 0x3F)) ? 2 : 0;
  if ((b(0) & 0xF0) == 0xE0 && s.size() >= 3 && cont(1) && cont(2))
    return is_unicode_space(((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)) ? 3 : 0;
  return 0;
}

std::size_t space_suffix(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    auto tail = s.substr(s.size() - len);
    if ((static_cast<unsigned char>(tail[0]) & 0xC0) == 0x80) continue;  // continuation byte
    return space_prefix(tail) == len ? len : 0;
  }
  return 0;
}

}  // namespace

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view s) {
  while (auto n = space_prefix(s)) s.remove_prefix(n);
  while (auto n = space_suffix(s)) s.remove_suffix(n);
  return s;
}

bool is_blank(std::string_view s) { return trim_unicode_space(s).empty(); }

}  // namespace pelorin::runtime
