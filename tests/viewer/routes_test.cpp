// The viewer route tree in-process: CORS, route order and matching, the request
// debug line and the rejection replies. What the delivery handlers answer is
// theirs to test; here a route's own debug line shows which route took a request.
#include <algorithm>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "admin/rejection.hpp"
#include "config/settings_store.hpp"
#include "config/stream_config.hpp"
#include "support/process_config.hpp"
#include "viewer/routes.hpp"
#include "viewer/session_env.hpp"
#include "viewer/viewer_query.hpp"

namespace pelorin::viewer::test {
namespace {

// Drives the viewer route tree inside the test process and judges it by two things: the response
// and the log lines written on the way. The fixture swaps the process-wide default logger for one
// that stores its lines in memory, then builds the service. serve() empties that store, runs one
// request to its end and returns the response, so log checks after it concern the latest request
// alone. Later tests bypass serve() to exercise the CORS wrapper, the outer filter, the rejection
// replies and the channel-name check directly.
struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
};

// Stores log messages in memory. The base class holds mutex_ while it calls sink_it_, so the
// public readers lock it themselves but sink_it_ must not: the mutex is not recursive and would
// deadlock.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Returns a copy made under the lock, so callers can walk it while further lines are logged.
  std::vector<LogLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The payload is a view that is valid only during this call, hence the copy. It is the bare
    // message without timestamp or level, which lets tests compare whole lines for equality.
    lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  // Nothing is buffered outside lines_, so there is nothing to flush.
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

struct Target {
  std::string path;
  std::string query;
};

// Cuts at the first question mark, so a later one stays in the query: "/a?b=1?2" gives path "/a"
// and query "b=1?2". Without a question mark the query is empty. Percent escapes are left as
// written, so decoding is up to the code under test.
Target split_target(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {std::string(target), {}};
  return {std::string(target.substr(0, q)), std::string(target.substr(q + 1))};
}

http::Request make_request(std::string method, std::string_view target, std::vector<http::HeaderField> headers = {},
                           bool with_peer = true) {
  http::Request req;
  req.method = std::move(method);
  auto t = split_target(target);
  req.path = t.path;
  req.query = t.query;
  for (auto& h : headers) req.headers.add(h.name, h.value);
  if (with_peer) req.peer = peer("127.0.0.1", 40000);
  return req;
}

// Streamed bodies must be ruled out first, because std::get throws when the variant holds
// something other than a SharedBody. The text is copied, so it does not depend on the response
// staying alive.
std::string body_of(const http::Response& r) {
  if (r.is_streamed()) return "<streamed>";
  return std::string(std::get<http::SharedBody>(r.body).view());
}

// Each test gets its own sink and service, while the default logger and the installed
// configuration are shared by the process. The session environment underneath supplies the state,
// the stubbed API and the means to run a task.
class RoutesTest : public SessionEnv {
 protected:
  RoutesTest() {
    // The request debug line reads the process-wide settings.
    pelorin::test::install_process_config();
    sink_ = std::make_shared<CaptureSink>();
    auto logger = std::make_shared<spdlog::logger>("routes-test", sink_);
    // A new spdlog logger starts at info level and would drop the debug lines that most log checks
    // here look for.
    logger->set_level(spdlog::level::debug);
    // Must be read before the swap below, or the destructor would put this test's own logger back.
    previous_ = spdlog::default_logger();
    spdlog::set_default_logger(logger);
    service_ = stream_server_service(state());
  }
  // Without this, the process-wide default would go on writing to this test's sink after the test
  // has ended.
  ~RoutesTest() override { spdlog::set_default_logger(previous_); }

  // Clearing first means a second call discards the first call's lines, so a test has to inspect
  // the log before it serves again. The request is passed by reference and stays alive until run()
  // returns.
  http::Response serve(const http::Request& req) {
    sink_->clear();
    return run(service_(req));
  }
  http::Response serve(std::string method, std::string_view target, std::vector<http::HeaderField> headers = {}) {
    auto req = make_request(std::move(method), target, std::move(headers));
    return serve(req);
  }

  // Compares the whole message. logged_containing looks for a part instead, which suits checks
  // that something was not logged at all.
  bool logged(std::string_view text) {
    auto lines = sink_->lines();
    return std::ranges::any_of(lines, [&](const LogLine& l) { return l.text == text; });
  }
  bool logged_containing(std::string_view part) {
    auto lines = sink_->lines();
    return std::ranges::any_of(lines, [&](const LogLine& l) { return l.text.find(part) != std::string::npos; });
  }
  // Returns the matches in the order they were logged, so tests can check both how many there were
  // and their exact text.
  std::vector<std::string> lines_starting(std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& l : sink_->lines())
      if (l.text.starts_with(prefix)) out.push_back(l.text);
    return out;
  }

  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
  http::Service service_;
};

