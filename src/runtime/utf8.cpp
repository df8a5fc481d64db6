/*
 * Checks, repairs and decodes UTF-8 by one classification of lead bytes, which gives a sequence
 * its length and the range allowed for its second byte. Validation and repair both step through
 * the text by utf8_sequence_length, so they agree on what is well formed. Decoding checks nothing
 * itself and relies on a length obtained that way beforehand.
 */
#include "runtime/utf8.hpp"

namespace pelorin::runtime {

namespace {

// Bounds of the second byte of a sequence, which rule out overlong forms,
// surrogates and code points past U+10FFFF.
struct Lead {
  std::size_t length;
  unsigned char second_low;
  unsigned char second_high;
};

// Length 0 marks bytes that cannot start a sequence: continuation bytes, C0, C1, and F5 upwards.
Lead lead_of(unsigned char c) noexcept {
  if (c < 0x80) return {1, 0, 0};
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Bytes of the sequence at pos that are well formed so far (at least 1).
std::size_t valid_prefix(std::string_view s, std::size_t pos, const Lead& lead) noexcept {
  std::size_t k = 1;
  for (; k < lead.length && pos + k < s.size(); ++k) {
    auto b = static_cast<unsigned char>(s[pos + k]);
    // Only the second byte can have a narrowed range: E0 80 stops here at k = 1, because E0 needs
    // at least A0 next.
    unsigned char lo = k == 1 ? lead.second_low : 0x80;
    unsigned char hi = k == 1 ? lead.second_high : 0xBF;
    if (b < lo || b > hi) break;
  }
  return k;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s, std::size_t pos) noexcept {
  if (pos >= s.size()) return 0;
  Lead lead = lead_of(static_cast<unsigned char>(s[pos]));
  if (lead.length <= 1) return lead.length;
  return valid_prefix(s, pos, lead) == lead.length ? lead.length : 0;
}

bool is_valid_utf8(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence_length(s, i);
    if (n != 0) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    out += "\xEF\xBF\xBD";
    Lead lead = lead_of(static_cast<unsigned char>(s[i]));
    // Skips only the bytes that fitted, so the one that broke the sequence is read afresh: E2 82
    // 41 becomes one U+FFFD followed by "A".
    i += lead.length == 0 ? 1 : valid_prefix(s, i, lead);
  }
  return out;
}

char32_t utf8_code_point(std::string_view s, std::size_t pos, std::size_t len) noexcept {
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[pos + i])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace pelorin::runtime
