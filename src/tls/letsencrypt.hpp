#pragma once
// Stand-in until certificate management lands: the start-up check logs its banner
// only, and the ACME challenge route declines every request.
#include "http/router.hpp"
#include "runtime/task.hpp"
#include "server/state.hpp"

namespace pelorin::tls {

runtime::Task<void> check_letsencrypt_config(server::StatePtr state);

// `letsencrypt_status` and whether a server listens on port 80.
http::Route acme_challenge_route(bool letsencrypt_status, bool port80);

}  // namespace pelorin::tls
