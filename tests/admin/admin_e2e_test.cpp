// The admin API of the real binary: login, the session filter in front of every
// guarded route, the address allow-list, the rejection replies, the viewer session
// routes, traffic and certificate status, the server restart, and login guessing
// from many addresses.
#include <gtest/gtest.h>
#include <thread>
#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <unistd.h>
#include <sys/socket.h>
#include <poll.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "admin/auth.hpp"
#include "harness/admin_client.hpp"
#include "harness/harness.hpp"

namespace pelorin::test {
namespace {

using namespace std::chrono_literals;

class AdminE2e : public ::testing::Test {
 protected:
  void start(const nlohmann::json& settings) {
    server.write_settings(settings);
    server.start();
    ASSERT_TRUE(server.wait_for_admin_port()) << server.output();
  }
  ServerProcess server;
};

TEST_F(AdminE2e, LoginSessionCheckAndLogout) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  ASSERT_NO_FATAL_FAILURE(start(server.base_settings()));

  auto check = [&](const std::string& cookie) {
    Headers h;
    if (!cookie.empty()) h.emplace_back("Cookie", cookie);
    return admin_request(server, "GET", "/api/check_auth", std::nullopt, h).body;
  };
  EXPECT_EQ(check(""), R"({"authenticated":false})");

  auto bad = http_post_json(server.admin_url("/api/auth"), {{"username", "admin"}, {"password", "wrong"}});
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.body, R"({"message":"Invalid credentials"})");
  auto broken = admin_request(server, "POST", "/api/auth", R"({"username":"admin"})");
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.body, R"({"details":"Request body deserialize error: missing field `password` at line 1 column 20","message":"Invalid JSON body"})");

  auto ok = http_post_json(server.admin_url("/api/auth"), {{"username", "admin"}, {"password", "test-password"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"status":"success"})");
  EXPECT_EQ(ok.header("content-type").value_or(""), "application/json");
  EXPECT_EQ(ok.header("cache-control").value_or(""), "no-store");
  const auto set = ok.header("set-cookie").value_or("");
  EXPECT_TRUE(set.ends_with("; Path=/; HttpOnly; Max-Age=86400; SameSite=Strict")) << set;
  const auto cookie = set.substr(0, set.find(';'));
  EXPECT_EQ(check(cookie), R"({"authenticated":true})");

  auto out = admin_request(server, "POST", "/api/logout", std::nullopt, {{"Cookie", cookie}});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.header("set-cookie").value_or(""), "session_id=; Path=/; HttpOnly; Max-Age=0; SameSite=Strict");
  EXPECT_EQ(check(cookie), R"({"authenticated":false})");

  SqliteReader db(server.db_path());
  EXPECT_TRUE(eventually(
      [&] {
        return db.count("system_logs", "level = 'WARN' AND message = 'Admin login failed from IP 127.0.0.1'") == 1 &&
               db.count("system_logs", "level = 'INFO' AND message = 'Admin login successful from IP 127.0.0.1'") == 1 &&
               db.count("system_logs", "level = 'INFO' AND message = 'Admin logout from IP 127.0.0.1'") == 1;
      },
      10s));
  EXPECT_TRUE(server.wait_for_log("Incoming API request: method=POST, url=http://127.0.0.1:" +
                                  std::to_string(server.ports().admin) + "/api/logout, ip=127.0.0.1:"));
}

// Each group of the route table adds its guarded rows here.
struct GuardedRow {
  const char* method;
  const char* path;
  const char* body;  // sent as it is: the filter runs before any body is read
};
const std::vector<GuardedRow> kGuardedRows = {
    {"GET", "/api/sessions", nullptr},
    {"POST", "/api/toggle_session", "{"},
    {"POST", "/api/session/logs/all", "{"},
    {"POST", "/api/restart_server", nullptr},
    {"GET", "/api/traffic/stats", nullptr},
    {"POST", "/api/traffic/reset", nullptr},
    {"GET", "/api/ssl/status", nullptr},
};

