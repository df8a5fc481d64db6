#pragma once
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "harness/child_process.hpp"

namespace pelorin::test {

// Why network namespaces cannot be made here (not root, no CAP_SYS_ADMIN, no
// `ip`), or nullopt when they can. Checked once per process; the first check also
// removes namespaces left by test processes that died.
std::optional<std::string> netns_unavailable_reason();

#define PELORIN_REQUIRE_NETNS()                                                   \
  do {                                                                            \
    if (auto why_ = ::pelorin::test::netns_unavailable_reason())                  \
      GTEST_SKIP() << "needs network namespaces, unavailable here: " << *why_;    \
  } while (0)

// Several test hosts, each in its own network namespace with loopback and one
// interface `eth0` on 10.77.0.0/24, all joined by a bridge in a further
// namespace. Everything stays inside namespaces this object made; the
// destructor deletes them (and with them the links).
class TestNetwork {
 public:
  explicit TestNetwork(std::size_t hosts);
  ~TestNetwork();
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;

  std::size_t size() const { return hosts_.size(); }
  const std::string& ns(std::size_t host) const { return hosts_.at(host); }
  std::string address(std::size_t host) const;  // 10.77.0.<host+1>

  // Runs a command inside a host's namespace.
  CommandResult exec(std::size_t host, const std::vector<std::string>& argv,
                     Duration timeout = std::chrono::seconds(30)) const;
  // argv prefix that runs a program inside a host's namespace.
  std::vector<std::string> exec_prefix(std::size_t host) const;
  // Cuts or restores a host's link (a node going away without stopping).
  void set_link(std::size_t host, bool up) const;

 private:
  std::string hub_;
  std::vector<std::string> hosts_;
};

// Runs `fn` on a fresh thread that has entered the named network namespace, so
// sockets it opens (an HTTP request, a listening fake server) live there.
void run_in_netns_impl(const std::string& ns, const std::function<void()>& fn);

template <class F>
auto run_in_netns(const std::string& ns, F&& fn) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    run_in_netns_impl(ns, [&] { fn(); });
  } else {
    std::optional<R> result;
    run_in_netns_impl(ns, [&] { result.emplace(fn()); });
    return std::move(*result);
  }
}

}  // namespace pelorin::test