// The assertion leaves only this helper, not the calling test, so a loop over cases carries on
// after a bad body. Unparsable text becomes a discarded value and fails the object check instead
// of throwing.
void expect_json_message(const http::Response& r, unsigned status, std::string_view message) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/json");
  auto body = nlohmann::json::parse(body_of(r), nullptr, false);
  ASSERT_TRUE(body.is_object()) << body_of(r);
  EXPECT_EQ(body.value("message", "<none>"), message);
}

// Checks just the prefix of the message. Rows that use it care that a request ended as an internal
// error, not about the wording of the cause.
void expect_internal_error(const http::Response& r) {
  EXPECT_EQ(r.status, 500u);
  auto body = nlohmann::json::parse(body_of(r), nullptr, false);
  ASSERT_TRUE(body.is_object()) << body_of(r);
  EXPECT_TRUE(body.value("message", "").starts_with("Internal Server Error: ")) << body_of(r);
}

// ---- which route takes a request ----

struct RoutingCase {
  const char* method;
  const char* target;
  const char* route_line;  // the debug line of the route that must take it; nullptr: none may
  // A fragment that no logged line may contain, checked independently of route_line. "Live stream
  // request for news" is not part of "Live stream request (mono) for news", so the mono row can
  // demand one and forbid the other.
  const char* absent_line = nullptr;
};

TEST_F(RoutesTest, EachPathReachesItsRoute) {
  // The expected lines also show how names are read. "index-+5-0042" logs start_time=5 and
  // duration=42, because the plus sign and leading zeros vanish when the parts become numbers.
  // ".fmp4" and ".mp4" belong to different routes, and extensions are matched by case, so "x.FMP4"
  // reaches neither.
  const std::vector<RoutingCase> cases = {
      {"GET", "/news/video.m3u8", "Live stream request for news"},
      {"GET", "/news/index.m3u8", "Live stream request for news"},
      {"GET", "/news/archive.m3u8", "Live stream request for news"},
      {"GET", "/news/index.m3u8/", "Live stream request for news"},   // one closing slash
      {"GET", "/news/index.m3u8?Token=x", "Live stream request for news"},  // key case matters: ignored
      {"GET", "/news/mono.m3u8", "Live stream request (mono) for news", "Live stream request for news"},
      {"GET", "/news/manifest.mpd", "DASH manifest request for news"},
      {"GET", "/news/index.mpd", "DASH index.mpd request for news"},
      {"GET", "/news/x.fmp4", "fMP4 segment route: news/x.fmp4", "DASH segment route: news/x.fmp4"},
      {"GET", "/a.fmp4", "fMP4 segment route: a.fmp4"},
      {"GET", "/news/deep/x.m4s", "DASH segment route: news/deep/x.m4s"},
      {"GET", "/news/x.mp4", "DASH segment route: news/x.mp4", "fMP4 segment route: news/x.mp4"},
      {"GET", "/ch1/dvr-2024/05/01/10/00/00-05000.ts",
       "Processing archive segment: dvr-2024/05/01/10/00/00-05000.ts for stream ch1"},
      {"GET", "/news/index-100-60.m3u8", "DVR request: stream=news, prefix=index, start_time=100, duration=60"},
      {"GET", "/news/video-100-60.m3u8", "DVR request: stream=news, prefix=video, start_time=100, duration=60"},
      {"GET", "/news/archive-100-60.m3u8", "Archive request: stream=news, start_time=100, duration=60"},
      {"GET", "/news/index-+5-0042.m3u8", "DVR request: stream=news, prefix=index, start_time=5, duration=42"},
      {"GET", "/news/archive?start_time=1&duration=2", "Generating archive playlist for stream: news"},
      {"POST", "/news/archive?start_time=1&duration=2", "Generating archive playlist for stream: news"},
      {"OPTIONS", "/news/x.fmp4", "fMP4 segment route: news/x.fmp4"},  // no Origin: not a preflight
      {"POST", "/news/x.m4s", "DASH segment route: news/x.m4s"},
      // Only a segment path beginning with "dvr-" is an archive segment.
      {"GET", "/ch1/DVR-x.ts", nullptr, "Processing archive segment"},
      {"GET", "/ch1/sub/dvr-x.ts", nullptr, "Processing archive segment"},
      // Turned away: nothing takes them.
      {"GET", "/news/index.m3u8?utc=5", nullptr, "Live stream request"},
      {"GET", "/news/mono.m3u8?utc=5", nullptr, "Live stream request"},
      {"GET", "/news/x.FMP4", nullptr, "segment route"},
  };
  // The row for the dvr- path needs a known channel: for an unknown one the reply is "Stream not
  // found", as RefusalsBecomeJsonReplies shows.
  add_channel("ch1", "always_active");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // The response is ignored on purpose. A request may be refused further on, and what matters
    // here is which route logged it.
    serve(c.method, c.target);
    if (c.route_line) {
      EXPECT_TRUE(logged(c.route_line));
    }
    if (c.absent_line) {
      EXPECT_FALSE(logged_containing(c.absent_line));
    }
  }
}

