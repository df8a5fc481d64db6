// HTTPS: a self-signed server certificate is refused unless its CA file is trusted explicitly.
#include <gtest/gtest.h>

#include "http/client.hpp"
#include "http/client_test_server.hpp"

namespace pelorin::http {
namespace {

using testing::IoThreads;
using testing::ScriptServer;

TEST(ClientTlsTest, SelfSignedCertificateNeedsExplicitTrust) {
  auto dir = testing::make_temp_dir();
  auto cert = testing::make_self_signed_cert(dir);
  ScriptServer server(cert);
  IoThreads io;

  auto strict = *Client::create(io.executor());
  auto refused = io.run(strict.get(server.url("/ok")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ClientErrorKind::tls) << refused.error().message;

  auto trusting = *Client::create(io.executor(), {.extra_ca_file = cert.cert.string()});
  auto ok = io.run(trusting.get(server.url("/ok")));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "hello");

  // The certificate names 127.0.0.1 only: another name for the same host fails verification.
  auto wrong_name = io.run(trusting.get("https://localhost:" + std::to_string(server.port()) + "/ok"));
  ASSERT_FALSE(wrong_name);
  EXPECT_EQ(wrong_name.error().kind, ClientErrorKind::tls) << wrong_name.error().message;

  // A plain-HTTP redirect target from HTTPS is still one of the allowed schemes.
  auto redirected = io.run(trusting.get(server.url("/redirect/2")));
  ASSERT_TRUE(redirected) << redirected.error().message;
  EXPECT_EQ(redirected->url, server.url("/redirect/0"));

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace pelorin::http
