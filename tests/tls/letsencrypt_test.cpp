// The start-up report of the certificate settings and the auto-renewal monitor.
#include "tls/letsencrypt.hpp"
#include "tls_env.hpp"

namespace pelorin::tls::test {
namespace {

// Runs the start-up check of the certificate settings, and the renewal monitor it can start, and
// compares their log lines and rows word for word. The settings lead the check to one of four
// reports: disabled, domain or email missing, no server on port 80, or enabled. In the enabled
// case the monitor starts and works on after the check has returned, so tests wait for its rows
// and then look at the files and the recorded program runs.
class StartupCheck : public TlsEnv {
 protected:
  void check() {
    // Drops what the setup logged, because tests compare the whole list of lines.
    sink_->clear();
    rt_.block_on(check_letsencrypt_config(env_));
  }
  std::vector<std::string> lines() { return sink_->lines(); }
};

TEST_F(StartupCheck, Disabled) {
  settings([](config::Settings& s) { s.letsencrypt_status = false; });
  check();
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "info|🔓 Let's Encrypt DISABLED - using manual SSL certificates only",
                         "info|   • Auto-renewal: OFF",
                         "info|   • Manual certificate uploads: Available via API/Admin panel",
                         "info|   • To enable: Set letsencrypt_status=true in settings.json"}));
  EXPECT_EQ(rows(1), std::vector<std::string>{"INFO Let's Encrypt DISABLED - manual SSL certificates only"});
}

TEST_F(StartupCheck, NotConfigured) {
  // The domain stays set: one of the two missing is enough.
  settings([](config::Settings& s) { s.letsencrypt_email = ""; });
  check();
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "warning|❌ Let's Encrypt ENABLED but domain or email not configured!",
                         "warning|   Current settings: domain='example.test', email=''",
                         "warning|   Please configure letsencrypt_domain and letsencrypt_email in settings.json",
                         "warning|   Let's Encrypt will remain DISABLED until properly configured"}));
  EXPECT_EQ(rows(1),
            std::vector<std::string>{"WARN Let's Encrypt enabled but misconfigured: domain='example.test', email=''"});
}

TEST_F(StartupCheck, NoPort80) {
  settings([](config::Settings& s) {
    s.stream_port = 8080;
    s.admin_port = 8088;
  });
  check();
  auto l = lines();
  // Asserted, because the lines below are read by index.
  ASSERT_EQ(l.size(), 10u);
  for (const auto& line : l) EXPECT_TRUE(line.starts_with("error|")) << line;
  EXPECT_EQ(l[1], "error|   Current configuration: stream_port=8080, admin_port=8088");
  EXPECT_EQ(l[3], "error|   ");
  EXPECT_EQ(rows(1), std::vector<std::string>{"ERROR Let's Encrypt DISABLED: No server on port 80. Current ports: "
                                              "stream_port=8080, admin_port=8088. ACME validation will fail."});
}

TEST_F(StartupCheck, EnabledStartsTheMonitor) {
  settings([](config::Settings& s) { s.letsencrypt_staging = true; });
  check();
  EXPECT_EQ(log_count("info|   • Environment: STAGING (testing)"), 1u);
  // One of the two ports is enough; here it is admin_port.
  EXPECT_EQ(log_count("info|   • Port 80 available: ✅ (stream_port=8080, admin_port=80)"), 1u);
  EXPECT_EQ(log_count("info|✅ Let's Encrypt auto-renewal service started successfully"), 1u);
  ASSERT_TRUE(wait_row("INFO SSL certificate auto-renewal monitoring started"));
  EXPECT_TRUE(has_row(
      "INFO Let's Encrypt ENABLED: domain=example.test, email=ops@example.test, staging=true, auto_renewal=ON"));
  EXPECT_TRUE(has_row("INFO Let's Encrypt auto-renewal service started with TLS hot-reload"));
  // The first check is a whole period away.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(certbot_runs().empty());
  EXPECT_EQ(log_count("Checking if certificate renewal is needed"), 0u);
}

// The monitor with a short period: far from expiry nothing happens; close to it the
// certificate is renewed under the lock and the service reloaded.
TEST_F(StartupCheck, MonitorRenewsWhenDue) {
  // Set before the monitor starts, so its first check comes after about a second.
  env_->check_period = std::chrono::seconds(1);
  install(make_pair(45));
  // 90 days left after the renewal, so later checks find nothing due.
  const Pair renewed = make_pair(90);
  certbot_live(renewed);
  write("certbot-stdout", "Congratulations, all renewals succeeded");
  write("reload-code", "0\n");
  start_auto_renewal_monitor(rt_.executor(), "example.test", "ops@example.test", false, env_);
  // "valid for 4" fits 45 as well as 44, as part of the first day may already have gone.
  ASSERT_TRUE(pelorin::test::eventually(
      [&] { return log_count("Certificate is valid for 4") > 0 && log_count("more days - no action needed") > 0; }, 10s));
  EXPECT_TRUE(certbot_runs().empty());

  // Swapped under the running monitor, which reads the installed certificate again at its next
  // check.
  install(make_pair(20));
  ASSERT_TRUE(wait_row("INFO Certificate auto-renewed successfully"));
  // Whole days are counted: 20 days less a few seconds gives 19.
  EXPECT_TRUE(has_row("INFO Certificate expires in 19 days - attempting renewal") ||
              has_row("INFO Certificate expires in 20 days - attempting renewal"));
  EXPECT_EQ(installed_cert(), renewed.cert);
  EXPECT_EQ(systemctl_runs().front(), "reload pelorin");
}

}  // namespace
}  // namespace pelorin::tls::test
