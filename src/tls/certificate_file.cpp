/*
 * Reads a PEM file, takes its first certificate and derives facts from it through OpenSSL.
 * check_certificate_expiry separates a value, which may be -1, from an error text, while
 * read_certificate_summary reduces every failure to nullopt.
 */
#include "tls/certificate_file.hpp"

#include <memory>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <spdlog/spdlog.h>

#include "config/file_io.hpp"
#include "tls/openssl_ptr.hpp"
#include "tls/pem.hpp"

namespace pelorin::tls {

namespace {

std::optional<std::string> time_text(const ASN1_TIME* t) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || ASN1_TIME_print(bio.get(), t) != 1) return std::nullopt;
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminating null, so the text is
  // copied by length while the BIO still exists.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string issuer_text(const X509* cert) {
  const X509_NAME* name = X509_get_issuer_name(cert);
  if (!name || X509_NAME_entry_count(name) == 0) return "Unknown Issuer";
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, 0));
  unsigned char* utf8 = nullptr;
  // A negative length means failure and leaves nothing to free; on success OpenSSL allocates the
  // buffer, which has to go back through OPENSSL_free.
  int n = value ? ASN1_STRING_to_UTF8(&utf8, value) : -1;
  if (n < 0) return "Unknown Issuer";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

}  // namespace

std::expected<std::int64_t, std::string> check_certificate_expiry(const std::string& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  // The result is the value -1, not an error, so the renewal monitor goes on to attempt a renewal
  // instead of stopping at a failed check.
  if (ec) {
    spdlog::debug("Certificate file does not exist: {}", path);
    return -1;
  }
  auto text = config::read_text_file(path);
  if (!text) return std::unexpected("Failed to read certificate file: " + text.error().text);
  auto cert = read_first_certificate(*text);
  if (!cert) return std::unexpected("Failed to parse certificate: " + cert.error());
  Asn1TimePtr now(ASN1_TIME_set(nullptr, std::time(nullptr)));
  if (!now) return std::unexpected("Failed to get current time: " + openssl_error_text());
  int days = 0;
  int seconds = 0;
  std::int64_t result = -1;
  // The seconds are dropped: 36 hours left gives 1, and 36 hours past expiry gives -1. If the call
  // fails, result keeps its initial -1.
  if (ASN1_TIME_diff(&days, &seconds, now.get(), X509_get0_notAfter(cert->get())) == 1) result = days;
  if (result <= 0) {
    spdlog::warn("Certificate has expired {} days ago", -result);
  } else if (result <= 30) {
    spdlog::info("Certificate expires in {} days - renewal needed", result);
  } else {
    spdlog::debug("Certificate is valid for {} more days", result);
  }
  return result;
}

std::optional<CertificateSummary> read_certificate_summary(const std::filesystem::path& path) {
  auto text = config::read_text_file(path);
  if (!text) return std::nullopt;
  auto cert = read_first_certificate(*text);
  if (!cert) return std::nullopt;
  auto issued = time_text(X509_get0_notBefore(cert->get()));
  auto expiry = time_text(X509_get0_notAfter(cert->get()));
  if (!issued || !expiry) return std::nullopt;
  return CertificateSummary{std::move(*issued), std::move(*expiry), issuer_text(cert->get())};
}

}  // namespace pelorin::tls
