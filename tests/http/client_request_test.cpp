// Whole-body requests of the HTTP client against a loopback server: status and reason, headers,
// JSON bodies, redirects and the refusals that keep the client safe.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "http/client_test_server.hpp"

namespace pelorin::http {
namespace {

using testing::IoThreads;
using testing::ScriptServer;

// The server is shared by the suite and deleted after its last test; clients are built per test on
// that test's own io threads, so options set in one test do not reach another.
class ClientRequestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ScriptServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // For options that must be accepted. Tests of refused options call Client::create directly and
  // look at its result.
  Client make_client(ClientOptions options = {}) {
    auto client = Client::create(io_.executor(), std::move(options));
    EXPECT_TRUE(client.has_value());
    return std::move(*client);
  }
  // Runs the request coroutine on the io threads and hands its result back to the test thread, so
  // tests read sequentially.
  ClientResult<ClientResponse> send(const Client& client, ClientRequest request) {
    return io_.run(client.request(std::move(request)));
  }

  static ScriptServer* server_;
  IoThreads io_;
};

ScriptServer* ClientRequestTest::server_ = nullptr;

TEST_F(ClientRequestTest, GetReturnsStatusHeadersBodyAndUrl) {
  auto client = make_client({.user_agent = "pelorin test"});
  auto r = io_.run(client.get(server_->url("/ok")));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->reason, "OK");
  EXPECT_EQ(r->status_text(), "200 OK");
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->url, server_->url("/ok"));
  EXPECT_EQ(r->headers.get("content-type"), "text/plain");
  // A repeated header keeps its values apart and in the order they arrived, rather than joined or
  // overwritten.
  auto multi = r->headers.get_all("X-MULTI");
  ASSERT_EQ(multi.size(), 2u);
  EXPECT_EQ(multi[0], "a");
  EXPECT_EQ(multi[1], "b");
}

TEST_F(ClientRequestTest, ReasonIsTheStandardTextForTheCode) {
  auto client = make_client();
  struct Case {
    int status;
    std::string_view reason;
  };
  // 299 and 599 have no standard phrase, so the fixed placeholder is expected for them instead of
  // an empty reason.
  for (auto c : {Case{404, "Not Found"}, Case{418, "I'm a teapot"}, Case{503, "Service Unavailable"},
                 Case{299, "<unknown status code>"}, Case{599, "<unknown status code>"}}) {
    auto r = io_.run(client.get(server_->url("/status/" + std::to_string(c.status))));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->reason, c.reason);
    EXPECT_EQ(r->body, "status");
  }
}

TEST_F(ClientRequestTest, JsonBodyGoesOutWithHeadersAndComesBackParsed) {
  auto client = make_client({.user_agent = "pelorin api"});
  // The nested braces make an array with one object of two keys, not an array of pairs.
  nlohmann::json payload = nlohmann::json::array({{{"token", "abc"}, {"stream", "news"}}});
  auto r = io_.run(client.post_json(server_->url("/echo"), payload));
  ASSERT_TRUE(r) << r.error().message;
  auto echoed = r->json();
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ((*echoed)["method"], "POST");
  // The server echoes the body as a string inside its own JSON, hence the second parse. Comparing
  // parsed values ignores differences in key order and spacing.
  EXPECT_EQ(nlohmann::json::parse((*echoed)["body"].get<std::string>()), payload);
  EXPECT_EQ((*echoed)["headers"]["content-type"], "application/json");
  EXPECT_EQ((*echoed)["headers"]["user-agent"], "pelorin api");
  // An Expect header would ask the server for an interim reply before the body is sent, which
  // costs a round trip.
  EXPECT_FALSE((*echoed)["headers"].contains("expect"));

  // A request header replaces the client's User-Agent for that request only.
  auto req = ClientRequest::post(server_->url("/echo")).header("User-Agent", "stream system api");
  req.json({{"event", "session_start"}});
  auto r2 = send(client, std::move(req));
  ASSERT_TRUE(r2);
  EXPECT_EQ((*r2->json())["headers"]["user-agent"], "stream system api");

  // Parsing depends only on the body, so a response built by hand is enough to show that bad JSON
  // gives an error and not an exception.
  auto bad = ClientResponse{};
  bad.body = "{not json";
  EXPECT_FALSE(bad.json());
}

