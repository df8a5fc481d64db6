/*
 * Answers the four certificate endpoints below /api/ssl. Obtain and renew check what can be
 * checked at once, hand the long work to a detached task and reply before it ends; upload checks,
 * installs and reloads before it replies. The four handlers share one CertificateEnv, whose lock
 * lets one certificate change run at a time and whose state leads to the database for the
 * system-log rows. Once obtain or renew has replied, those rows are where the task reports how it
 * ended.
 */
#include "tls/routes.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "http/json_body.hpp"
#include "runtime/blocking.hpp"
#include "runtime/unicode_space.hpp"
#include "runtime/utf8.hpp"
#include "tls/manager.hpp"
#include "tls/pem.hpp"
#include "tls/reload.hpp"

namespace pelorin::tls {

namespace {

using EnvPtr = std::shared_ptr<const CertificateEnv>;

// Builds an environment only when the context brings none. Call it once for a set of routes: the
// lock is reached through it, so handlers with an environment each would not exclude one another.
EnvPtr env_of(const admin::ApiContext& ctx) {
  if (ctx.certificates) return ctx.certificates;
  auto env = std::make_shared<CertificateEnv>();
  env->state = ctx.state;
  env->settings = ctx.settings;
  env->ssl_dir = ctx.ssl_dir;
  return env;
}

// A Linux path may hold bytes that are not UTF-8, while this text also goes into JSON replies and
// log lines.
std::string path_text(const std::filesystem::path& p) { return runtime::to_valid_utf8(p.string()); }

// Queues the refusal's text as an "ERROR" row and refuses with it.
http::Task<http::Outcome> refuse_logged(const db::Database& db, std::string message) {
  // The row takes the text before the next line moves it into the rejection; the other way round
  // the row could come out empty.
  co_await db::log_system(db, "ERROR", message);
  co_return http::reject(http::Rejection::custom(std::move(message)));
}

// A request that changes the certificate waits this long for another change
// (a certbot run) to end, then is told the lock is busy.
constexpr auto kCertificateLockWait = std::chrono::seconds(10);
// Obtain and renew refuse with this as soon as they see the lock held; upload does so after
// waiting kCertificateLockWait for it.
constexpr std::string_view kLockBusy =
    "Another certificate operation is in progress (the certificate lock is busy); try again when it has finished";

// Both certificate requests need a server on port 80 for the authority to reach.
std::optional<std::string> port_80_refusal(const config::Settings& s) {
  // One of the two ports is enough: 80 and 8080 pass with nullopt, while 8000 and 8080 give the
  // refusal text with both numbers in it.
  if (s.stream_port == 80 || s.admin_port == 80) return std::nullopt;
  return fmt::format(
      "Let's Encrypt requires port 80 for domain validation. Current ports: stream_port={}, admin_port={}. Please "
      "configure one of your servers to use port 80.",
      s.stream_port, s.admin_port);
}

// Runs on after the request was answered, so it takes its strings by value and holds its own share
// of env. A failed step writes an ERROR row and ends the task, so the reload happens only after a
// pair was saved.
runtime::Task<void> obtain_and_save_certificate(std::string domain, std::string email, bool staging, EnvPtr env) {
  const db::Database& dbh = *env->state->db;
  // The handler's look at the lock did not take it, so the task waits its turn here. The guard
  // lives until the coroutine ends and so covers the reload as well.
  auto guard = co_await env->lock->lock();
  auto manager = LetsEncryptManager::create(std::move(domain), std::move(email), staging, env);
  // The authority issues certificates to a registered account, so this has to succeed before the
  // order is placed.
  if (auto account = co_await manager.init_account(); !account) {
    co_await db::log_system(dbh, "ERROR", "Failed to initialize Let's Encrypt account: " + account.error());
    co_return;
  }
  co_await db::log_system(dbh, "INFO", "Let's Encrypt account initialized");
  auto pair = co_await manager.obtain_certificate();
  if (!pair) {
    co_await db::log_system(dbh, "ERROR", "Failed to obtain certificate: " + pair.error());
    co_return;
  }
  auto saved = co_await manager.save_certificate(pair->certificate, pair->private_key, path_text(env->cert_path()),
                                                 path_text(env->key_path()));
  if (!saved) {
    co_await db::log_system(dbh, "ERROR", "Failed to save certificate: " + saved.error());
    co_return;
  }
  co_await db::log_system(dbh, "INFO", "SSL certificate obtained and saved successfully");
  co_await reload_server_for_ssl(dbh, env->systemctl);
}

// Detached, with its own strings and under the lock to its end, like obtain_and_save_certificate.
// The result has three cases: an error, true for a renewed certificate, and false when the present
// one can stay.
runtime::Task<void> renew_certificate_task(std::string domain, std::string email, bool staging, EnvPtr env) {
  const db::Database& dbh = *env->state->db;
  auto guard = co_await env->lock->lock();
  auto manager = LetsEncryptManager::create(std::move(domain), std::move(email), staging, env);
  auto renewed = co_await manager.renew_certificate(path_text(env->cert_path()), path_text(env->key_path()));
  if (!renewed) {
    co_await db::log_system(dbh, "ERROR", "Failed to renew certificate: " + renewed.error());
  } else if (*renewed) {
    co_await db::log_system(dbh, "INFO", "SSL certificate renewed successfully");
  } else {
    co_await db::log_system(dbh, "INFO", "SSL certificate renewal not needed");
  }
}

// The 200 says only that the task was started. A body that does not parse is refused without a
// row; the refusals after it are logged.
http::Task<http::Outcome> obtain_certificate_handler(EnvPtr env, const http::Request& req) {
  auto body = http::json_body<LetsEncryptObtainRequest>(req);
  if (!body) co_return http::reject(std::move(body.error()));
  const config::SettingsPtr s = env->settings();
  const db::Database& dbh = *env->state->db;
  if (auto refusal = port_80_refusal(*s)) co_return co_await refuse_logged(dbh, std::move(*refusal));
  // An early answer for the caller, not a reservation: if another operation takes the lock after
  // this look, the task waits at its own lock() call.
  if (env->lock->is_locked()) co_return co_await refuse_logged(dbh, std::string(kLockBusy));
  co_await db::log_system(dbh, "INFO", "SSL certificate obtain request for domain: " + body->domain);
  auto ex = co_await boost::asio::this_coro::executor;
  runtime::spawn_detached(ex, obtain_and_save_certificate(body->domain, body->email, body->staging, env),
                          "obtain_and_save_certificate");
  co_return admin::json_reply(200, R"({"message":"Certificate obtainment process started","status":"started"})");
}

http::Task<http::Outcome> renew_certificate_handler(EnvPtr env) {
  // One snapshot serves the checks and the task, which gets copies of the domain, email and
  // staging flag, so a settings change during the renewal does not alter it.
  const config::SettingsPtr s = env->settings();
  const db::Database& dbh = *env->state->db;
  if (!s->letsencrypt_status)
    co_return http::reject(http::Rejection::custom("Let's Encrypt is disabled in settings"));
  if (auto refusal = port_80_refusal(*s)) co_return co_await refuse_logged(dbh, std::move(*refusal));
  if (env->lock->is_locked()) co_return co_await refuse_logged(dbh, std::string(kLockBusy));
  co_await db::log_system(dbh, "INFO", "SSL certificate renewal request");
  auto ex = co_await boost::asio::this_coro::executor;
  runtime::spawn_detached(
      ex, renew_certificate_task(s->letsencrypt_domain, s->letsencrypt_email, s->letsencrypt_staging, env),
      "renew_certificate_task");
  co_return admin::json_reply(200, R"({"message":"Certificate renewal process started","status":"started"})");
}

// True when the name has at least one address, IPv4 or IPv6. A lookup error counts as false, the
// same as a name without addresses.
bool resolves(const std::string& domain) {
  // getaddrinfo wants the unused hint fields to be zero, hence the braces.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(domain.c_str(), "80", &hints, &list) != 0) return false;
  // Noted before the list is freed. The error return above has no list to free.
  const bool any = list != nullptr;
  ::freeaddrinfo(list);
  return any;
}

http::Task<http::Outcome> validate_domain_handler(EnvPtr env, const http::Request& req) {
  auto body = http::json_body<ValidateDomainRequest>(req);
  if (!body) co_return http::reject(std::move(body.error()));
  co_await db::log_system(*env->state->db, "INFO", "Domain validation request: " + body->domain);
  // A name with a NUL would be cut short by the resolver: it cannot name this server.
  bool valid = false;
  if (body->domain.find('\0') == std::string::npos) {
    // getaddrinfo blocks until the resolver answers, so it must not run on the thread that drives
    // the coroutines. The job carries its own copy of the name.
    auto job = [domain = body->domain] { return resolves(domain); };
    valid = co_await runtime::spawn_blocking(std::move(job));
  }
  runtime::json::Writer w(false);
  w.begin_object();
  w.key("domain"), w.string_lossy(body->domain);
  w.key("is_valid"), w.boolean(valid);
  w.key("message"), w.string(valid ? "Domain appears to be configured correctly" : "Domain may not be pointing to this server");
  w.end_object();
  co_return admin::json_reply(200, w.take());
}

// The certificate file as installed: the certificate as sent, or with a chain the two
// trimmed and joined by one line feed.
std::string certificate_file_content(const UploadCertificateRequest& r) {
  // Without the line feed the END line of one certificate and the BEGIN line of the next would run
  // together. "CERT\n\n" and "\nCHAIN\n" become "CERT\nCHAIN"; without a chain the text keeps its
  // own line ends.
  if (!r.chain) return r.certificate;
  return std::string(runtime::trim_unicode_space(r.certificate)) + "\n" +
         std::string(runtime::trim_unicode_space(*r.chain));
}

http::Task<http::Outcome> upload_certificate_handler(EnvPtr env, const http::Request& req) {
  // The size is checked before the body is parsed, so an oversized upload costs no JSON work.
  if (auto refused = http::require_body_within(req, kUploadBodyLimit)) co_return http::reject(std::move(*refused));
  auto body = http::json_body<UploadCertificateRequest>(req);
  if (!body) co_return http::reject(std::move(body.error()));
  const db::Database& dbh = *env->state->db;
  co_await db::log_system(dbh, "INFO", "Manual SSL certificate upload request");
  // One certificate change at a time, through to the reload.
  auto guard = co_await env->lock->lock_for(kCertificateLockWait);
  if (!guard) co_return co_await refuse_logged(dbh, std::string(kLockBusy));
  // The three checks come before the first write, so a refused upload leaves the installed pair as
  // it was. The match is tested last because it needs both texts to be readable on their own.
  if (auto ok = validate_certificate_pem(body->certificate); !ok)
    co_return co_await refuse_logged(dbh, "Invalid certificate format: " + ok.error());
  if (auto ok = validate_private_key_pem(body->private_key); !ok)
    co_return co_await refuse_logged(dbh, "Invalid private key format: " + ok.error());
  if (auto ok = verify_certificate_key_match(body->certificate, body->private_key); !ok)
    co_return co_await refuse_logged(dbh, "Certificate and private key do not match: " + ok.error());

  // These texts are for the log lines and the reply; the installation below gets the real paths,
  // whose bytes may differ from them.
  const std::string cert_path = path_text(env->cert_path());
  const std::string key_path = path_text(env->key_path());
  spdlog::info("Saving manual certificate to: {}", cert_path);
  spdlog::info("Saving manual private key to: {}", key_path);
  auto saved = install_certificate_pair(certificate_file_content(*body), body->private_key, env->cert_path(),
                                        env->key_path());
  if (!saved) co_return co_await refuse_logged(dbh, "Failed to save certificate: " + saved.error());
  spdlog::info("Manual certificate and key saved successfully");
  co_await db::log_system(dbh, "INFO", "Manual SSL certificate uploaded and saved successfully");
  co_await reload_server_for_ssl(dbh, env->systemctl);

  runtime::json::Writer w(false);
  w.begin_object();
  w.key("cert_path"), w.string(cert_path);
  w.key("key_path"), w.string(key_path);
  w.key("message"), w.string("Certificate uploaded successfully and server reloaded");
  w.key("status"), w.string("success");
  w.end_object();
  co_return admin::json_reply(200, w.take());
}

}  // namespace

http::Route certificate_routes(const admin::ApiContext& ctx) {
  // Built once here and captured by the four handlers, which is what makes them share one lock.
  // Each lambda holds a share, so the environment lives as long as the routes.
  EnvPtr env = env_of(ctx);
  using admin::Params;
  return http::first_of({
      admin::guarded_route(ctx, "POST", "/api/ssl/obtain",
                           [env](const http::Request& req, Params) { return obtain_certificate_handler(env, req); }),
      admin::guarded_route(ctx, "POST", "/api/ssl/renew",
                           [env](const http::Request&, Params) { return renew_certificate_handler(env); }),
      admin::guarded_route(ctx, "POST", "/api/ssl/validate-domain",
                           [env](const http::Request& req, Params) { return validate_domain_handler(env, req); }),
      admin::guarded_route(ctx, "POST", "/api/ssl/upload-manual",
                           [env](const http::Request& req, Params) { return upload_certificate_handler(env, req); }),
  });
}

}  // namespace pelorin::tls
