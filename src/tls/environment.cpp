#include "tls/environment.hpp"

#include "config/paths.hpp"

namespace pelorin::tls {

std::shared_ptr<const CertificateEnv> server_certificate_env(server::StatePtr state) {
  // One lock for the process: the monitor, the endpoints and the upload all use this env.
  static const auto lock = std::make_shared<runtime::AsyncMutex>();
  auto env = std::make_shared<CertificateEnv>();
  env->state = std::move(state);
  env->settings = [] { return config::get_settings(); };
  env->ssl_dir = config::config_paths().ssl_dir;
  env->lock = lock;
  return env;
}

}  // namespace pelorin::tls
