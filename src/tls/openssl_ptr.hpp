#pragma once
// Owning pointers for the OpenSSL objects the certificate code reads.
#include <expected>
#include <memory>
#include <string>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace pelorin::tls {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct Asn1TimeFree {
  void operator()(ASN1_TIME* t) const { ASN1_TIME_free(t); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Asn1TimePtr = std::unique_ptr<ASN1_TIME, Asn1TimeFree>;

// A read-only memory BIO over `text` (which must outlive it).
BioPtr memory_bio(const std::string& text);

// The first PEM certificate of `text`; the error is OpenSSL's text (openssl_error_text).
std::expected<X509Ptr, std::string> read_first_certificate(const std::string& text);

}  // namespace pelorin::tls
