// Traffic counters and the certificate status in-process, with real certificate
// files made by openssl.
#include <regex>

#include "admin_env.hpp"
#include "harness/child_process.hpp"
#include "harness/files.hpp"
#include "harness/server_process.hpp"
#include "runtime/time_text.hpp"
#include "tls/certificate_file.hpp"

namespace pelorin::admin::test {
namespace {

// Logs in when each test object is built, so requests through serve_as carry a session, while a
// plain serve stands for a caller without one.
class StatusTest : public AdminEnv {
 protected:
  StatusTest() { cookie_ = login(); }
  // These expectations do not stop the test: a wrong status is reported, the body is still parsed,
  // and a body that is not JSON throws from parse.
  nlohmann::json get_json(const std::string& path) {
    auto r = serve_as(cookie_, "GET", path);
    EXPECT_EQ(r.status, 200u) << body_of(r);
    EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/json");
    return nlohmann::json::parse(body_of(r));
  }
  std::filesystem::path ssl() const { return ctx_.ssl_dir; }
  std::string cookie_;
};

TEST_F(StatusTest, TrafficStatsAndReset) {
  state_->total_incoming_bytes->store(5000);
  state_->total_outgoing_bytes->store(7000);
  // 1'772'000'000 seconds is 20509 days plus 22400 seconds, and 22400 seconds is 06:13:20, which
  // gives the time expected below. The extra 123 ms shows that milliseconds are kept.
  state_->start_time = runtime::SysTime(std::chrono::milliseconds(1'772'000'000'123));
  auto r = serve_as(cookie_, "GET", "/api/traffic/stats");
  // The raw text is matched so that key order and the 0.0 form of the rates count too.
  // last_updated varies from run to run, so only its shape is fixed.
  const std::regex shape(
      R"(\{"total_incoming_bytes":5000,"total_outgoing_bytes":7000,"session_start_time":"2026-02-25T06:13:20.123Z",)"
      R"("incoming_rate_mbps":0.0,"outgoing_rate_mbps":0.0,"last_updated":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z"\})");
  EXPECT_TRUE(std::regex_match(body_of(r), shape)) << body_of(r);

  // A body is ignored; GET is not the reset.
  auto reset = serve_as(cookie_, "POST", "/api/traffic/reset", "ignored");
  EXPECT_EQ(reset.status, 200u);
  EXPECT_EQ(body_of(reset), R"({"message":"Traffic counters have been reset","status":"success"})");
  EXPECT_EQ(serve_as(cookie_, "GET", "/api/traffic/reset").status, 500u);
  auto after = get_json("/api/traffic/stats");
  EXPECT_EQ(after["total_incoming_bytes"], 0);
  EXPECT_EQ(after["total_outgoing_bytes"], 0);
  EXPECT_EQ(after["session_start_time"], "2026-02-25T06:13:20.123Z");
  EXPECT_EQ(lines_starting("Traffic counters reset via API"),
            (std::vector<std::string>{"info|Traffic counters reset via API"}));
  EXPECT_EQ(system_rows(2).back(), "INFO Traffic counters reset via API");

