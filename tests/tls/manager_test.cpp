// The certificate manager with stand-in certbot and systemctl programs: the port rule,
// the webroot, certbot's command lines and outcomes, installation and the reload.
#include <unistd.h>

#include "tls/pem.hpp"
#include "tls/reload.hpp"
#include "tls/webroot.hpp"
#include "tls_env.hpp"

namespace pelorin::tls::test {
namespace {

TEST(CertificatePortRule, EitherServerOnPort80Passes) {
  struct Case {
    std::uint16_t stream, admin, ssl;
    bool passes;
  };
  for (const Case& c : {Case{80, 8080, 443, true}, Case{8080, 80, 443, true}, Case{8080, 8081, 80, false},
                        Case{8080, 8081, 443, false}}) {
    config::Settings s;
    s.stream_port = c.stream;
    s.admin_port = c.admin;
    s.stream_port_ssl = c.ssl;
    auto r = check_port_80(s);
    EXPECT_EQ(r.has_value(), c.passes) << c.stream << "/" << c.admin;
    if (!c.passes) {
      EXPECT_EQ(r.error(), "Let's Encrypt requires port 80 for domain validation. Current ports: stream_port=" +
                               std::to_string(c.stream) + ", admin_port=" + std::to_string(c.admin) +
                               ". Please configure one of your servers to use port 80, or set up a reverse proxy on "
                               "port 80.");
    }
  }
}

TEST(CertbotArguments, DomainAndEmailRules) {
  for (const char* ok : {"example.com", "a-b.example", "xn--bcher-kva.example", "1.2.3.4"})
    EXPECT_TRUE(is_plain_host_name(ok)) << ok;
  for (const char* bad : {"", "-d", ".example", "a/b", "a b", "exa_mple.com", "ex\u00e4mple.com", "a;b"})
    EXPECT_FALSE(is_plain_host_name(bad)) << bad;
  for (const char* ok : {"ops@example.com", "", "j\u00f6rg@example.com"}) EXPECT_TRUE(is_safe_certbot_email(ok)) << ok;
  for (const char* bad : {"-x@example.com", "--register-unsafely-without-email", "a b@example.com", "a\tb@x",
                          "a\nb@x", "a\x7f@x", "a\u00a0b@x", "a\u2003b@x", "a\xc2\x85@x", "a\xff@x"})
    EXPECT_FALSE(is_safe_certbot_email(bad)) << bad;
}

using Manager = TlsEnv;

TEST_F(Manager, WebrootIsMadeCheckedAndRepaired) {
  const auto webroot = env_->certbot.webroot;
  const auto dir = webroot / ".well-known" / "acme-challenge";
  ::umask(0);  // the folders still get 0755
  auto made = ensure_webroot(webroot);
  ::umask(022);
  ASSERT_TRUE(made) << made.error();
  for (const auto& p : {webroot, webroot / ".well-known", dir}) EXPECT_EQ(mode_of(p), 0755u) << p;
  EXPECT_FALSE(fs::exists(dir / "acme-test"));
  EXPECT_EQ(log_count("Creating webroot directory: " + dir.string()), 1u);
  EXPECT_EQ(log_count("Webroot directory is accessible: " + dir.string()), 1u);

  // A folder of ours that others could write to loses those bits.
  fs::permissions(webroot / ".well-known", fs::perms(0777));
  ASSERT_TRUE(ensure_webroot(webroot));
  EXPECT_EQ(mode_of(webroot / ".well-known"), 0755u);

  // Somebody else's folder is refused, whatever its mode.
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  auto foreign = ensure_webroot(webroot);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "Webroot directory '" + dir.string() +
                                 "' is not owned by the service user (owner uid 65534)");
}

TEST_F(Manager, WebrootRefusesLinksAndFiles) {
  const auto webroot = env_->certbot.webroot;
  // A link planted where the webroot goes, pointing at a folder of the attacker's choosing.
  const auto elsewhere = dir_.mkdir("elsewhere/.well-known/acme-challenge");
  fs::create_directory_symlink(dir_.path() / "elsewhere", webroot);
  auto linked = ensure_webroot(webroot);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "Webroot path '" + webroot.string() + "' is a symbolic link");
  EXPECT_FALSE(fs::exists(elsewhere / "acme-test"));
  fs::remove(webroot);

