/*
 * Builds small test networks by running the `ip` tool, and lets code of this process run inside
 * one of them. A probe made once per process decides whether namespaces work; the TestNetwork
 * constructor asks it before making a bridge namespace and one namespace per host, which the
 * destructor deletes by name. Names carry the pid of their maker, so a later run can recognise the
 * leftovers of a dead one.
 */
#include "harness/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fmt/format.h>
#include <stdexcept>

namespace pelorin::test {

namespace {

// The counter keeps names apart within the process, the pid between processes: pel4321n0, then
// pel4321n1. remove_stale_namespaces() parses this form, so the two must change together.
std::string unique_prefix() {
  static std::atomic<int> counter{0};
  return fmt::format("pel{}n{}", ::getpid(), counter++);
}

void ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_command(argv, std::chrono::seconds(20));
  if (!r.success()) throw std::runtime_error(join_argv(argv) + " failed (" + r.status.describe() + "): " + r.err);
}

// Namespaces left behind by test processes that died before their clean-up
// (named pel<pid>n<k>...; removed only when that process is gone).
void remove_stale_namespaces() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
    const auto name = e.path().filename().string();
    if (!name.starts_with("pel")) continue;
    // For pel4321n0hub the search from index 3 finds n at 7, so the pid text is the 4 characters
    // 4321. An n at 3 means there are no digits, and the name is skipped.
    const auto n = name.find('n', 3);
    if (n == std::string::npos || n == 3) continue;
    const auto pid_text = name.substr(3, n - 3);
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(pid_text);
    // Signal 0 only asks whether the pid exists. An error other than ESRCH, such as EPERM, means a
    // live process, so its namespaces stay.
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    run_command({"ip", "netns", "del", name}, std::chrono::seconds(10));
  }
}

}  // namespace

std::optional<std::string> netns_unavailable_reason() {
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    if (::geteuid() != 0) return "not running as root";
    const std::string name = unique_prefix() + "probe";
    CommandResult r;
    try {
      r = run_command({"ip", "netns", "add", name}, std::chrono::seconds(10));
    } catch (const std::exception& e) {
      return std::string("cannot run ip: ") + e.what();
    }
    if (!r.success()) return "`ip netns add` failed: " + r.err;
    auto link = run_command({"ip", "-n", name, "link", "add", "v0", "type", "veth", "peer", "name", "v1"},
                            std::chrono::seconds(10));
    run_command({"ip", "netns", "del", name}, std::chrono::seconds(10));
    if (!link.success()) return "cannot create veth links: " + link.err;
    remove_stale_namespaces();
    return std::nullopt;
  }();
  return reason;
}

TestNetwork::TestNetwork(std::size_t hosts) {
  // The last octet of a host's address is its index plus 1, so 200 hosts use 1 to 200 and fit the
  // /24.
  if (hosts == 0 || hosts > 200) throw std::invalid_argument("TestNetwork: 1 to 200 hosts");
  if (auto why = netns_unavailable_reason()) throw std::runtime_error("network namespaces unavailable: " + *why);
  const auto prefix = unique_prefix();
  hub_ = prefix + "hub";
  try {
    ip({"netns", "add", hub_});
    ip({"-n", hub_, "link", "add", "br0", "type", "bridge"});
    ip({"-n", hub_, "link", "set", "br0", "up"});
    for (std::size_t i = 0; i < hosts; ++i) {
      const auto name = fmt::format("{}h{}", prefix, i);
      ip({"netns", "add", name});
      // Recorded as soon as it exists, so that the catch block deletes it if a later step throws.
      hosts_.push_back(name);
      const auto port = fmt::format("h{}", i);
      ip({"-n", hub_, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", name});
      ip({"-n", hub_, "link", "set", port, "master", "br0"});
      ip({"-n", hub_, "link", "set", port, "up"});
      ip({"-n", name, "link", "set", "lo", "up"});
      ip({"-n", name, "addr", "add", address(i) + "/24", "dev", "eth0"});
      ip({"-n", name, "link", "set", "eth0", "up"});
    }
  } catch (...) {
    // The destructor does not run when the constructor throws, so the clean-up is repeated here.
    // It avoids ip(), which would throw on a failed delete and skip the rest.
    for (const auto& h : hosts_) run_command({"ip", "netns", "del", h}, std::chrono::seconds(10));
    run_command({"ip", "netns", "del", hub_}, std::chrono::seconds(10));
    throw;
  }
}

TestNetwork::~TestNetwork() {
  for (const auto& h : hosts_) run_command({"ip", "netns", "del", h}, std::chrono::seconds(10));
  run_command({"ip", "netns", "del", hub_}, std::chrono::seconds(10));
}

std::string TestNetwork::address(std::size_t host) const { return fmt::format("10.77.0.{}", host + 1); }

std::vector<std::string> TestNetwork::exec_prefix(std::size_t host) const { return {"ip", "netns", "exec", ns(host)}; }

CommandResult TestNetwork::exec(std::size_t host, const std::vector<std::string>& argv, Duration timeout) const {
  auto full = exec_prefix(host);
  full.insert(full.end(), argv.begin(), argv.end());
  return run_command(full, timeout);
}

// Acts on the hub's end of the veth pair, so programs in the host's namespace keep running and
// only their traffic stops.
void TestNetwork::set_link(std::size_t host, bool up) const {
  ip({"-n", hub_, "link", "set", fmt::format("h{}", host), up ? "up" : "down"});
}

void run_in_netns_impl(const std::string& ns, const std::function<void()>& fn) {
  const std::string path = "/run/netns/" + ns;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  std::exception_ptr error;
  // setns moves only the calling thread, so a throwaway thread enters the namespace and the caller
  // stays where it was. An exception leaving a thread function would end the process, so it is
  // carried over and thrown again after the join.
  std::thread t([&] {
    try {
      if (::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("setns " + ns + ": " + std::strerror(errno));
      fn();
    } catch (...) {
      error = std::current_exception();
    }
  });
  t.join();
  ::close(fd);
  if (error) std::rethrow_exception(error);
}

}  // namespace pelorin::test
