// The admin API of the real binary: login, the session filter in front of every
// guarded route, the address allow-list, the rejection replies, the viewer session
// routes, traffic and certificate status, and the server restart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/harness.hpp"

namespace pelorin::test {
namespace {

using namespace std::chrono_literals;

HttpResponse admin_request(const ServerProcess& server, std::string method, std::string_view path,
                           std::optional<std::string> body = std::nullopt, Headers headers = {}) {
  HttpRequest req;
  req.method = std::move(method);
  req.url = server.admin_url(path);
  req.body = std::move(body);
  req.headers = std::move(headers);
  if (req.body) req.headers.emplace_back("Content-Type", "application/json");
  return http_request(req);
}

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

}  // namespace
}  // namespace pelorin::test
