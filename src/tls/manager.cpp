/*
 * Runs certbot as a child process to obtain or renew one domain's certificate and installs the
 * result at the paths the caller names. renew_certificate is the full path: it checks the domain,
 * the port and the webroot, then either asks for a first certificate or renews one near its end,
 * reads certbot's live files, installs the pair and reloads the service. The other steps are its
 * building blocks and report failure as text that is passed up. The manager keeps no progress
 * between calls: the files on disk decide what happens next.
 */
#include "tls/manager.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "config/file_io.hpp"
#include "runtime/process.hpp"
#include "runtime/unicode_space.hpp"
#include "runtime/utf8.hpp"
#include "tls/certificate_file.hpp"
#include "tls/pem.hpp"
#include "tls/reload.hpp"
#include "tls/webroot.hpp"

namespace pelorin::tls {

namespace {

// Any failure of stat counts as missing, not just an absent file. stat follows links, so a link
// whose target is gone is missing too.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

struct CertbotRun {
  bool success = false;  // exited normally with code 0
  std::string out;
  std::string err;
};

// Two kinds of failure stay apart: an error means run_process gave no result, while a certbot that
// ended with a code other than 0 comes back as a value with success false and its output for the
// log.
runtime::Task<std::expected<CertbotRun, std::string>> run_certbot(std::string program, std::vector<std::string> args) {
  runtime::ProcessSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  auto result = co_await runtime::run_process(std::move(spec));
  if (!result) co_return std::unexpected(result.error());
  co_return CertbotRun{result->exit_code == 0, runtime::to_valid_utf8(result->out), runtime::to_valid_utf8(result->err)};
}

std::expected<std::string, std::string> read_live_file(const std::filesystem::path& path) {
  auto text = config::read_text_file(path);
  if (!text) return std::unexpected(text.error().text);
  return std::move(*text);
}

}  // namespace

// Compares the configured ports and opens no socket: 80 and 8080 pass in either order, 8000 and
// 8080 fail.
std::expected<void, std::string> check_port_80(const config::Settings& s) {
  if (s.stream_port == 80 || s.admin_port == 80) {
    spdlog::info("Port 80 availability check passed: stream_port={}, admin_port={}", s.stream_port, s.admin_port);
    return {};
  }
  return std::unexpected(fmt::format(
      "Let's Encrypt requires port 80 for domain validation. Current ports: stream_port={}, admin_port={}. Please "
      "configure one of your servers to use port 80, or set up a reverse proxy on port 80.",
      s.stream_port, s.admin_port));
}

// A leading "-" would make certbot take the name for an option, and a leading "." would admit ".."
// as a folder name. As "/" is refused too, the name stays a single path component. "*" is not in
// the set, so wildcard names fail. The ranges are spelled out to keep the test ASCII and
// independent of the locale.
bool is_plain_host_name(std::string_view domain) {
  if (domain.empty() || domain.front() == '-' || domain.front() == '.') return false;
  for (unsigned char c : domain) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Walks code points, not bytes, so that controls and white space outside ASCII are seen: the bytes
// C2 85 decode to 0x85, which lies in 0x7F to 0x9F and is refused. An empty text passes.
bool is_safe_certbot_email(std::string_view email) {
  if (email.starts_with('-')) return false;
  for (std::size_t pos = 0; pos < email.size();) {
    const std::size_t len = runtime::utf8_sequence_length(email, pos);
    // A length of 0 has to end the walk, since pos would never move on.
    if (len == 0) return false;
    const char32_t c = runtime::utf8_code_point(email, pos, len);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || runtime::is_unicode_space(c)) return false;
    pos += len;
  }
  return true;
}

LetsEncryptManager LetsEncryptManager::create(std::string domain, std::string email, bool staging,
                                              std::shared_ptr<const CertificateEnv> env) {
  // Only a warning here, as create has no error to return; obtain_certificate and
  // renew_certificate call ensure_webroot again and stop if it still fails. The call has to come
  // before env is moved into the manager.
  if (auto ready = ensure_webroot(env->certbot.webroot); !ready)
    spdlog::warn("Failed to ensure webroot directory exists: {}", ready.error());
  return LetsEncryptManager(std::move(domain), std::move(email), staging, std::move(env));
}

std::expected<void, std::string> LetsEncryptManager::check_domain() const {
  if (is_plain_host_name(domain_)) return {};
  return std::unexpected(std::string(
      "Invalid domain for certbot: only letters, digits, \"-\" and \".\" are allowed, and it may not begin with "
      "\"-\" or \".\""));
}

// Registers nothing: it checks the port setting and that certbot answers --version. The e-mail and
// --agree-tos are passed later, by the certonly run. A certbot that cannot be run and one that
// exits with an error give the same message.
runtime::Task<std::expected<void, std::string>> LetsEncryptManager::init_account() const {
  spdlog::info("Initializing Let's Encrypt account for domain: {}", domain_);
  if (auto port = check_port_80(*env_->settings()); !port) co_return std::unexpected(port.error());
  std::vector<std::string> args = {"--version"};
  auto version = co_await run_certbot(env_->certbot.program, std::move(args));
  if (!version || !version->success)
    co_return std::unexpected(std::string("Certbot not found. Please install certbot first."));
  spdlog::info("Certbot found: {}", runtime::trim_unicode_space(version->out));
  spdlog::info("Let's Encrypt account initialization completed");
  co_return std::expected<void, std::string>{};
}

// The domain and e-mail are tested before either reaches a command line or a path. Members are
// read again after certbot has run, so the manager must outlive the task.
runtime::Task<std::expected<CertificatePair, std::string>> LetsEncryptManager::obtain_certificate() const {
  if (auto ok = check_domain(); !ok) co_return std::unexpected(ok.error());
  if (!is_safe_certbot_email(email_))
    co_return std::unexpected(std::string(
        "Invalid e-mail address for certbot: it may not begin with \"-\" or hold white space or control characters"));
  spdlog::info("Obtaining Let's Encrypt certificate for domain: {}", domain_);
  if (auto port = check_port_80(*env_->settings()); !port) co_return std::unexpected(port.error());
  if (auto ready = ensure_webroot(env_->certbot.webroot); !ready) co_return std::unexpected(ready.error());

  // certbot puts its challenge files below the folder given with -w, so this must be the webroot
  // that is served on port 80. --non-interactive keeps it from waiting for an answer at a
  // terminal, which is why --agree-tos accepts the terms up front.
  std::vector<std::string> args = {"certonly", "--webroot",  "-w",          env_->certbot.webroot.string(),
                                   "-d",       domain_,      "--email",     email_,
                                   "--agree-tos", "--non-interactive"};
  if (staging_) {
    args.push_back("--staging");
    spdlog::info("Using Let's Encrypt staging environment");
  }
  spdlog::info("Running certbot command...");
  auto run = co_await run_certbot(env_->certbot.program, std::move(args));
  if (!run) co_return std::unexpected("Failed to execute certbot: " + run.error());
  if (!run->success) {
    spdlog::error("Certbot failed. Stdout: {}, Stderr: {}", run->out, run->err);
    co_return std::unexpected("Certbot failed: " + run->err);
  }
  spdlog::info("Certbot output: {}", run->out);

  const auto cert_path = env_->certbot.fullchain(domain_);
  auto cert = read_live_file(cert_path);
  if (!cert) co_return std::unexpected(fmt::format("Failed to read certificate file '{}': {}", cert_path.string(), cert.error()));
  const auto key_path = env_->certbot.privkey(domain_);
  auto key = read_live_file(key_path);
  if (!key) co_return std::unexpected(fmt::format("Failed to read private key file '{}': {}", key_path.string(), key.error()));
  spdlog::info("Certificate obtained successfully");
  co_return CertificatePair{std::move(*cert), std::move(*key)};
}

// The strings are taken by reference, so the caller must keep them alive until the task ends;
// renew_certificate does so by awaiting it at once.
runtime::Task<std::expected<void, std::string>> LetsEncryptManager::save_certificate(const std::string& cert_pem,
                                                                                    const std::string& key_pem,
                                                                                    const std::string& cert_path,
                                                                                    const std::string& key_path) const {
  spdlog::info("Saving certificate to: {}", cert_path);
  spdlog::info("Saving private key to: {}", key_path);
  auto installed = install_certificate_pair(cert_pem, key_pem, cert_path, key_path);
  if (!installed) co_return std::unexpected(installed.error());
  spdlog::info("Certificate and key saved successfully");
  co_return std::expected<void, std::string>{};
}

runtime::Task<std::expected<LetsEncryptManager::RenewOutcome, std::string>> LetsEncryptManager::run_certbot_renew()
    const {
  spdlog::info("Attempting to renew certificate for domain: {}", domain_);
  if (auto port = check_port_80(*env_->settings()); !port) co_return std::unexpected(port.error());
  // certbot sleeps up to 8 minutes at random before a non-interactive renewal; it
  // runs under the certificate lock, so an upload would wait that long.
  std::vector<std::string> args = {"renew", "--webroot", "-w", env_->certbot.webroot.string(), "--non-interactive",
                                   "--no-random-sleep-on-renew"};
  if (staging_) args.push_back("--staging");
  auto run = co_await run_certbot(env_->certbot.program, std::move(args));
  if (!run) co_return std::unexpected("Failed to execute certbot renew: " + run.error());
  if (!run->success) {
    spdlog::error("Certbot renew failed. Stdout: {}, Stderr: {}", run->out, run->err);
    co_return std::unexpected("Certificate renewal failed: " + run->err);
  }
  spdlog::info("Certbot renew output: {}", run->out);
  // certbot exits with 0 whether it renewed something or found nothing due, so its standard output
  // has to tell the two apart. Standard error is not searched.
  if (run->out.find("Congratulations, all renewals succeeded") != std::string::npos ||
      run->out.find("renewed") != std::string::npos) {
    spdlog::info("Certificate renewed successfully");
    co_return RenewOutcome::renewed;
  }
  spdlog::info("Certificate is still valid, no renewal needed");
  co_return RenewOutcome::nothing_to_renew;
}

// False means that nothing was installed and no step failed; a port 80 that is not configured
// counts as such a skipped round. The pair is installed before the service is reloaded, so that
// the reload finds the new files.
runtime::Task<std::expected<bool, std::string>> LetsEncryptManager::renew_certificate(const std::string& cert_path,
                                                                                     const std::string& key_path) const {
  if (auto ok = check_domain(); !ok) co_return std::unexpected(ok.error());
  spdlog::info("Checking if certificate renewal is needed");
  if (auto port = check_port_80(*env_->settings()); !port) {
    spdlog::warn("Port 80 not available for auto-renewal: {}", port.error());
    spdlog::debug("Skipping auto-renewal due to port 80 unavailability");
    co_return false;
  }
  if (auto ready = ensure_webroot(env_->certbot.webroot); !ready) co_return std::unexpected(ready.error());
  const db::Database& dbh = *env_->state->db;

  if (!exists(cert_path)) {
    spdlog::info("No existing certificate found at: {}", cert_path);
    spdlog::info("Attempting to obtain new certificate...");
    if (auto account = co_await init_account(); !account)
      co_return std::unexpected("Failed to initialize Let's Encrypt account: " + account.error());
    auto pair = co_await obtain_certificate();
    if (!pair) co_return std::unexpected("Failed to obtain new certificate: " + pair.error());
    auto saved = co_await save_certificate(pair->certificate, pair->private_key, cert_path, key_path);
    if (!saved) co_return std::unexpected(saved.error());
    spdlog::info("New certificate obtained and saved successfully");
    co_await reload_server_for_ssl(dbh, env_->systemctl);
    co_return true;
  }

  auto days = check_certificate_expiry(cert_path);
  if (!days) co_return std::unexpected(days.error());
  // 31 days left returns here, 30 goes on to renew. A certificate whose expiry cannot be read has
  // already ended the call with an error and is not replaced.
  if (*days >= 31) {
    spdlog::info("Certificate is still valid, no renewal needed");
    co_return false;
  }
  spdlog::info("Certificate needs renewal, attempting to renew...");
  auto renewed = co_await run_certbot_renew();
  if (!renewed) co_return std::unexpected("Certificate renewal failed: " + renewed.error());
  // Without a renewal the installed pair stays and the service is not reloaded.
  if (*renewed == RenewOutcome::nothing_to_renew) co_return false;

  // certbot said it renewed: its live files must be there, or nothing was installed.
  const auto live_cert = env_->certbot.fullchain(domain_);
  const auto live_key = env_->certbot.privkey(domain_);
  for (const auto& live : {live_cert, live_key}) {
    if (!exists(live.string()))
      co_return std::unexpected(
          fmt::format("certbot reported a renewal but '{}' does not exist; nothing was installed", live.string()));
  }
  // Both files are read before anything is written, so an unreadable key leaves the installed
  // certificate alone.
  auto cert = read_live_file(live_cert);
  if (!cert) co_return std::unexpected("Failed to read renewed certificate: " + cert.error());
  auto key = read_live_file(live_key);
  if (!key) co_return std::unexpected("Failed to read renewed private key: " + key.error());
  auto saved = co_await save_certificate(*cert, *key, cert_path, key_path);
  if (!saved) co_return std::unexpected(saved.error());
  spdlog::info("Renewed certificate saved to custom location");
  co_await reload_server_for_ssl(dbh, env_->systemctl);
  co_return true;
}

}  // namespace pelorin::tls
