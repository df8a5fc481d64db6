#pragma once
// Reading an installed PEM certificate: how many days it has left, and the dates and
// issuer the admin panel shows.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace pelorin::tls {

// Whole days from now until the certificate's notAfter, truncated toward zero
// (0 within a day either side, negative once expired); -1 when the file does not
// exist or the difference cannot be computed. Logs one line on the outcome.
std::expected<std::int64_t, std::string> check_certificate_expiry(const std::string& path);

struct CertificateSummary {
  std::string issued_date;  // notBefore as ASN1_TIME_print writes it ("Mar  5 12:00:00 2026 GMT")
  std::string expiry_date;  // notAfter, the same form
  std::string issuer;       // value of the issuer name's first entry, or "Unknown Issuer"
};

// nullopt when the file cannot be read or holds no PEM certificate.
std::optional<CertificateSummary> read_certificate_summary(const std::filesystem::path& path);

}  // namespace pelorin::tls