TEST_F(AdminE2e, EveryGuardedRouteRedirectsToLoginWithoutASession) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  auto settings = server.base_settings();
  settings["admin_path"] = "/panel/";
  ASSERT_NO_FATAL_FAILURE(start(settings));
  const auto cookie = login(server);
  ASSERT_FALSE(cookie.empty());
  for (const auto& row : kGuardedRows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.path);
    for (const std::string& sent : {std::string(), std::string("session_id=") + std::string(36, 'f')}) {
      Headers h;
      if (!sent.empty()) h.emplace_back("Cookie", sent);
      auto r = admin_request(server, row.method, row.path,
                             row.body ? std::optional<std::string>(row.body) : std::nullopt, h);
      EXPECT_EQ(r.status, 302);
      EXPECT_EQ(r.body, R"({"message":"Redirect to login"})");
      EXPECT_EQ(r.header("location").value_or(""), "/panel/login");
    }
    // The wrong method is refused before the session is looked at.
    auto wrong = admin_request(server, "DELETE", row.path, std::nullopt, {{"Cookie", cookie}});
    EXPECT_EQ(wrong.status, 500);
    EXPECT_TRUE(wrong.body.starts_with(R"({"message":"Internal Server Error: )")) << wrong.body;
  }
}

// The rejection handler's mapping as the real server answers it.
TEST_F(AdminE2e, RefusalReplies) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  ASSERT_NO_FATAL_FAILURE(start(server.base_settings()));
  const auto cookie = login(server);
  ASSERT_FALSE(cookie.empty());
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::optional<std::string> body;
    bool with_cookie;
    int status;
    std::string reply;  // whole body, or a prefix ending in "*"
  };
  const std::vector<Case> cases = {
      {"unknown path", "GET", "/api/doesnotexist", std::nullopt, true, 404, R"({"message":"Not Found"})"},
      {"further segment", "GET", "/api/sessions/x", std::nullopt, true, 404, R"({"message":"Not Found"})"},
      {"method mismatch", "GET", "/api/logout", std::nullopt, true, 500,
       R"x({"message":"Internal Server Error: Rejection([MethodNotAllowed])"})x"},
      {"no session", "GET", "/api/sessions", std::nullopt, false, 302, R"({"message":"Redirect to login"})"},
      {"body not JSON", "POST", "/api/toggle_session", "stream=x", true, 400,
       R"({"details":"Request body deserialize error: expected value at line 1 column 1","message":"Invalid JSON body"})"},
      {"body of the wrong shape", "POST", "/api/session/logs/all", R"({"hours":1.5})", true, 400,
       R"({"details":"Request body deserialize error: invalid type: floating point `1.5`, expected i64 at line 1 column 12","message":"Invalid JSON body"})"},
      {"handler refusal", "POST", "/api/toggle_session", R"({"stream_name":"news","session_id":"nope"})", true, 500,
       R"({"message":"Internal Server Error: No session found for stream news and session_id nope"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h;
    if (c.with_cookie) h.emplace_back("Cookie", cookie);
    auto r = admin_request(server, c.method, c.path, c.body, h);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
    EXPECT_EQ(r.body, c.reply);
  }
  // A body in another content type is refused before it is read.
  auto typed = http_request({.method = "POST",
                             .url = server.admin_url("/api/auth"),
                             .headers = {{"Content-Type", "text/plain"}},
                             .body = R"({"username":"admin","password":"test-password"})"});
  EXPECT_EQ(typed.status, 500);
  EXPECT_TRUE(typed.body.starts_with(R"x({"message":"Internal Server Error: Rejection([UnsupportedMediaType)x"))
      << typed.body;
  EXPECT_TRUE(server.wait_for_log("Unhandled custom rejection: No session found for stream news and session_id nope"));
}

// Sends a request head (and what body it is given) on a fresh connection and returns
// what the server answers within `wait` ("" when nothing came).
std::string raw_exchange(std::uint16_t port, const std::string& head, Duration wait = 10s) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until && out.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// Shipped defaults: a request without a session may send a login form's worth of
// body, and one that declares more is refused before any of it is read; a logged-in
// one may send a large body. HEAD on a guarded route answers as GET without a body.
TEST_F(AdminE2e, BodiesHeadAndConcurrentLogins) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  ASSERT_NO_FATAL_FAILURE(start(server.base_settings()));
  const auto cookie = login(server);
  ASSERT_FALSE(cookie.empty());
  const auto port = server.ports().admin;

  // The body never comes: only a refusal from the head alone answers within the wait.
  for (const std::string path : {"/api/auth", "/api/nowhere", "/api/streams/add"}) {
    SCOPED_TRACE(path);
    const auto reply = raw_exchange(port, "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                          "Content-Length: 7900000\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 413")) << reply;
  }
  // With a session the same declared body is read (the head alone gets no reply).
  EXPECT_EQ(raw_exchange(port, "POST /api/streams/add HTTP/1.1\r\nHost: x\r\nCookie: " + cookie +
                                   "\r\nContent-Type: application/json\r\nContent-Length: 7900000\r\n\r\n",
                         2s),
            "");
  // A large body of a logged-in administrator reaches its route.
  std::string big = "[" + std::string(2 * 1024 * 1024, ' ') + "]";
  auto large = admin_request(server, "POST", "/api/streams/add", big, {{"Cookie", cookie}});
  EXPECT_EQ(large.status, 200) << large.body;
  EXPECT_EQ(large.body, "Successfully added 0 stream(s)");
  // A small body without a session still reaches the login.
  auto bad = http_post_json(server.admin_url("/api/auth"), {{"username", "admin"}, {"password", "wrong"}});
  EXPECT_EQ(bad.status, 401);

  // HEAD answers as GET would, without a body.
  for (const std::string path : {"/api/broadcast_status", "/api/settings", "/api/check_auth"}) {
    SCOPED_TRACE(path);
    auto get = admin_request(server, "GET", path, std::nullopt, {{"Cookie", cookie}});
    auto head = admin_request(server, "HEAD", path, std::nullopt, {{"Cookie", cookie}});
    EXPECT_EQ(head.status, get.status);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("content-type"), get.header("content-type"));
  }
  auto anon_head = admin_request(server, "HEAD", "/api/broadcast_status");
  EXPECT_EQ(anon_head.status, 302);

  // Failed logins from one address, then many at once: they go one at a time, the
  // others are refused with 429 instead of sharing one wait.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(http_post_json(server.admin_url("/api/auth"), {{"username", "admin"}, {"password", "wrong"}}).status, 401);
  constexpr int kParallel = 20;
  std::vector<int> statuses(kParallel, 0);
  std::vector<std::thread> tries;
  for (int i = 0; i < kParallel; ++i)
    tries.emplace_back([&, i] {
      statuses[i] = http_post_json(server.admin_url("/api/auth"), {{"username", "admin"}, {"password", "wrong"}}, 60s)
                        .status;
    });
  for (auto& t : tries) t.join();
  const auto checked = std::count(statuses.begin(), statuses.end(), 401);
  const auto refused = std::count(statuses.begin(), statuses.end(), 429);
  EXPECT_EQ(checked + refused, kParallel);
  EXPECT_GE(checked, 1);
  EXPECT_GE(refused, 1) << "parallel attempts all got their guess checked";
}

// Login guessing from 200 loopback addresses at once: the guesses the server checks
// stay under its own bound at every moment, while the administrator logs in and lists
// the channels.
TEST(LoginThrottleE2e, GuessesFromManyAddressesStayUnderTheServerBound) {
  using admin::LoginThrottle;
  using Clock = std::chrono::steady_clock;
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  ServerProcess server;
  server.write_settings(server.base_settings());
  server.start();
  ASSERT_TRUE(server.wait_for_admin_port()) << server.output();
  ASSERT_FALSE(login(server).empty());  // the administrator's own address has logged in before

  constexpr int kAddresses = 200;
  constexpr auto kRun = 20s;
  std::mutex mu;
  std::vector<Clock::duration> checked;  // when each 401 arrived, from the start
  std::atomic<int> refused{0}, other{0};
  const auto start = Clock::now();
  std::vector<std::thread> guessers;
  for (int a = 0; a < kAddresses; ++a)
    guessers.emplace_back([&, a] {
      HttpRequest req;
      req.method = "POST";
      req.url = server.admin_url("/api/auth");
      req.headers = {{"Content-Type", "application/json"}};
      req.local_address = "127.0.0." + std::to_string(2 + a);
      req.timeout = 60s;
      for (int n = 0; Clock::now() - start < kRun && n < 10'000; ++n) {
        req.body = R"({"username":"admin","password":"guess-)" + std::to_string(a) + "-" + std::to_string(n) + "\"}";
        const auto r = http_request(req);
        if (r.status == 401) {
          std::lock_guard lock(mu);
          checked.push_back(Clock::now() - start);
        } else if (r.status == 429) {
          ++refused;
          std::this_thread::sleep_for(100ms);  // a client backing off, not a wait for the server
        } else {
          ++other;
          std::this_thread::sleep_for(100ms);
        }
      }
    });

  // The administrator, meanwhile: logs in and lists the channels, every time.
  int rounds = 0;
  while (Clock::now() - start < kRun) {
    const auto cookie = login(server, "127.0.0.1");
    EXPECT_FALSE(cookie.empty()) << "the administrator was locked out in round " << rounds;
    const auto list = admin_request(server, "GET", "/api/streams", std::nullopt, {{"Cookie", cookie}});
    EXPECT_EQ(list.status, 200) << list.error << list.body;
    if (cookie.empty() || list.status != 200) break;
    ++rounds;
    std::this_thread::sleep_for(1s);
  }
  for (auto& t : guessers) t.join();
  EXPECT_GE(rounds, 5);

  std::printf("guesses checked in %lld s from %d addresses: %zu (refused %d)\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kRun).count()), kAddresses,
              checked.size(), refused.load());
  std::ranges::sort(checked);
  ASSERT_FALSE(checked.empty());
  // Each checked guess, in the order they came: never more than the burst plus one per
  // interval since the start (and one more for a reply under way at the start).
  for (std::size_t k = 0; k < checked.size(); ++k)
    ASSERT_LE(k + 1, LoginThrottle::kServerBurst + static_cast<std::size_t>(checked[k] / LoginThrottle::kServerInterval) + 2)
        << "guess " << k + 1 << " checked at " << std::chrono::duration_cast<std::chrono::milliseconds>(checked[k]).count()
        << " ms";
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(other.load(), 0);
  // Every checked guess left its system-log row, and no more.
  EXPECT_TRUE(eventually(
      [&] { return system_rows_starting(server, "WARN", "Admin login failed from IP 127.0.0.") ==
                   static_cast<std::int64_t>(checked.size()); },
      10s))
      << system_rows_starting(server, "WARN", "Admin login failed from IP 127.0.0.");
}

// A restart, then 30 guessing addresses, each asking again the moment it is answered:
// the administrator's address that logged in before the restart logs in within 5 s in
// every round, and an address new to the server in 19 of 20 at least.
TEST(LoginThrottleE2e, AfterARestartACrowdOfGuessersDoesNotLockTheAdministratorOut) {
  using Clock = std::chrono::steady_clock;
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  ServerProcess server;
  server.write_settings(server.base_settings());
  server.start();
  ASSERT_TRUE(server.wait_for_admin_port()) << server.output();
  ASSERT_FALSE(login(server, "127.0.0.1").empty());
  const auto kept = read_file(server.data_dir() / "admin_logins.json");
  EXPECT_NE(kept.find("\"127.0.0.1\""), std::string::npos) << kept;
  EXPECT_EQ(kept.find("test-password"), std::string::npos);
  server.stop();
  server.start();
  ASSERT_TRUE(server.wait_for_admin_port()) << server.output();

  constexpr int kCrowd = 30;
  std::atomic<bool> done{false};
  std::array<std::atomic<int>, kCrowd> checked{};
  std::atomic<long> answered{0}, other{0};
  std::vector<std::thread> guessers;
  for (int a = 0; a < kCrowd; ++a)
    guessers.emplace_back([&, a] {
      HttpRequest req;
      req.method = "POST";
      req.url = server.admin_url("/api/auth");
      req.headers = {{"Content-Type", "application/json"}};
      req.local_address = "127.0.1." + std::to_string(1 + a);
      req.timeout = 60s;
      for (int n = 0; !done; ++n) {
        req.body = R"({"username":"admin","password":"guess-)" + std::to_string(n) + "\"}";
        const auto r = http_request(req);
        ++answered;
        if (r.status == 401) ++checked[a];
        else if (r.status != 429) ++other;
      }
    });
  struct Stop {
    std::atomic<bool>& done;
    std::vector<std::thread>& threads;
    ~Stop() {
      done = true;
      for (auto& t : threads) t.join();
    }
  } stop{done, guessers};

  // The crowd at work: every one of its addresses has had a guess checked.
  const auto crowd_start = Clock::now();
  ASSERT_TRUE(eventually([&] { return std::ranges::all_of(checked, [](const auto& c) { return c > 0; }); }, 180s));
  const long answered_before = answered;
  const auto rounds_start = Clock::now();

  constexpr int kRounds = 20;
  int known_in_time = 0, new_in_time = 0;
  Clock::duration known_worst{}, new_worst{};
  for (int round = 0; round < kRounds; ++round) {
    auto timed_login = [&](const std::string& from, Clock::duration& worst) {
      const auto t0 = Clock::now();
      const bool ok = !login(server, from).empty();
      const auto took = Clock::now() - t0;
      worst = std::max(worst, took);
      return ok && took <= 5s;
    };
    if (timed_login("127.0.0.1", known_worst)) ++known_in_time;
    if (timed_login("127.0.2." + std::to_string(1 + round), new_worst)) ++new_in_time;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - rounds_start).count();
  const long answers = answered - answered_before;
  std::printf("crowd of %d: first checks took %.1f s; %.0f answers/s during the rounds; known address %d/%d "
              "(worst %lld ms), new address %d/%d (worst %lld ms)\n",
              kCrowd, std::chrono::duration<double>(rounds_start - crowd_start).count(), answers / seconds,
              known_in_time, kRounds, static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(known_worst).count()),
              new_in_time, kRounds, static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(new_worst).count()));
  EXPECT_EQ(known_in_time, kRounds);
  EXPECT_GE(new_in_time, kRounds - 1);
  EXPECT_GT(answers / seconds, 100.0) << "the crowd was not polling";
  EXPECT_EQ(other.load(), 0);
}

