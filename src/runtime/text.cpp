/*
 * Masks passwords in URLs, substitutes substrings and parses signed decimals. The functions are
 * independent and keep no state. The two rewriting ones walk the input once, copying the stretch
 * up to each match and moving a position past it, then append the remaining tail.
 */
#include "runtime/text.hpp"

#include <charconv>

namespace pelorin::runtime {
namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

}  // namespace

std::string mask_url_passwords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto sep = text.find("://", pos);
    if (sep == std::string_view::npos) break;
    // Only a real scheme (letters first) introduces an authority.
    std::size_t s = sep;
    while (s > pos && is_scheme_char(text[s - 1])) --s;
    // The backward scan stops at the first non-scheme character or at pos, so text already copied
    // is not looked at again.
    const bool has_scheme = s < sep && ((text[s] >= 'a' && text[s] <= 'z') || (text[s] >= 'A' && text[s] <= 'Z'));
    const std::size_t auth = sep + 3;
    out.append(text.substr(pos, auth - pos));
    pos = auth;
    if (!has_scheme) continue;
    std::size_t end = auth;
    while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
           text[end] != ' ' && text[end] != '\t' && text[end] != '\n' && text[end] != '"' &&
           text[end] != '\'' && text[end] != '>' && text[end] != '<')
      ++end;
    const auto authority = text.substr(auth, end - auth);
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) continue;
    const auto userinfo = authority.substr(0, at);
    const auto colon = userinfo.find(':');
    if (colon == std::string_view::npos) continue;
    out.append(userinfo.substr(0, colon));
    out.append(":***");
    // The '@' has not been copied yet; the next append brings it along.
    pos = auth + at;  // resume at the '@'
  }
  out.append(text.substr(pos));
  return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // An empty pattern would match at every position without moving pos, and the loop would not end.
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const auto hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    // Skips the match in the input, and inserted text is not searched: "aaa" with "aa" to "b"
    // gives "ba".
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::optional<std::int64_t> parse_decimal_i64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    // from_chars rejects a leading '+', so the sign is taken off here. A second one, as in "+-5",
    // fails the digit check.
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse with the sign so the most negative value still fits.
  std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  // With the characters checked above, what can still fail is the range.
  if (ec != std::errc{} || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

}  // namespace pelorin::runtime
