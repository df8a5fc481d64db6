/*
 * Turns an HttpRequest into one blocking libcurl transfer and returns what came of it, failures
 * included, as an HttpResponse. http_get and http_post_json only fill in a request; http_request
 * makes a fresh handle for each call, so no connection or cookie carries over to the next. While
 * the transfer runs, libcurl calls on_header and on_body, which write straight into the response
 * being built. Status, HTTP version and error are filled in once it has ended.
 */
#include "harness/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace pelorin::test {

namespace {

void global_init() {
  static std::once_flag once;
  // libcurl's global setup has to be complete before a handle is made; call_once makes concurrent
  // first callers wait for it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
  std::string r(s);
  std::ranges::transform(r, r.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return r;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

struct Sink {
  HttpResponse* response;
  std::size_t max_body;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t len = size * n;
  auto& body = sink->response->body;
  const std::size_t room = sink->max_body - body.size();
  // With max_body 1000 and 900 bytes held, room is 100: a chunk of 300 adds its first 100 and ends
  // the transfer, and so does a chunk of exactly 100. A body that just reaches the limit is
  // therefore marked truncated too.
  if (len >= room) {
    body.append(data, room);
    sink->response->truncated = true;
    return 0;  // ends the transfer
  }
  body.append(data, len);
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* resp = static_cast<HttpResponse*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    resp->headers.clear();  // a new response (after a redirect or 100-continue)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Trimming also drops the CRLF that libcurl leaves on the line. The blank line that closes the
    // headers has no colon and adds nothing.
    resp->headers.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return size * n;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  const auto key = lower(name);
  // Names were lower-cased on arrival, so the lookup ignores case. Of a repeated header such as
  // Set-Cookie this gives the first; the others are in headers.
  for (const auto& [k, v] : headers)
    if (k == key) return v;
  return std::nullopt;
}

nlohmann::json HttpResponse::json() const { return nlohmann::json::parse(body); }

HttpResponse http_request(const HttpRequest& request) {
  global_init();
  HttpResponse resp;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    resp.error = "curl_easy_init failed";
    return resp;
  }
  CURL* c = curl.get();
  Sink sink{&resp, request.max_body};
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // With the method name alone, libcurl would wait for the body that a HEAD reply announces but
  // never sends.
  if (request.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp);
  // Limits the whole transfer, not just the connect: an endless stream that stays below max_body
  // ends here with an error, and the body read so far is kept.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout).count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, request.verify_tls ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, request.verify_tls ? 2L : 0L);
  long version = CURL_HTTP_VERSION_1_1;
  if (request.http2) {
    version = request.url.starts_with("https:") ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
  }
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, version);
  // Tests must never reach beyond this machine through a proxy from the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // The "host!" prefix makes libcurl take the value as an address, not as the name of a network
  // interface.
  const std::string interface = request.local_address ? "host!" + *request.local_address : std::string();
  if (request.local_address) curl_easy_setopt(c, CURLOPT_INTERFACE, interface.c_str());
  curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : request.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  if (request.body) {
    // libcurl keeps this pointer and does not copy the bytes, so request.body has to stay alive
    // until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    // A header with no value removes libcurl's own one: without this, a larger body could be held
    // back while it waits for a 100 Continue.
    hdrs = curl_slist_append(hdrs, "Expect:");
  }
  if (hdrs) curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);

  const CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  resp.status = static_cast<int>(code);
  long used = 0;
  curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &used);
  resp.http_version = used == CURL_HTTP_VERSION_2_0 ? 2 : used == CURL_HTTP_VERSION_1_1 ? 11 : used;
  char* eff = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff);
  if (eff) resp.effective_url = eff;
  // on_body stopping at max_body surfaces as a write error, which is a success here. Other
  // failures set error but may leave a status and headers, as when a body stalls halfway.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && resp.truncated)) {
    resp.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (resp.status == 0) resp.headers.clear();
  }
  curl_slist_free_all(hdrs);
  return resp;
}

HttpResponse http_get(const std::string& url, Duration timeout, Headers headers) {
  return http_request({.method = "GET", .url = url, .headers = std::move(headers), .timeout = timeout});
}

HttpResponse http_post_json(const std::string& url, const nlohmann::json& body, Duration timeout, Headers headers) {
  headers.emplace_back("Content-Type", "application/json");
  return http_request(
      {.method = "POST", .url = url, .headers = std::move(headers), .body = body.dump(), .timeout = timeout});
}

}  // namespace pelorin::test
