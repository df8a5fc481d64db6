/*
 * Keeps the settings as plain records whose JSON form is driven by the Record tables at the end,
 * where each entry ties a key to a member and may carry a callable that gives the value for an
 * absent key. Text becomes a record through deserialize_settings, validate_settings then judges
 * the finished record, and the serialize functions turn a record back into text. parse_settings in
 * the settings store runs the first two in that order. A new setting needs both a member and a
 * table entry.
 */
#pragma once
// The server settings record, its JSON form and its validation.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/json_record.hpp"

namespace pelorin::config {

// Element type of Settings::cluster_servers, with its own Record table below. There id and address
// have no fallback, while an absent cluster_enabled_slave reads as false.
struct SlaveServer {
    std::string id;
    std::string address;
    bool cluster_enabled_slave = false;
    bool operator==(const SlaveServer&) const = default;
};

// The initializers here apply to a record built in code; a document that lacks a key gets the
// table's fallback instead. For numbers and flags that have a fallback the two agree, such as 30
// for token_validation_time, and have to be changed together. Strings can differ: log_level starts
// empty here, but an absent key yields default_log_level().
struct Settings {
    std::string address;
    std::string admin_path;
    // The ports are 16 bits wide, so nothing above 65535 fits. They have no fallback in the table;
    // 0 is just the starting value of a record built in code.
    std::uint16_t admin_port = 0;
    std::uint16_t stream_port = 0;
    std::uint16_t stream_port_ssl = 0;
    std::optional<std::string> user_agent;
    std::string log_level;
    std::uint32_t log_rotation_days = 0;
    std::uint32_t log_rotation_stats = 0;
    std::string admin_username;
    std::string admin_password;
    // The fallback is nullopt, so a document without the key reads as having no token, which stays
    // distinct from an empty string.
    std::optional<std::string> admin_token;
    bool restrict_ip = false;
    std::vector<std::string> allowed_ips;
    std::string token_api_url;
    // Unlike the other flags, this one has no fallback in the table.
    bool allow_no_token = false;
    std::uint64_t token_validation_time = 30;
    std::uint64_t max_sessions_per_token = 1;
    std::uint64_t on_request_timeout = 60;
    bool api_notifications_enabled = false;
    std::optional<std::string> api_notifications_url;
    std::vector<std::string> api_notification_types;
    std::uint64_t window_size = 5;
    std::uint64_t buffer_delay_size = 10;
    std::uint64_t buffer_size = 30;
    // Signed, unlike the sizes and intervals around it, so the type itself does not rule out a
    // negative number.
    std::int64_t clean_task_time = 20;
    std::uint8_t disk_limit = 0;
    std::vector<std::string> archive_path;
    bool cluster_enabled = false;
    std::string cluster_id;
    std::string node_id;
    std::string cluster_domain;
    std::string cluster_master_id;
    std::vector<SlaveServer> cluster_servers;
    std::uint64_t load_report_interval = 60;
    bool cluster_enabled_master = false;
    std::string cluster_mode;
    bool cluster_channels_sync_enabled = true;
    std::uint64_t cluster_channels_sync_interval = 30;
    bool letsencrypt_status = false;
    std::string letsencrypt_domain;
    std::string letsencrypt_email;
    // Like cluster_channels_sync_enabled, this is true when the key is absent, so a document has
    // to say false to turn it off.
    bool letsencrypt_staging = true;

    // Memberwise, so a newly added member joins the comparison by itself. Lists compare in order:
    // the same cluster_servers in another sequence make two records unequal.
    bool operator==(const Settings&) const = default;
};

std::optional<std::string> default_user_agent();
std::string default_log_level();
std::string default_cluster_id();
std::string default_node_id();
std::string default_cluster_domain();
std::string default_cluster_master_id();
std::string default_cluster_mode();
std::vector<std::string> default_api_notification_types();

// Strict read of a settings document (file text or request body).
std::expected<Settings, std::string> deserialize_settings(std::string_view text);
std::expected<SlaveServer, std::string> deserialize_slave_server(std::string_view text);

// Pretty text: the whole content of settings.json.
std::string serialize_settings(const Settings& s);
// Compact text: the admin API's settings reply.
std::string serialize_settings_compact(const Settings& s);

// One member of a compact object being written.
void serialize_cluster_servers_field(runtime::json::Writer& w, const std::vector<SlaveServer>& servers);
void serialize_disk_limit_field(runtime::json::Writer& w, std::uint8_t disk_limit);

// The first failed rule's message (also logged at error level), or success.
std::expected<void, std::string> validate_settings(const Settings& s);

// Empty after removing leading and trailing Unicode white space.
bool is_blank(std::string_view text);

}  // namespace pelorin::config

