#pragma once
// Pieces of the settings rules, shared by the load-time check and the admin
// panel's save rules.
#include <span>
#include <string>
#include <string_view>

namespace pelorin::config {

inline constexpr std::string_view kLogLevels[] = {"trace", "debug", "info", "warn", "error"};
inline constexpr std::string_view kNotificationTypes[] = {"all", "session_start", "session_close", "session_update"};
inline constexpr std::string_view kClusterModes[] = {"load_balancing", "replication"};

// The whole text is one IPv4 or IPv6 address (no white space, no mask).
bool is_ip_address(const std::string& s);
// Begins with "http://" or "https://", exact case.
bool starts_with_http(std::string_view s);
std::string lower_ascii(std::string_view s);
bool one_of(std::string_view v, std::span<const std::string_view> list);
// ["a", "b"]
std::string quoted_list(std::span<const std::string_view> words);

}  // namespace pelorin::config
