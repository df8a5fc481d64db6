/*
 * Finds the address under which this server reports itself by running system programs and reading
 * their text output. detect_server_ip tries the kernel's IPv4 route, the IPv6 route, the host's
 * address list and finally the interface list, and stops at the first public address; a private
 * one from the interfaces is the last resort. The parsers take only text and return an address or
 * nothing, so they work without running a program. ServerAddress wraps the detection in a cache:
 * the first caller detects while later ones wait for its result, and a settings address fills in
 * when nothing is found.
 */
#include "notify/server_address.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include "config/file_io.hpp"
#include "runtime/process.hpp"
#include "runtime/unicode_space.hpp"

namespace pelorin::notify {

namespace {

// Only the kernel's route to these is asked for; nothing is sent to them.
constexpr const char* kPublicIpv4 = "8.8.8.8";
constexpr const char* kPublicIpv6 = "2001:4860:4860::8888";
// Far more than any of the programs prints for a host.
constexpr std::size_t kOutputLimit = 1 << 20;

// Accepts a complete dotted address and nothing around it, so a word with a prefix length such as
// "/24" is refused.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
  // The longest dotted address has four groups of three digits and three dots, 15 characters, so
  // longer text is refused before it is copied.
  if (text.size() > 15) return std::nullopt;
  std::array<std::uint8_t, 4> out{};
  const std::string s(text);
  if (::inet_pton(AF_INET, s.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text) {
  std::array<std::uint8_t, 16> out{};
  const std::string s(text);
  if (::inet_pton(AF_INET6, s.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

enum class V4Class { private_range, loopback, public_range };

// For the middle range the second byte decides: 172.16 to 172.31 are private, while 172.15 and
// 172.32 are public. Whatever is neither private nor loopback counts as public, including other
// special ranges.
V4Class classify(const std::array<std::uint8_t, 4>& a) {
  if (a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168))
    return V4Class::private_range;
  if (a[0] == 127) return V4Class::loopback;
  return V4Class::public_range;
}

bool is_ipv6_loopback(const std::array<std::uint8_t, 16>& a) {
  for (std::size_t i = 0; i < 15; ++i)
    if (a[i] != 0) return false;
  return a[15] == 1;
}
// The mask clears the lowest bit, so first bytes 0xFC and 0xFD both match: 0xFD & 0xFE is 0xFC.
bool is_unique_local(const std::array<std::uint8_t, 16>& a) { return (a[0] & 0xFE) == 0xFC; }
// Compares the first ten bits, which covers fe80 to febf: for 0xBF, 0xBF & 0xC0 is 0x80.
bool is_link_local(const std::array<std::uint8_t, 16>& a) { return a[0] == 0xFE && (a[1] & 0xC0) == 0x80; }

// Public by the route rule: everything but fc00::/7 and ::1 (link-local counts).
bool route_public_ipv6(std::string_view text) {
  const auto a = parse_ipv6(text);
  return a && !is_unique_local(*a) && !is_ipv6_loopback(*a);
}

bool public_ipv4(std::string_view text) {
  const auto a = parse_ipv4(text);
  return a && classify(*a) == V4Class::public_range;
}

// The output's lines, each without its line feed and a carriage return before it.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The lines are views into `text`, which must outlive them. A last line without a line feed is
  // kept, and a closing line feed adds no empty line: "a\r\nb\n" gives "a" and "b".
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// The text after the first "src " up to the next space; nullopt without either.
std::optional<std::string_view> route_source(std::string_view line) {
  const auto at = line.find("src ");
  if (at == std::string_view::npos) return std::nullopt;
  // Skips the four characters of "src ". From "dev eth0 src A uid 0" this leaves "A uid 0", and
  // the cut at the space gives "A".
  const auto rest = line.substr(at + 4);
  const auto space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  return rest.substr(0, space);
}

// The text after the first `marker` up to the next '/'; nullopt without either.
std::optional<std::string_view> before_prefix_length(std::string_view line, std::string_view marker) {
  const auto at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const auto rest = line.substr(at + marker.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return rest.substr(0, slash);
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Standard output of one program, or nullopt when it cannot be started, ran out
// of time or printed something that is not UTF-8.
runtime::Task<std::optional<std::string>> program_output(const AddressProbe& probe, std::string program,
                                                        std::vector<std::string> args) {
  runtime::ProcessSpec spec{.program = std::move(program),
                            .args = std::move(args),
                            .time_limit = probe.time_limit,
                            .output_limit = kOutputLimit};
  // Kept for the log lines, because `spec` is moved into run_process.
  const std::string shown = spec.program;
  auto result = co_await runtime::run_process(std::move(spec));
  if (!result) {
    spdlog::debug("Could not run {} to find the server address: {}", shown, result.error());
    co_return std::nullopt;
  }
  if (result->timed_out) {
    spdlog::warn("{} did not finish within its time limit while finding the server address", shown);
    co_return std::nullopt;
  }
  // The exit status is not examined. Whatever was printed goes to the parsers, which find nothing
  // in an error message without an address.
  if (!config::valid_utf8(result->out)) co_return std::nullopt;
  co_return std::move(result->out);
}

// Recognises the error Asio raises for an aborted operation. Exceptions of another type give a
// null pointer and count as ordinary failures.
bool is_cancellation(const std::exception& e) {
  const auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  return se && se->code() == boost::asio::error::operation_aborted;
}

}  // namespace

// A private source address, usual behind address translation, gives nullopt, so the detection
// moves on to its next step.
std::optional<std::string> public_ipv4_from_route(std::string_view output) {
  for (const auto line : lines_of(output)) {
    const auto src = route_source(line);
    if (src && public_ipv4(*src)) return std::string(*src);
  }
  return std::nullopt;
}

std::optional<std::string> public_ipv6_from_route(std::string_view output) {
  for (const auto line : lines_of(output)) {
    const auto src = route_source(line);
    if (src && route_public_ipv6(*src)) return std::string(*src);
  }
  return std::nullopt;
}

// Two passes over the same words, so a public IPv4 address wins even when an IPv6 address stands
// before it.
std::optional<std::string> public_address_from_host_list(std::string_view output) {
  const auto words = runtime::split_unicode_space(output);
  for (const auto w : words)
    if (public_ipv4(w)) return std::string(w);
  for (const auto w : words)
    if (route_public_ipv6(w)) return std::string(w);
  return std::nullopt;
}

// Reads the lines in order and returns at the first public address of either family, so the
// output's order decides between IPv4 and IPv6. Private addresses are only noted on the way, and
// when a public one is found they may be set as well; callers must look at public_address first.
InterfaceAddresses addresses_from_interfaces(std::string_view output) {
  InterfaceAddresses found;
  for (const auto line : lines_of(output)) {
    // The space in "inet " keeps IPv6 lines out, since there a 6 follows "inet". Loopback
    // addresses other than the one named here are dropped by classify below.
    if (contains(line, "inet ") && !contains(line, "127.0.0.1")) {
      const auto text = before_prefix_length(line, "inet ");
      const auto a = text ? parse_ipv4(*text) : std::nullopt;
      if (a) {
        switch (classify(*a)) {
          case V4Class::public_range: found.public_address = std::string(*text); return found;
          case V4Class::private_range:
            // The first private address is kept, and later interfaces do not replace it.
            if (!found.private_ipv4) found.private_ipv4 = std::string(*text);
            break;
          case V4Class::loopback: break;
        }
      }
    }
    if (contains(line, "inet6 ") && !contains(line, "::1")) {
      const auto text = before_prefix_length(line, "inet6 ");
      const auto a = text ? parse_ipv6(*text) : std::nullopt;
      // Stricter than the route rule: a link-local address is passed over here, and a unique local
      // one serves only as a backup.
      if (a && !is_link_local(*a) && !is_ipv6_loopback(*a)) {
        if (!is_unique_local(*a)) {
          found.public_address = std::string(*text);
          return found;
        }
        if (!found.private_ipv6) found.private_ipv6 = std::string(*text);
      }
    }
  }
  return found;
}

// The programs run one after another, each with the full time limit of the probe. If none
// finishes, the call takes about four times that limit: 5 seconds each would make 20. A program
// that fails counts as one that found nothing.
runtime::Task<std::optional<std::string>> detect_server_ip(AddressProbe probe) {
  const AddressProbe p = probe;
  std::vector<std::string> route4 = {"route", "get", kPublicIpv4};
  std::vector<std::string> route6 = {"-6", "route", "get", kPublicIpv6};
  std::vector<std::string> host_list = {"-I"};
  std::vector<std::string> addr_show = {"addr", "show"};

  std::optional<std::string> out = co_await program_output(p, p.ip_program, std::move(route4));
  std::optional<std::string> found = out ? public_ipv4_from_route(*out) : std::nullopt;
  if (found) {
    spdlog::debug("Found public IPv4 via ip route: {}", *found);
    co_return found;
  }
  out = co_await program_output(p, p.ip_program, std::move(route6));
  found = out ? public_ipv6_from_route(*out) : std::nullopt;
  if (found) {
    spdlog::debug("Found public IPv6 via ip route: {}", *found);
    co_return found;
  }
  out = co_await program_output(p, p.hostname_program, std::move(host_list));
  found = out ? public_address_from_host_list(*out) : std::nullopt;
  if (found) {
    // The colon is enough to tell the families apart, because dotted IPv4 text contains none.
    spdlog::debug("Found public {} via hostname -I: {}", contains(*found, ":") ? "IPv6" : "IPv4", *found);
    co_return found;
  }
  out = co_await program_output(p, p.ip_program, std::move(addr_show));
  // A failed run gives an empty result, which passes through the three tests below to the final
  // warning.
  const InterfaceAddresses interfaces = out ? addresses_from_interfaces(*out) : InterfaceAddresses{};
  if (interfaces.public_address) {
    spdlog::debug("Found public {} via ip addr: {}", contains(*interfaces.public_address, ":") ? "IPv6" : "IPv4",
                  *interfaces.public_address);
    co_return interfaces.public_address;
  }
  // A private address is used only after all four sources gave no public one, with IPv4 preferred
  // over IPv6.
  if (interfaces.private_ipv4) {
    spdlog::debug("Using private IPv4 as backup: {}", *interfaces.private_ipv4);
    co_return interfaces.private_ipv4;
  }
  if (interfaces.private_ipv6) {
    spdlog::debug("Using private IPv6 as backup: {}", *interfaces.private_ipv6);
    co_return interfaces.private_ipv6;
  }
  spdlog::warn("Could not determine server IP from network interfaces");
  co_return std::nullopt;
}

ServerAddress::ServerAddress(AddressProbe probe) : probe_(std::move(probe)) {}

// The mutex is held only for the copy. It must not be held across a co_await, so waiting for a
// detection uses `detecting_` instead.
std::optional<std::string> ServerAddress::cached() const {
  std::lock_guard lock(mu_);
  return cache_;
}

// The first completed call settles the address for later ones. A fallback is cached just like a
// detected address, so once it is stored, other fallbacks are ignored and no new detection starts.
runtime::Task<std::string> ServerAddress::get(std::string fallback) {
  if (auto c = cached()) co_return *c;
  // Held until the function returns, and so until the cache is filled. Without it, callers
  // arriving together would each run the programs.
  auto turn = co_await detecting_.lock();
  // A caller that waited here finds the outcome of the detection it waited for.
  if (auto c = cached()) co_return *c;
  std::optional<std::string> found;
  try {
    found = co_await detect_server_ip(probe_);
  } catch (const std::exception& e) {
    // Cancellation must reach the caller and not end in the fallback. Nothing is cached then and
    // `turn` is released, so the next caller detects anew. Other exceptions count as no address
    // found.
    if (is_cancellation(e)) throw;
    spdlog::warn("Failed to join IP detection task: {}", e.what());
  }
  std::string address;
  if (found) {
    address = *found;
  } else {
    spdlog::warn("Could not detect server IP from interfaces, using settings address: {}", fallback);
    address = fallback;
  }
  {
    // The inner scope releases the mutex before the log line, while `turn` still keeps other
    // detections out.
    std::lock_guard lock(mu_);
    cache_ = address;
  }
  spdlog::info("Cached server IP: {}", address);
  co_return address;
}

// Created on first use, which the language makes thread-safe for a local static. Both notification
// tasks pass this one object to their context, so they share a single cached address.
ServerAddress& server_ip_cache() {
  static ServerAddress cache;  // SERVER_IP_CACHE
  return cache;
}

}  // namespace pelorin::notify