  // Unauthenticated: refused before any counter is touched.
  state_->total_incoming_bytes->store(9);
  // The counter is set to 9 first because the earlier reset left it at zero, where a second reset
  // would not show.
  EXPECT_EQ(serve("POST", "/api/traffic/reset").status, 302u);
  EXPECT_EQ(state_->total_incoming_bytes->load(), 9u);
}

TEST_F(StatusTest, CertificateStatus) {
  const std::string warning =
      "Let's Encrypt requires port 80 for domain validation. Please configure one of your servers to use port 80.";
  settings([](config::Settings& s) {
    s.stream_port = 8080;
    s.admin_port = 8443;
    s.letsencrypt_domain = "tv.example.org";
    s.letsencrypt_status = true;
    s.letsencrypt_staging = false;
  });
  // Neither port is 80, so the warning is present, and with no certificate made yet the issuer and
  // date keys are absent. Comparing the full text also fixes the alphabetical key order.
  EXPECT_EQ(body_of(serve_as(cookie_, "GET", "/api/ssl/status")),
            R"({"admin_port":8443,"auto_renewal":true,"domain":"tv.example.org","has_certificate":false,)"
            R"("port_80_available":false,"port_80_warning":")" + warning + R"(","staging":false,"stream_port":8080})");

  // A certificate without its key is no certificate.
  pelorin::test::make_self_signed_certificate(ssl() / "cert.pem", dir_.path() / "elsewhere" / "key.pem", "panel.test", 45);
  auto no_key = get_json("/api/ssl/status");
  EXPECT_EQ(no_key["has_certificate"], false);
  EXPECT_FALSE(no_key.contains("issuer"));

  // This is the key of the certificate already in place, so the pair is now complete.
  std::filesystem::copy_file(dir_.path() / "elsewhere" / "key.pem", ssl() / "key.pem");
  settings([](config::Settings& s) { s.stream_port = 80; });
  auto full = get_json("/api/ssl/status");
  EXPECT_EQ(full["has_certificate"], true);
  EXPECT_EQ(full["port_80_available"], true);
  EXPECT_FALSE(full.contains("port_80_warning"));
  EXPECT_EQ(full["issuer"], "panel.test");
  const std::regex asn1_time(R"([A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \d{4} GMT)");
  EXPECT_TRUE(std::regex_match(full["expiry_date"].get<std::string>(), asn1_time)) << full.dump();
  EXPECT_TRUE(std::regex_match(full["issued_date"].get<std::string>(), asn1_time)) << full.dump();
  // Only whole days count: a moment after creation, 45 days have become 44 days and 23 hours,
  // which reads as 44.
  EXPECT_TRUE(full["days_until_expiry"] == 44 || full["days_until_expiry"] == 45) << full.dump();
  // Either wording is accepted, but the sum must be one, so the two earlier requests without a
  // complete pair logged neither.
  EXPECT_EQ(lines_starting("Certificate expires in").size() + lines_starting("Certificate is valid for").size(), 1u);

  // Unreadable as a certificate: has_certificate stays, the four keys go.
  pelorin::test::write_file(ssl() / "cert.pem", "not a certificate");
  auto broken = get_json("/api/ssl/status");
  EXPECT_EQ(broken["has_certificate"], true);
  for (const char* key : {"issuer", "expiry_date", "issued_date", "days_until_expiry"})
    EXPECT_FALSE(broken.contains(key)) << key;

  // An issuer whose first entry is the country.
  auto made = pelorin::test::run_command(
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (ssl() / "key.pem").string(), "-out",
       (ssl() / "cert.pem").string(), "-subj", "/C=US/O=Test Org/CN=country.test", "-days", "100"},
      std::chrono::seconds(60));
  ASSERT_TRUE(made.success()) << made.err;
  auto country = get_json("/api/ssl/status");
  // The subject lists C before O and CN, and the issuer reported is that first entry, not the
  // common name.
  EXPECT_EQ(country["issuer"], "US");
  EXPECT_TRUE(country["days_until_expiry"] == 99 || country["days_until_expiry"] == 100) << country.dump();

  // Expired three days ago.
  pelorin::test::make_self_signed_certificate(ssl() / "cert.pem", ssl() / "key.pem", "old.test", -3);
  auto expired = get_json("/api/ssl/status");
  // Rounding down would turn three days and a few seconds ago into -4, which is not accepted;
  // cutting toward zero gives -3.
  EXPECT_TRUE(expired["days_until_expiry"] == -3 || expired["days_until_expiry"] == -2) << expired.dump();
  EXPECT_EQ(expired["issuer"], "old.test");
  EXPECT_FALSE(lines_starting("Certificate has expired ").empty());

  // One system record per request, whatever it found.
  pelorin::test::SqliteReader reader(db_path());
  // Six matches the six status requests above, including those with a missing or broken
  // certificate. The count is polled up to 150 times, 20 ms apart, so rows written within about 3
  // seconds still pass.
  EXPECT_TRUE([&] {
    for (int i = 0; i < 150; ++i) {
      if (reader.count("system_logs", "level = 'INFO' AND message = 'SSL status requested'") == 6) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }());
}

TEST(CertificateExpiry, DaysAndFailures) {
  pelorin::test::TempDir dir("pelorin-cert");
  // A missing file yields the value -1, not an error, unlike the two unusable files below.
  EXPECT_EQ(tls::check_certificate_expiry((dir.path() / "none.pem").string()), -1);
  pelorin::test::write_file(dir.path() / "junk.pem", "junk");
  auto junk = tls::check_certificate_expiry((dir.path() / "junk.pem").string());
  ASSERT_FALSE(junk.has_value());
  EXPECT_TRUE(junk.error().starts_with("Failed to parse certificate: ")) << junk.error();
  // These two bytes are not valid UTF-8, so the failure is reported as one of reading the file,
  // with a different prefix from a parse failure.
  pelorin::test::write_file(dir.path() / "bad-utf8.pem", "\xff\xfe");
  auto bad = tls::check_certificate_expiry((dir.path() / "bad-utf8.pem").string());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("Failed to read certificate file: ")) << bad.error();

  struct Case {
    int days;
    std::int64_t low, high;
  };
  // The bounds allow for the time between making and checking a certificate: 90 may read as 89,
  // and -5 must not drop to -6.
  for (const auto& c : std::vector<Case>{{90, 89, 90}, {10, 9, 10}, {-5, -5, -4}}) {
    SCOPED_TRACE(c.days);
    const auto cert = dir.path() / ("c" + std::to_string(c.days) + ".pem");
    pelorin::test::make_self_signed_certificate(cert, dir.path() / "k.pem", "x.test", c.days);
    auto days = tls::check_certificate_expiry(cert.string());
    // An assertion, since the value is dereferenced below; a failure ends the whole test, not just
    // this case.
    ASSERT_TRUE(days.has_value()) << days.error();
    EXPECT_GE(*days, c.low);
    EXPECT_LE(*days, c.high);
  }
}

}  // namespace
}  // namespace pelorin::admin::test
