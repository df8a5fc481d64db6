#pragma once
// The certificate manager: certbot in webroot mode obtains and renews the
// certificate, which is then installed as cert.pem and key.pem.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "config/settings.hpp"
#include "runtime/task.hpp"
#include "tls/environment.hpp"

namespace pelorin::tls {

// Passes when stream_port or admin_port is 80 (logged at info); the error names both ports.
std::expected<void, std::string> check_port_80(const config::Settings& settings);

// The domain reaches certbot and forms a path below its live folder: letters, digits,
// "-" and "." only, not beginning with "-" or ".".
bool is_plain_host_name(std::string_view domain);
// The e-mail reaches certbot as an argument of its own: it may not begin with "-" nor
// hold white space or control characters.
bool is_safe_certbot_email(std::string_view email);

struct CertificatePair {
  std::string certificate;  // PEM chain
  std::string private_key;  // PEM
};

class LetsEncryptManager {
 public:
  // Makes sure the webroot exists (a failure is only logged).
  static LetsEncryptManager create(std::string domain, std::string email, bool staging,
                                   std::shared_ptr<const CertificateEnv> env);

  // certbot can be run (its --version); the port check first.
  runtime::Task<std::expected<void, std::string>> init_account() const;
  // Runs certbot certonly and reads the live folder's fullchain.pem and privkey.pem.
  runtime::Task<std::expected<CertificatePair, std::string>> obtain_certificate() const;
  // Installs the pair (see install_certificate_pair).
  runtime::Task<std::expected<void, std::string>> save_certificate(const std::string& cert_pem,
                                                                   const std::string& key_pem,
                                                                   const std::string& cert_path,
                                                                   const std::string& key_path) const;
  // Nothing, a renewal or a new certificate, by the installed one's days left; a new
  // or renewed one is installed and the service reloaded. True when one was installed.
  // The caller holds the certificate lock.
  runtime::Task<std::expected<bool, std::string>> renew_certificate(const std::string& cert_path,
                                                                    const std::string& key_path) const;

  const std::string& domain() const { return domain_; }
  const std::string& email() const { return email_; }
  bool staging() const { return staging_; }

 private:
  LetsEncryptManager(std::string domain, std::string email, bool staging, std::shared_ptr<const CertificateEnv> env)
      : domain_(std::move(domain)), email_(std::move(email)), staging_(staging), env_(std::move(env)) {}

  enum class RenewOutcome { renewed, nothing_to_renew };
  runtime::Task<std::expected<RenewOutcome, std::string>> run_certbot_renew() const;
  std::expected<void, std::string> check_domain() const;

  std::string domain_;
  std::string email_;
  bool staging_ = false;
  std::shared_ptr<const CertificateEnv> env_;
};

}  // namespace pelorin::tls
