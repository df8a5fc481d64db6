// The viewer route tree through the real binary, over HTTP/1.1 and HTTP/2: CORS,
// the JSON error replies, the archive redirect, the RTMP stub and the request
// debug line. The delivery handlers' own outputs are tested elsewhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "harness/files.hpp"
#include "harness/http_client.hpp"
#include "harness/server_process.hpp"
#include "harness/sqlite_reader.hpp"
#include "harness/wait.hpp"

namespace pelorin::test {
namespace {

using namespace std::chrono_literals;

// Runs the real server binary once for the whole suite and checks its replies from outside with an
// HTTP client. The fixture writes settings and channel entries to disk, launches the process and
// records whether its stream port came up; SetUp then gates the tests on that result. Tests send
// requests through send() or http_request() and compare status, headers and body, several of them
// once per protocol. The last two also wait on the database or the log, since those writes may
// land after the reply. The process is shared, so rows and log lines left by one test are visible
// to later ones.
nlohmann::json channel(const std::string& name, const std::string& status, const std::string& url) {
  return {{"name", name},
          {"title", name},
          {"source_urls", {url}},
          {"active_source_index", 0},
          {"is_active", true},
          {"status", status},
          {"enable_archive", false},
          {"archive_duration_hours", 1},
          {"transcode", false}};
}

// One request with the error reply it must get. A row holds no protocol, because the same
// expectations are applied to HTTP/1.1 and HTTP/2.
struct Case {
  std::string method;
  std::string path;
  Headers headers;
  int status;
  std::string message;  // JSON message; empty: begins "Internal Server Error: "
};

class RoutesE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning here leaves server_ null and started_ false. SetUp therefore has to run the
    // namespace check before its assertion, whose failure message dereferences server_.
    if (mount_namespace_unavailable_reason()) return;
    server_ = new ServerProcess();
    auto settings = server_->base_settings();
    server_->write_settings(settings);
    // ch1 is registered but never started; ch2 runs without ever getting a segment.
    server_->write_channels(nlohmann::json::array({channel("ch1", "on_request", "hls://127.0.0.1:9/x.m3u8"),
                                                   channel("ch2", "always_active", "hls://127.0.0.1:9/y.m3u8")}));
    // The request debug line names https once these exist in the working directory.
    std::filesystem::create_directories(server_->work_dir() / "ssl");
    // The text is not a real certificate or key; what counts is that the files exist.
    // RequestDebugLineLeavesTheQueryOut depends on them for its https URL.
    write_file(server_->work_dir() / "ssl" / "cert.pem", "placeholder");
    write_file(server_->work_dir() / "ssl" / "key.pem", "placeholder");
    // Settings, channels and the ssl files are written before this, so the process finds them as
    // it comes up.
    server_->start();
    // The result is kept instead of asserted here, so that SetUp can fail the test with the
    // server's own output attached.
    started_ = server_->wait_for_stream_port();
  }
  static void TearDownTestSuite() {
    // After an early return from SetUpTestSuite the pointer is still null, and deleting null does
    // nothing.
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    PELORIN_REQUIRE_MOUNT_NAMESPACE();
    ASSERT_TRUE(started_) << server_->output();
  }

  // Builds a fresh bodiless request per call. The test that needs a body fills in an HttpRequest
  // itself.
  static HttpResponse send(const std::string& method, const std::string& path, Headers headers, bool http2) {
    HttpRequest req;
    req.method = method;
    req.url = server_->stream_url(path);
    req.headers = std::move(headers);
    req.http2 = http2;
    return http_request(req);
  }

  static ServerProcess* server_;
  static bool started_;
};

ServerProcess* RoutesE2e::server_ = nullptr;
bool RoutesE2e::started_ = false;

const Headers kOrigin = {{"Origin", "https://viewer.example"}};