// restrict_ip from a second loopback address: its connections are closed at accept,
// before they hold anything, whatever they carry (a login, a malformed body, a session
// issued to an allowed address); the allowed address is served.
TEST_F(AdminE2e, RestrictIpRefusesAddressesNotListed) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  auto settings = server.base_settings();
  settings["restrict_ip"] = true;
  settings["allowed_ips"] = {"127.0.0.1", "10.0.0.0/8"};
  ASSERT_NO_FATAL_FAILURE(start(settings));

  auto from = [&](const char* address, std::string method, std::string_view path, std::optional<std::string> body,
                  Headers h = {}) { return admin_request(server, std::move(method), path, std::move(body), std::move(h), address); };
  const std::string credentials = R"({"username":"admin","password":"test-password"})";
  auto refused = from("127.0.0.2", "POST", "/api/auth", credentials);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.status, 0) << refused.body;
  EXPECT_FALSE(refused.header("set-cookie"));
  EXPECT_EQ(from("127.0.0.2", "POST", "/api/auth", "{").status, 0);

  const auto cookie = login(server, "127.0.0.1");
  ASSERT_FALSE(cookie.empty());
  EXPECT_EQ(from("127.0.0.1", "GET", "/api/traffic/stats", std::nullopt, {{"Cookie", cookie}}).status, 200);
  EXPECT_EQ(from("127.0.0.2", "GET", "/api/traffic/stats", std::nullopt, {{"Cookie", cookie}}).status, 0);
  EXPECT_EQ(from("127.0.0.2", "GET", "/api/check_auth", std::nullopt, {{"Cookie", cookie}}).status, 0);
  EXPECT_EQ(from("127.0.0.1", "GET", "/api/check_auth", std::nullopt, {{"Cookie", cookie}}).body,
            R"({"authenticated":true})");
}

