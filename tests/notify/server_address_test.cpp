// Finding this server's address with real child processes standing in for `ip`
// and `hostname`: the order of the steps, the fallback to the `address` setting,
// one detection per process however many ask at once, and programs that hang,
// are missing or print something that is not UTF-8.
#include <thread>

#include "notify/server_address.hpp"
#include "notify_env.hpp"
#include "runtime/task.hpp"

namespace pelorin::notify::test {
namespace {

// Each test scripts what the fake programs print, asks a `ServerAddress` for the address and
// checks the answer, the log line naming the step that gave it, and the programs that ran. The
// number of calls shows where the search stopped, because a step that finds a public address
// leaves the later programs unrun. A `ServerAddress` keeps its first answer, so each scripted
// output needs a new one. The shared texts are a route with a public source, a route with a
// private source and an interface list holding private addresses only.
const std::string kRouteOut = "8.8.8.8 via 10.0.0.1 dev eth0 src 203.0.113.9 uid 0 \n    cache \n";
const std::string kPrivateRoute = "8.8.8.8 via 192.168.1.1 dev eth0 src 192.168.1.10 uid 0 \n";
const std::string kInterfaces =
    "2: eth0: <UP>\n    inet 192.168.1.10/24 brd 192.168.1.255 scope global eth0\n"
    "    inet6 fd00::2a/64 scope global\n";

using ServerAddressTest = NotifyTest;

// The host list offers a public address as well, so the answer and the single call together show
// that the IPv4 route wins and ends the search.
TEST_F(ServerAddressTest, APublicRouteSourceEndsTheSearch) {
  FakePrograms programs({.route4 = kRouteOut, .host_list = "198.51.100.1\n", .interfaces = kInterfaces});
  ServerAddress address(programs.probe());
  EXPECT_EQ(rt.block_on(address.get("192.0.2.44")), "203.0.113.9");
  EXPECT_EQ(programs.calls(), std::vector<std::string>{"ip route get 8.8.8.8"});
  EXPECT_TRUE(logs.contains("Found public IPv4 via ip route: 203.0.113.9"));
  EXPECT_TRUE(logs.contains("Cached server IP: 203.0.113.9"));
  // Cached for good: no program runs again, the fallback is not looked at.
  EXPECT_EQ(rt.block_on(address.get("other")), "203.0.113.9");
  EXPECT_EQ(programs.calls().size(), 1u);
}

TEST_F(ServerAddressTest, StepsInOrderDownToThePrivateBackup) {
  struct Case {
    std::string label;
    FakePrograms::Outputs outputs;
    std::string expected;
    std::string line;
    // Steps run up to the answer: 1 for the IPv4 route, 2 for the IPv6 route, 3 for `hostname -I`,
    // 4 for `ip addr show`. A private address does not stop the search, so the backups need all
    // four. With `hostname` missing the count is 3 although the last step is reached, since a
    // program that cannot start records no call.
    std::size_t calls;
  };
  const std::vector<Case> cases = {
      {"IPv6 route", {.route4 = kPrivateRoute, .route6 = "x from :: dev eth0 src 2001:db8::5 metric 1\n"},
       "2001:db8::5", "Found public IPv6 via ip route: 2001:db8::5", 2},
      {"host list", {.route4 = kPrivateRoute, .host_list = "192.168.1.10 198.51.100.1 \n"}, "198.51.100.1",
       "Found public IPv4 via hostname -I: 198.51.100.1", 3},
      {"link-local host word", {.host_list = "192.168.1.10 fe80::1\n", .interfaces = kInterfaces}, "fe80::1",
       "Found public IPv6 via hostname -I: fe80::1", 3},
      {"private IPv4 backup", {.route4 = kPrivateRoute, .host_list = "192.168.1.10\n", .interfaces = kInterfaces},
       "192.168.1.10", "Using private IPv4 as backup: 192.168.1.10", 4},
      {"private IPv6 backup", {.interfaces = "    inet6 fd00::2a/64 scope global\n"}, "fd00::2a",
       "Using private IPv6 as backup: fd00::2a", 4},
      {"public interface address", {.interfaces = "    inet 10.1.1.1/8 x\n    inet 198.51.100.3/32 x\n"},
       "198.51.100.3", "Found public IPv4 via ip addr: 198.51.100.3", 4},
      {"missing hostname", {.interfaces = kInterfaces, .no_hostname = true}, "192.168.1.10",
       "Using private IPv4 as backup: 192.168.1.10", 3},
      {"output that is not UTF-8", {.route4 = "8.8.8.8 dev eth0 src 203.0.113.9 \xff\n", .interfaces = kInterfaces},
       "192.168.1.10", "Using private IPv4 as backup: 192.168.1.10", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakePrograms programs(c.outputs);
    ServerAddress address(programs.probe());
    EXPECT_EQ(rt.block_on(address.get("192.0.2.44")), c.expected);
    EXPECT_TRUE(logs.contains(c.line));
    EXPECT_EQ(programs.calls().size(), c.calls);
  }
}

TEST_F(ServerAddressTest, NothingFoundFallsBackToTheSettingAndKeepsIt) {
  FakePrograms programs({.route4 = "RTNETLINK answers: Network is unreachable\n",
                         .interfaces = "    inet 127.0.0.1/8 scope host lo\n    inet6 ::1/128 scope host\n"});
  ServerAddress address(programs.probe());
  EXPECT_EQ(rt.block_on(address.get("stream.example.net")), "stream.example.net");
  EXPECT_TRUE(logs.contains("Could not determine server IP from network interfaces"));
  EXPECT_TRUE(logs.contains("Could not detect server IP from interfaces, using settings address: stream.example.net"));
  EXPECT_EQ(programs.calls(),
            (std::vector<std::string>{"ip route get 8.8.8.8", "ip -6 route get 2001:4860:4860::8888", "hostname -I",
                                      "ip addr show"}));
  // A later change of the setting does not reach a cached address.
  EXPECT_EQ(rt.block_on(address.get("changed.example.net")), "stream.example.net");
  EXPECT_EQ(programs.calls().size(), 4u);
}

// Both outputs hold private addresses only, so one search runs all four programs and a second one
// would bring the count to 8. The delay gives the other threads time to ask while the first search
// is still going on.
TEST_F(ServerAddressTest, ConcurrentCallersShareOneDetection) {
  FakePrograms programs({.route4 = kPrivateRoute, .interfaces = kInterfaces, .delay_seconds = 0.3});
  ServerAddress address(programs.probe());
  // Sized before the threads start, so each one writes its own element and the vector never moves;
  // the joins come before the reading.
  std::vector<std::string> got(12);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < got.size(); ++i)
    callers.emplace_back([&, i] { got[i] = rt.block_on(address.get("192.0.2.44")); });
  for (auto& t : callers) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "192.168.1.10");
  EXPECT_EQ(programs.calls().size(), 4u) << "each program ran once for all twelve callers";
  EXPECT_EQ(logs.count("Cached server IP: 192.168.1.10"), 1u);
}

// The route lookup is cut off after 300 ms and the search goes on to the host list, so a hanging
// program costs its time limit and not the answer.
TEST_F(ServerAddressTest, AHangingProgramIsCutOffAndSkipped) {
  FakePrograms programs({.host_list = "198.51.100.1\n", .hang_route4 = true});
  ServerAddress address(programs.probe(300ms));
  EXPECT_EQ(rt.block_on(address.get("192.0.2.44")), "198.51.100.1");
  EXPECT_TRUE(logs.contains("did not finish within its time limit while finding the server address"));
}

}  // namespace
}  // namespace pelorin::notify::test