TEST_F(RoutesTest, DvrNamesOnlyReachArchivePlaybackWhenWellFormed) {
  // A well-formed name has a prefix and exactly two numbers. These have a third number, an empty
  // part, a missing duration, letters in place of numbers or an upper-case extension. mono.m3u8 is
  // listed too, although EachPathReachesItsRoute shows the mono route logging it, so a single
  // request can leave lines from more than one route.
  for (const char* name : {"index-100-60-1.m3u8", "index--5-10.m3u8", "index-100.m3u8", "index-.m3u8",
                           "index-a-b.m3u8", "archive-1-2.M3U8", "mono.m3u8"}) {
    SCOPED_TRACE(name);
    serve("GET", std::string("/news/") + name);
    EXPECT_TRUE(logged(std::string("Invalid DVR path for stream news: ") + name));
    EXPECT_FALSE(logged_containing("DVR request:"));
  }
  // The plain live names must not be reported as broken DVR names, or ordinary playback would fill
  // the log with that message.
  for (const char* name : {"index.m3u8", "video.m3u8"}) {
    serve("GET", std::string("/news/") + name);
    EXPECT_FALSE(logged_containing("Invalid DVR path")) << name;
  }
}

// ---- replies the route tree makes itself ----

struct ReplyCase {
  const char* method;
  const char* target;
  // Compared when message is set. For rows with a null message, expect_internal_error insists on
  // 500 itself.
  unsigned status;
  const char* message;  // the JSON message; nullptr: an "Internal Server Error: " message
};

TEST_F(RoutesTest, RefusalsBecomeJsonReplies) {
  // Bad queries end as 500, not 400: a repeated token, letters in a number, a broken percent
  // escape, or 99999999999999999999, which is beyond the 64-bit maximum of 9223372036854775807. A
  // wrong method is also 500, not 405. With utc alone, archive.m3u8 is a 404, because the live
  // route turns utc away and the redirect needs lutc as well.
  const std::vector<ReplyCase> cases = {
      {"GET", "/nowhere", 404, "Not Found"},
      {"GET", "/", 404, "Not Found"},
      {"GET", "/news/index.m3u8/extra", 404, "Not Found"},
      {"GET", "/news/index.m3u8?utc=5", 404, "Not Found"},
      {"GET", "/news/archive.m3u8?utc=5", 404, "Not Found"},
      {"GET", "/news/mono.m3u8?utc=5&lutc=9", 404, "Not Found"},
      {"GET", "/news/index.fmp4.m3u8/extra", 404, "Not Found"},
      {"GET", "/news/x/index.fmp4.m3u8", 404, "Not Found"},
      {"GET", "/news/rtmp/x", 404, "Not Found"},
      {"GET", "/rtmp", 404, "Not Found"},
      {"GET", "/ch1/seg_1.TS", 404, "Not Found"},
      {"GET", "/ch1/seg_1.MP4", 404, "Not Found"},
      {"GET", "/.well-known/acme-challenge/token-file", 404, "Not Found"},
      // An archive segment path ties the request to a session before its name is read.
      {"GET", "/ch1/dvr-2024/x.ts", 500, nullptr},
      {"GET", "/nosuch/seg_1.ts", 404, "Stream not found"},
      {"GET", "/nosuch/dvr-2024/05/01/x.ts", 404, "Stream not found"},
      {"GET", "/nosuch.ts", 404, "Stream not found"},
      {"POST", "/nosuch/seg_1.ts", 404, "Stream not found"},
      // Wrong method on the GET-only routes.
      {"POST", "/news/index.m3u8", 500, nullptr},
      {"HEAD", "/news/index.m3u8", 500, nullptr},
      {"OPTIONS", "/news/index.m3u8", 500, nullptr},
      {"POST", "/news/mono.m3u8", 500, nullptr},
      {"POST", "/news/manifest.mpd", 500, nullptr},
      {"POST", "/news/index.mpd", 500, nullptr},
      {"POST", "/news/mpegts", 500, nullptr},
      {"POST", "/news/rtmp", 500, nullptr},
      {"POST", "/news/index.fmp4.m3u8", 500, nullptr},
      {"POST", "/news/archive.m3u8?utc=1&lutc=2", 500, nullptr},
      // Unreadable queries, on every kind of route.
      {"GET", "/news/index.m3u8?token=a&token=b", 500, nullptr},
      {"GET", "/news/index.m3u8?start_time=abc", 500, nullptr},
      {"GET", "/news/index.m3u8?duration=99999999999999999999", 500, nullptr},
      {"GET", "/news/index.m3u8?token=%zz", 500, nullptr},
      {"GET", "/news/archive.m3u8?utc=5&lutc=9&start_time=abc", 500, nullptr},
      {"GET", "/ch1/seg_1.ts?token=a&token=b", 500, nullptr},
      {"GET", "/news/x.fmp4?start_time=x", 500, nullptr},
      {"GET", "/news/x.m4s?duration=1e3", 500, nullptr},
      {"GET", "/news/manifest.mpd?token=a&token=b", 500, nullptr},
      {"GET", "/news/mpegts?start_time=--1", 500, nullptr},
      {"GET", "/news/rtmp?token=a&token=", 500, nullptr},
      {"GET", "/news/unknown?token=a&token=b", 500, nullptr},  // segment routes read the query first
      {"GET", "/news/archive", 500, nullptr},
      {"GET", "/news/archive?start_time=1", 500, nullptr},
      {"GET", "/news/archive?start_time=1&duration=2&duration=3", 500, nullptr},
      {"GET", "/news/archive?start_time=x&duration=2", 500, nullptr},
  };
  // Lets the dvr-2024 row get past the channel lookup to the session step, where it becomes a 500.
  // The nosuch rows show the 404 that an unknown channel gets earlier.
  add_channel("ch1", "always_active");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = serve(c.method, c.target);
    if (c.message) {
      expect_json_message(r, c.status, c.message);
    } else {
      expect_internal_error(r);
    }
  }
}

