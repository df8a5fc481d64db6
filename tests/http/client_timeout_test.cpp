// Time limits of the HTTP client: up to the response head only, or for the whole exchange.
#include <gtest/gtest.h>

#include "http/client.hpp"
#include "http/client_test_server.hpp"

namespace pelorin::http {
namespace {

using namespace std::chrono_literals;
using testing::IoThreads;
using testing::ScriptServer;

class ClientTimeoutTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ScriptServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  Client make_client(ClientOptions options = {}) { return *Client::create(io_.executor(), std::move(options)); }

  static ScriptServer* server_;
  IoThreads io_;
};

ScriptServer* ClientTimeoutTest::server_ = nullptr;

TEST_F(ClientTimeoutTest, LimitsApplyToTheRightPartOfTheExchange) {
  struct Case {
    std::string name;
    std::string path;
    std::optional<Duration> client_timeout;
    std::optional<Duration> timeout;
    std::optional<Duration> head_timeout;
    std::optional<ClientErrorKind> failure;
    bool after_head = false;
    bool head_limit = false;  // the lapse is the request's own head limit
  };
  std::vector<Case> cases{
      {"late head beats the head limit", "/slow-head?ms=1500", {}, {}, 300ms, ClientErrorKind::timeout, false, true},
      {"late head beats the whole limit", "/slow-head?ms=1500", {}, 300ms, {}, ClientErrorKind::timeout, false},
      {"late head beats the client default", "/slow-head?ms=1500", 300ms, {}, {}, ClientErrorKind::timeout, false},
      // Head at once, body over 1 s: only a whole-exchange limit catches it.
      {"slow body within the head limit", "/slow-body?n=5&ms=200", {}, {}, 300ms, {}, false},
      {"slow body beats the whole limit", "/slow-body?n=10&ms=150", {}, 500ms, {}, ClientErrorKind::timeout, true},
      {"slow body beats the client default", "/slow-body?n=10&ms=150", 500ms, {}, {}, ClientErrorKind::timeout, true},
      // The request's own limit replaces the client default.
      {"request limit replaces the default", "/slow-body?n=5&ms=150", 300ms, 5s, {}, {}, false},
      {"head in time", "/slow-head?ms=100", {}, {}, 2s, {}, false},
  };
  for (auto& c : cases) {
    auto client = make_client({.timeout = c.client_timeout});
    auto req = ClientRequest::get(server_->url(c.path));
    req.timeout = c.timeout;
    req.head_timeout = c.head_timeout;
    auto started = std::chrono::steady_clock::now();
    auto r = io_.run(client.request(std::move(req)));
    auto took = std::chrono::steady_clock::now() - started;
    if (!c.failure) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().message);
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, *c.failure) << c.name << ": " << r.error().message;
    EXPECT_EQ(r.error().after_head, c.after_head) << c.name;
    EXPECT_EQ(r.error().head_limit, c.head_limit) << c.name;
    EXPECT_LT(took, 1400ms) << c.name << " waited for the server instead of the limit";
    EXPECT_EQ(client.active_transfers(), 0u) << c.name;
  }
}

TEST_F(ClientTimeoutTest, TimedOutConnectionDoesNotSpoilTheNextRequest) {
  auto client = make_client();
  auto req = ClientRequest::get(server_->url("/slow-head?ms=1000"));
  req.head_timeout = 200ms;
  auto r = io_.run(client.request(std::move(req)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_timeout());
  auto ok = io_.run(client.get(server_->url("/ok")));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->body, "hello");
}

}  // namespace
}  // namespace pelorin::http