// Several rows send an Origin, yet no reply here may carry an allow-origin header: refusals made
// by the route tree go out without it, unlike the handler answers tested below.
TEST_F(RoutesE2e, ErrorRepliesOverBothProtocols) {
  const std::vector<Case> cases = {
      {"GET", "/nowhere", kOrigin, 404, "Not Found"},
      {"GET", "/.well-known/acme-challenge/file", {}, 404, "Not Found"},
      {"GET", "/ch1/index.m3u8?utc=5", {}, 404, "Not Found"},
      {"GET", "/ch1/index.m3u8/extra", {}, 404, "Not Found"},
      {"GET", "/ch1/x.FMP4", {}, 404, "Not Found"},
      {"GET", "/ch1/dvr-2024/05/01/x.ts", {}, 404, "Not Found"},
      {"GET", "/nosuch/seg_1.ts", kOrigin, 404, "Stream not found"},
      {"POST", "/nosuch/seg_1.ts", {}, 404, "Stream not found"},
      {"POST", "/ch1/index.m3u8", kOrigin, 500, ""},
      {"GET", "/ch1/index.m3u8?token=a&token=b", {}, 500, ""},
      {"GET", "/ch1/seg_1.ts?start_time=abc", {}, 500, ""},
      {"GET", "/ch1/index.m3u8?duration=99999999999999999999", {}, 500, ""},
      {"GET", "/ch1/archive.m3u8?utc=9&lutc=5", {}, 500, "Internal Server Error: End time must be greater than start time"},
      {"OPTIONS", "/ch1/index.m3u8",
       {{"Origin", "https://viewer.example"}, {"Access-Control-Request-Method", "DELETE"}}, 500, ""},
      {"OPTIONS", "/ch1/index.m3u8",
       {{"Origin", "https://viewer.example"}, {"Access-Control-Request-Method", "GET"},
        {"Access-Control-Request-Headers", "range"}},
       500, ""},
  };
  for (bool http2 : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.method + " " + c.path + (http2 ? " over HTTP/2" : " over HTTP/1.1"));
      auto r = send(c.method, c.path, c.headers, http2);
      // A failed transfer ends the whole test, so the remaining rows are not tried after a lost
      // connection.
      ASSERT_TRUE(r.ok()) << r.error;
      // Pins the protocol actually used. Without it, a fallback to HTTP/1.1 would let the HTTP/2
      // round pass unnoticed.
      EXPECT_EQ(r.http_version, http2 ? 2 : 11);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
      EXPECT_FALSE(r.header("access-control-allow-origin").has_value());
      // With exceptions turned off, unparsable text yields a discarded value that is not an
      // object, so the next assertion fails and prints the raw body.
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      ASSERT_TRUE(body.is_object()) << r.body;
      const std::string message = body.value("message", "<none>");
      if (c.message.empty()) {
        EXPECT_TRUE(message.starts_with("Internal Server Error: ")) << message;
      } else {
        EXPECT_EQ(message, c.message);
      }
    }
  }
}

TEST_F(RoutesE2e, PreflightAndAllowOrigin) {
  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    // The path matches no route, yet the preflight gets 200: it is answered without needing a
    // route to exist.
    auto pre = send("OPTIONS", "/anything/at/all",
                    {{"Origin", "https://viewer.example"},
                     {"Access-Control-Request-Method", "GET"},
                     {"Access-Control-Request-Headers", "Content-Type, authorization"}},
                    http2);
    EXPECT_EQ(pre.status, 200);
    EXPECT_EQ(pre.body, "");
    EXPECT_EQ(pre.header("access-control-allow-origin").value_or(""), "https://viewer.example");
    EXPECT_EQ(pre.header("access-control-max-age").value_or(""), "86400");
    EXPECT_TRUE(pre.header("access-control-allow-methods").has_value());
    EXPECT_TRUE(pre.header("access-control-allow-headers").has_value());

    // The window turns into start and duration: 160 - 100 = 60 gives archive-100-60, and
    // filter.tracks is carried over.
    auto redirect = send("GET", "/ch1/archive.m3u8?utc=100&lutc=160&filter.tracks=v1a1", kOrigin, http2);
    EXPECT_EQ(redirect.status, 302);
    EXPECT_EQ(redirect.header("location").value_or(""), "/ch1/archive-100-60.m3u8?filter.tracks=v1a1");
    EXPECT_EQ(redirect.header("content-type").value_or(""), "text/plain");
    EXPECT_EQ(redirect.header("access-control-allow-origin").value_or(""), "https://viewer.example");
    EXPECT_EQ(redirect.body, "");
  }
}

// A handler's own refusal reply (here: nothing cached yet) is an answer, so it carries
// the request's origin.
TEST_F(RoutesE2e, HandlerAnswersCarryTheOrigin) {
  // ch2 points at a source that delivers nothing, so the exact refusal status is left open. 404
  // and 500 are ruled out because those would mean the route tree refused the request, not the
  // handler.
  for (const char* path : {"/ch2/index.m3u8", "/ch2/manifest.mpd"}) {
    SCOPED_TRACE(path);
    auto r = send("GET", path, kOrigin, false);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_NE(r.status, 404);
    EXPECT_NE(r.status, 500);
    EXPECT_EQ(r.header("access-control-allow-origin").value_or(""), "https://viewer.example") << r.status;
  }
}

