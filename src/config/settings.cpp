/*
 * Supplies default setting values, converts settings to and from JSON, and decides whether a
 * settings record is acceptable. Parsing and validation are separate steps: the deserialize
 * functions apply no rules between fields, so a caller that needs them runs validate_settings on
 * the result. That function reports the first broken rule found by first_failure, which leans on
 * the small text helpers further down. Validation changes nothing in the record; values are
 * compared in normalised form but stay as written.
 */
#include "config/settings.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "config/settings_rules.hpp"
#include "runtime/unicode_space.hpp"

namespace pelorin::config {

namespace json = runtime::json;

std::optional<std::string> default_user_agent() { return "hls-stream-server"; }
std::string default_log_level() { return "info"; }
std::string default_cluster_id() { return "cluster_01"; }
std::string default_node_id() { return "cluster_01"; }
std::string default_cluster_domain() { return "localhost"; }
std::string default_cluster_master_id() { return "master"; }
std::string default_cluster_mode() { return "load_balancing"; }
std::vector<std::string> default_api_notification_types() { return {"all"}; }

std::expected<Settings, std::string> deserialize_settings(std::string_view text) {
    return json::read<Settings>(text);
}

std::expected<SlaveServer, std::string> deserialize_slave_server(std::string_view text) {
    return json::read<SlaveServer>(text);
}

std::string serialize_settings(const Settings& s) { return json::write_pretty(s); }

std::string serialize_settings_compact(const Settings& s) { return json::write_compact(s); }

// Writes one key and its value, so the writer must already be inside an open JSON object, which
// the caller also closes.
void serialize_cluster_servers_field(json::Writer& w, const std::vector<SlaveServer>& servers) {
    w.key("cluster_servers");
    json::write(w, servers);
}

void serialize_disk_limit_field(json::Writer& w, std::uint8_t disk_limit) {
    w.key("disk_limit");
    json::write(w, disk_limit);
}

// ---------------------------------------------------------------- validation

namespace {

// Returns the message of the first rule broken, or nullopt when all hold. The order of the checks
// decides which message is seen when several fields are wrong, and some checks rely on earlier
// ones.
std::optional<std::string> first_failure(const Settings& s) {
    // A dot is enough for a name or an IPv4 address, so the IP test matters for dotless text:
    // "::1" passes and "localhost" does not.
    if (is_blank(s.address) || (s.address.find('.') == std::string::npos && !is_ip_address(s.address)))
        return fmt::format("Invalid address (must be a valid domain or IP): {}", s.address);
    if (is_blank(s.admin_path)) return "admin_path cannot be empty";
    if (s.admin_port == 0) return "admin_port must be greater than 0";
    if (s.stream_port == 0) return "stream_port must be greater than 0";
    if (s.stream_port == s.admin_port) return "stream_port must differ from admin_port";
    if (s.stream_port_ssl == 0) return "stream_port_ssl must be greater than 0";
    // The admin and stream ports are known to differ by now, so these two comparisons make all
    // three distinct.
    if (s.stream_port_ssl == s.admin_port || s.stream_port_ssl == s.stream_port)
        return "stream_port_ssl must differ from admin_port and stream_port";
    // An absent user agent is fine; one that is present but blank is refused.
    if (s.user_agent && is_blank(*s.user_agent)) return "user_agent cannot be empty if specified";
    if (is_blank(s.log_level)) return "log_level cannot be empty";
    // Compared in lower case, so the entries of kLogLevels must be lower case to match. The
    // setting keeps its spelling, and code reading it later has to expect capitals.
    if (!one_of(lower_ascii(s.log_level), kLogLevels))
        return fmt::format("log_level must be one of {}, got: {}", quoted_list(kLogLevels), s.log_level);
    if (is_blank(s.admin_username)) return "admin_username cannot be empty";
    if (is_blank(s.admin_password)) return "admin_password cannot be empty";
    if (is_blank(s.token_api_url)) return "token_api_url cannot be empty";
    if (!starts_with_http(s.token_api_url))
        return fmt::format("token_api_url must start with http:// or https://: {}", s.token_api_url);
    if (s.token_validation_time == 0) return "token_validation_time must be greater than 0";
    if (s.max_sessions_per_token == 0) return "max_sessions_per_token must be greater than 0";
    if (s.on_request_timeout == 0) return "on_request_timeout must be greater than 0";
    // These fields are examined only when notifications are on, so leftovers in a disabled block
    // do not make the settings invalid.
    if (s.api_notifications_enabled) {
        if (!s.api_notifications_url)
            return "api_notifications_url must be specified when API notifications are enabled";
        if (is_blank(*s.api_notifications_url))
            return "api_notifications_url cannot be empty when API notifications are enabled";
        if (!starts_with_http(*s.api_notifications_url))
            return fmt::format("api_notifications_url must start with http:// or https://: {}",
                               *s.api_notifications_url);
        // An empty list passes. Types must match exactly, capitals included, unlike log_level.
        for (const auto& t : s.api_notification_types)
            if (!one_of(t, kNotificationTypes))
                return fmt::format("Invalid api_notification_type '{}', must be one of {}", t,
                                   quoted_list(kNotificationTypes));
    }
    if (s.letsencrypt_status) {
        if (is_blank(s.letsencrypt_domain)) return "letsencrypt_domain cannot be empty when Let's Encrypt is enabled";
        if (is_blank(s.letsencrypt_email)) return "letsencrypt_email cannot be empty when Let's Encrypt is enabled";
        if (s.letsencrypt_email.find('@') == std::string::npos) return "letsencrypt_email must be a valid email address";
    }
    if (s.window_size == 0) return "window_size must be greater than 0";
    if (s.buffer_delay_size == 0) return "buffer_delay_size must be greater than 0";
    if (s.buffer_size == 0) return "buffer_size must be greater than 0";
    // Equal sizes are allowed: with a delay of 3, a buffer of 3 passes and one of 2 fails.
    if (s.buffer_size < s.buffer_delay_size) return "buffer_size must be greater than or equal to buffer_delay_size";
    if (s.clean_task_time <= 0) return "clean_task_time must be greater than 0";
    if (s.disk_limit > 100) return "disk_limit must be between 0 and 100";
    if (s.archive_path.empty()) return "archive_path cannot be empty";
    for (const auto& p : s.archive_path)
        if (is_blank(p)) return "archive_path entries cannot be empty";
    // Everything below applies only to a cluster master. A rule meant for every server has to go
    // above this return.
    if (!s.cluster_enabled_master) return std::nullopt;
    if (is_blank(s.cluster_id)) return "cluster_id cannot be empty when clustering is enabled";
    if (is_blank(s.cluster_domain)) return "cluster_domain cannot be empty when clustering is enabled";
    if (s.cluster_servers.empty()) return "cluster_servers cannot be empty when cluster_enabled_master is true";
    for (const auto& srv : s.cluster_servers) {
        if (is_blank(srv.id)) return "cluster_servers.id cannot be empty";
        // Stricter than the server's own address: there is no IP fallback, so a dotless IPv6
        // address such as "::1" is refused here, while a dotted IPv4 address passes.
        if (is_blank(srv.address) || srv.address.find('.') == std::string::npos ||
            srv.address.find(' ') != std::string::npos)
            return fmt::format("Invalid domain in cluster_servers.address: {}", srv.address);
    }
    if (s.load_report_interval == 0) return "load_report_interval must be greater than 0 when clustering is enabled";
    if (!one_of(lower_ascii(s.cluster_mode), kClusterModes))
        return fmt::format("cluster_mode must be one of {}, got: {}", quoted_list(kClusterModes), s.cluster_mode);
    return std::nullopt;
}

}  // namespace

// The qualifier is essential, as an unqualified call would find this function and recurse forever.
bool is_blank(std::string_view text) { return runtime::is_blank(text); }

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    // Shifts only A to Z, so "Info" becomes "info" whatever the locale, and the bytes of
    // multi-byte UTF-8 characters are left alone.
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool starts_with_http(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); }

bool is_ip_address(const std::string& s) {
    // Sixteen bytes hold an IPv6 address, the larger of the two forms. The parsed bytes are
    // discarded; only the result 1, meaning valid text, is used.
    unsigned char buf[16];
    return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Two words a and b give ["a", "b"], and no words give []. Quotes inside a word are not escaped.
std::string quoted_list(std::span<const std::string_view> words) {
    std::string out = "[";
    bool first = true;
    for (auto w : words) {
        if (!first) out += ", ";
        first = false;
        out += fmt::format("\"{}\"", w);
    }
    return out + "]";
}

bool one_of(std::string_view v, std::span<const std::string_view> list) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

std::expected<void, std::string> validate_settings(const Settings& s) {
    if (auto msg = first_failure(s)) {
        // The message goes in as an argument because it can contain setting values, whose braces
        // would otherwise be read as format fields. Logging comes before the move below empties
        // it.
        spdlog::error("{}", *msg);
        return std::unexpected(std::move(*msg));
    }
    return {};
}

}  // namespace pelorin::config