TEST_F(RoutesTest, UnknownChannelSegmentWarnsBeforeAnySession) {
  // The token is there to be noticed: if the session step ran before the channel lookup, it would
  // be sent off for validation and show up in api.requests().
  serve("GET", "/nosuch/seg_1.ts?token=t");
  auto lines = sink_->lines();
  // Written out here because logged() ignores the level, and this line has to be a warning.
  EXPECT_TRUE(std::ranges::any_of(lines, [](const LogLine& l) {
    return l.level == spdlog::level::warn && l.text == "Stream nosuch not found";
  }));
  EXPECT_TRUE(api.requests().empty());
}

// Compares the two statuses with each other instead of fixed values, so the test keeps its meaning
// if a handler's own refusal status changes. POST must not meet the method refusal that playlist
// routes give.
TEST_F(RoutesTest, SegmentPathsAnswerPostLikeGet) {
  for (const char* target : {"/nosuch/seg_1.ts", "/nosuch/dvr-x.ts", "/news/x.fmp4", "/news/x.m4s", "/news/x.mp4",
                             "/news/archive?start_time=1&duration=2"}) {
    SCOPED_TRACE(target);
    auto get = serve("GET", target);
    // This clears the captured log again, but get was returned by value and still holds the first
    // response.
    auto post = serve("POST", target);
    EXPECT_EQ(get.status, post.status) << body_of(post);
  }
}

// ---- archive redirect ----

struct RedirectCase {
  const char* query;
  unsigned status;
  // Holds the expected Location for a 302 and the JSON message for any other status.
  const char* location_or_message;
};