  dir_.mkdir("acme-challenge/.well-known");
  write("acme-challenge/.well-known/acme-challenge", "not a folder");
  auto file = ensure_webroot(webroot);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(),
            "Webroot path '" + (webroot / ".well-known" / "acme-challenge").string() + "' exists but is not a directory");
}

TEST_F(Manager, ObtainRunsCertbotCertonlyAndReadsTheLiveFolder) {
  const Pair p = make_pair();
  certbot_issues(p);
  for (bool staging : {false, true}) {
    auto got = run(manager("example.test", "ops@example.test", staging).obtain_certificate());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->certificate, p.cert);
    EXPECT_EQ(got->private_key, p.key);
  }
  const std::string base = "certonly --webroot -w " + env_->certbot.webroot.string() +
                           " -d example.test --email ops@example.test --agree-tos --non-interactive";
  EXPECT_EQ(certbot_runs(), (std::vector<std::string>{base, base + " --staging"}));
  EXPECT_EQ(log_count("Using Let's Encrypt staging environment"), 1u);
}

TEST_F(Manager, ObtainFailures) {
  // certbot exits with an error: its standard error is the reason.
  write("certbot-code", "1\n");
  write("certbot-stderr", "Challenge failed for domain example.test");
  auto failed = run(manager().obtain_certificate());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Certbot failed: Challenge failed for domain example.test");
  EXPECT_EQ(log_count("Certbot failed. Stdout: , Stderr: Challenge failed for domain example.test"), 1u);

  // certbot succeeded but left no files.
  fs::remove(dir_.path() / "certbot-code");
  auto missing = run(manager().obtain_certificate());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to read certificate file '" +
                                          (env_->certbot.live_dir / "example.test" / "fullchain.pem").string() + "': "))
      << missing.error();

  // Names that would be read as options or paths never reach certbot.
  const auto before = certbot_runs().size();
  EXPECT_FALSE(run(manager("--config=/tmp/x", "ops@example.test").obtain_certificate()));
  EXPECT_FALSE(run(manager("../../etc", "ops@example.test").obtain_certificate()));
  EXPECT_FALSE(run(manager("", "ops@example.test").obtain_certificate()));
  EXPECT_FALSE(run(manager("example.test", "--server=https://evil.test").obtain_certificate()));
  EXPECT_EQ(certbot_runs().size(), before);

  // No server on port 80.
  settings([](config::Settings& s) { s.admin_port = 8088; });
  auto port = run(manager().obtain_certificate());
  ASSERT_FALSE(port);
  EXPECT_TRUE(port.error().starts_with("Let's Encrypt requires port 80")) << port.error();
  EXPECT_EQ(certbot_runs().size(), before);
}

TEST_F(Manager, WithoutCertbot) {
  env_->certbot.program = (dir_.path() / "no-such-certbot").string();
  auto account = run(manager().init_account());
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error(), "Certbot not found. Please install certbot first.");
  auto obtain = run(manager().obtain_certificate());
  ASSERT_FALSE(obtain);
  EXPECT_TRUE(obtain.error().starts_with("Failed to execute certbot: ")) << obtain.error();
  EXPECT_NE(obtain.error().find("No such file or directory"), std::string::npos) << obtain.error();

  env_->certbot.program = (tools_ / "certbot").string();
  ASSERT_TRUE(run(manager().init_account()));
  EXPECT_EQ(log_count("Certbot found: certbot 2.1.0"), 1u);
}