// The specializations stand outside pelorin::config because they must be declared in a namespace
// that encloses the primary template. Code that reads or writes these types has to see them first.
template<>
struct pelorin::runtime::json::Record<pelorin::config::SlaveServer> {
    using S = pelorin::config::SlaveServer;
    static constexpr std::string_view name = "SlaveServer";
    static constexpr auto fields =
        std::make_tuple(field("id", &S::id), field("address", &S::address),
                        field("cluster_enabled_slave", &S::cluster_enabled_slave, [] { return false; }));
};

template<>
struct pelorin::runtime::json::Record<pelorin::config::Settings> {
    using S = pelorin::config::Settings;
    static constexpr std::string_view name = "Settings";
    // Fallbacks are captureless lambdas, not values, which lets the table be constexpr although
    // some defaults are strings or vectors; those are built when the lambda is called. A member
    // left out of this table would have no JSON key.
    static constexpr auto fields = std::make_tuple(
        field("address", &S::address), field("admin_path", &S::admin_path), field("admin_port", &S::admin_port),
        field("stream_port", &S::stream_port), field("stream_port_ssl", &S::stream_port_ssl),
        field("user_agent", &S::user_agent, [] { return pelorin::config::default_user_agent(); }),
        field("log_level", &S::log_level, [] { return pelorin::config::default_log_level(); }),
        field("log_rotation_days", &S::log_rotation_days), field("log_rotation_stats", &S::log_rotation_stats),
        field("admin_username", &S::admin_username), field("admin_password", &S::admin_password),
        field("admin_token", &S::admin_token, [] { return std::optional<std::string>{}; }),
        field("restrict_ip", &S::restrict_ip, [] { return false; }),
        field("allowed_ips", &S::allowed_ips, [] { return std::vector<std::string>{}; }),
        field("token_api_url", &S::token_api_url), field("allow_no_token", &S::allow_no_token),
        field("token_validation_time", &S::token_validation_time, [] { return 30; }),
        field("max_sessions_per_token", &S::max_sessions_per_token, [] { return 1; }),
        field("on_request_timeout", &S::on_request_timeout, [] { return 60; }),
        field("api_notifications_enabled", &S::api_notifications_enabled, [] { return false; }),
        field("api_notifications_url", &S::api_notifications_url, [] { return std::optional<std::string>{}; }),
        field("api_notification_types", &S::api_notification_types,
              [] { return pelorin::config::default_api_notification_types(); }),
        field("window_size", &S::window_size, [] { return 5; }),
        field("buffer_delay_size", &S::buffer_delay_size, [] { return 10; }),
        field("buffer_size", &S::buffer_size, [] { return 30; }),
        field("clean_task_time", &S::clean_task_time, [] { return 20; }), field("disk_limit", &S::disk_limit),
        field("archive_path", &S::archive_path), field("cluster_enabled", &S::cluster_enabled, [] { return false; }),
        field("cluster_id", &S::cluster_id, [] { return pelorin::config::default_cluster_id(); }),
        field("node_id", &S::node_id, [] { return pelorin::config::default_node_id(); }),
        field("cluster_domain", &S::cluster_domain, [] { return pelorin::config::default_cluster_domain(); }),
        field("cluster_master_id", &S::cluster_master_id, [] { return pelorin::config::default_cluster_master_id(); }),
        field("cluster_servers", &S::cluster_servers, [] { return std::vector<pelorin::config::SlaveServer>{}; }),
        field("load_report_interval", &S::load_report_interval, [] { return 60; }),
        field("cluster_enabled_master", &S::cluster_enabled_master, [] { return false; }),
        field("cluster_mode", &S::cluster_mode, [] { return pelorin::config::default_cluster_mode(); }),
        field("cluster_channels_sync_enabled", &S::cluster_channels_sync_enabled, [] { return true; }),
        field("cluster_channels_sync_interval", &S::cluster_channels_sync_interval, [] { return 30; }),
        field("letsencrypt_status", &S::letsencrypt_status, [] { return false; }),
        field("letsencrypt_domain", &S::letsencrypt_domain, [] { return std::string(); }),
        field("letsencrypt_email", &S::letsencrypt_email, [] { return std::string(); }),
        field("letsencrypt_staging", &S::letsencrypt_staging, [] { return true; }));
};
