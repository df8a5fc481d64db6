/*
 * Decides at start whether automatic renewal can run, and if so keeps a background loop that
 * checks the installed certificate. check_letsencrypt_config sorts the settings into four cases,
 * reports the one that applies and starts the monitor only in the last. The monitor waits on an
 * interval and awaits monitor_check, which reads the days left and calls the manager's
 * renew_certificate when few remain. Outcomes go to spdlog, and the notable ones also to the
 * database's system log.
 */
#include "tls/letsencrypt.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "runtime/interval.hpp"
#include "runtime/utf8.hpp"
#include "tls/certificate_file.hpp"
#include "tls/manager.hpp"

namespace pelorin::tls {

namespace {

// A plain function, like the other report functions, so it uses db::try_log_system; the coroutines
// below await db::log_system instead.
void report_disabled(const db::Database& db) {
  spdlog::info("🔓 Let's Encrypt DISABLED - using manual SSL certificates only");
  spdlog::info("   • Auto-renewal: OFF");
  spdlog::info("   • Manual certificate uploads: Available via API/Admin panel");
  spdlog::info("   • To enable: Set letsencrypt_status=true in settings.json");
  db::try_log_system(db, "INFO", "Let's Encrypt DISABLED - manual SSL certificates only");
}

void report_not_configured(const db::Database& db, const config::Settings& s) {
  spdlog::warn("❌ Let's Encrypt ENABLED but domain or email not configured!");
  spdlog::warn("   Current settings: domain='{}', email='{}'", s.letsencrypt_domain, s.letsencrypt_email);
  spdlog::warn("   Please configure letsencrypt_domain and letsencrypt_email in settings.json");
  spdlog::warn("   Let's Encrypt will remain DISABLED until properly configured");
  db::try_log_system(db, "WARN",
                     fmt::format("Let's Encrypt enabled but misconfigured: domain='{}', email='{}'",
                                 s.letsencrypt_domain, s.letsencrypt_email));
}

void report_no_port_80(const db::Database& db, const config::Settings& s) {
  spdlog::error("🚫 Let's Encrypt is ENABLED but NO server is configured to use port 80!");
  spdlog::error("   Current configuration: stream_port={}, admin_port={}", s.stream_port, s.admin_port);
  spdlog::error("   ❗ CRITICAL: Let's Encrypt requires port 80 for domain validation");
  spdlog::error("   ");
  spdlog::error("   💡 Solutions:");
  spdlog::error("   1. Set stream_port=80 or admin_port=80 in settings.json");
  spdlog::error("   2. Set up a reverse proxy (nginx) on port 80 pointing to your server");
  spdlog::error("   3. Disable Let's Encrypt: set letsencrypt_status=false");
  spdlog::error("   ");
  spdlog::error("   🔒 Let's Encrypt functionality will be DISABLED until port 80 is available");
  db::try_log_system(db, "ERROR",
                     fmt::format("Let's Encrypt DISABLED: No server on port 80. Current ports: stream_port={}, "
                                 "admin_port={}. ACME validation will fail.",
                                 s.stream_port, s.admin_port));
}

void report_enabled(const db::Database& db, const config::Settings& s) {
  spdlog::info("🔒 Let's Encrypt ENABLED and properly configured!");
  spdlog::info("   • Domain: {}", s.letsencrypt_domain);
  spdlog::info("   • Email: {}", s.letsencrypt_email);
  spdlog::info("   • Environment: {}", s.letsencrypt_staging ? "STAGING (testing)" : "PRODUCTION");
  spdlog::info("   • Port 80 available: ✅ (stream_port={}, admin_port={})", s.stream_port, s.admin_port);
  // The 12 hours and 30 days in these lines are fixed text. They match the default check_period
  // (43,200 s / 3,600 = 12 hours) and the 31-day test in monitor_check, so a change to either
  // needs a change here too.
  spdlog::info("   • Auto-renewal: ✅ ENABLED (checks every 12 hours)");
  spdlog::info("   • Renewal threshold: 30 days before expiry");
  db::try_log_system(db, "INFO",
                     fmt::format("Let's Encrypt ENABLED: domain={}, email={}, staging={}, auto_renewal=ON",
                                 s.letsencrypt_domain, s.letsencrypt_email, s.letsencrypt_staging));
}

// One check of the monitor, under the certificate lock.
runtime::Task<void> monitor_check(const LetsEncryptManager& manager, const CertificateEnv& env) {
  const db::Database& dbh = *env.state->db;
  // Held until the coroutine returns, so through the renewal as well. A manual upload therefore
  // cannot replace the files between the expiry check and the renewal.
  auto guard = co_await env.lock->lock();
  const std::string cert_path = runtime::to_valid_utf8(env.cert_path().string());
  const std::string key_path = runtime::to_valid_utf8(env.key_path().string());
  auto days = check_certificate_expiry(cert_path);
  // An unreadable or unparsable certificate ends this check without a renewal; the next tick tries
  // again. A missing file does not come this way, since it yields -1.
  if (!days) {
    spdlog::warn("Failed to check certificate expiry: {}", days.error());
    co_await db::log_system(dbh, "WARN", "Failed to check certificate expiry: " + days.error());
    co_return;
  }
  // Days are truncated, so a certificate with 30 days and 23 hours left counts as 30 and goes on
  // to renewal, while one with 31 full days stops here.
  if (*days >= 31) {
    spdlog::debug("Certificate is valid for {} more days - no action needed", *days);
    co_return;
  }
  // From 1 to 30 days this is a routine renewal. Zero and below take the urgent branch, including
  // the -1 for a missing file, so a renewal is attempted even when no certificate is installed
  // yet.
  if (*days >= 1) {
    spdlog::info("⚠️ Certificate expires in {} days - renewal will be attempted", *days);
    co_await db::log_system(dbh, "INFO", fmt::format("Certificate expires in {} days - attempting renewal", *days));
  } else {
    spdlog::warn("🚨 Certificate has expired {} days ago - urgent renewal needed", -*days);
    co_await db::log_system(dbh, "WARN", fmt::format("Certificate expired {} days ago - urgent renewal", -*days));
  }
  // Runs with the certificate lock already held. The result has three outcomes: an error text,
  // true for a renewed certificate, and false when the manager found nothing to renew.
  auto renewed = co_await manager.renew_certificate(cert_path, key_path);
  if (!renewed) {
    spdlog::error("❌ Certificate auto-renewal failed: {}", renewed.error());
    co_await db::log_system(dbh, "ERROR", "Certificate auto-renewal failed: " + renewed.error());
  } else if (*renewed) {
    spdlog::info("✅ Certificate auto-renewed successfully");
    co_await db::log_system(dbh, "INFO", "Certificate auto-renewed successfully");
  } else {
    spdlog::debug("Certificate auto-renewal check completed - no renewal needed");
  }
}

// Manager and env are taken by value, so the detached coroutine keeps them alive after its starter
// has returned.
runtime::Task<void> auto_renewal_monitor(LetsEncryptManager manager, std::shared_ptr<const CertificateEnv> env) {
  auto ex = co_await boost::asio::this_coro::executor;
  runtime::Interval interval(ex, env->check_period);
  // This tick is used up before the start is logged, so the first check waits for the second tick.
  co_await interval.tick();
  spdlog::info("🔒 Starting SSL certificate auto-renewal monitoring");
  co_await db::log_system(*env->state->db, "INFO", "SSL certificate auto-renewal monitoring started");
  // The loop has no exit of its own. Each check is awaited before the next tick, so checks cannot
  // overlap, and a failed renewal is logged in monitor_check without ending the loop.
  for (;;) {
    co_await interval.tick();
    co_await monitor_check(manager, *env);
  }
}

}  // namespace

void start_auto_renewal_monitor(runtime::Executor ex, std::string domain, std::string email, bool staging,
                                std::shared_ptr<const CertificateEnv> env) {
  // env is copied here because the next statement moves it into the monitor. Domain, email and
  // staging are fixed at this point; the loop itself does not read the settings again.
  auto manager = LetsEncryptManager::create(std::move(domain), std::move(email), staging, env);
  runtime::spawn_detached(std::move(ex), auto_renewal_monitor(std::move(manager), std::move(env)),
                          "certificate auto-renewal monitor");
}

runtime::Task<void> check_letsencrypt_config(std::shared_ptr<const CertificateEnv> env) {
  // The pointer keeps the snapshot alive for the reference s, which is still used after the
  // co_await below.
  const config::SettingsPtr settings = env->settings();
  const config::Settings& s = *settings;
  const db::Database& dbh = *env->state->db;
  // The order matters: a disabled feature is not reported as misconfigured, and the port is judged
  // only once domain and email are set. One port equal to 80 is enough, so stream_port=80 with
  // admin_port=8080 reaches the last branch.
  if (!s.letsencrypt_status) {
    report_disabled(dbh);
  } else if (s.letsencrypt_domain.empty() || s.letsencrypt_email.empty()) {
    report_not_configured(dbh, s);
  } else if (s.stream_port != 80 && s.admin_port != 80) {
    report_no_port_80(dbh, s);
  } else {
    report_enabled(dbh, s);
    auto ex = co_await boost::asio::this_coro::executor;
    // Each call that gets this far spawns a monitor of its own. The call returns without waiting
    // for a check, so the lines below report the start, not a result.
    start_auto_renewal_monitor(ex, s.letsencrypt_domain, s.letsencrypt_email, s.letsencrypt_staging, env);
    spdlog::info("✅ Let's Encrypt auto-renewal service started successfully");
    spdlog::info("   • Next check: within 12 hours");
    spdlog::info("   • Certificate monitoring: Active");
    spdlog::info("   • Server will automatically reload when certificates are renewed");
    db::try_log_system(dbh, "INFO", "Let's Encrypt auto-renewal service started with TLS hot-reload");
  }
}

}  // namespace pelorin::tls
