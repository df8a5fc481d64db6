#pragma once
// PEM checks on a certificate and its key, and the installation of the pair as
// cert.pem and key.pem.
#include <expected>
#include <filesystem>
#include <string>

namespace pelorin::tls {

// OpenSSL's error queue as text: its entries joined by ", ", or "OpenSSL error" when
// it is empty. Empties the queue.
std::string openssl_error_text();

// The first certificate block of `text` reads as X.509.
// Error: "Invalid certificate PEM format: {e}".
std::expected<void, std::string> validate_certificate_pem(const std::string& text);
// A private key of any kind OpenSSL knows reads from `text`; no pass phrase is ever given.
// Error: "Invalid private key PEM format: {e}".
std::expected<void, std::string> validate_private_key_pem(const std::string& text);
// The certificate's public key is the key's. Errors: "Failed to parse certificate: {e}",
// "Failed to parse private key: {e}", "Failed to extract public key from certificate: {e}",
// "Certificate and private key do not match".
std::expected<void, std::string> verify_certificate_key_match(const std::string& cert_text, const std::string& key_text);

// Every PEM block of the certificate text is a certificate that parses (at least one),
// and the key text holds exactly one private key that parses (EC parameters may come with it).
std::expected<void, std::string> check_pem_blocks(const std::string& cert_text, const std::string& key_text);

// Replaces cert.pem (mode 0644) and key.pem (mode 0600) together: both are written to
// temporary files created exclusively beside their targets and flushed, every PEM block
// is parsed and the pair is loaded into a scratch TLS context as the listeners load it
// at start; only then are they renamed into place. A pair that would keep the next start
// from serving TLS is never installed, and a failure leaves the installed pair as it was.
// Errors: "Failed to create cert directory: {e}", "Failed to create key directory: {e}",
// "Failed to write certificate: {e}", "Failed to write private key: {e}",
// "Certificate and key would not load: {e}".
std::expected<void, std::string> install_certificate_pair(const std::string& cert_pem, const std::string& key_pem,
                                                          const std::filesystem::path& cert_path,
                                                          const std::filesystem::path& key_path);

}  // namespace pelorin::tls