// The name is not among the configured channels and no token is sent, yet a session is granted.
// The pattern accepts 36 characters of lowercase hex digits and hyphens, and a POST to the same
// path ends as 500.
TEST_F(RoutesE2e, RtmpStubAnswersAGrantedViewer) {
  auto r = send("GET", "/any-name/rtmp", {{"User-Agent", "rtmp-probe/1"}}, false);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(std::regex_match(r.body, std::regex("RTMP stream any-name for session [0-9a-f-]{36}"))) << r.body;
  auto post = send("POST", "/any-name/rtmp", {}, false);
  EXPECT_EQ(post.status, 500);
}

// No viewer route reads a body: one past a few KB is refused before it is taken in.
TEST_F(RoutesE2e, BodiesPastWhatViewerRoutesReadAreRefused) {
  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    HttpRequest req;
    req.method = "POST";
    req.url = server_->stream_url("/nosuch/seg_1.ts");
    req.http2 = http2;
    // 100 * 1024 is 102400 bytes, well past the limit. The same request is then reused with 1024
    // bytes, so the change from 413 to the route's own 404 can come from the body size alone.
    req.body = std::string(100 * 1024, 'b');
    auto big = http_request(req);
    // The client must still receive a complete reply although the server refuses the body early.
    ASSERT_TRUE(big.ok()) << big.error;
    EXPECT_EQ(big.status, 413);
    req.body = std::string(1024, 'b');
    auto small = http_request(req);
    ASSERT_TRUE(small.ok()) << small.error;
    EXPECT_EQ(small.status, 404);
    EXPECT_EQ(small.json().value("message", ""), "Stream not found");
  }
}

// With allow_no_token, every request for a name used to make a session and its rows,
// however long the name: a name outside the channel-name rule is not found instead.
TEST_F(RoutesE2e, NameOutsideTheChannelRuleMakesNoSession) {
  const std::string huge(3000, 'f');
  for (bool http2 : {false, true}) {
    for (const char* route : {"rtmp", "index.m3u8", "manifest.mpd", "index.fmp4.m3u8"}) {
      SCOPED_TRACE(std::string(route) + (http2 ? " over HTTP/2" : " over HTTP/1.1"));
      auto r = send("GET", "/" + huge + "/" + route, {}, http2);
      ASSERT_TRUE(r.ok()) << r.error;
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.json().value("message", ""), "Not Found");
    }
  }
  // A granted request after them: once its rows are in, none of the others may be.
  auto marker = send("GET", "/flood-mark/rtmp", {}, false);
  EXPECT_EQ(marker.status, 200);
  SqliteReader db(server_->db_path());
  // Rows may arrive after the reply, so an immediate check for missing rows could pass too soon.
  // Waiting for the marker's row first gives the earlier requests time to show up if they had left
  // one.
  ASSERT_TRUE(eventually([&] { return db.count("session_logs", "stream_name = 'flood-mark'") == 1; }, 15s));
  // Names of up to 15 characters can be channels, so a longer one could only come from the
  // 3000-character requests.
  for (const char* table : {"session_logs", "client_requests", "client_responses"})
    EXPECT_EQ(db.count(table, "length(stream_name) > 15"), 0) << table;
}

TEST_F(RoutesE2e, RequestDebugLineLeavesTheQueryOut) {
  // Turned away by the live route (utc), so no handler is involved.
  auto r = send("GET", "/ch1/index.m3u8?token=query-secret-42&utc=1", {}, false);
  EXPECT_EQ(r.status, 404);
  // The expected text stops after the colon because the client's port differs from run to run. The
  // comma directly after index.m3u8 shows that the query was dropped.
  const std::string expected = "Stream request: method=GET, url=https://127.0.0.1:" +
                               std::to_string(server_->ports().stream) + "/ch1/index.m3u8, ip=127.0.0.1:";
  EXPECT_TRUE(server_->wait_for_log(expected, 10s)) << server_->log_text();
  std::regex line(R"(Stream request: method=GET, url=[^\n]*/ch1/index\.m3u8[^\n]*)");
  // The iterator points into this string and refers to the regex, so both must be named locals
  // that outlive the loop. The scan also covers matching lines logged by earlier tests in the
  // suite.
  std::string log = server_->log_text();
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
    EXPECT_EQ(it->str().find("query-secret-42"), std::string::npos) << it->str();
}

}  // namespace
}  // namespace pelorin::test
