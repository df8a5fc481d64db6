#pragma once
// What the certificate work needs from outside: the live settings, the SSL folder,
// where certbot works, the programs it runs, and the one lock that keeps two
// certificate changes from overlapping.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "config/settings_store.hpp"
#include "runtime/sync.hpp"
#include "server/state.hpp"

namespace pelorin::tls {

// certbot's side of the work: the webroot it is handed and the live folder it fills.
struct CertbotLayout {
  std::string program = "certbot";
  std::filesystem::path webroot = "/tmp/acme-challenge";
  std::filesystem::path live_dir = "/etc/letsencrypt/live";

  // webroot/.well-known/acme-challenge, where certbot puts its challenge files.
  std::filesystem::path challenge_dir() const { return webroot / ".well-known" / "acme-challenge"; }
  std::filesystem::path fullchain(const std::string& domain) const { return live_dir / domain / "fullchain.pem"; }
  std::filesystem::path privkey(const std::string& domain) const { return live_dir / domain / "privkey.pem"; }
};

struct CertificateEnv {
  server::StatePtr state;
  std::function<config::SettingsPtr()> settings;
  // Holds cert.pem and key.pem, the files the TLS listeners load at start.
  std::filesystem::path ssl_dir;
  CertbotLayout certbot;
  std::string systemctl = "systemctl";
  // Held by the renewal monitor's checks, the obtain and renew tasks and the manual
  // upload, each for its whole run: one certificate change at a time.
  std::shared_ptr<runtime::AsyncMutex> lock = std::make_shared<runtime::AsyncMutex>();
  std::chrono::seconds check_period{43'200};

  std::filesystem::path cert_path() const { return ssl_dir / "cert.pem"; }
  std::filesystem::path key_path() const { return ssl_dir / "key.pem"; }
};

// The running server's: live settings, the configuration's ssl folder and the
// process-wide certificate lock. Read at wiring points only.
std::shared_ptr<const CertificateEnv> server_certificate_env(server::StatePtr state);

}  // namespace pelorin::tls
