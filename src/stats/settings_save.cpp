/*
 * Decides whether submitted settings may be saved and writes them to the settings file. The rule
 * check stops at the first broken rule and gives back two texts, one for the log and one for the
 * reply. The save coroutine runs that check, then the loader's own validation, adjusts the node id
 * and only then hands the serialized text to a blocking job. A refusal by either check leaves
 * before the write, so the old file stays as it was.
 */
#include "stats/settings_save.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "admin/api.hpp"
#include "config/file_io.hpp"
#include "config/settings_rules.hpp"
#include "runtime/blocking.hpp"

namespace pelorin::stats {

namespace {

using config::is_blank;
using config::is_ip_address;
using config::lower_ascii;
using config::one_of;
using config::quoted_list;
using config::starts_with_http;
using config::kClusterModes;
using config::kLogLevels;
using config::kNotificationTypes;

// Fills both fields with one text, so the reply shows the offending value just as the log does.
SettingsRuleFailure same(std::string text) { return {text, text}; }

}  // namespace

// Returns at the first broken rule, so a form with several mistakes reports them one save at a
// time. Later rules rely on what earlier ones have ruled out, so the order matters.
std::optional<SettingsRuleFailure> first_failed_save_rule(const config::Settings& s) {
  using F = SettingsRuleFailure;
  // A dot is enough for a domain: "example.com" passes, while "localhost" has no dot, is no IP
  // address and is refused.
  if (is_blank(s.address) || (s.address.find('.') == std::string::npos && !is_ip_address(s.address)))
    return F{fmt::format("Invalid address: {}", s.address), "Invalid address (must be a valid domain or IP)"};
  if (is_blank(s.admin_path)) return F{"Admin path is empty", "Admin path cannot be empty"};
  if (s.admin_port == 0) return F{"Admin port is 0", "Admin port must be greater than 0"};
  if (s.stream_port == 0 || s.stream_port == s.admin_port)
    return F{fmt::format("Invalid stream port: {}", s.stream_port),
             "Stream port must be greater than 0 and different from admin port"};
  // With the rule before it, this makes the three ports nonzero and pairwise different: admin
  // 8080, stream 80 and SSL 443 pass, but SSL 80 would clash with the stream port.
  if (s.stream_port_ssl == s.stream_port || s.stream_port_ssl == 0 || s.stream_port_ssl == s.admin_port)
    return F{fmt::format("Invalid stream port SSL: {}", s.stream_port_ssl),
             "Stream port SSL must be greater than 0 and different from admin and stream ports"};
  if (is_blank(s.token_api_url) || !starts_with_http(s.token_api_url))
    return F{fmt::format("Invalid token API URL: {}", s.token_api_url),
             "Token API URL must start with http:// or https://"};
  if (s.disk_limit > 100)
    return F{fmt::format("Disk limit exceeds 100: {}", s.disk_limit), "Disk limit must be between 0 and 100"};
  // The empty list needs its own test, because any_of over no entries is false and would let it
  // through.
  if (s.archive_path.empty() || std::any_of(s.archive_path.begin(), s.archive_path.end(),
                                            [](const std::string& p) { return is_blank(p); }))
    return F{"Archive path is empty or contains empty entries", "Archive path cannot be empty"};
  if (s.user_agent && is_blank(*s.user_agent)) return F{"User agent is empty", "User agent cannot be empty if specified"};
  if (s.window_size == 0) return F{"Window size is 0", "Window size must be greater than 0"};
  if (s.buffer_delay_size == 0) return F{"Buffer delay size is 0", "Buffer delay size must be greater than 0"};
  // Equal sizes pass. The delay size is known to be nonzero here, so a buffer size of 0 is refused
  // too.
  if (s.buffer_size < s.buffer_delay_size)
    return F{fmt::format("Invalid buffer size: {}", s.buffer_size),
             "Buffer size must be greater than or equal to buffer delay size"};
  if (s.token_validation_time == 0)
    return F{"Token validation time is 0", "Token validation time must be greater than 0"};
  if (s.clean_task_time <= 0)
    return F{fmt::format("Clean task time is invalid: {}", s.clean_task_time), "Clean task time must be greater than 0"};
  if (!one_of(lower_ascii(s.log_level), kLogLevels))
    return F{fmt::format("Invalid log level: {}", s.log_level), "Log level must be one of " + quoted_list(kLogLevels)};
  if (s.max_sessions_per_token == 0)
    return F{"Max sessions per token is 0", "Max sessions per token must be greater than 0"};
  // The cluster fields are looked at only while clustering is on, so leftovers from a disabled
  // cluster do not block a save.
  if (s.cluster_enabled_master) {
    if (is_blank(s.cluster_id)) return F{"Cluster ID is empty", "Cluster ID cannot be empty when clustering is enabled"};
    if (is_blank(s.cluster_domain))
      return F{"Cluster domain is empty", "Cluster domain cannot be empty when clustering is enabled"};
    if (s.cluster_servers.empty())
      return F{"Slave servers list is empty", "Slave servers cannot be empty when clustering is enabled"};
    for (const auto& server : s.cluster_servers) {
      if (is_blank(server.id)) return F{"Slave server ID is empty", "Slave server ID cannot be empty"};
      // Unlike the server's own address, this one has no IP exception: an address without a dot is
      // refused.
      if (is_blank(server.address) || server.address.find('.') == std::string::npos)
        return same(fmt::format("Invalid slave server address: {}", server.address));
    }
    if (s.load_report_interval == 0)
      return F{"Load report interval is 0", "Load report interval must be greater than 0 when clustering is enabled"};
    if (!one_of(lower_ascii(s.cluster_mode), kClusterModes))
      return F{fmt::format("Invalid cluster mode: {}", s.cluster_mode),
               "Cluster mode must be one of " + quoted_list(kClusterModes)};
  }
  if (is_blank(s.admin_username)) return F{"Admin username is empty", "Admin username cannot be empty"};
  if (is_blank(s.admin_password)) return F{"Admin password is empty", "Admin password cannot be empty"};
  if (s.restrict_ip) {
    if (s.allowed_ips.empty())
      return F{"Allowed IPs list is empty with restrict_ip enabled",
               "Allowed IPs cannot be empty when restrict IP is enabled"};
    for (const auto& ip : s.allowed_ips)
      if (!is_ip_address(ip)) return same(fmt::format("Invalid IP address: {}", ip));
  }
  if (s.on_request_timeout == 0) return F{"On request timeout is 0", "On request timeout must be greater than 0"};
  if (s.api_notifications_enabled) {
    // The optional must be known to hold a value before the tests below dereference it.
    if (!s.api_notifications_url)
      return F{"API notifications URL not specified",
               "API notifications URL must be specified when notifications are enabled"};
    if (is_blank(*s.api_notifications_url))
      return F{"API notifications URL is empty",
               "API notifications URL cannot be empty when notifications are enabled"};
    if (!starts_with_http(*s.api_notifications_url))
      return F{fmt::format("Invalid API notifications URL: {}", *s.api_notifications_url),
               "API notifications URL must start with http:// or https://"};
    // Types are compared exactly as written, without the lower-casing used for the log level. An
    // empty list passes.
    for (const auto& type : s.api_notification_types)
      if (!one_of(type, kNotificationTypes))
        return F{fmt::format("Invalid API notification type: {}", type),
                 fmt::format("Invalid API notification type '{}', must be one of {}", type,
                             quoted_list(kNotificationTypes))};
  }
  return std::nullopt;
}

http::Task<http::Outcome> validate_and_save_settings(config::Settings submitted, config::SettingsPtr running,
                                                     std::filesystem::path file, std::shared_ptr<db::Database> db) {
  config::Settings s = std::move(submitted);
  const config::SettingsPtr current = running;
  const std::filesystem::path path = file;
  const std::shared_ptr<db::Database> database = db;

  if (auto failed = first_failed_save_rule(s)) {
    spdlog::error("{}", failed->log);
    co_return http::reject(http::Rejection::custom(std::move(failed->refusal)));
  }
  // A file the next start would refuse is never written (logged by the check).
  if (auto loadable = config::validate_settings(s); !loadable)
    co_return http::reject(http::Rejection::custom(std::move(loadable.error())));

  // Example: the running node is "n1" in cluster "c1" and the form sends "c1" for both, so "n1" is
  // put back. If the running node id already equals its cluster id, the submitted value stays.
  // This has to come before serialization to reach the file.
  if (current->node_id != current->cluster_id && s.node_id == s.cluster_id) s.node_id = current->node_id;

  // Written whole next to the file and renamed over it: the settings monitor and a
  // crash never meet half a file; the file keeps its mode (0600 when new).
  auto write = [path, text = config::serialize_settings(s)] { return config::write_file_atomic(path, text); };
  // File work runs on the blocking pool, so this coroutine waits suspended. The job owns its
  // copies of the path and text.
  auto written = co_await runtime::spawn_blocking(std::move(write));
  if (!written) {
    spdlog::error("Failed to write settings to file: {}", written.error());
    co_return http::reject(http::Rejection::custom("Failed to write settings: " + written.error()));
  }
  spdlog::info("Settings updated successfully");
  // The file is already in place by now, and the result of this log entry is not looked at before
  // replying.
  co_await db::log_system(*database, "INFO", "Settings updated successfully");
  co_return admin::json_reply(200, R"({"status":"success"})");
}

}  // namespace pelorin::stats
