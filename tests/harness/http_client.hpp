#pragma once
#include <cstddef>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/wait.hpp"

namespace pelorin::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  Duration timeout = std::chrono::seconds(10);
  // Stop reading once this many body bytes arrived (continuous streams never end).
  std::size_t max_body = std::numeric_limits<std::size_t>::max();
  bool follow_redirects = false;
  bool http2 = false;  // HTTP/2: by ALPN over TLS, with prior knowledge over plain TCP
  bool verify_tls = false;             // test certificates are self-signed
  // Source address of the connection, e.g. a second loopback address "127.0.0.2".
  std::optional<std::string> local_address;
};

struct HttpResponse {
  int status = 0;           // 0 when no response arrived
  std::string error;        // transport failure; empty when a response arrived
  bool truncated = false;   // reading stopped at max_body
  Headers headers;          // of the last response; names lower-cased
  std::string body;
  long http_version = 0;    // 11 or 2
  std::string effective_url;

  bool ok() const { return error.empty(); }
  std::optional<std::string> header(std::string_view name) const;
  nlohmann::json json() const;  // throws when the body is not JSON
};

HttpResponse http_request(const HttpRequest& request);
HttpResponse http_get(const std::string& url, Duration timeout = std::chrono::seconds(10), Headers headers = {});
HttpResponse http_post_json(const std::string& url, const nlohmann::json& body,
                            Duration timeout = std::chrono::seconds(10), Headers headers = {});

}  // namespace pelorin::test