TEST_F(ClientRequestTest, OtherMethodsAndEmptyHeaderValues) {
  auto client = make_client();
  ClientRequest put;
  put.method = "PUT";
  put.url = server_->url("/echo");
  put.body = "payload";
  // The header has to be sent with an empty value. If it were dropped, the lookup below would
  // yield null, which does not equal "".
  put.headers.add("X-Empty", "");
  auto r = send(client, std::move(put));
  ASSERT_TRUE(r) << r.error().message;
  auto j = *r->json();
  EXPECT_EQ(j["method"], "PUT");
  EXPECT_EQ(j["body"], "payload");
  EXPECT_EQ(j["headers"]["x-empty"], "");

  // GET on the same path returns "hello", but a reply to HEAD carries no body, so the client must
  // finish without waiting for one.
  ClientRequest head;
  head.method = "HEAD";
  head.url = server_->url("/ok");
  auto h = send(client, std::move(head));
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_EQ(h->status, 200);
  EXPECT_TRUE(h->body.empty());
}

TEST_F(ClientRequestTest, MalformedRequestsAreRefusedBeforeAnyTraffic) {
  auto client = make_client();
  struct Case {
    std::string name;
    ClientRequest request;
    ClientErrorKind kind;
  };
  std::vector<Case> cases;
  cases.push_back({"ftp scheme", ClientRequest::get("ftp://127.0.0.1/x"), ClientErrorKind::unsupported_scheme});
  cases.push_back({"file scheme", ClientRequest::get("file:///etc/passwd"), ClientErrorKind::unsupported_scheme});
  // The scheme is supported but the host is absent, so this counts as invalid_request and not as
  // unsupported_scheme.
  cases.push_back({"not a URL", ClientRequest::get("http://"), ClientErrorKind::invalid_request});
  // Sent as it stands, the value would end its header line after "a" and begin a second header,
  // "Injected: yes".
  cases.push_back({"header with CRLF",
                   ClientRequest::get(server_->url("/ok")).header("X-Bad", "a\r\nInjected: yes"),
                   ClientErrorKind::invalid_request});
  cases.push_back({"header name with colon", ClientRequest::get(server_->url("/ok")).header("X:Bad", "v"),
                   ClientErrorKind::invalid_request});
  ClientRequest bad_method = ClientRequest::get(server_->url("/ok"));
  // The space would put an extra target into the request line, so a method has to be a single
  // token.
  bad_method.method = "GET /x";
  cases.push_back({"bad method", std::move(bad_method), ClientErrorKind::invalid_request});
  for (auto& c : cases) {
    auto r = send(client, std::move(c.request));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message;
  }
  // The user agent and the CA file belong to the client as a whole, so bad values already fail at
  // creation, before there is a request to refuse.
  auto ua = Client::create(io_.executor(), {.user_agent = "x\r\ny: z"});
  EXPECT_FALSE(ua);
  auto ca = Client::create(io_.executor(), {.extra_ca_file = "/nonexistent/ca.pem"});
  EXPECT_FALSE(ca);
}

