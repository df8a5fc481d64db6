// Admin logins in-process: login, logout and the session check, the session filter
// in front of a guarded route, the address allow-list, session lifetime and the
// slowing of repeated failed logins.
#include <algorithm>
#include <regex>

#include "db/db_test_support.hpp"
#include "harness/files.hpp"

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

// Parties asking for the server-wide turn the way the login does: each holds at most
// one ticket, polls it when next_poll says, and asks again `pause` after its answer.
// Time is virtual, moved on in steps of 1 ms.
class TurnSimulation {
 public:
  using Clock = LoginThrottle::Clock;
  struct Party {
    std::string ip;
    Clock::duration pause;  // between an answer and the next ask
    std::optional<Clock::time_point> asks_from;  // first ask; nullopt: not yet
    std::uint64_t ticket = 0;
    Clock::time_point asked, next_ask, next_poll;
    std::vector<Clock::duration> granted_after;  // per granted ask: how long it waited
    std::size_t refused = 0;
  };

  explicit TurnSimulation(LoginThrottle& t) : t_(t), t0_(Clock::now()), now_(t0_) {}

  std::size_t add(std::string ip, Clock::duration pause, Clock::duration from = {}) {
    parties_.push_back(Party{.ip = std::move(ip), .pause = pause, .asks_from = t0_ + from});
    parties_.back().next_ask = t0_ + from;
    return parties_.size() - 1;
  }

  // Runs until `until` after the start; `each_step` is called after every step.
  template <class F>
  void run(Clock::duration until, F&& each_step) {
    for (; now_ < t0_ + until; now_ += std::chrono::milliseconds(1)) {
      for (auto& p : parties_) step(p);
      each_step();
    }
  }

  Party& party(std::size_t i) { return parties_[i]; }
  const std::vector<Party>& parties() const { return parties_; }
  const std::vector<Clock::time_point>& grants() const { return grants_; }
  Clock::time_point start() const { return t0_; }
  Clock::time_point now() const { return now_; }

 private:
  void answered(Party& p, LoginThrottle::Turn turn) {
    using Turn = LoginThrottle::Turn;
    p.ticket = 0;
    p.next_ask = now_ + p.pause;
    if (turn == Turn::granted) {
      p.granted_after.push_back(now_ - p.asked);
      grants_.push_back(now_);
    } else {
      ++p.refused;
    }
  }
  void step(Party& p) {
    using Turn = LoginThrottle::Turn;
    if (p.ticket != 0) {
      if (now_ < p.next_poll) return;
      const Turn turn = t_.poll_turn(p.ticket, now_);
      if (turn == Turn::waiting) {
        p.next_poll = std::max(t_.next_poll(p.ticket, now_), now_ + std::chrono::milliseconds(1));
        return;
      }
      answered(p, turn);
      return;
    }
    if (now_ < p.next_ask) return;
    p.asked = now_;
    const auto ticket = t_.ask_turn(p.ip, now_);
    if (ticket.turn != Turn::waiting) return answered(p, ticket.turn);
    p.ticket = ticket.id;
    p.next_poll = std::max(t_.next_poll(p.ticket, now_), now_ + std::chrono::milliseconds(1));
  }

  LoginThrottle& t_;
  Clock::time_point t0_, now_;
  std::vector<Party> parties_;
  std::vector<Clock::time_point> grants_;
};

