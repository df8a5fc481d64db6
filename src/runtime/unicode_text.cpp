/*
 * Trims, splits and shortens UTF-8 text without copying it: the results are views into the
 * caller's bytes and live only as long as those do. Trimming and splitting look for white space by
 * decoding at most three bytes at a time, while other text is stepped over by counting
 * continuation bytes.
 */
#include "runtime/unicode_text.hpp"

namespace pelorin::runtime {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Bytes of the white-space code point that starts `s`, 0 when it starts with anything else.
std::size_t space_prefix(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  if (b(0) < 0x80) return is_unicode_space(b(0)) ? 1 : 0;
  if ((b(0) & 0xE0) == 0xC0 && s.size() >= 2) return is_unicode_space(((b(0) & 0x1F) << 6) | (b(1) & 0x3F)) ? 2 : 0;
  if ((b(0) & 0xF0) == 0xE0 && s.size() >= 3)
    return is_unicode_space(((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)) ? 3 : 0;
  return 0;  // white space code points are at most 3 bytes long
}

// Walks back over continuation bytes to a lead byte, then requires the decoded character to fill
// the tail exactly. For E3 80 80 (U+3000), lengths 1 and 2 are skipped and length 3 matches.
std::size_t space_suffix(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    const auto tail = s.substr(s.size() - len);
    if (is_continuation(static_cast<unsigned char>(tail[0]))) continue;
    return space_prefix(tail) == len ? len : 0;
  }
  return 0;
}

// Bytes of the code point (or stray byte) that starts `s`.
std::size_t char_length(std::string_view s) {
  // Starts at 1 so that a stray byte still moves the callers' loops forward.
  std::size_t n = 1;
  while (n < s.size() && n < 4 && is_continuation(static_cast<unsigned char>(s[n]))) ++n;
  return n;
}

}  // namespace

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_unicode_space(std::string_view s) {
  while (auto n = space_prefix(s)) s.remove_prefix(n);
  while (auto n = space_suffix(s)) s.remove_suffix(n);
  return s;
}

std::vector<std::string_view> split_unicode_space(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (const auto n = space_prefix(s.substr(i))) {
      // False between adjacent white space, so no empty words arise: "a  b" gives two words.
      if (i > start) words.push_back(s.substr(start, i - start));
      i += n;
      start = i;
    } else {
      i += char_length(s.substr(i));
    }
  }
  if (start < s.size()) words.push_back(s.substr(start));
  return words;
}

std::string_view utf8_prefix(std::string_view s, std::size_t count) {
  std::size_t i = 0;
  // For the bytes C3 A9 61 and a count of 1, this steps over two bytes and stops before "a".
  for (std::size_t taken = 0; taken < count && i < s.size(); ++taken) i += char_length(s.substr(i));
  return s.substr(0, i);
}

}  // namespace pelorin::runtime