// A flood of refused requests without a session: the warning is written once per
// interval, and the lines with their counts stand for every refusal.
TEST_F(AdminE2e, RefusalFloodWritesALinePerCauseAndInterval) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  ASSERT_NO_FATAL_FAILURE(start(server.base_settings()));
  const std::string line = "Unhandled custom rejection: Not authenticated";
  const auto flood_start = std::chrono::steady_clock::now();
  int sent = 0;
  for (; sent < 2000; ++sent) ASSERT_EQ(admin_request(server, "GET", "/api/streams").status, 302);
  const auto flood_took = std::chrono::steady_clock::now() - flood_start;
  // The line for a cause is written at most every 10 s, so 10 s after the flood's last
  // refusal the next one is written with the count of all that were folded.
  const std::regex folded(R"(Unhandled custom rejection: Not authenticated \((\d+) more since the last line\))");
  std::this_thread::sleep_for(std::chrono::milliseconds(10'500));
  ASSERT_EQ(admin_request(server, "GET", "/api/streams").status, 302);
  ++sent;
  std::size_t lines = 0, stood_for = 0;
  auto count_lines = [&] {
    const auto log = server.log_text();
    lines = count_occurrences(log, line);
    stood_for = lines;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), folded); it != std::sregex_iterator(); ++it)
      stood_for += std::stoul((*it)[1]);
    return stood_for >= static_cast<std::size_t>(sent);
  };
  ASSERT_TRUE(eventually(count_lines, 30s)) << stood_for << " of " << sent;
  std::printf("%d refusals in %lld ms written as %zu lines\n", sent,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(flood_took).count()), lines);
  EXPECT_EQ(stood_for, static_cast<std::size_t>(sent));
  const auto whole = std::chrono::steady_clock::now() - flood_start;
  EXPECT_LE(lines, static_cast<std::size_t>(whole / 10s) + 1);
}