// A crowd of 200 parties asking again the moment they are answered (a refusal is
// answered at once, so each polls about a thousand times a second): the checks the
// whole server grants never exceed its burst plus one per interval, at any moment;
// a refusal takes nothing; no wait passes its deadline.
TEST(LoginThrottleTest, ServerWideBoundHoldsForManyAddresses) {
  using namespace std::chrono_literals;
  auto t = std::make_shared<LoginThrottle>();
  TurnSimulation sim(*t);
  for (int a = 0; a < 200; ++a) sim.add(fmt::format("198.51.100.{}", a), 0ms);
  sim.run(30s, [&] {
    ASSERT_LE(t->waiting(), LoginThrottle::kMaxWaiting);
    ASSERT_LE(sim.grants().size(),
              LoginThrottle::kServerBurst + static_cast<std::size_t>((sim.now() - sim.start()) / LoginThrottle::kServerInterval) + 1)
        << "at " << std::chrono::duration_cast<std::chrono::milliseconds>(sim.now() - sim.start()).count() << " ms";
  });
  std::size_t refused = 0;
  for (const auto& p : sim.parties()) {
    refused += p.refused;
    for (auto waited : p.granted_after) EXPECT_LE(waited, LoginThrottle::kMaxServerWait) << p.ip;
  }
  EXPECT_GT(refused, 100'000u);
  EXPECT_GE(sim.grants().size(), 48u);  // the budget is used, not withheld
}

// The turns go round the waiting parties: with a crowd of 50 polling as fast as it is
// answered, every party of it is checked in turn (none twice before another once),
// and a new party, or one that asks less often than the crowd goes round (a person
// rather than a script), is served at the next free turn every time.
TEST(LoginThrottleTest, TheServerWideTurnIsSharedFairly) {
  using namespace std::chrono_literals;
  auto t = std::make_shared<LoginThrottle>();
  TurnSimulation sim(*t);
  constexpr int kCrowd = 50;
  for (int a = 0; a < kCrowd; ++a) sim.add(fmt::format("198.51.100.{}", a), 0ms);
  // Once the crowd has been checked: a new address every 7 s, and one address that
  // comes back every 70 s (the crowd goes round in about 57 s).
  std::vector<std::size_t> newcomers;
  for (int i = 0; i < 12; ++i) newcomers.push_back(sim.add(fmt::format("203.0.113.{}", i), 1000s, 40s + i * 7s));
  const auto returning = sim.add("192.0.2.9", 70s, 43s);
  sim.run(130s, [&] {
    ASSERT_LE(sim.grants().size(),
              LoginThrottle::kServerBurst + static_cast<std::size_t>((sim.now() - sim.start()) / LoginThrottle::kServerInterval) + 1);
    // Round-robin: at every moment the crowd's counts of checks differ by one at most.
    std::size_t least = SIZE_MAX, most = 0;
    for (int a = 0; a < kCrowd; ++a) {
      least = std::min(least, sim.party(a).granted_after.size());
      most = std::max(most, sim.party(a).granted_after.size());
    }
    ASSERT_LE(most, least + 1) << "at " << std::chrono::duration_cast<std::chrono::milliseconds>(sim.now() - sim.start()).count() << " ms";
  });
  for (auto i : newcomers) {
    const auto& p = sim.party(i);
    SCOPED_TRACE(p.ip);
    ASSERT_EQ(p.granted_after.size(), 1u);
    EXPECT_EQ(p.refused, 0u);
    EXPECT_LE(p.granted_after[0], LoginThrottle::kServerInterval);
  }
  // Its last check is older than that of any of the crowd's parties: it goes first.
  const auto& back = sim.party(returning);
  EXPECT_EQ(back.refused, 0u);
  EXPECT_EQ(back.granted_after.size(), 2u);
  for (auto waited : back.granted_after) EXPECT_LE(waited, LoginThrottle::kServerInterval);
  for (int a = 0; a < kCrowd; ++a) EXPECT_GE(sim.party(a).granted_after.size(), 2u) << sim.party(a).ip;
}

// A full queue keeps the parties served longest ago; a newcomer that comes after them
// is refused at once and takes nothing; a wait ends at its deadline.
TEST(LoginThrottleTest, AFullTurnQueueAndItsDeadline) {
  using namespace std::chrono_literals;
  using Turn = LoginThrottle::Turn;
  auto t = std::make_shared<LoginThrottle>();
  const auto t0 = LoginThrottle::Clock::now();
  for (unsigned i = 0; i < LoginThrottle::kServerBurst; ++i)
    ASSERT_EQ(t->ask_turn(fmt::format("198.51.100.{}", i), t0).turn, Turn::granted);
  std::vector<std::uint64_t> waiting;
  for (std::size_t i = 0; i + 1 < LoginThrottle::kMaxWaiting; ++i) {
    auto ticket = t->ask_turn(fmt::format("203.0.113.{}", i), t0);
    ASSERT_EQ(ticket.turn, Turn::waiting);
    waiting.push_back(ticket.id);
  }
  const auto checked_before = t->ask_turn("198.51.100.0", t0);
  ASSERT_EQ(checked_before.turn, Turn::waiting);
  ASSERT_EQ(t->waiting(), LoginThrottle::kMaxWaiting);
  // Parties checked before, asking after it: nothing of the queue's is taken.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(t->ask_turn(fmt::format("198.51.100.{}", i % 20), t0 + 1ms).turn, Turn::refused);
  EXPECT_EQ(t->waiting(), LoginThrottle::kMaxWaiting);
  EXPECT_EQ(t->next_poll(waiting[0], t0), t0 + LoginThrottle::kServerInterval);
  // A party never checked takes the place of the one checked before; the next one
  // finds the queue full of parties like it that came first.
  auto late = t->ask_turn("192.0.2.50", t0 + 1ms);
  EXPECT_EQ(late.turn, Turn::waiting);
  EXPECT_EQ(t->ask_turn("192.0.2.51", t0 + 1ms).turn, Turn::refused);
  EXPECT_EQ(t->poll_turn(checked_before.id, t0 + 1ms), Turn::refused);
  EXPECT_EQ(t->waiting(), LoginThrottle::kMaxWaiting);
  // Each second the next in the queue, whoever polls.
  EXPECT_EQ(t->poll_turn(waiting[1], t0 + 1s), Turn::waiting);
  EXPECT_EQ(t->poll_turn(waiting[0], t0 + 1s), Turn::granted);
  EXPECT_EQ(t->poll_turn(waiting[1], t0 + 2s), Turn::granted);
  // Left, a ticket frees its place; past its deadline a wait is refused.
  t->leave_turn(late.id);
  EXPECT_EQ(t->waiting(), LoginThrottle::kMaxWaiting - 3);
  EXPECT_EQ(t->poll_turn(waiting[2], t0 + 3s), Turn::granted);
  EXPECT_EQ(t->poll_turn(waiting[3], t0 + LoginThrottle::kMaxServerWait + 1ms), Turn::refused);
  EXPECT_EQ(t->poll_turn(waiting[3], t0 + LoginThrottle::kMaxServerWait + 1ms), Turn::refused);  // collected
  EXPECT_EQ(t->waiting(), 0u);
}

// A party that logged in keeps only its own rule while the server's budget is spent
// by others, for as long as a session lives.
TEST(LoginThrottleTest, AnAddressThatLoggedInIsNotHeldByTheServerBound) {
  using Turn = LoginThrottle::Turn;
  auto t = std::make_shared<LoginThrottle>();
  const auto t0 = LoginThrottle::Clock::now();
  t->succeeded("192.0.2.7", t0);
  auto fill = [&](LoginThrottle::Clock::time_point at) {
    for (int i = 0; i < 1000; ++i) t->ask_turn(fmt::format("198.51.100.{}", i % 250), at);
  };
  fill(t0);
  EXPECT_EQ(t->ask_turn("198.51.100.1", t0).turn, Turn::refused);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(t->ask_turn("192.0.2.7", t0).turn, Turn::granted) << i;
  EXPECT_TRUE(t->known_address("192.0.2.7", t0));
  EXPECT_FALSE(t->known_address("192.0.2.8", t0));
  // Its own failures still slow it.
  for (unsigned i = 0; i < LoginThrottle::kFreeFailures; ++i) t->failed("192.0.2.7", t0);
  EXPECT_GT(t->delay_for("192.0.2.7", t0).count(), 0);
  // Once a session's lifetime has passed it waits like any other.
  const auto later = t0 + kAdminSessionLifetime;
  fill(later);
  EXPECT_FALSE(t->known_address("192.0.2.7", later));
  EXPECT_NE(t->ask_turn("192.0.2.7", later).turn, Turn::granted);
}

// A party is an IPv4 address or an IPv6 /64: its addresses share one record, one
// attempt at a time, one place among the known.
TEST(LoginThrottleTest, PartiesAreIpv4AddressesAndIpv6Slash64s) {
  struct Case {
    const char* ip;
    const char* party;
  };
  for (const auto& c : std::vector<Case>{{"192.0.2.1", "192.0.2.1"},
                                        {"::ffff:192.0.2.1", "192.0.2.1"},
                                        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
                                        {"2001:db8:1:2::", "2001:db8:1:2::/64"},
                                        {"::1", "::/64"},
                                        {"not an address", "not an address"}}) {
    EXPECT_EQ(LoginThrottle::party_of(c.ip), c.party) << c.ip;
  }
  auto t = std::make_shared<LoginThrottle>();
  const auto t0 = LoginThrottle::Clock::now();
  for (unsigned i = 0; i < LoginThrottle::kFreeFailures; ++i) t->failed(fmt::format("2001:db8:1:2::{:x}", i + 1), t0);
  EXPECT_GT(t->delay_for("2001:db8:1:2:ffff::9", t0).count(), 0);
  EXPECT_EQ(t->delay_for("2001:db8:1:3::1", t0).count(), 0);
  EXPECT_EQ(t->recorded(), 1u);
  auto first = t->begin("2001:db8:1:2::1");
  ASSERT_TRUE(first);
  EXPECT_FALSE(t->begin("2001:db8:1:2::2"));
  EXPECT_TRUE(t->begin("2001:db8:1:3::1"));
  t->succeeded("::ffff:192.0.2.5", t0);
  EXPECT_TRUE(t->known_address("192.0.2.5", t0));
  t->succeeded("2001:db8:9:9::1", t0);
  EXPECT_TRUE(t->known_address("2001:db8:9:9:aaaa::2", t0));
  EXPECT_FALSE(t->known_address("2001:db8:9:8::1", t0));
}

// The parties that logged in survive a restart through their file: written on a
// success, read by the next throttle; a damaged file is logged and ignored; the file
// and what is read from it are bounded.
TEST(LoginThrottleTest, KnownPartiesAreKeptInAFile) {
  using namespace std::chrono_literals;
  using Wall = LoginThrottle::WallClock;
  pelorin::test::TempDir dir("pelorin-known");
  const auto file = dir / "admin_logins.json";
  auto sink = std::make_shared<db::testing::CaptureSink>();
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("known-test", sink));
  struct Restore {
    std::shared_ptr<spdlog::logger> logger;
    ~Restore() { spdlog::set_default_logger(logger); }
  } restore{previous};

  {
    auto first = std::make_shared<LoginThrottle>(file);  // first start: no file, nothing logged
    EXPECT_TRUE(sink->lines().empty());
    first->succeeded("192.0.2.7");
    first->succeeded("2001:db8:1:2::5");
    first->save_known();
  }
  const std::string text = pelorin::test::read_file(file);
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ((std::filesystem::status(file).permissions() & std::filesystem::perms::all), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  {
    auto second = std::make_shared<LoginThrottle>(file);
    EXPECT_TRUE(second->known_address("192.0.2.7"));
    EXPECT_TRUE(second->known_address("2001:db8:1:2::77"));
    EXPECT_FALSE(second->known_address("192.0.2.8"));
    EXPECT_EQ(second->ask_turn("192.0.2.7").turn, LoginThrottle::Turn::granted);
  }

  // Damaged files: ignored as a whole, or entry by entry; logged either way.
  struct Damaged {
    const char* name;
    std::string text;
    std::size_t known;  // of 192.0.2.7 and 192.0.2.8
    const char* log;
  };
  const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(Wall::now().time_since_epoch()).count();
  const std::vector<Damaged> cases = {
      {"cut short", text.substr(0, text.size() / 2), 0, "Ignoring the known admin addresses in "},
      {"not utf-8", "\xff\xfe", 0, "Ignoring the known admin addresses in "},
      {"another shape", R"({"addresses":{"192.0.2.7":1}})", 0, "Ignoring the known admin addresses in "},
      {"too large", std::string(LoginThrottle::kMaxKnownFileSize + 1, ' '), 0, "Ignoring the known admin addresses in "},
      {"bad entries", fmt::format(R"({{"addresses":[{{"address":"192.0.2.7","last_login":{}}},{{"address":"192.0.2.300","last_login":{}}},)"
                                  R"({{"address":"2001:db8::1","last_login":{}}},{{"address":"192.0.2.8","last_login":"x"}},7]}})",
                                  now_s, now_s, now_s),
       1, "Skipped 4 unreadable entries of the known admin addresses in "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink->clear();
    pelorin::test::write_file(file, c.text);
    auto t = std::make_shared<LoginThrottle>(file);
    EXPECT_EQ(static_cast<std::size_t>(t->known_address("192.0.2.7")) + t->known_address("192.0.2.8"), c.known);
    ASSERT_EQ(sink->lines().size(), 1u);
    EXPECT_TRUE(sink->lines()[0].starts_with(std::string("warning|") + c.log)) << sink->lines()[0];
    // A later success rewrites it whole.
    t->succeeded("192.0.2.8");
    t->save_known();
    EXPECT_TRUE(std::make_shared<LoginThrottle>(file)->known_address("192.0.2.8"));
  }

  // Time on disk is wall-clock time: logins older than a session's lifetime are
  // dropped when read, one in the future counts as now; at most the newest 256.
  const auto wall = Wall::now();
  const auto now = LoginThrottle::Clock::now();
  nlohmann::json list = nlohmann::json::array();
  const auto at = [&](std::chrono::seconds ago) {
    return std::chrono::duration_cast<std::chrono::seconds>((wall - ago).time_since_epoch()).count();
  };
  list.push_back({{"address", "192.0.2.1"}, {"last_login", at(kAdminSessionLifetime + 1s)}});
  list.push_back({{"address", "192.0.2.2"}, {"last_login", at(kAdminSessionLifetime - 60s)}});
  list.push_back({{"address", "192.0.2.3"}, {"last_login", at(-3600s)}});
  for (int i = 0; i < 300; ++i) list.push_back({{"address", fmt::format("10.0.{}.{}", i / 256, i % 256)}, {"last_login", at(std::chrono::seconds(600 + i))}});
  auto t = std::make_shared<LoginThrottle>();
  auto loaded = t->load_known(nlohmann::json{{"addresses", list}}.dump(), wall, now);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->kept, LoginThrottle::kMaxTrusted);
  EXPECT_FALSE(t->known_address("192.0.2.1", now));
  EXPECT_FALSE(t->known_address("192.0.2.2", now));  // among the oldest, past the 256
  EXPECT_TRUE(t->known_address("192.0.2.3", now + kAdminSessionLifetime - 1s));
  EXPECT_TRUE(t->known_address("10.0.0.0", now));
  EXPECT_TRUE(t->known_address("10.0.0.254", now));
  EXPECT_FALSE(t->known_address("10.0.0.255", now));
  const auto back = nlohmann::json::parse(t->known_text(wall, now));
  EXPECT_EQ(back["addresses"].size(), LoginThrottle::kMaxTrusted);
  EXPECT_EQ(back["addresses"][0]["address"], "192.0.2.3");
  EXPECT_EQ(back["addresses"][0]["last_login"], at(0s));
  // Past the bound a new login takes the place of the oldest.
  t->succeeded("192.0.2.200", now);
  EXPECT_TRUE(t->known_address("192.0.2.200", now));
  EXPECT_FALSE(t->known_address("10.0.0.254", now));
  EXPECT_EQ(nlohmann::json::parse(t->known_text(wall, now))["addresses"].size(), LoginThrottle::kMaxTrusted);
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
