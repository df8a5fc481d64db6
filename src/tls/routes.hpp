#pragma once
// The certificate endpoints of the admin API: obtain, renew, domain check and the
// manual upload, all behind the admin session filter.
#include <optional>
#include <string>

#include "admin/api.hpp"
#include "runtime/json_record.hpp"

namespace pelorin::tls {

struct LetsEncryptObtainRequest {
  std::string domain;
  std::string email;
  bool staging = false;
};

struct ValidateDomainRequest {
  std::string domain;
};

struct UploadCertificateRequest {
  std::string certificate;
  std::string private_key;
  std::optional<std::string> chain;
};

// The largest upload body read: a certificate, its chain and a key are a few KB.
inline constexpr std::size_t kUploadBodyLimit = 1024 * 1024;

// POST /api/ssl/obtain, /api/ssl/renew, /api/ssl/validate-domain, /api/ssl/upload-manual.
// The certificate environment is ctx.certificates; without one, the context's state,
// settings and ssl folder with the usual certbot layout and a lock of these routes' own.
http::Route certificate_routes(const admin::ApiContext& ctx);

}  // namespace pelorin::tls

template <>
struct pelorin::runtime::json::Record<pelorin::tls::LetsEncryptObtainRequest> {
  using R = pelorin::tls::LetsEncryptObtainRequest;
  static constexpr std::string_view name = "LetsEncryptObtainRequest";
  static constexpr auto fields =
      std::make_tuple(field("domain", &R::domain), field("email", &R::email), field("staging", &R::staging));
};

template <>
struct pelorin::runtime::json::Record<pelorin::tls::ValidateDomainRequest> {
  using R = pelorin::tls::ValidateDomainRequest;
  static constexpr std::string_view name = "ValidateDomainRequest";
  static constexpr auto fields = std::make_tuple(field("domain", &R::domain));
};

template <>
struct pelorin::runtime::json::Record<pelorin::tls::UploadCertificateRequest> {
  using R = pelorin::tls::UploadCertificateRequest;
  static constexpr std::string_view name = "UploadCertificateRequest";
  static constexpr auto fields = std::make_tuple(field("certificate", &R::certificate),
                                                 field("private_key", &R::private_key), field("chain", &R::chain));
};
