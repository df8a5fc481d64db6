/*
 * Holds the name and value checks for headers, the header list and the text form of a peer
 * address. HeaderMap scans a plain vector and compares names through iequals, so arrival order and
 * repeated fields survive.
 */
#include "http/request.hpp"

#include <fmt/format.h>

namespace pelorin::http {

namespace {
// Folds A to Z alone, whatever the locale; bytes from 0x80 up compare as they are.
char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_tchar(unsigned char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}
}  // namespace

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool is_valid_header_value(std::string_view value) noexcept {
  // The length 3 is given because a C string would end at the NUL and leave it unchecked.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool is_valid_header_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_tchar(c)) return false;
  return true;
}

// The first field of that name wins; the view points into the map and is void once that field
// changes.
std::optional<std::string_view> HeaderMap::get(std::string_view name) const noexcept {
  for (const auto& f : fields_)
    if (iequals(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

std::vector<std::string_view> HeaderMap::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (iequals(f.name, name)) out.emplace_back(f.value);
  return out;
}

void HeaderMap::add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }

void HeaderMap::set(std::string name, std::string value) {
  // Removal comes first, or the new field would be erased too. The replaced field ends up last in
  // order.
  remove(name);
  add(std::move(name), std::move(value));
}

std::size_t HeaderMap::remove(std::string_view name) {
  return std::erase_if(fields_, [&](const HeaderField& f) { return iequals(f.name, name); });
}

std::string PeerAddress::to_string() const {
  if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), port);
  return fmt::format("{}:{}", ip.to_string(), port);
}

}  // namespace pelorin::http
