// Admin logins in-process: login, logout and the session check, the session filter
// in front of a guarded route, the address allow-list, session lifetime and the
// slowing of repeated failed logins.
#include <algorithm>
#include <regex>

#include "admin_env.hpp"

namespace pelorin::admin::test {
namespace {

class AuthTest : public AdminEnv {
 protected:
  AuthTest() {
    // A guarded route of the kind every later group adds: it echoes its body, so a
    // test sees whether the body was reached.
    http::Route echo = guarded_route(ctx_, "PUT", "/api/probe/{}", [](const http::Request& req, Params p) -> http::Task<http::Outcome> {
      auto body = http::json_body<nlohmann::json>(req);
      if (!body) co_return http::reject(std::move(body.error()));
      co_return json_reply(200, nlohmann::json{{"param", std::string(p.at(0))}, {"body", *body}}.dump());
    });
    service_ = admin_service(http::first_of({admin_api_routes(admin_cors(), ctx_), echo}), ctx_.settings);
  }
};

TEST_F(AuthTest, LoginRepliesAndCookie) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<http::HeaderField> headers;
    unsigned status;
    std::string reply;  // whole body, or a prefix ending in "*"
  };
  const std::vector<Case> cases = {
      {"good", R"({"username":"admin","password":"secret-pass","extra":1})", {}, 200, R"({"status":"success"})"},
      {"json content type", R"({"username":"admin","password":"secret-pass"})",
       {{"content-type", "application/json; charset=utf-8"}}, 200, R"({"status":"success"})"},
      {"user in other case", R"({"username":"Admin","password":"secret-pass"})", {}, 401,
       R"({"message":"Invalid credentials"})"},
      {"password with trailing space", R"({"username":"admin","password":"secret-pass "})", {}, 401,
       R"({"message":"Invalid credentials"})"},
      {"password prefix", R"({"username":"admin","password":"secret"})", {}, 401,
       R"({"message":"Invalid credentials"})"},
      {"not json", "username=admin", {}, 400,
       R"({"details":"Request body deserialize error: expected value at line 1 column 1","message":"Invalid JSON body"})"},
      {"missing password", R"({"username":"admin"})", {}, 400,
       R"({"details":"Request body deserialize error: missing field `password` at line 1 column 20","message":"Invalid JSON body"})"},
      {"wrong type", R"({"username":"admin","password":5})", {}, 400,
       R"({"details":"Request body deserialize error: invalid type: integer `5`, expected a string at line 1 column 32","message":"Invalid JSON body"})"},
      {"empty body", "", {}, 400,
       R"({"details":"Request body deserialize error: EOF while parsing a value at line 1 column 0","message":"Invalid JSON body"})"},
      {"not a json content type", R"({"username":"admin","password":"secret-pass"})", {{"content-type", "text/plain"}},
       500, R"x({"message":"Internal Server Error: Rejection([UnsupportedMediaType*)x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = serve("POST", "/api/auth", c.body, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/json");
    if (c.reply.ends_with('*')) {
      EXPECT_TRUE(body_of(r).starts_with(c.reply.substr(0, c.reply.size() - 1))) << body_of(r);
    } else {
      EXPECT_EQ(body_of(r), c.reply);
    }
    EXPECT_EQ(r.headers.contains("set-cookie"), c.status == 200);
  }

  auto r = serve("POST", "/api/auth", R"({"username":"admin","password":"secret-pass"})");
  const std::regex cookie(
      R"(session_id=[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}; Path=/; HttpOnly; Max-Age=86400; SameSite=Strict)");
  EXPECT_TRUE(std::regex_match(std::string(r.headers.get("set-cookie").value_or("")), cookie))
      << r.headers.get("set-cookie").value_or("");
  EXPECT_EQ(r.headers.get("cache-control").value_or(""), "no-store");

  // Over TLS the cookie is also Secure.
  auto tls = request("POST", "/api/auth", R"({"username":"admin","password":"secret-pass"})");
  tls.secure = true;
  EXPECT_TRUE(std::string(serve(tls).headers.get("set-cookie").value_or("")).ends_with("; SameSite=Strict; Secure"));
}

TEST_F(AuthTest, LoginLogoutAndSessionCheck) {
  auto check = [&](const std::string& cookie) {
    return body_of(cookie.empty() ? serve("GET", "/api/check_auth") : serve_as(cookie, "GET", "/api/check_auth"));
  };
  EXPECT_EQ(check(""), R"({"authenticated":false})");
  EXPECT_EQ(check("session_id=00000000-0000-4000-8000-000000000000"), R"({"authenticated":false})");

  const auto first = login();
  const auto second = login();
  EXPECT_NE(first, second);
  EXPECT_EQ(check(first), R"({"authenticated":true})");
  EXPECT_EQ(check(second), R"({"authenticated":true})");
  EXPECT_EQ(check("theme=dark; " + first + "; lang=en"), R"({"authenticated":true})");

  auto out = serve_as(first, "POST", "/api/logout");
  EXPECT_EQ(out.status, 200u);
  EXPECT_EQ(body_of(out), R"({"status":"success"})");
  EXPECT_EQ(out.headers.get("set-cookie").value_or(""), "session_id=; Path=/; HttpOnly; Max-Age=0; SameSite=Strict");
  EXPECT_EQ(check(first), R"({"authenticated":false})");
  EXPECT_EQ(check(second), R"({"authenticated":true})");

  // Logout without a cookie still clears it.
  auto bare = serve("POST", "/api/logout");
  EXPECT_EQ(bare.status, 200u);
  EXPECT_TRUE(bare.headers.contains("set-cookie"));

  // Changed credentials end every session issued for the old ones.
  settings([](config::Settings& s) { s.admin_password = "new-pass"; });
  EXPECT_EQ(check(second), R"({"authenticated":false})");
  EXPECT_EQ(serve_as(second, "PUT", "/api/probe/x", "{}").status, 302u);

  EXPECT_EQ(system_rows(4), (std::vector<std::string>{
                                "INFO Admin login successful from IP 127.0.0.1",
                                "INFO Admin login successful from IP 127.0.0.1",
                                "INFO Admin logout from IP 127.0.0.1",
                                "INFO Admin logout from IP 127.0.0.1",
                            }));
}

TEST_F(AuthTest, SessionFilterRunsAfterPathAndMethodAndBeforeTheBody) {
  const auto cookie = login();
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string body;
    bool with_cookie;
    unsigned status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"no cookie", "PUT", "/api/probe/a", "{}", false, 302, R"({"message":"Redirect to login"})"},
      {"no cookie, broken body", "PUT", "/api/probe/a", "{", false, 302, R"({"message":"Redirect to login"})"},
      {"wrong method, no cookie", "GET", "/api/probe/a", "", false, 500,
       R"x({"message":"Internal Server Error: Rejection([MethodNotAllowed])"})x"},
      {"wrong method, cookie", "DELETE", "/api/probe/a", "", true, 500,
       R"x({"message":"Internal Server Error: Rejection([MethodNotAllowed])"})x"},
      {"cookie, broken body", "PUT", "/api/probe/a", "{", true, 400,
       R"({"details":"Request body deserialize error: EOF while parsing an object at line 1 column 1","message":"Invalid JSON body"})"},
      {"cookie", "PUT", "/api/probe/a", R"({"k":1})", true, 200, R"({"body":{"k":1},"param":"a"})"},
      {"further segment", "PUT", "/api/probe/a/b", "{}", true, 404, R"({"message":"Not Found"})"},
      {"empty segment", "PUT", "/api/probe//", "{}", true, 404, R"({"message":"Not Found"})"},
      {"unknown path", "GET", "/api/doesnotexist", "", true, 404, R"({"message":"Not Found"})"},
      {"login by GET", "GET", "/api/auth", "", false, 500,
       R"x({"message":"Internal Server Error: Rejection([MethodNotAllowed])"})x"},
      {"logout by GET", "GET", "/api/logout", "", true, 500,
       R"x({"message":"Internal Server Error: Rejection([MethodNotAllowed])"})x"},
      {"session check by POST", "POST", "/api/check_auth", "", true, 500,
       R"x({"message":"Internal Server Error: Rejection([MethodNotAllowed])"})x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.with_cookie ? serve_as(cookie, c.method, c.path, c.body) : serve(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(body_of(r), c.reply);
    EXPECT_EQ(r.headers.get("location").value_or(""), c.status == 302 ? "/panel/login" : "");
  }
  // An unknown or stale cookie is no session.
  EXPECT_EQ(serve_as("session_id=" + std::string(36, 'a'), "PUT", "/api/probe/a", "{}").status, 302u);
  EXPECT_EQ(serve_as("session_id=", "PUT", "/api/probe/a", "{}").status, 302u);
  // The redirect follows the admin path of the moment.
  settings([](config::Settings& s) { s.admin_path = ""; });
  EXPECT_EQ(serve("PUT", "/api/probe/a", "{}").headers.get("location").value_or(""), "/admin/login");
}

TEST_F(AuthTest, RestrictIpGuardsLoginAndEverySessionUse) {
  const auto cookie = login();
  settings([](config::Settings& s) {
    s.restrict_ip = true;
    s.allowed_ips = {"10.0.0.0/8", "example.org", "192.0.2.10", "2001:db8::7"};
  });
  auto from = [&](const char* ip, http::Request req) {
    req.peer = peer(ip, 50000);
    return serve(req);
  };
  const std::string good = R"({"username":"admin","password":"secret-pass"})";
  struct Case {
    const char* ip;
    unsigned login_status;
  };
  for (const auto& c : std::vector<Case>{{"127.0.0.1", 403},
                                        {"10.1.2.3", 403},
                                        {"192.0.2.10", 200},
                                        {"::ffff:192.0.2.10", 200},
                                        {"2001:db8::7", 200},
                                        {"2001:db8::8", 403}}) {
    SCOPED_TRACE(c.ip);
    auto r = from(c.ip, request("POST", "/api/auth", good));
    EXPECT_EQ(r.status, c.login_status);
    if (c.login_status == 403) {
      EXPECT_EQ(body_of(r), R"({"message":"Access denied: IP not allowed"})");
    }
  }
  // The body is read before the address is checked.
  EXPECT_EQ(from("127.0.0.1", request("POST", "/api/auth", "{")).status, 400u);

  // A session issued earlier is no use from a address outside the list.
  auto guarded = from("127.0.0.1", request("PUT", "/api/probe/a", "{}", {{"cookie", cookie}}));
  EXPECT_EQ(guarded.status, 403u);
  EXPECT_EQ(body_of(guarded), R"({"message":"Access denied: IP not allowed"})");
  EXPECT_EQ(body_of(from("127.0.0.1", request("GET", "/api/check_auth", "", {{"cookie", cookie}}))),
            R"({"authenticated":false})");
  EXPECT_EQ(from("::ffff:192.0.2.10", request("PUT", "/api/probe/a", "{}", {{"cookie", cookie}})).status, 200u);
  EXPECT_EQ(body_of(from("192.0.2.10", request("GET", "/api/check_auth", "", {{"cookie", cookie}}))),
            R"({"authenticated":true})");

  // A request without a peer address counts as 0.0.0.0.
  auto no_peer = request("POST", "/api/auth", good);
  no_peer.peer.reset();
  EXPECT_EQ(serve(no_peer).status, 403u);
  settings([](config::Settings& s) { s.allowed_ips = {"0.0.0.0"}; });
  EXPECT_EQ(serve(no_peer).status, 200u);
  settings([](config::Settings& s) { s.allowed_ips = {}; });
  EXPECT_EQ(serve(no_peer).status, 403u);
}

TEST(IpAllowed, ComparesAddressesNotTexts) {
  using boost::asio::ip::make_address;
  struct Case {
    std::vector<std::string> list;
    const char* client;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {{}, "127.0.0.1", false},
      {{"127.0.0.1"}, "127.0.0.1", true},
      {{"127.0.0.01"}, "127.0.0.1", false},  // not an address: never matches
      {{" 127.0.0.1"}, "127.0.0.1", false},
      {{"127.0.0.0/8"}, "127.0.0.1", false},
      {{"localhost"}, "127.0.0.1", false},
      {{"bogus", "127.0.0.2"}, "127.0.0.2", true},
      {{"::1"}, "::1", true},
      {{"0:0:0:0:0:0:0:1"}, "::1", true},
      {{"::1"}, "127.0.0.1", false},
      {{"127.0.0.1"}, "::ffff:127.0.0.1", true},
      {{"::ffff:127.0.0.1"}, "127.0.0.1", true},
      {{"::127.0.0.1"}, "127.0.0.1", false},  // IPv4-compatible is not IPv4-mapped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client + std::string(" in ") + nlohmann::json(c.list).dump());
    EXPECT_EQ(ip_allowed(c.list, make_address(c.client)), c.allowed);
  }
}

TEST(AdminSessionsTest, LifetimeAndCredentials) {
  AdminSessions sessions;
  config::Settings s;
  s.admin_username = "admin";
  s.admin_password = "pw";
  const auto t0 = AdminSessions::Clock::now();
  auto id = sessions.create(s, t0);
  EXPECT_EQ(id.size(), 36u);
  EXPECT_TRUE(sessions.valid(id, s, t0 + kAdminSessionLifetime - 1s));
  EXPECT_FALSE(sessions.valid(id, s, t0 + kAdminSessionLifetime));
  EXPECT_EQ(sessions.size(), 0u);  // found expired, removed

  // Issued for one pair of credentials, refused under another.
  auto other = sessions.create(s, t0);
  config::Settings renamed = s;
  renamed.admin_username = "admin2";
  EXPECT_FALSE(sessions.valid(other, renamed, t0));
  EXPECT_FALSE(sessions.valid(other, s, t0));  // gone for good
  // Credentials that only regroup the same characters differ too.
  config::Settings a = s, b = s;
  a.admin_username = "ab";
  a.admin_password = "c";
  b.admin_username = "a";
  b.admin_password = "bc";
  EXPECT_NE(credentials_digest(a), credentials_digest(b));

  // Expired entries go at the next login.
  for (int i = 0; i < 3; ++i) sessions.create(s, t0);
  auto fresh = sessions.create(s, t0 + kAdminSessionLifetime + 1s);
  EXPECT_EQ(sessions.size(), 1u);
  sessions.end(fresh);
  sessions.end(fresh);
  EXPECT_EQ(sessions.size(), 0u);
}

TEST(LoginThrottleTest, DelaysGrowPerAddressAndReset) {
  LoginThrottle t;
  const auto t0 = LoginThrottle::Clock::now();
  const std::string ip = "192.0.2.1";
  std::vector<long> delays;
  for (int i = 0; i < 11; ++i) {
    delays.push_back(static_cast<long>(t.delay_for(ip, t0).count()));
    t.failed(ip, t0);
  }
  EXPECT_EQ(delays, (std::vector<long>{0, 0, 0, 0, 0, 1000, 2000, 4000, 8000, 16000, 16000}));
  EXPECT_EQ(t.delay_for("192.0.2.2", t0).count(), 0);  // other addresses are untouched
  EXPECT_EQ(t.delay_for(ip, t0 + LoginThrottle::kWindow).count(), 0);  // forgotten after the window
  t.failed(ip, t0 + LoginThrottle::kWindow);
  EXPECT_EQ(t.delay_for(ip, t0 + LoginThrottle::kWindow).count(), 0);  // counting starts over
  for (int i = 0; i < 5; ++i) t.failed(ip, t0);
  t.succeeded(ip);
  EXPECT_EQ(t.delay_for(ip, t0).count(), 0);
}

// 200 addresses asking for checks as fast as they may: the checks the whole server
// grants never exceed its burst plus one per interval, at any moment, however many
// addresses take part; an address turned away has taken nothing.
TEST(LoginThrottleTest, ServerWideBoundHoldsForManyAddresses) {
  using namespace std::chrono_literals;
  LoginThrottle t;
  const auto t0 = LoginThrottle::Clock::now();
  constexpr int kAddresses = 200;
  std::vector<LoginThrottle::Clock::time_point> ready(kAddresses, t0);  // when each may ask again
  std::vector<LoginThrottle::Clock::time_point> checks;                 // check times granted
  std::size_t refused = 0;
  for (auto now = t0; now < t0 + 40s; now += 50ms) {
    for (int a = 0; a < kAddresses; ++a) {
      if (ready[a] > now) continue;
      const std::string ip = fmt::format("198.51.100.{}", a);
      auto wait = t.server_turn(ip, now);
      if (!wait) {
        ++refused;
        continue;
      }
      EXPECT_LE(*wait, LoginThrottle::kMaxServerWait);
      ready[a] = now + *wait;
      checks.push_back(now + *wait);
    }
    // Every check granted so far lies on the budget's line.
    std::vector<LoginThrottle::Clock::time_point> sorted = checks;
    std::ranges::sort(sorted);
    for (std::size_t k = 0; k < sorted.size(); ++k)
      ASSERT_LE(k + 1, LoginThrottle::kServerBurst + static_cast<std::size_t>((sorted[k] - t0) / LoginThrottle::kServerInterval) + 1)
          << "check " << k + 1 << " at " << std::chrono::duration_cast<std::chrono::milliseconds>(sorted[k] - t0).count()
          << " ms";
  }
  EXPECT_GT(refused, 0u);
  EXPECT_GE(checks.size(), 40u);  // the budget is used, not withheld
}

// An address that logged in keeps only its own rule while the server's budget is
// spent by others, for as long as a session lives.
TEST(LoginThrottleTest, AnAddressThatLoggedInIsNotHeldByTheServerBound) {
  LoginThrottle t;
  const auto t0 = LoginThrottle::Clock::now();
  t.succeeded("192.0.2.7", t0);
  int granted = 0;
  for (int i = 0; i < 1000 && t.server_turn(fmt::format("198.51.100.{}", i % 250), t0); ++i) ++granted;
  EXPECT_LT(granted, 1000);
  EXPECT_FALSE(t.server_turn("198.51.100.251", t0));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(t.server_turn("192.0.2.7", t0), std::chrono::milliseconds{0}) << i;
  // Its own failures still slow it.
  for (unsigned i = 0; i < LoginThrottle::kFreeFailures; ++i) t.failed("192.0.2.7", t0);
  EXPECT_GT(t.delay_for("192.0.2.7", t0).count(), 0);
  // Once a session's lifetime has passed it waits like any other.
  const auto later = t0 + kAdminSessionLifetime;
  for (int i = 0; i < 1000 && t.server_turn(fmt::format("198.51.100.{}", i % 250), later); ++i) {
  }
  EXPECT_FALSE(t.server_turn("192.0.2.7", later));
}

// 10,050 addresses failing once each: the table stays bounded, but an address that is
// being slowed is never the one dropped, checked after every single failure; nor is
// one close to being slowed. Its next attempts all wait.
TEST(LoginThrottleTest, ATableFloodNeverResetsASlowedAddress) {
  using namespace std::chrono_literals;
  LoginThrottle t;
  const auto t0 = LoginThrottle::Clock::now();
  const std::string slowed = "192.0.2.1", nearly = "192.0.2.2";
  for (unsigned i = 0; i < LoginThrottle::kFreeFailures + 1; ++i) t.failed(slowed, t0);
  for (unsigned i = 0; i + 1 < LoginThrottle::kFreeFailures; ++i) t.failed(nearly, t0);
  const auto before = t.delay_for(slowed, t0);
  ASSERT_GT(before.count(), 0);
  auto now = t0;
  for (int i = 0; i < 10'050; ++i) {
    now += 1ms;
    t.failed(fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255), now);
    ASSERT_EQ(t.delay_for(slowed, now), before) << "after flood address " << i;
    ASSERT_LE(t.recorded(), LoginThrottle::kMaxAddresses);
  }
  t.failed(nearly, now);
  EXPECT_GT(t.delay_for(nearly, now).count(), 0) << "the flood reset an address one failure from being slowed";
  int instant = 0;
  for (int i = 0; i < 5; ++i) {
    if (t.delay_for(slowed, now).count() == 0) ++instant;
    t.failed(slowed, now);
  }
  EXPECT_EQ(instant, 0);

  // A table full of slowed addresses: a new address goes unrecorded rather than one of them.
  LoginThrottle full;
  for (std::size_t i = 0; i < LoginThrottle::kMaxAddresses; ++i)
    for (unsigned f = 0; f < LoginThrottle::kFreeFailures; ++f) full.failed(fmt::format("a{}", i), t0);
  for (int i = 0; i < 100; ++i) {
    full.failed(fmt::format("new{}", i), t0 + 1s);
    ASSERT_GT(full.delay_for("a0", t0 + 1s).count(), 0);
  }
  EXPECT_EQ(full.recorded(), LoginThrottle::kMaxAddresses);
  // Past the window the old records make room again.
  full.failed("late", t0 + LoginThrottle::kWindow);
  EXPECT_EQ(full.recorded(), 1u);
}

TEST_F(AuthTest, RepeatedFailedLoginsStayInvalidCredentials) {
  const std::string bad = R"({"username":"admin","password":"guess"})";
  for (unsigned i = 0; i < LoginThrottle::kFreeFailures; ++i) EXPECT_EQ(serve("POST", "/api/auth", bad).status, 401u);
  EXPECT_GT(ctx_.login_throttle->delay_for("127.0.0.1").count(), 0);
  auto slowed = serve("POST", "/api/auth", bad);
  EXPECT_EQ(slowed.status, 401u);
  EXPECT_EQ(body_of(slowed), R"({"message":"Invalid credentials"})");
  // The right password still gets in, and clears the address.
  EXPECT_EQ(serve("POST", "/api/auth", R"({"username":"admin","password":"secret-pass"})").status, 200u);
  EXPECT_EQ(ctx_.login_throttle->delay_for("127.0.0.1").count(), 0);
  auto rows = system_rows(LoginThrottle::kFreeFailures + 2);
  EXPECT_EQ(static_cast<unsigned>(std::ranges::count(rows, std::string("WARN Admin login failed from IP 127.0.0.1"))),
            LoginThrottle::kFreeFailures + 1);
}

TEST_F(AuthTest, LogLines) {
  serve("POST", "/api/auth", R"({"username":"nobody","password":"x"})");
  EXPECT_EQ(lines_starting("Failed login attempt"),
            (std::vector<std::string>{"debug|Failed login attempt for user nobody from IP 127.0.0.1"}));
  login();
  EXPECT_EQ(lines_starting("Successful login"), (std::vector<std::string>{"debug|Successful login for user admin"}));
  serve("POST", "/api/logout");
  EXPECT_EQ(lines_starting("Logout request"), (std::vector<std::string>{"debug|Logout request from IP 127.0.0.1"}));
  settings([](config::Settings& s) {
    s.restrict_ip = true;
    s.allowed_ips = {};
  });
  serve("POST", "/api/auth", R"({"username":"admin","password":"secret-pass"})");
  EXPECT_EQ(lines_starting("Login attempt denied"),
            (std::vector<std::string>{"debug|Login attempt denied for IP 127.0.0.1: not in allowed_ips"}));
}

}  // namespace
}  // namespace pelorin::admin::test