TEST_F(Manager, SaveInstallsThePairWithItsModes) {
  const Pair p = make_pair();
  // Old files with other modes: the new ones get 0644 and 0600 all the same.
  write("ssl/cert.pem", "old");
  write("ssl/key.pem", "old");
  fs::permissions(env_->cert_path(), fs::perms(0600));
  fs::permissions(env_->key_path(), fs::perms(0666));
  auto saved = run(manager().save_certificate(p.cert, p.key, env_->cert_path().string(), env_->key_path().string()));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(installed_cert(), p.cert);
  EXPECT_EQ(installed_key(), p.key);
  EXPECT_EQ(mode_of(env_->cert_path()), 0644u);
  EXPECT_EQ(mode_of(env_->key_path()), 0600u);

  // Into a folder that does not exist yet.
  const auto deep = dir_.path() / "new" / "ssl";
  ASSERT_TRUE(run(manager().save_certificate(p.cert, p.key, (deep / "c.pem").string(), (deep / "k.pem").string())));
  EXPECT_EQ(pelorin::test::read_file(deep / "c.pem"), p.cert);
  // Nothing but the pair is left in the folder.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(env_->ssl_dir)) ++entries;
  EXPECT_EQ(entries, 2u);
}

// A pair the listeners could not load at the next start is never installed.
TEST_F(Manager, SaveNeverInstallsAPairThatWouldNotLoad) {
  const Pair good = make_pair();
  const Pair other = make_pair();
  install(good);
  struct Case {
    const char* what;
    std::string cert, key;
  };
  const std::string broken_chain = good.cert + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  for (const Case& c : {Case{"keys differ", other.cert, good.key}, Case{"not PEM", "hello", good.key},
                        Case{"key is a certificate", good.cert, good.cert}, Case{"broken chain block", broken_chain, good.key},
                        Case{"two keys", good.cert, good.key + other.key}, Case{"empty key", good.cert, ""}}) {
    auto saved = run(manager().save_certificate(c.cert, c.key, env_->cert_path().string(), env_->key_path().string()));
    ASSERT_FALSE(saved) << c.what;
    EXPECT_TRUE(saved.error().starts_with("Certificate and key would not load: ")) << c.what << ": " << saved.error();
    EXPECT_EQ(installed_cert(), good.cert) << c.what;
    EXPECT_EQ(installed_key(), good.key) << c.what;
  }
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(env_->ssl_dir)) ++entries;
  EXPECT_EQ(entries, 2u);
}

