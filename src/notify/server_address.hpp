#pragma once
// This server's own address as other hosts reach it, found once per process by
// asking the `ip` and `hostname` programs, with the `address` setting as the last resort.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace pelorin::notify {

// How the programs are run; tests point them elsewhere.
struct AddressProbe {
  std::string ip_program = "ip";
  std::string hostname_program = "hostname";
  runtime::Duration time_limit = std::chrono::seconds(5);  // per program
};

// ---- the reading of each program's output; nullopt when it offers nothing usable

// `ip route get <public IPv4>`: the first "src" address that is a public IPv4 address.
std::optional<std::string> public_ipv4_from_route(std::string_view output);
// `ip -6 route get <public IPv6>`: the first "src" address that is public by the route rule.
std::optional<std::string> public_ipv6_from_route(std::string_view output);
// `hostname -I`: the first public IPv4 word, else the first public IPv6 word.
std::optional<std::string> public_address_from_host_list(std::string_view output);

// `ip addr show`: a public address, or the private ones seen on the way.
struct InterfaceAddresses {
  std::optional<std::string> public_address;
  std::optional<std::string> private_ipv4;
  std::optional<std::string> private_ipv6;
};
InterfaceAddresses addresses_from_interfaces(std::string_view output);

// Runs the four steps in order and gives the first address that qualifies.
runtime::Task<std::optional<std::string>> detect_server_ip(AddressProbe probe);

// SERVER_IP_CACHE with the detection behind it: the first caller runs the
// detection and every caller that comes meanwhile waits for its outcome, so it
// runs once per process; once set the address never changes.
class ServerAddress {
 public:
  explicit ServerAddress(AddressProbe probe = {});
  ServerAddress(const ServerAddress&) = delete;
  ServerAddress& operator=(const ServerAddress&) = delete;

  // The cached address, or the detected one, or `fallback` (the `address`
  // setting) when nothing qualifies.
  runtime::Task<std::string> get(std::string fallback);
  std::optional<std::string> cached() const;

 private:
  AddressProbe probe_;
  runtime::AsyncMutex detecting_;
  mutable std::mutex mu_;
  std::optional<std::string> cache_;
};

// The process-wide one.
ServerAddress& server_ip_cache();

}  // namespace pelorin::notify