TEST_F(RoutesTest, ArchiveRedirect) {
  // Duration is lutc minus utc, so 100 and 160 give archive-100-60. "%2B0017" decodes to "+0017"
  // and reads as 17, and 20 - 17 = 3 gives archive-17-3. Only token and filter.tracks are carried
  // over, in that order; start_time and duration are dropped. Equal times are refused, as the
  // duration would be 0. When both values are bad, utc is the one reported. The last row spans
  // 18446744073709551615, about twice what a signed 64-bit number can hold.
  const std::vector<RedirectCase> cases = {
      {"utc=100&lutc=160&filter.tracks=v1a1", 302, "/news/archive-100-60.m3u8?filter.tracks=v1a1"},
      {"utc=100&lutc=160&token=abc&filter.tracks=v1a1", 302, "/news/archive-100-60.m3u8?token=abc&filter.tracks=v1a1"},
      {"utc=100&lutc=160", 302, "/news/archive-100-60.m3u8"},
      {"utc=100&lutc=160&start_time=7&duration=8", 302, "/news/archive-100-60.m3u8"},
      {"utc=%2B0017&lutc=20", 302, "/news/archive-17-3.m3u8"},
      // Query values are escaped again, so they read back as they were sent.
      {"utc=1&lutc=2&token=a%2Bb%26c%0D%0Ax", 302, "/news/archive-1-1.m3u8?token=a%2Bb%26c%0D%0Ax"},
      {"utc=1&lutc=2&token=a+b", 302, "/news/archive-1-1.m3u8?token=a%20b"},
      {"utc=5&lutc=5", 500, "Internal Server Error: End time must be greater than start time"},
      {"utc=9&lutc=5", 500, "Internal Server Error: End time must be greater than start time"},
      {"utc=abc&lutc=5", 500, "Internal Server Error: Invalid utc parameter"},
      {"utc=5&lutc=", 500, "Internal Server Error: Invalid lutc parameter"},
      {"utc=x&lutc=y", 500, "Internal Server Error: Invalid utc parameter"},
      // A window wider than a 64-bit duration.
      {"utc=-9223372036854775808&lutc=9223372036854775807", 500, "Internal Server Error: Invalid lutc parameter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = serve("GET", std::string("/news/archive.m3u8?") + c.query);
    if (c.status == 302) {
      EXPECT_EQ(r.status, 302u);
      // An exact comparison, so it also covers re-escaping. "a+b" is read as "a b" and written as
      // a%20b, and an encoded line break stays encoded; written raw, it would end the header line
      // early.
      EXPECT_EQ(r.headers.get("location").value_or("<none>"), c.location_or_message);
      EXPECT_EQ(r.headers.get("content-type").value_or(""), "text/plain");
      EXPECT_EQ(body_of(r), "");
    } else {
      expect_json_message(r, c.status, c.location_or_message);
    }
  }
  // The channel segment goes into the target as it stands.
  auto r = serve("GET", "/my%20chan/archive.m3u8?utc=1&lutc=3");
  EXPECT_EQ(r.headers.get("location").value_or(""), "/my%20chan/archive-1-2.m3u8");
}

// ---- RTMP stub ----

TEST_F(RoutesTest, RtmpStubNamesTheSession) {
  // Prepares the stubbed validation answer before the first request, since serving a request with
  // a token asks for it.
  api.on("POST", "/validate", token_reply("tok-rtmp", true, 5));
  auto first = serve("GET", "/news/rtmp?token=tok-rtmp", {{"user-agent", "player/1"}});
  EXPECT_EQ(first.status, 200u);
  EXPECT_FALSE(first.headers.contains("content-type"));
  std::smatch m;
  // The match results point into this string, so it must be a named variable that lives as long as
  // m is used.
  std::string body = body_of(first);
  ASSERT_TRUE(std::regex_match(body, m, std::regex("RTMP stream news for session ([0-9a-f-]{36})"))) << body;
  const std::string session = m[1];
  EXPECT_TRUE(logged("RTMP stream request for news from session " + session));

  // The same token and user agent must lead back to the same session, so the reply names the
  // identical id instead of a new one.
  auto again = serve("GET", "/news/rtmp?token=tok-rtmp", {{"user-agent", "player/1"}});
  EXPECT_EQ(body_of(again), "RTMP stream news for session " + session);

  // Without a token and without allow_no_token the session check refuses.
  auto refused = serve("GET", "/news/rtmp");
  expect_json_message(refused, 500, "Internal Server Error: Forbidden: No token provided for stream news");
}

// ---- names that can never be channels ----

TEST_F(RoutesTest, NameOutsideTheChannelRuleIsNotFoundBeforeAnySession) {
  // With tokens optional, a missing token no longer refuses these requests. The 404s below, and
  // the absence of sessions, can then be put down to the name check.
  settings([](config::Settings& s) { s.allow_no_token = true; });
  const std::string huge(3000, 'a');
  // One name per way to break the rule: far too long, one character, 16 characters where 15 is the
  // limit, a dot, and an encoded line break after an otherwise valid name.
  const std::vector<std::string> names = {huge, "a", "sixteen-chars-xx", "bad.name", "name%0A"};
  const std::vector<std::string> targets = {
      "/{}/rtmp",          "/{}/index.m3u8",    "/{}/video.m3u8",          "/{}/mono.m3u8",
      "/{}/manifest.mpd",  "/{}/index.mpd",     "/{}/mpegts",              "/{}/index.fmp4.m3u8",
      "/{}/archive-1-2.m3u8", "/{}/archive?start_time=1&duration=2"};
  // Five names on ten targets make 50 requests. They share one environment, so the counts after
  // the loop cover them together.
  for (const auto& name : names) {
    for (const auto& pattern : targets) {
      std::string target = pattern;
      target.replace(target.find("{}"), 2, name);
      // Cut to 80 characters, because the longest name alone would put 3000 into a failure
      // message.
      SCOPED_TRACE(target.substr(0, 80));
      auto r = serve("GET", target, {{"user-agent", "flood/1"}});
      expect_json_message(r, 404, "Not Found");
    }
  }
  // Checked before the valid request below. That one raises the count to 1, which shows the zero
  // is not merely a counter that never moves.
  EXPECT_EQ(sessions().size(), 0u);
  EXPECT_TRUE(api.requests().empty());
  // A name that keeps to the rule is served as before, configured or not.
  auto granted = serve("GET", "/Any_name-15chr/rtmp", {{"user-agent", "flood/1"}});
  EXPECT_EQ(granted.status, 200u) << body_of(granted);
  EXPECT_EQ(sessions().size(), 1u);
}

// ---- CORS ----

TEST_F(RoutesTest, Preflights) {
  struct Case {
    const char* target;
    std::vector<http::HeaderField> headers;
    // Whether the CORS layer grants the preflight. A refused one must come back as an internal
    // error without an allow-origin header.
    bool accepted;
  };
  // Requested header names are compared without regard to case and with blanks around the commas
  // ignored, so " Content-Type ,X-Requested-With, authorization" passes. An unlisted method, an
  // unlisted header and a missing request method are each refused. "/nowhere" is granted although
  // no route matches it.
  const std::vector<Case> cases = {
      {"/nowhere", {{"origin", "https://a.example"}, {"access-control-request-method", "GET"}}, true},
      {"/news/index.m3u8", {{"origin", "https://a.example"}, {"access-control-request-method", "POST"}}, true},
      {"/news/index.m3u8",
       {{"origin", "https://a.example"},
        {"access-control-request-method", "OPTIONS"},
        {"access-control-request-headers", " Content-Type ,X-Requested-With, authorization"}},
       true},
      {"/news/index.m3u8", {{"origin", "https://a.example"}, {"access-control-request-method", "DELETE"}}, false},
      {"/news/index.m3u8",
       {{"origin", "https://a.example"},
        {"access-control-request-method", "GET"},
        {"access-control-request-headers", "range"}},
       false},
      {"/news/index.m3u8", {{"origin", "https://a.example"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = serve("OPTIONS", c.target, c.headers);
    // A preflight is logged once like other requests but must not reach the live route, so the
    // CORS decision sits after the debug line and before the routes.
    EXPECT_EQ(lines_starting("Stream request: method=OPTIONS").size(), 1u);
    EXPECT_FALSE(logged_containing("Live stream request"));
    if (c.accepted) {
      EXPECT_EQ(r.status, 200u);
      EXPECT_EQ(body_of(r), "");
      EXPECT_EQ(r.headers.get("access-control-allow-origin").value_or(""), "https://a.example");
      EXPECT_EQ(r.headers.get("access-control-allow-methods").value_or(""), "GET, POST, OPTIONS");
      // The reply lists what is allowed in the server's own order, not an echo of what the browser
      // asked for, so it is the same in each accepted case.
      EXPECT_EQ(r.headers.get("access-control-allow-headers").value_or(""),
                "content-type, authorization, x-requested-with");
      EXPECT_EQ(r.headers.get("access-control-max-age").value_or(""), "86400");
      EXPECT_FALSE(r.headers.contains("access-control-allow-credentials"));
    } else {
      expect_internal_error(r);
      EXPECT_FALSE(r.headers.contains("access-control-allow-origin"));
    }
  }
}

TEST_F(RoutesTest, AllowOriginOnAnswersOnly) {
  const std::vector<http::HeaderField> origin = {{"origin", "https://b.example"}};
  auto redirect = serve("GET", "/news/archive.m3u8?utc=1&lutc=2", origin);
  EXPECT_EQ(redirect.status, 302u);
  // get_all shows that the header occurs exactly once; get would hide a duplicate.
  EXPECT_EQ(redirect.headers.get_all("access-control-allow-origin"),
            std::vector<std::string_view>{"https://b.example"});

  // The service was built in the fixture's constructor, so this takes effect because the setting
  // is looked up while serving, not fixed at construction.
  settings([](config::Settings& s) { s.allow_no_token = true; });
  auto rtmp = serve("GET", "/news/rtmp", origin);
  EXPECT_EQ(rtmp.status, 200u);
  EXPECT_EQ(rtmp.headers.get("access-control-allow-origin").value_or(""), "https://b.example");

  for (const char* target : {"/nowhere", "/nosuch/seg.ts", "/news/index.m3u8?token=a&token=b"}) {
    auto refused = serve("GET", target, origin);
    // The three targets end in different statuses, 404 for the first two and 500 for the repeated
    // token, so the check only sets a lower bound.
    EXPECT_GE(refused.status, 404u) << target;
    EXPECT_FALSE(refused.headers.contains("access-control-allow-origin")) << target;
  }

  // A handler's own "*" gives way to the request's origin.
  http::Route star = [](const http::Request&) -> runtime::Task<http::Outcome> {
    http::Response r = http::Response::text(403, "no");
    r.headers.add("access-control-allow-origin", "*");
    co_return r;
  };
  auto cors = http::with_cors(viewer_cors_policy(), star);
  // A named variable, because the route takes the request by reference and it has to outlive the
  // run.
  auto req = make_request("GET", "/x/manifest.mpd", origin);
  auto out = run(cors(req));
  ASSERT_TRUE(out.has_value());
  // The star has to be replaced, not joined by a second value: browsers reject a reply that
  // carries two allow-origin values.
  EXPECT_EQ(out->headers.get_all("access-control-allow-origin"), std::vector<std::string_view>{"https://b.example"});
}

// ---- request debug line ----

TEST_F(RoutesTest, OneDebugLinePerRequestWithoutQuery) {
  // The debug line takes address and port from the process-wide settings, so the expected URL is
  // built from the same source.
  auto settings_now = config::get_settings();
  const std::string base = fmt::format("http://{}:{}", settings_now->address, settings_now->stream_port);

  serve("GET", "/news/index.m3u8?token=secret-token");
  auto lines = lines_starting("Stream request:");
  // Fatal on purpose: lines[0] below would read past the end of an empty list.
  ASSERT_EQ(lines.size(), 1u);
  // Whole-line equality proves that the query, and with it the token, was left out.
  EXPECT_EQ(lines[0], "Stream request: method=GET, url=" + base + "/news/index.m3u8, ip=127.0.0.1:40000");

  auto no_peer = make_request("POST", "/nosuch/x.ts", {}, false);
  serve(no_peer);
  lines = lines_starting("Stream request:");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Stream request: method=POST, url=" + base + "/nosuch/x.ts, ip=unknown");

  // Two edge cases in one request: an empty path is logged as "/", and an IPv6 address gets
  // brackets so that its colons stay apart from the one before the port.
  http::Request v6 = make_request("GET", "", {}, false);
  v6.peer = peer("::1", 5000);
  serve(v6);
  lines = lines_starting("Stream request:");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Stream request: method=GET, url=" + base + "/, ip=[::1]:5000");
}

// ---- the filter both listeners serve ----

TEST_F(RoutesTest, AcmeRouteStandsBeforeThePipeline) {
  http::Route acme = [](const http::Request& req) -> runtime::Task<http::Outcome> {
    if (req.path != "/.well-known/acme-challenge/known") co_return http::not_found();
    co_return http::Response::text(200, "proof");
  };
  auto filter = viewer_server_filter(acme, state());
  const std::vector<http::HeaderField> origin = {{"origin", "https://c.example"}};

  auto known = make_request("GET", "/.well-known/acme-challenge/known", origin);
  // Cleared by hand, because this test calls the filter directly and serve() is not there to do
  // it.
  sink_->clear();
  auto r = run(filter(known));
  EXPECT_EQ(body_of(r), "proof");
  // The challenge reply comes from in front of the pipeline, so it has neither the CORS header,
  // although an Origin was sent, nor a debug line.
  EXPECT_FALSE(r.headers.contains("access-control-allow-origin"));
  EXPECT_TRUE(lines_starting("Stream request:").empty());

  auto other = make_request("GET", "/.well-known/acme-challenge/other", origin);
  sink_->clear();
  // The declined request goes on into the pipeline, which logs it once and turns the missing route
  // into the usual JSON 404.
  auto declined = run(filter(other));
  expect_json_message(declined, 404, "Not Found");
  EXPECT_EQ(lines_starting("Stream request:").size(), 1u);
}

// ---- the shared rejection handler ----

TEST(RejectionReply, MapsRefusalsToReplies) {
  using http::Rejection;
  using http::RejectionKind;
  config::Settings s;
  s.admin_path = "/panel/";
  struct Case {
    Rejection rejection;
    unsigned status;
    std::string body;
  };
  std::vector<Case> cases;
  cases.push_back({Rejection::not_found(), 404, R"({"message":"Not Found"})"});
  cases.push_back({Rejection::custom("Stream not found"), 404, R"({"message":"Stream not found"})"});
  // One extra character is enough to miss the known text: "Stream not found" is a 404, while
  // "Stream not found!" falls through to the general 500.
  cases.push_back({Rejection::custom("Stream not found!"), 500, R"({"message":"Internal Server Error: Stream not found!"})"});
  cases.push_back({Rejection::custom("Forbidden: Invalid \"token\""), 500,
                   R"({"message":"Internal Server Error: Forbidden: Invalid \"token\""})"});
  cases.push_back({Rejection::custom("Channel x already exists"), 400, R"({"message":"Channel x already exists"})"});
  cases.push_back({Rejection::custom("Source returned status: 404 Not Found"), 404,
                   R"({"message":"Archive not found on source"})"});
  // Bodies are compared as text, so key order counts. The JSON library sorts object keys, which
  // puts details before message.
  cases.push_back({Rejection::json_body("Request body deserialize error: eof"), 400,
                   R"({"details":"Request body deserialize error: eof","message":"Invalid JSON body"})"});
  // The raw string needs the x delimiter because the text itself contains a parenthesis followed
  // by a quote, which would end a plain raw string early.
  cases.push_back({Rejection::method_not_allowed(), 500,
                   R"x({"message":"Internal Server Error: Rejection([MethodNotAllowed])"})x"});
  // A custom refusal outranks the others; of two, the later route's wins.
  cases.push_back({Rejection::custom("first").combined_with(Rejection::method_not_allowed()), 500,
                   R"({"message":"Internal Server Error: first"})"});
  cases.push_back({Rejection::custom("first").combined_with(Rejection::custom("second")), 500,
                   R"({"message":"Internal Server Error: second"})"});
  // A missing route yields to a more telling cause, so the unreadable query decides the reply and
  // the 404 is lost.
  cases.push_back({Rejection::not_found().combined_with(Rejection::of(RejectionKind::invalid_query, "q")), 500,
                   R"x({"message":"Internal Server Error: Rejection([InvalidQuery(\"q\")])"})x"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = admin::rejection_reply(c.rejection, s);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(body_of(r), c.body);
    EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/json");
  }
  // Kept out of the table because this refusal also sets a Location. The slash at the end of
  // "/panel/" must not be doubled, so the target is "/panel/login".
  auto login = admin::rejection_reply(Rejection::custom("Not authenticated"), s);
  EXPECT_EQ(login.status, 302u);
  EXPECT_EQ(login.headers.get("location").value_or(""), "/panel/login");
  EXPECT_EQ(body_of(login), R"({"message":"Redirect to login"})");
  // With an empty path the login address falls back to "/admin/login".
  s.admin_path = "";
  EXPECT_EQ(admin::rejection_reply(Rejection::custom("Not authenticated"), s).headers.get("location").value_or(""),
            "/admin/login");
}

// The per-byte check must accept exactly what the configured channel-name rule accepts.
TEST(ChannelNameCheck, AgreesWithTheChannelNameRule) {
  using namespace std::string_literals;
  // Lengths sit on both sides of the limits: 1 and 2, 15 and 16. The punctuation is chosen from
  // neighbours in ASCII: "/" and ":" enclose the digits, "@" and "[" the capitals, and the
  // backtick and "{" the small letters, so a range that is off by one shows up.
  const std::vector<std::string> names = {
      "", "a", "ab", "AB", "09", "a_", "-a", "__", "--", "Any_name-15chr", "fifteen-chars-x", "sixteen-chars-xx",
      std::string(15, 'z'), std::string(16, 'z'), std::string(3000, 'a'), "a b", "a.b", "a/b", "a%41", "ab\n"s,
      "ab\n", "\nab", "a\0b"s, "ab\0"s, "a\tb", "a+b", "a~b", "a:b", "a@b", "a[b", "a`b", "a{b", "a^b",
      // bytes just outside the ranges, and high bytes (signed as char)
      "a/", "a:", "a@", "a[", "a`", "a{", "\xc3\xa9t\xc3\xa9", "ab\x80", "ab\xff", "\xd0\xb0\xd0\xb1"};
  for (const auto& name : names) {
    // Printed through gtest so that line breaks, zero bytes and high bytes stay visible in a
    // failure message.
    SCOPED_TRACE(testing::PrintToString(name));
    // The configured pattern is the reference, so if the rule is changed this test fails until the
    // hand-written check is changed along with it.
    const bool rule = std::regex_match(name, config::stream_name_pattern());
    EXPECT_EQ(may_name_channel(name), rule);
  }
  // Agreement alone would also hold if both sides accepted everything or nothing, so one accepted
  // and one refused name are fixed here.
  EXPECT_TRUE(may_name_channel("Any_name-15chr"));
  EXPECT_FALSE(may_name_channel("ab\n"s));
}

}  // namespace
}  // namespace pelorin::viewer::test
