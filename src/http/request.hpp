#pragma once
// Protocol-neutral view of one HTTP request, the same for HTTP/1.1 and HTTP/2.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "runtime/task.hpp"

namespace pelorin::http {

using runtime::Task;

// ASCII case-insensitive comparison, as header names need.
bool iequals(std::string_view a, std::string_view b) noexcept;

// A value may go on the wire only without CR, LF and NUL (else it would split the header block).
bool is_valid_header_value(std::string_view value) noexcept;
// A name must be a non-empty RFC 9110 token.
bool is_valid_header_name(std::string_view name) noexcept;

struct HeaderField {
  std::string name;
  std::string value;
};

// Header fields in arrival order; lookups ignore the case of names.
class HeaderMap {
 public:
  std::optional<std::string_view> get(std::string_view name) const noexcept;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const noexcept { return get(name).has_value(); }
  void add(std::string name, std::string value);
  // Replaces every field of that name.
  void set(std::string name, std::string value);
  std::size_t remove(std::string_view name);
  void reserve(std::size_t n) { fields_.reserve(n); }

  auto begin() const noexcept { return fields_.begin(); }
  auto end() const noexcept { return fields_.end(); }
  std::size_t size() const noexcept { return fields_.size(); }
  bool empty() const noexcept { return fields_.empty(); }

 private:
  std::vector<HeaderField> fields_;
};

struct PeerAddress {
  boost::asio::ip::address ip;
  std::uint16_t port = 0;
  // "192.0.2.7:50412", "[2001:db8::1]:443".
  std::string to_string() const;
};

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string path;    // without the query, not percent-decoded
  std::string query;   // raw query string without "?", empty when absent
  HeaderMap headers;
  std::optional<PeerAddress> peer;
  std::string body;
  bool secure = false;     // came over TLS
  int http_version = 11;   // 10, 11 or 20

  std::optional<std::string_view> header(std::string_view name) const noexcept { return headers.get(name); }
};

}  // namespace pelorin::http
