/*
 * Logs whether certificate management is enabled and builds a challenge route that answers every
 * request with not found, whatever its two flags say.
 */
#include "tls/letsencrypt.hpp"

#include <spdlog/spdlog.h>

namespace pelorin::tls {

runtime::Task<void> check_letsencrypt_config(server::StatePtr state) {
  spdlog::info("🔐 Let's Encrypt certificate management: {}",
               state->settings->letsencrypt_status ? "enabled" : "disabled");
  co_return;
}

http::Route acme_challenge_route(bool, bool) {
  return [](const http::Request&) -> http::Task<http::Outcome> { co_return http::not_found(); };
}

}  // namespace pelorin::tls