// The whole renewal decision, one outcome per row of its table.
TEST_F(Manager, RenewOutcomes) {
  const std::string cert = env_->cert_path().string();
  const std::string key = env_->key_path().string();

  // No server on port 80: quietly nothing.
  settings([](config::Settings& s) { s.admin_port = 8088; });
  auto no_port = run(manager().renew_certificate(cert, key));
  ASSERT_TRUE(no_port);
  EXPECT_FALSE(*no_port);
  EXPECT_EQ(log_count("Skipping auto-renewal due to port 80 unavailability"), 1u);
  EXPECT_TRUE(certbot_runs().empty());
  settings([](config::Settings& s) { s.admin_port = 80; });

  // No certificate yet: a new one is obtained, installed and the service reloaded.
  const Pair first = make_pair();
  certbot_issues(first);
  auto fresh = run(manager().renew_certificate(cert, key));
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_TRUE(*fresh);
  EXPECT_EQ(installed_cert(), first.cert);
  // The restart is not waited for.
  ASSERT_TRUE(pelorin::test::eventually([&] { return systemctl_runs().size() == 2; }, 10s));
  EXPECT_EQ(systemctl_runs(), (std::vector<std::string>{"reload pelorin", "restart pelorin"}));

  // 45 days left: nothing, certbot not run.
  const auto certbot_before = certbot_runs().size();
  install(make_pair(45));
  auto valid = run(manager().renew_certificate(cert, key));
  ASSERT_TRUE(valid);
  EXPECT_FALSE(*valid);
  EXPECT_EQ(certbot_runs().size(), certbot_before);

  // 20 days left, certbot renews: the live files are installed and the service reloaded.
  install(make_pair(20));
  const Pair renewed_pair = make_pair(90);
  certbot_live(renewed_pair);
  write("certbot-stdout", "Congratulations, all renewals succeeded:\n  /etc/letsencrypt/live/example.test/fullchain.pem (success)\n");
  write("reload-code", "0\n");
  auto renewed = run(manager().renew_certificate(cert, key));
  ASSERT_TRUE(renewed) << renewed.error();
  EXPECT_TRUE(*renewed);
  EXPECT_EQ(installed_cert(), renewed_pair.cert);
  EXPECT_EQ(installed_key(), renewed_pair.key);
  // Without certbot's random sleep before the renewal: it would be slept under the certificate lock.
  EXPECT_EQ(certbot_runs().back(), "renew --webroot -w " + env_->certbot.webroot.string() +
                                       " --non-interactive --no-random-sleep-on-renew");
  EXPECT_EQ(systemctl_runs().back(), "reload pelorin");

  // "renewed" inside a longer sentence counts too; staging ends the command line.
  const Pair again = make_pair(90);
  certbot_live(again);
  install(make_pair(-3));
  write("certbot-stdout", "The following certs have been renewed: example.test");
  auto sentence = run(manager("example.test", "ops@example.test", true).renew_certificate(cert, key));
  ASSERT_TRUE(sentence) << sentence.error();
  EXPECT_TRUE(*sentence);
  EXPECT_TRUE(certbot_runs().back().ends_with("--non-interactive --no-random-sleep-on-renew --staging"))
      << certbot_runs().back();
  EXPECT_EQ(installed_cert(), again.cert);

  // Nothing renewed: false, no reload.
  const Pair stale = make_pair(10);
  install(stale);
  const auto reloads = systemctl_runs().size();
  write("certbot-stdout", "Cert not yet due for renewal");
  auto not_due = run(manager().renew_certificate(cert, key));
  ASSERT_TRUE(not_due);
  EXPECT_FALSE(*not_due);
  EXPECT_EQ(systemctl_runs().size(), reloads);

  // A renewal reported while the live key is missing is an error: nothing installed, no reload.
  fs::remove(env_->certbot.privkey("example.test"));
  write("certbot-stdout", "Congratulations, all renewals succeeded");
  auto missing = run(manager().renew_certificate(cert, key));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "certbot reported a renewal but '" + env_->certbot.privkey("example.test").string() +
                                 "' does not exist; nothing was installed");
  EXPECT_EQ(installed_cert(), stale.cert);
  EXPECT_EQ(systemctl_runs().size(), reloads);

  // certbot renew fails: the prefix comes twice, then certbot's standard error.
  write("certbot-code", "1\n");
  write("certbot-stderr", "boom");
  auto failing = run(manager().renew_certificate(cert, key));
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error(), "Certificate renewal failed: Certificate renewal failed: boom");
  EXPECT_EQ(installed_cert(), stale.cert);
}

TEST_F(Manager, ReloadFallsBackToRestart) {
  const db::Database& dbh = *db_;
  // The service manager accepts the reload: two rows, no restart.
  write("reload-code", "0\n");
  run(reload_server_for_ssl(dbh, env_->systemctl));
  EXPECT_EQ(systemctl_runs(), std::vector<std::string>{"reload pelorin"});
  EXPECT_EQ(rows(2), (std::vector<std::string>{"INFO Performing server reload for SSL certificate update",
                                               "INFO SSL certificates reloaded successfully via systemd reload"}));

  // A unit without a reload action: one restart follows.
  write("reload-code", "1\n");
  run(reload_server_for_ssl(dbh, env_->systemctl));
  ASSERT_TRUE(wait_row("INFO Server restart initiated for SSL reload"));
  EXPECT_TRUE(has_row("WARN systemctl reload failed, trying restart"));
  ASSERT_TRUE(pelorin::test::eventually([&] { return systemctl_runs().size() == 3; }, 10s));
  EXPECT_EQ(systemctl_runs(), (std::vector<std::string>{"reload pelorin", "reload pelorin", "restart pelorin"}));

  // No systemctl at all: both starts fail and the call still returns.
  run(reload_server_for_ssl(dbh, (dir_.path() / "no-systemctl").string()));
  auto all = rows(8);
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(all.back().starts_with("ERROR Failed to restart server: ")) << all.back();
  EXPECT_NE(all.back().find("No such file or directory"), std::string::npos) << all.back();
}

}  // namespace
}  // namespace pelorin::tls::test
