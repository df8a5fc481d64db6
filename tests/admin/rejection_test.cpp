// The rejection handler's whole mapping, with the warning line every custom
// refusal writes.
#include "admin/rejection.hpp"
#include "runtime/repeated_warning.hpp"
#include "admin_env.hpp"

namespace pelorin::admin::test {
namespace {

// Checks how refused requests turn into replies and log lines, first by calling rejection_reply
// directly and then through the whole admin service. A refusal gives a JSON reply and, subject to
// RepeatedWarning, a line in sink_. Comparisons of log output take in what the sink has gathered
// so far, so it has to be cleared between requests whose lines must stay apart. The last test
// replaces service_ with its own route table to look at reply headers.
class RejectionTest : public AdminEnv {};

TEST_F(RejectionTest, MapsEveryRefusal) {
  using http::Rejection;
  using http::RejectionKind;
  config::Settings s;
  // Has a slash at both ends, and the expected Location is /panel/login, so the slashes are not
  // doubled when the path is joined.
  s.admin_path = "/panel/";
  struct Case {
    Rejection rejection;
    unsigned status;
    std::string body;
    std::string log;  // the line written, "level|text"
  };
  // Custom refusals are told apart by their text alone, and case matters: Not authenticated
  // redirects while not authenticated is a 500. Some texts must match whole, as Stream not found
  // with more after it becomes a 500; others match on a part, as Edit: Validation failed: x shows.
  // The source's 404 is passed on as 404 under a new message, its 503 becomes a 500. A custom
  // refusal that fits no rule ends as 500 with its text in the message.
  const std::vector<Case> cases = {
      {Rejection::not_found(), 404, R"({"message":"Not Found"})", "debug|Not found: Rejection(NotFound)"},
      {Rejection::json_body("Request body deserialize error: x"), 400,
       R"({"details":"Request body deserialize error: x","message":"Invalid JSON body"})",
       "warning|Invalid JSON body: Request body deserialize error: x"},
      {Rejection::custom("Not authenticated"), 302, R"({"message":"Redirect to login"})",
       "warning|Unhandled custom rejection: Not authenticated"},
      {Rejection::custom("Access denied: IP not allowed"), 403, R"({"message":"Access denied: IP not allowed"})",
       "warning|Unhandled custom rejection: Access denied: IP not allowed"},
      {Rejection::custom("Stream not found"), 404, R"({"message":"Stream not found"})",
       "warning|Unhandled custom rejection: Stream not found"},
      {Rejection::custom("Stream not found: x"), 500, R"({"message":"Internal Server Error: Stream not found: x"})",
       "warning|Unhandled custom rejection: Stream not found: x"},
      {Rejection::custom("Source returned status: 404 Not Found"), 404, R"({"message":"Archive not found on source"})",
       "warning|Unhandled custom rejection: Source returned status: 404 Not Found"},
      {Rejection::custom("Source returned status: 503 Service Unavailable"), 500,
       R"({"message":"Internal Server Error: Source returned status: 503 Service Unavailable"})",
       "warning|Unhandled custom rejection: Source returned status: 503 Service Unavailable"},
      {Rejection::custom("Stream 'a' already exists"), 400, R"({"message":"Stream 'a' already exists"})",
       "warning|Unhandled custom rejection: Stream 'a' already exists"},
      {Rejection::custom("Edit: Validation failed: x"), 400, R"({"message":"Edit: Validation failed: x"})",
       "warning|Unhandled custom rejection: Edit: Validation failed: x"},
      {Rejection::custom("Invalid source URL: y"), 400, R"({"message":"Invalid source URL: y"})",
       "warning|Unhandled custom rejection: Invalid source URL: y"},
      {Rejection::custom("URL Must start with hls://"), 400, R"({"message":"URL Must start with hls://"})",
       "warning|Unhandled custom rejection: URL Must start with hls://"},
      {Rejection::custom("validation failed"), 500, R"({"message":"Internal Server Error: validation failed"})",
       "warning|Unhandled custom rejection: validation failed"},
      {Rejection::custom("not authenticated"), 500, R"({"message":"Internal Server Error: not authenticated"})",
       "warning|Unhandled custom rejection: not authenticated"},
      {Rejection::method_not_allowed(), 500, R"x({"message":"Internal Server Error: Rejection([MethodNotAllowed])"})x",
       "warning|Unhandled rejection: Rejection([MethodNotAllowed])"},
      {Rejection::of(RejectionKind::cors_forbidden, "no"), 500,
       R"x({"message":"Internal Server Error: Rejection([CorsForbidden(\"no\")])"})x",
       "warning|Unhandled rejection: Rejection([CorsForbidden(\"no\")])"},
  };
  runtime::RepeatedWarning warnings;  // of this test alone: other tests wrote these causes too
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    sink_->clear();
    auto r = rejection_reply(c.rejection, s, warnings);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(body_of(r), c.body);
    EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/json");
    EXPECT_EQ(r.headers.get("location").value_or(""), c.status == 302 ? "/panel/login" : "");
    EXPECT_EQ(sink_->lines(), std::vector<std::string>{c.log});
  }
  // A path that cannot go into a header: the redirect leaves without Location.
  s.admin_path = "pa\nnel";
  // A line break would end the header early, so the reply keeps its 302 and drops Location rather
  // than send a broken one.
  auto r = rejection_reply(Rejection::custom("Not authenticated"), s);
  EXPECT_EQ(r.status, 302u);
  EXPECT_FALSE(r.headers.contains("location"));
}

// A flood of refusals writes each warning once per cause and interval, however the
// sender varies what it controls (a body, a content type); the replies stay the same.
TEST_F(RejectionTest, AFloodWritesALinePerCause) {
  using http::Rejection;
  using http::RejectionKind;
  config::Settings s;
  // One hour is far longer than the loop runs, so no interval ends and no second line per cause is
  // due.
  runtime::RepeatedWarning warnings(std::chrono::hours(1));
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(rejection_reply(Rejection::custom("Access denied: IP not allowed"), s, warnings).status, 403u);
    EXPECT_EQ(rejection_reply(Rejection::custom("Not authenticated"), s, warnings).status, 302u);
    // The text changes with i, yet only the line from round 0 is expected: for JSON bodies and
    // media types the cause is the kind of refusal, not its text. If the text counted, these two
    // calls alone would write 2000 lines.
    EXPECT_EQ(rejection_reply(Rejection::json_body(fmt::format("Request body deserialize error: {}", i)), s, warnings).status, 400u);
    EXPECT_EQ(rejection_reply(Rejection::of(RejectionKind::unsupported_media_type, fmt::format("content type {}", i)), s, warnings).status, 500u);
  }
  EXPECT_EQ(sink_->lines(), (std::vector<std::string>{
                                "warning|Unhandled custom rejection: Access denied: IP not allowed",
                                "warning|Unhandled custom rejection: Not authenticated",
                                "warning|Invalid JSON body: Request body deserialize error: 0",
                                "warning|Unhandled rejection: Rejection([UnsupportedMediaType(\"content type 0\")])",
                            }));
}

// The server's handling end to end in-process: CORS first, the request log line
// after the table, the rejection handler last.
TEST_F(RejectionTest, CorsAndRequestLog) {
  // Builds a CORS preflight, which names the method the real request would use; the CORS layer
  // answers it itself, so neither the allowed PUT nor the refused PATCH reaches the request log.
  auto preflight = [&](const char* method) {
    return serve("OPTIONS", "/api/settings", "",
                 {{"origin", "https://panel.example"}, {"access-control-request-method", method}});
  };
  auto ok = preflight("PUT");
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.headers.get("access-control-allow-origin").value_or(""), "https://panel.example");
  EXPECT_TRUE(lines_starting("Incoming API request").empty());
  auto refused = preflight("PATCH");
  EXPECT_EQ(refused.status, 500u);
  EXPECT_TRUE(lines_starting("Incoming API request").empty());

