// The certificate endpoints of the admin API, in-process, with stand-in certbot and systemctl.
#include <thread>

#include "tls/routes.hpp"
#include "tls_env.hpp"

namespace pelorin::tls::test {
namespace {

using admin::test::body_of;

class Endpoints : public TlsEnv {
 protected:
  Endpoints() { cookie_ = login(); }
  http::Response post(std::string path, std::string body = {}) { return serve_as(cookie_, "POST", std::move(path), std::move(body)); }
  static std::string upload_body(const std::string& cert, const std::string& key,
                                 std::optional<nlohmann::json> chain = std::nullopt) {
    nlohmann::json j = {{"certificate", cert}, {"private_key", key}};
    // Without a chain the field is absent from the JSON; a json nullptr sends it as null, which is
    // a different body.
    if (chain) j["chain"] = *chain;
    return j.dump();
  }
  std::string cookie_;
};

TEST_F(Endpoints, ObtainRefusedWithoutPort80) {
  settings([](config::Settings& s) {
    s.stream_port = 8080;
    s.admin_port = 8081;
  });
  auto r = post("/api/ssl/obtain", R"({"domain":"example.test","email":"ops@example.test","staging":false})");
  // The endpoint's own wording: the manager's text for the same rule also offers a reverse proxy.
  const std::string text =
      "Let's Encrypt requires port 80 for domain validation. Current ports: stream_port=8080, admin_port=8081. "
      "Please configure one of your servers to use port 80.";
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(nlohmann::json::parse(body_of(r))["message"], "Internal Server Error: " + text);
  EXPECT_TRUE(wait_row("ERROR " + text));
  // The port is checked before the request row is written and before certbot is run at all.
  EXPECT_FALSE(has_row("INFO SSL certificate obtain request for domain: example.test"));
  EXPECT_TRUE(certbot_runs().empty());
}

TEST_F(Endpoints, ObtainRunsInTheBackground) {
  // Accepted with letsencrypt_status off too: the request names its own domain.
  settings([](config::Settings& s) { s.letsencrypt_status = false; });
  const Pair issued = make_pair(90);
  certbot_issues(issued);
  auto r = post("/api/ssl/obtain", R"({"domain":"example.test","email":"ops@example.test","staging":true})");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(body_of(r), R"({"message":"Certificate obtainment process started","status":"started"})");
  // This row comes after the pair is in place, so the files can be read from here on.
  ASSERT_TRUE(wait_row("INFO SSL certificate obtained and saved successfully"));
  EXPECT_TRUE(has_row("INFO SSL certificate obtain request for domain: example.test"));
  EXPECT_TRUE(has_row("INFO Let's Encrypt account initialized"));
  EXPECT_EQ(installed_cert(), issued.cert);
  EXPECT_EQ(installed_key(), issued.key);
  EXPECT_EQ(mode_of(env_->key_path()), 0600u);
  ASSERT_TRUE(wait_row("INFO Server restart initiated for SSL reload"));
  // The account step asks certbot for its version before the certificate is requested.
  EXPECT_EQ(certbot_runs().front(), "--version");
  EXPECT_TRUE(certbot_runs().back().ends_with("--staging")) << certbot_runs().back();

  // An empty domain is accepted; the task reports the failure.
  auto empty = post("/api/ssl/obtain", R"({"domain":"","email":"ops@example.test","staging":false})");
  EXPECT_EQ(empty.status, 200u);
  ASSERT_TRUE(pelorin::test::eventually(
      [&] {
        // The row goes on after this text, so its beginning is compared, and the list is read
        // again until it appears or 10 seconds pass.
        for (const auto& row : rows(0))
          if (row.starts_with("ERROR Failed to obtain certificate: Invalid domain")) return true;
        return false;
      },
      10s));

  // A body without `staging` never reaches the handler.
  auto bad = post("/api/ssl/obtain", R"({"domain":"other.test","email":"ops@example.test"})");
  EXPECT_EQ(bad.status, 400u);
  // other.test is used by this request alone, so an earlier row cannot be mistaken for it.
  EXPECT_FALSE(has_row("INFO SSL certificate obtain request for domain: other.test"));
}

TEST_F(Endpoints, Renew) {
  // Disabled wins over the missing port 80, and writes nothing.
  settings([](config::Settings& s) {
    s.letsencrypt_status = false;
    s.admin_port = 8088;
  });
  auto off = post("/api/ssl/renew");
  EXPECT_EQ(off.status, 500u);
  EXPECT_EQ(body_of(off), R"({"message":"Internal Server Error: Let's Encrypt is disabled in settings"})");
  EXPECT_TRUE(rows(0).empty());

  settings([](config::Settings& s) {
    s.letsencrypt_status = true;
    s.admin_port = 80;
  });
  // With 200 days left the task ends without a renewal, hence no reload either.
  install(make_pair(200));
  auto r = post("/api/ssl/renew");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(body_of(r), R"({"message":"Certificate renewal process started","status":"started"})");
  ASSERT_TRUE(wait_row("INFO SSL certificate renewal not needed"));
  EXPECT_TRUE(has_row("INFO SSL certificate renewal request"));
  EXPECT_TRUE(systemctl_runs().empty());

  // Due, but certbot fails: the task's row carries the whole error.
  install(make_pair(5));
  write("certbot-code", "1\n");
  write("certbot-stderr", "rate limited");
  EXPECT_EQ(post("/api/ssl/renew").status, 200u);
  // The first prefix is the task's; the doubled one is already in the manager's error, followed by
  // certbot's standard error.
  EXPECT_TRUE(wait_row("ERROR Failed to renew certificate: Certificate renewal failed: Certificate renewal failed: rate limited"));
}

TEST_F(Endpoints, ValidateDomain) {
  struct Case {
    std::string domain;
    bool valid;
  };
  for (const Case& c : {Case{"127.0.0.1", true}, Case{"localhost", true}, Case{"", false}, Case{" 127.0.0.1 ", false},
                        Case{"no-such-host.invalid", false}}) {
    auto r = post("/api/ssl/validate-domain", nlohmann::json{{"domain", c.domain}}.dump());
    ASSERT_EQ(r.status, 200u) << c.domain;
    nlohmann::json want = {{"domain", c.domain},
                           {"is_valid", c.valid},
                           {"message", c.valid ? "Domain appears to be configured correctly"
                                               : "Domain may not be pointing to this server"}};
    // nlohmann::json keeps keys sorted, so this also fixes the order of the reply: domain,
    // is_valid, message.
    EXPECT_EQ(body_of(r), want.dump()) << c.domain;
    EXPECT_TRUE(wait_row("INFO Domain validation request: " + c.domain)) << c.domain;
  }
}

TEST_F(Endpoints, UploadInstallsAMatchingPair) {
  const Pair p = make_pair();
  write("reload-code", "0\n");
  // A missing chain and a null one must act alike: the certificate goes in byte for byte.
  for (const auto& chain : {std::optional<nlohmann::json>{}, std::optional<nlohmann::json>{nullptr}}) {
    auto r = post("/api/ssl/upload-manual", upload_body(p.cert, p.key, chain));
    ASSERT_EQ(r.status, 200u) << body_of(r);
    nlohmann::json want = {{"cert_path", env_->cert_path().string()},
                           {"key_path", env_->key_path().string()},
                           {"message", "Certificate uploaded successfully and server reloaded"},
                           {"status", "success"}};
    EXPECT_EQ(body_of(r), want.dump());
    EXPECT_EQ(installed_cert(), p.cert);
    EXPECT_EQ(installed_key(), p.key);
    EXPECT_EQ(mode_of(env_->cert_path()), 0644u);
    EXPECT_EQ(mode_of(env_->key_path()), 0600u);
  }
  EXPECT_EQ(systemctl_runs(), (std::vector<std::string>{"reload pelorin", "reload pelorin"}));
  // Each upload accounts for four rows: the request, the saved pair and two from an accepted
  // reload, so two uploads make eight.
  auto all = rows(8);
  EXPECT_EQ(std::count(all.begin(), all.end(), "INFO Manual SSL certificate upload request"), 2);
  EXPECT_EQ(std::count(all.begin(), all.end(), "INFO Manual SSL certificate uploaded and saved successfully"), 2);

  // With a chain: certificate and chain trimmed, one line feed between, none at the end.
  const Pair ca = make_pair(365, "Test CA");
  ASSERT_EQ(post("/api/ssl/upload-manual", upload_body(p.cert, p.key, ca.cert)).status, 200u);
  auto trimmed = [](std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  };
  EXPECT_EQ(installed_cert(), trimmed(p.cert) + "\n" + trimmed(ca.cert));
  ASSERT_EQ(post("/api/ssl/upload-manual", upload_body(p.cert, p.key, "")).status, 200u);
  // An empty chain still counts as given: the certificate is trimmed and joined to nothing, which
  // leaves the line feed at the end.
  EXPECT_EQ(installed_cert(), trimmed(p.cert) + "\n");
  // The certificate field itself may carry the chain.
  ASSERT_EQ(post("/api/ssl/upload-manual", upload_body(p.cert + ca.cert, p.key)).status, 200u);
  // With no chain field nothing is trimmed, so the last line feed stays.
  EXPECT_EQ(installed_cert(), p.cert + ca.cert);
}

TEST_F(Endpoints, UploadRefusals) {
  const Pair good = make_pair();
  install(good);
  const Pair other = make_pair();
  auto ec = dir_.path() / "ec.pem";
  ASSERT_TRUE(pelorin::test::run_command({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", ec.string()},
                                         30s).success());
  auto enc = dir_.path() / "enc.pem";
  // The upload has no field for a passphrase, so an encrypted key cannot be read.
  ASSERT_TRUE(pelorin::test::run_command({"openssl", "pkey", "-in", (dir_.path() / "pair-0" / "key.pem").string(),
                                          "-aes256", "-passout", "pass:secret", "-out", enc.string()},
                                         30s).success());
  struct Case {
    const char* what;
    std::string body;
    std::string prefix;  // of the message after "Internal Server Error: "
  };
  // Proper markers around bytes that are no certificate. Sent with a matching pair, it gets past
  // the format and match checks and is stopped by the trial load at saving.
  const std::string broken_chain = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----";
  const std::vector<Case> cases = {
      {"key of another certificate", upload_body(good.cert, other.key),
       "Certificate and private key do not match: Certificate and private key do not match"},
      {"EC key for an RSA certificate", upload_body(good.cert, pelorin::test::read_file(ec)),
       "Certificate and private key do not match: Certificate and private key do not match"},
      {"empty certificate", upload_body("", good.key), "Invalid certificate format: Invalid certificate PEM format: "},
      {"certificate as key", upload_body(good.cert, good.cert),
       "Invalid private key format: Invalid private key PEM format: "},
      {"encrypted key", upload_body(good.cert, pelorin::test::read_file(enc)),
       "Invalid private key format: Invalid private key PEM format: "},
      {"broken chain", upload_body(other.cert, other.key, broken_chain),
       "Failed to save certificate: Certificate and key would not load: "},
  };
  for (const auto& c : cases) {
    auto r = post("/api/ssl/upload-manual", c.body);
    EXPECT_EQ(r.status, 500u) << c.what;
    const std::string message = nlohmann::json::parse(body_of(r))["message"];
    EXPECT_TRUE(message.starts_with("Internal Server Error: " + c.prefix)) << c.what << ": " << message;
    // The row holds the same text as the reply without its first 23 characters, the "Internal
    // Server Error: " part.
    EXPECT_TRUE(wait_row("ERROR " + message.substr(std::string("Internal Server Error: ").size()))) << c.what;
    EXPECT_EQ(installed_cert(), good.cert) << c.what;
    EXPECT_EQ(installed_key(), good.key) << c.what;
  }
  EXPECT_TRUE(systemctl_runs().empty());

  // Refused before the handler: no row of it.
  const auto before = rows(0).size();
  EXPECT_EQ(post("/api/ssl/upload-manual", R"({"certificate":"x"})").status, 400u);
  // serve() sends no login cookie, so the answer is a redirect.
  EXPECT_EQ(serve("POST", "/api/ssl/upload-manual", upload_body(other.cert, other.key)).status, 302u);
  // The chain alone fills the limit, and the JSON and the pair around it push the body over.
  const std::string huge = upload_body(other.cert, other.key, std::string(kUploadBodyLimit, 'x'));
  auto too_large = post("/api/ssl/upload-manual", huge);
  EXPECT_EQ(too_large.status, 413u);
  EXPECT_EQ(body_of(too_large), R"({"message":"Payload Too Large"})");
  EXPECT_EQ(rows(0).size(), before);
  EXPECT_EQ(installed_cert(), good.cert);
}

TEST_F(Endpoints, UploadIntoAnUnwritableFolder) {
  const Pair p = make_pair();
  // A file in the folder's place fails even for root, whom a read-only mode would not stop.
  write("ssl", "a file where the folder goes");
  auto r = post("/api/ssl/upload-manual", upload_body(p.cert, p.key));
  EXPECT_EQ(r.status, 500u);
  const std::string message = nlohmann::json::parse(body_of(r))["message"];
  EXPECT_TRUE(message.starts_with("Internal Server Error: Failed to save certificate: Failed to create cert directory: "))
      << message;
  EXPECT_TRUE(systemctl_runs().empty());
}

// One certificate change at a time: an upload waits while the renewal monitor, an
// obtain or a renewal holds the lock.
TEST_F(Endpoints, UploadWaitsForTheCertificateLock) {
  const Pair p = make_pair();
  auto guard = rt_.block_on(env_->lock->lock());
  // Zero means no reply yet; atomic because the uploader thread writes it while this one reads.
  std::atomic<unsigned> status{0};
  std::thread uploader([&] { status = post("/api/ssl/upload-manual", upload_body(p.cert, p.key)).status; });
  // The handler writes this row before it waits for the lock, so the upload is known to be under
  // way.
  ASSERT_TRUE(wait_row("INFO Manual SSL certificate upload request"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(status.load(), 0u);
  EXPECT_FALSE(fs::exists(env_->cert_path()));
  // Unlocked before the join: otherwise the join would last until the upload gives up and reports
  // the lock busy.
  guard.unlock();
  uploader.join();
  EXPECT_EQ(status.load(), 200u);
  EXPECT_EQ(installed_cert(), p.cert);
}

// A certificate change held past the bound (certbot's renewal used to sleep there for
// minutes): an upload is told the lock is busy and changes nothing; an obtain or a
// renewal is told at once.
TEST_F(Endpoints, ACertificateLockHeldTooLongIsReportedBusy) {
  const Pair installed = make_pair();
  install(installed);
  const Pair p = make_pair();
  // Without these the renewal would be refused for its settings before the lock was tried.
  settings([](config::Settings& s) {
    s.letsencrypt_status = true;
    s.admin_port = 80;
  });
  auto guard = rt_.block_on(env_->lock->lock());
  const std::string busy =
      "Another certificate operation is in progress (the certificate lock is busy); try again when it has finished";
  auto upload = post("/api/ssl/upload-manual", upload_body(p.cert, p.key));
  EXPECT_EQ(upload.status, 500u);
  EXPECT_EQ(nlohmann::json::parse(body_of(upload))["message"], "Internal Server Error: " + busy);
  EXPECT_EQ(installed_cert(), installed.cert);
  for (const char* path : {"/api/ssl/renew", "/api/ssl/obtain"}) {
    auto r = post(path, R"({"domain":"example.test","email":"a@example.test","staging":true})");
    // The lock is tried before the reply, so busy arrives as an error here and not from a
    // background task.
    EXPECT_EQ(r.status, 500u) << path;
    EXPECT_EQ(nlohmann::json::parse(body_of(r))["message"], "Internal Server Error: " + busy) << path;
  }
  EXPECT_TRUE(wait_row("ERROR " + busy));
  EXPECT_TRUE(systemctl_runs().empty());
  guard.unlock();
  // The same upload now succeeds, so the timed-out wait has left nothing holding the lock.
  EXPECT_EQ(post("/api/ssl/upload-manual", upload_body(p.cert, p.key)).status, 200u);
}

}  // namespace
}  // namespace pelorin::tls::test