// Over TLS the session cookie is Secure; the certificate status sees the files.
TEST_F(AdminE2e, TlsAdminListener) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  server.write_tls_certificate("127.0.0.1", 60);
  ASSERT_NO_FATAL_FAILURE(start(server.base_settings()));
  const std::string base = "https://127.0.0.1:" + std::to_string(server.ports().admin);
  auto ok = http_request({.method = "POST",
                          .url = base + "/api/auth",
                          .headers = {{"Content-Type", "application/json"}},
                          .body = R"({"username":"admin","password":"test-password"})"});
  ASSERT_EQ(ok.status, 200) << ok.error << ok.body;
  const auto set = ok.header("set-cookie").value_or("");
  EXPECT_TRUE(set.ends_with("; Max-Age=86400; SameSite=Strict; Secure")) << set;
  const auto cookie = set.substr(0, set.find(';'));
  auto status = http_request({.url = base + "/api/ssl/status", .headers = {{"Cookie", cookie}}});
  ASSERT_EQ(status.status, 200) << status.body;
  auto j = status.json();
  EXPECT_EQ(j["has_certificate"], true);
  EXPECT_EQ(j["issuer"], "127.0.0.1");
  EXPECT_TRUE(j["days_until_expiry"] == 59 || j["days_until_expiry"] == 60) << status.body;
  EXPECT_EQ(j["port_80_available"], false);
  auto out = http_request({.method = "POST", .url = base + "/api/logout", .headers = {{"Cookie", cookie}}});
  EXPECT_EQ(out.header("set-cookie").value_or(""), "session_id=; Path=/; HttpOnly; Max-Age=0; SameSite=Strict; Secure");
}