  auto with_origin = serve("GET", "/api/check_auth", "", {{"origin", "https://panel.example"}});
  EXPECT_EQ(with_origin.headers.get("access-control-allow-origin").value_or(""), "https://panel.example");

  sink_->clear();
  // The logged url drops the query, and a tab inside the user agent is kept.
  auto missing = serve("GET", "/api/doesnotexist?x=1", "", {{"user-agent", "panel/1.0\t(test)"}});
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(lines_starting("Incoming API request"),
            (std::vector<std::string>{"debug|Incoming API request: method=GET, url=http://127.0.0.1:8088/api/doesnotexist, "
                                      "ip=127.0.0.1:40000, user_agent=panel/1.0\t(test)"}));
  sink_->clear();
  // A control character or a byte outside ASCII makes the user agent unusable as text, and the log
  // then says unknown. An IPv6 peer is put in brackets before its port.
  auto odd = request("POST", "/api/auth", "{", {{"user-agent", "bad\x01ua"}});
  odd.peer = peer("2001:db8::5", 443);
  serve(odd);
  // An empty path is logged as /, and a request without a peer address as ip=unknown.
  auto no_peer = request("GET", "", "", {{"user-agent", "caf\xc3\xa9"}});
  no_peer.peer.reset();
  serve(no_peer);
  EXPECT_EQ(lines_starting("Incoming API request"),
            (std::vector<std::string>{
                "debug|Incoming API request: method=POST, url=http://127.0.0.1:8088/api/auth, ip=[2001:db8::5]:443, "
                "user_agent=unknown",
                "debug|Incoming API request: method=GET, url=http://127.0.0.1:8088/, ip=unknown, user_agent=unknown"}));
}

// Replies that hold the settings or the system token are never stored, whichever
// group serves them; others keep their own headers.
TEST_F(RejectionTest, SecretRepliesAreNotStored) {
  // Gives the same body on each route, so a difference in headers can come from the method and
  // path alone.
  auto answer = [](const http::Request&, Params) -> http::Task<http::Outcome> {
    co_return json_reply(200, R"({"secret":"x"})");
  };
  http::Route table = http::first_of({
      guarded_route(ctx_, "GET", "/api/settings", answer),
      guarded_route(ctx_, "PUT", "/api/settings", answer),
      guarded_route(ctx_, "GET", "/api/system_token", answer),
      guarded_route(ctx_, "GET", "/api/other", answer),
      login_route(ctx_),
  });
  // The service is replaced before login(), which then has to find its route in the new table;
  // without login_route there would be no cookie for the guarded routes.
  service_ = admin_service(api_group(admin_cors(), ctx_, table), ctx_.settings);
  const auto cookie = login();
  struct Case {
    const char* method;
    const char* path;
    // Empty means that the reply carries no such header. PUT on /api/settings is such a row
    // although GET on the same path is marked no-store.
    const char* cache_control;
  };
  for (const auto& c : std::vector<Case>{{"GET", "/api/settings", "no-store"},
                                        {"GET", "/api/system_token", "no-store"},
                                        {"PUT", "/api/settings", ""},
                                        {"GET", "/api/other", ""}}) {
    SCOPED_TRACE(c.path);
    auto r = serve_as(cookie, c.method, c.path, "{}");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.headers.get("cache-control").value_or(""), c.cache_control);
  }
}

}  // namespace
}  // namespace pelorin::admin::test
