// Posting one notification to a fake notification API on loopback: the request as
// the API sees it, what counts as delivered for each sender, and the limits that
// keep a slow or flooding receiver from holding a task.
#include <nlohmann/json.hpp>

#include "harness/fake_http.hpp"
#include "notify/sender.hpp"
#include "notify_env.hpp"

namespace pelorin::notify::test {
namespace {

using pelorin::test::FakeHttpServer;
using pelorin::test::Reply;

// The tests here drive the two sending coroutines to their end with `rt.block_on`, so that each
// send comes back as one bool. A test scripts the loopback server with `api.on`, builds a context
// around its URL and then looks from two sides: at the request the server recorded and at the
// lines captured in `logs`. Those lines pile up within a test, so later checks rest on counts or
// on texts that differ from case to case. The plain helper sends a session_start and the confirmed
// one a session_close, which tells their log lines apart.
class SenderTest : public NotifyTest {
 protected:
  // The URL is optional so that a test can give none at all, an empty one or a malformed one,
  // which are handled differently. The client gets a user agent of its own, unlike the one
  // expected on the wire.
  NotificationContext context(std::optional<std::string> url) {
    return NotificationContext{.api_notification_types = {"all"},
                               .server_address = "203.0.113.9",
                               .cluster_id = "cluster_01",
                               .timestamp = "2025-03-01T12:00:00+00:00",
                               .api_notifications_url = std::move(url),
                               .client = http::Client::create(rt.executor(), {.user_agent = "pelorin api"}).value(),
                               .api_notifications_enabled = true};
  }
  static ApiNotification notification(std::string type = "session_close") {
    return ApiNotification{.notification_type = std::move(type),
                           .timestamp = "2025-03-01T12:00:05+00:00",
                           .session_data = {.session_id = "sess-1", .stream_name = "news", .token = "secret-token"},
                           .server_info = {"203.0.113.9", "cluster_01", "2025-03-01T12:00:00+00:00"}};
  }
  bool plain(const NotificationContext& ctx, SendLimits limits = {}) {
    return rt.block_on(send_api_notification(notification("session_start"), ctx, limits));
  }
  // The 3 is just the attempt number that returns in the log text as "(attempt 3)". It asks for no
  // repeats: one call logs one outcome.
  bool confirmed(const NotificationContext& ctx, SendLimits limits = {}) {
    return rt.block_on(send_api_notification_confirmed(notification(), ctx, 3, limits));
  }
  FakeHttpServer api;
};

TEST_F(SenderTest, PostsTheDocumentWithItsOwnUserAgent) {
  api.on("POST", "/notify", Reply::text(204, ""));
  const auto ctx = context(api.url("/notify"));
  ASSERT_TRUE(plain(ctx));
  // Asserted, not expected, because `at(0)` below would throw on an empty list.
  ASSERT_TRUE(api.wait_for_requests(1, 5s));
  const auto r = api.requests().at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/notify");
  EXPECT_EQ(r.header("content-type"), "application/json");
  // The client was created with "pelorin api", so this value shows that the sender sets the header
  // on the request itself, over the client's default.
  EXPECT_EQ(r.header("user-agent"), "stream system api");
  // A second, equal notification can be compared byte for byte because its times are fixed texts,
  // not the clock.
  EXPECT_EQ(r.body, serialize_api_notification(notification("session_start")));
  EXPECT_TRUE(logs.contains("Successfully sent session_start notification for session sess-1 (HTTP 204)"));
  // The token travels in the document, never in a log line.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
}

// Registering `/notify` again replaces the reply of the case before. Each case looks for a text of
// its own, so a line left by an earlier case cannot satisfy a later one. The 500 with the body
// "OK" is still a refusal, which is where this sender parts from the confirmed one.
TEST_F(SenderTest, PlainSenderCountsOnlyTwoHundreds) {
  struct Case {
    Reply reply;
    bool delivered;
    std::string line;
  };
  // 499 x's and the é make 500 characters but 501 bytes in UTF-8. A cut after 500 bytes would
  // split the é, while a cut after 500 characters ends right behind it.
  const std::string long_body = std::string(499, 'x') + "é" + std::string(1500, 'y');
  const std::vector<Case> cases = {
      {Reply::text(200, "whatever"), true, "(HTTP 200)"},
      {Reply::text(299, ""), true, "(HTTP 299)"},
      {Reply::text(404, "no such hook"), false, "API notification failed with HTTP 404: Not Found for session sess-1"},
      {Reply::text(500, "OK"), false, "API notification failed with HTTP 500: Internal Server Error for session sess-1"},
      {Reply::text(599, "odd"), false, "API notification failed with HTTP 599: Unknown for session sess-1"},
      // The body of a refusal is logged cut to 500 characters, never inside a character.
      {Reply::text(400, long_body), false, "API response body: " + std::string(499, 'x') + "é"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    api.on("POST", "/notify", c.reply);
    EXPECT_EQ(plain(context(api.url("/notify"))), c.delivered);
    EXPECT_TRUE(logs.contains(c.line));
  }
  EXPECT_FALSE(logs.contains(std::string(500, 'x') + "y"));
  // The check in the loop would also pass on an uncut body, since the cut text is its beginning.
  // An é followed by a y could come only from the 501st character, so this one pins the end of the
  // cut.
  EXPECT_FALSE(logs.contains("é" + std::string(1, 'y')));
}

// The body is trimmed and compared without regard to case, and the whole of it must match: "OKAY"
// and "not ok" fail. The trimming covers Unicode blanks too, here U+3000 and U+00A0. The status
// has no say either way, as a 500 with " ok" confirms and a 201 with a quoted "OK" does not.
TEST_F(SenderTest, ConfirmedSenderLooksOnlyAtTheBody) {
  struct Case {
    int status;
    std::string body;
    bool confirmed;
  };
  const std::vector<Case> cases = {
      {200, "OK", true},      {200, "ok", true},      {200, "Ok", true},      {200, "  OK  ", true},
      {200, "OK\n", true},    {500, " ok\n", true},   {404, "\u3000OK\u00a0", true},
      {200, "OK.", false},    {200, "OKAY", false},   {200, "", false},       {200, "not ok", false},
      {201, "\"OK\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.status << " '" << c.body << "'");
    api.on("POST", "/close", Reply::text(c.status, c.body));
    EXPECT_EQ(confirmed(context(api.url("/close"))), c.confirmed);
  }
  EXPECT_TRUE(logs.contains("✅ Received OK response for session_close notification for session sess-1 (HTTP 500) on attempt 3"));
  EXPECT_TRUE(logs.contains("❌ API returned HTTP 200 but body was 'OKAY' (expected 'OK') for session sess-1 (attempt 3)"));
  EXPECT_TRUE(logs.contains("❌ API returned HTTP 200 but body was '' (expected 'OK') for session sess-1 (attempt 3)"));
}

TEST_F(SenderTest, NoUrlMeansNoRequest) {
  EXPECT_FALSE(plain(context(std::nullopt)));
  EXPECT_FALSE(confirmed(context(std::nullopt)));
  EXPECT_EQ(logs.count("API notifications URL not configured"), 2u);
  // Present but unusable: a request failure, not the "not configured" warning.
  EXPECT_FALSE(plain(context("")));
  EXPECT_FALSE(confirmed(context("not a url")));
  // The expected text stops at the colon because the rest is the client's own error message, which
  // is not pinned here.
  EXPECT_TRUE(logs.contains("Failed to send session_start notification for session sess-1: "));
  EXPECT_TRUE(logs.contains("🔥 Network error sending session_close notification for session sess-1 (attempt 3): "));
  // Still the two from the missing URLs above: the empty and the malformed one added none.
  EXPECT_EQ(logs.count("API notifications URL not configured"), 2u);
}

TEST_F(SenderTest, SlowAndStallingReceiversHitTheLimits) {
  // The numbers fit the replies below: a delay of 3 s outlasts both time limits, one of 100 ms
  // stays inside them, and the flood body of 4098 bytes is about four times the cap.
  const SendLimits quick{.plain = 300ms, .confirmed = 600ms, .max_body = 1024};
  auto late = Reply::text(200, "OK");
  late.delay = 3s;
  api.on("POST", "/late", late);
  EXPECT_FALSE(plain(context(api.url("/late")), quick));
  EXPECT_TRUE(logs.contains(fmt::format("Timeout sending session_start notification for session sess-1 to {}",
                                        api.url("/late"))));
  EXPECT_FALSE(confirmed(context(api.url("/late")), quick));
  EXPECT_TRUE(logs.contains(fmt::format(
      "⏰ Timeout sending session_close notification for session sess-1 to {} (attempt 3)", api.url("/late"))));

  // The head comes, the body never does: the limit covers the body too.
  auto stall = Reply::text(200, "OK");
  stall.fault = Reply::Fault::stall_after_headers;
  api.on("POST", "/stall", stall);
  EXPECT_FALSE(confirmed(context(api.url("/stall")), quick));
  // Once the head has arrived, running out of time is logged as a failed body read and not as a
  // timeout.
  EXPECT_TRUE(logs.contains("🔥 Failed to read response body for session sess-1 (attempt 3): "));
  // The plain sender looks at the status only: a 2xx whose body stalls is delivered.
  EXPECT_TRUE(plain(context(api.url("/stall")), quick));
  EXPECT_TRUE(logs.contains("Successfully sent session_start notification for session sess-1 (HTTP 200)"));

  // A body beyond the cap is not read whole.
  api.on("POST", "/flood", Reply::text(200, std::string(4096, ' ') + "OK"));
  // Read whole and trimmed, 4096 blanks and "OK" would confirm. The false therefore comes from the
  // cap and not from the comparison.
  EXPECT_FALSE(confirmed(context(api.url("/flood")), quick));
  // One from the stalled body, one from the flood.
  EXPECT_EQ(logs.count("🔥 Failed to read response body for session sess-1 (attempt 3): "), 2u);
  // ... and so is a 2xx whose body is larger than the cap.
  const auto failures = logs.count("Failed to read response body");
  EXPECT_TRUE(plain(context(api.url("/flood")), quick));
  EXPECT_EQ(logs.count("Successfully sent session_start notification for session sess-1 (HTTP 200)"), 2u);
  // An unchanged count shows that the plain sender passes over the oversized body without logging
  // a failed read.
  EXPECT_EQ(logs.count("Failed to read response body"), failures);

  // Within the limits the same receiver is fine.
  auto in_time = Reply::text(200, "OK");
  in_time.delay = 100ms;
  api.on("POST", "/in-time", in_time);
  EXPECT_TRUE(confirmed(context(api.url("/in-time")), quick));
}

}  // namespace
}  // namespace pelorin::notify::test
