#pragma once
// The process-wide configuration of an in-process test: config_paths() and
// get_settings() read a temporary folder, never the machine's /etc/pelorin.
// Install it before anything reads them; later calls in the same process return
// the same layout (the settings of the first call stay).
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "config/paths.hpp"
#include "config/settings.hpp"
#include "harness/files.hpp"

namespace pelorin::test {

inline const config::ConfigPaths& install_process_config(
    const std::function<void(config::Settings&)>& adjust = {}) {
  static TempDir* root = [&] {
    auto* dir = new TempDir("pelorin-process");  // lives as long as the process
    config::Settings settings;
    settings.address = "127.0.0.1";
    settings.admin_path = "admin";
    settings.admin_port = 18081;
    settings.stream_port = 18080;
    settings.stream_port_ssl = 18443;
    settings.user_agent = config::default_user_agent();
    settings.log_level = "info";
    settings.log_rotation_days = 7;
    settings.log_rotation_stats = 7;
    settings.admin_username = "admin";
    settings.admin_password = "test-password";
    settings.token_api_url = "http://127.0.0.1:9/validate";
    settings.allow_no_token = true;
    settings.api_notification_types = config::default_api_notification_types();
    settings.archive_path = {(dir->path() / "archive").string()};
    settings.cluster_id = config::default_cluster_id();
    settings.node_id = config::default_node_id();
    settings.cluster_domain = config::default_cluster_domain();
    settings.cluster_master_id = config::default_cluster_master_id();
    settings.cluster_mode = config::default_cluster_mode();
    if (adjust) adjust(settings);
    if (auto ok = config::validate_settings(settings); !ok)
      throw std::logic_error("test settings are not valid: " + ok.error());
    dir->write("etc/pelorin/settings.json", config::serialize_settings(settings));
    const bool chosen = config::set_process_roots(
        {dir->path() / "etc/pelorin", dir->path() / "var/lib/pelorin/data", dir->path() / "usr/lib/pelorin/bin"});
    if (!chosen) throw std::logic_error("the process-wide layout was built before install_process_config()");
    return dir;
  }();
  (void)root;
  return config::config_paths();
}

}  // namespace pelorin::test
