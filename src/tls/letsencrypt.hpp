#pragma once
// The start-up report of the certificate settings and the auto-renewal monitor.
#include <memory>
#include <string>

#include "runtime/task.hpp"
#include "tls/environment.hpp"

namespace pelorin::tls {

// Logs how certificate management is configured (one system-log row) and, when it is
// on, configured and a server is on port 80, starts the monitor. Never suspends long
// and never fails.
runtime::Task<void> check_letsencrypt_config(std::shared_ptr<const CertificateEnv> env);

// Checks the certificate every env->check_period (the first check one period after
// the start) and has it renewed with 30 or fewer days left. Detached; runs for the
// life of the process.
void start_auto_renewal_monitor(runtime::Executor ex, std::string domain, std::string email, bool staging,
                                std::shared_ptr<const CertificateEnv> env);

}  // namespace pelorin::tls