TEST_F(ClientRequestTest, ConnectionRefusedIsAConnectError) {
  auto client = make_client({.connect_timeout = std::chrono::seconds(2)});
  // Port 1 on loopback has no listener.
  auto r = io_.run(client.get("http://127.0.0.1:1/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ClientErrorKind::connect) << r.error().message;
  // No response head ever arrived, which is how a caller tells this failure from one in the middle
  // of a body.
  EXPECT_FALSE(r.error().after_head);
  EXPECT_FALSE(r.error().message.empty());
}

TEST_F(ClientRequestTest, RedirectsAreFollowedUpToTheLimit) {
  auto client = make_client();
  // The number counts the hops left: 3 leads to 2, 1 and then 0, which answers "arrived". The
  // reported URL is that of the last hop, not the one asked for.
  auto r = io_.run(client.get(server_->url("/redirect/3")));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "arrived");
  EXPECT_EQ(r->url, server_->url("/redirect/0"));

  // Ten hops pass and eleven fail, which pins the default limit at exactly 10.
  auto ten = io_.run(client.get(server_->url("/redirect/10")));
  ASSERT_TRUE(ten) << ten.error().message;
  EXPECT_EQ(ten->body, "arrived");

  auto eleven = io_.run(client.get(server_->url("/redirect/11")));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().kind, ClientErrorKind::too_many_redirects) << eleven.error().message;

  // The same three hops that succeeded above now exceed the client's own limit of 2.
  auto limited = make_client({.max_redirects = 2});
  auto three = io_.run(limited.get(server_->url("/redirect/3")));
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().kind, ClientErrorKind::too_many_redirects);
}

TEST_F(ClientRequestTest, RedirectsToOtherSchemesAreRefused) {
  auto client = make_client();
  for (std::string target : {"ftp://127.0.0.1/file", "file:///etc/passwd", "gopher://127.0.0.1/x",
                             "dict://127.0.0.1/x"}) {
    // The first URL is plain http and passes the scheme check, so the refusal has to come from
    // checking the redirect target as well.
    auto r = io_.run(client.get(server_->url("/to?url=" + target)));
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error().kind, ClientErrorKind::unsupported_scheme) << target << ": " << r.error().message;
  }
}

TEST_F(ClientRequestTest, WithoutFollowingTheRedirectReplyIsReturned) {
  // A limit of 0 turns following off: the first 302 comes back as an ordinary result with its
  // Location header and body, not as too_many_redirects.
  auto client = make_client({.max_redirects = 0});
  auto r = io_.run(client.get(server_->url("/redirect/2")));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->reason, "Found");
  EXPECT_EQ(r->headers.get("location"), "/redirect/1");
  EXPECT_EQ(r->body, "moved");
  EXPECT_EQ(r->url, server_->url("/redirect/2"));
}

TEST_F(ClientRequestTest, PostRedirectedWithSeeOtherBecomesGet) {
  auto client = make_client();
  // The 303 reply asks for the result to be fetched with GET. The echo at the final URL reports
  // the method it received, so it shows the change directly.
  auto r = io_.run(client.post_json(server_->url("/see-other"), {{"a", 1}}));
  ASSERT_TRUE(r) << r.error().message;
  auto j = *r->json();
  EXPECT_EQ(j["method"], "GET");
  EXPECT_EQ(r->url, server_->url("/echo"));
}

TEST_F(ClientRequestTest, BodiesAboveTheCapAreRefused) {
  // The cap is inclusive: 100000 bytes pass and 100001 fail. Chunked replies declare no length up
  // front, so the client can only find the excess by counting what arrives.
  auto client = make_client({.max_body_size = 100000});
  struct Case {
    std::string path;
    bool ok;
  };
  for (auto c : {Case{"/big?n=100000", true}, Case{"/big?n=100001", false}, Case{"/big?n=100000&chunked=1", true},
                 Case{"/big?n=300000&chunked=1", false}}) {
    auto r = io_.run(client.get(server_->url(c.path)));
    if (c.ok) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().message;
      EXPECT_EQ(r->body.size(), 100000u);
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().kind, ClientErrorKind::too_large) << c.path << ": " << r.error().message;
    }
  }
  // A per-request cap replaces the client's.
  auto req = ClientRequest::get(server_->url("/big?n=200000"));
  req.max_body_size = 300000;
  auto r = send(client, std::move(req));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body.size(), 200000u);
  // Covers the refused bodies too: a transfer given up at the cap must not stay in the count.
  EXPECT_EQ(client.active_transfers(), 0u);
}

}  // namespace
}  // namespace pelorin::http