// A directory for PATH holding what the launcher needs (mkdir, mount) and, when
// given, a stand-in systemctl that appends its arguments to `record` and exits
// with the code read from `code`. The real systemctl is never on this PATH.
std::filesystem::path restart_bin(const TempDir& dir, bool with_systemctl) {
  const auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  for (const char* tool : {"mkdir", "mount"}) std::filesystem::create_symlink(std::string("/bin/") + tool, bin / tool);
  if (with_systemctl) {
    write_file(dir.path() / "code", "1\n");
    write_file(bin / "systemctl", "#!/bin/sh\necho \"$@\" >> '" + (dir.path() / "record").string() + "'\nread code < '" +
                                      (dir.path() / "code").string() + "'\nexit $code\n");
    std::filesystem::permissions(bin / "systemctl", std::filesystem::perms::owner_all);
  }
  return bin;
}

std::vector<std::string> recorded_runs(const TempDir& dir) {
  std::vector<std::string> out;
  std::ifstream in(dir.path() / "record");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A server whose PATH is restart_bin(), logged in.
class AdminRestartE2e : public ::testing::Test {
 protected:
  void start(bool with_systemctl) {
    server = std::make_unique<ServerProcess>(ServerOptions{.env = {{"PATH", restart_bin(dir, with_systemctl).string()}}});
    server->write_settings(server->base_settings());
    server->start();
    ASSERT_TRUE(server->wait_for_admin_port()) << server->output();
    cookie = login(*server);
    ASSERT_FALSE(cookie.empty());
  }
  HttpResponse restart() {
    return admin_request(*server, "POST", "/api/restart_server", std::nullopt, {{"Cookie", cookie}});
  }
  TempDir dir{"pelorin-restart"};
  std::unique_ptr<ServerProcess> server;
  std::string cookie;
};

TEST_F(AdminRestartE2e, RunsSystemctlOnceAtATime) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  ASSERT_NO_FATAL_FAILURE(start(true));
  EXPECT_EQ(admin_request(*server, "GET", "/api/restart_server", std::nullopt, {{"Cookie", cookie}}).status, 500);
  EXPECT_EQ(admin_request(*server, "POST", "/api/restart_server").status, 302);

  // Two requests in quick succession: both answered, one run.
  for (int i = 0; i < 2; ++i) {
    auto r = restart();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
    EXPECT_EQ(r.body, R"({"message":"Server restart initiated","status":"success"})");
  }
  ASSERT_TRUE(eventually(
      [&] {
        return system_rows(*server, "ERROR", "Server restart command failed with status: exit status: 1") == 1;
      },
      20s));
  EXPECT_EQ(recorded_runs(dir), std::vector<std::string>{"restart pelorin"});
  EXPECT_EQ(system_rows(*server, "INFO", "Server restart initiated from IP 127.0.0.1"), 1);
  EXPECT_EQ(system_rows(*server, "INFO", "Executing systemctl restart pelorin command"), 1);
  EXPECT_TRUE(server->wait_for_log("Server restart request from IP 127.0.0.1"));

  // Once that run has ended, the next request runs the command again.
  write_file(dir.path() / "code", "0\n");
  EXPECT_EQ(restart().status, 200);
  ASSERT_TRUE(eventually([&] { return recorded_runs(dir).size() == 2; }, 20s));
  EXPECT_TRUE(server->wait_for_log("Server restart command executed successfully"));
  EXPECT_EQ(system_rows_starting(*server, "ERROR", "Server restart command failed"), 1);
  EXPECT_TRUE(server->running());
}

TEST_F(AdminRestartE2e, MissingSystemctlIsReported) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  ASSERT_NO_FATAL_FAILURE(start(false));
  EXPECT_EQ(restart().status, 200);
  EXPECT_TRUE(eventually(
      [&] { return system_rows_starting(*server, "ERROR", "Failed to execute server restart command: ") == 1; }, 20s));
  EXPECT_TRUE(server->running());
}

}  // namespace
}  // namespace pelorin::test
