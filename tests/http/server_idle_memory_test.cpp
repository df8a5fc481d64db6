// What a held keep-alive connection costs between requests, measured as the bytes the
// process has allocated (not by time): its read buffer, parser, request and reply exist
// only while a request lasts, and what connections held is given back when they go.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator replaces malloc's; it counts the bytes asked for.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "http/router.hpp"
#include "http/server.hpp"
#include "server_test_support.hpp"

namespace pelorin::http {
namespace {
namespace idle_memory {

std::size_t allocated_now() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const auto m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// One request and its whole reply on `fd`; false when it did not come.
bool ask(int fd) {
  const std::string request =
      "GET /segment.ts HTTP/1.1\r\nHost: x\r\nUser-Agent: a player of some length/1.0\r\n"
      "Accept: */*\r\nAccept-Language: en\r\nCookie: a=b; c=d\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  std::string got;
  char buf[8192];
  for (;;) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
    auto end = got.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    auto at = got.find("Content-Length: ");
    if (at == std::string::npos) return false;
    if (got.size() >= end + 4 + std::stoul(got.substr(at + 16))) return got.starts_with("HTTP/1.1 200");
  }
}

TEST(ServerIdleMemory, AHeldConnectionReleasesItsBuffersBetweenRequests) {
  static const auto segment = std::make_shared<const std::string>(64 * 1024, 's');
  Service service = [](const Request&) -> Task<Response> {
    co_return Response::shared(200, SharedBody(segment), "video/mp2t");
  };
  test::RunningServer server(test::shared_runtime(), std::move(service));
  constexpr std::size_t kConnections = 300;
  // Per connection while it waits: its object, its socket's readiness wait and its table
  // entry; no task, timer or anything of a request (a request's parser, body, reply and
  // write state took more than 10 KB with it, and tasks and a watchdog kept 7 KB).
  constexpr std::size_t kIdleBound = 2 * 1024;
  {
    // The first connections warm what the server keeps for good (its allocator caches).
    int fd = test::connect_loopback(server.port());
    ASSERT_TRUE(ask(fd));
    ::close(fd);
  }
  const std::size_t before = allocated_now();
  std::vector<int> held;
  for (std::size_t i = 0; i < kConnections; ++i) {
    held.push_back(test::connect_loopback(server.port()));
    ASSERT_TRUE(ask(held.back()));
  }
  auto per_connection = [&] {
    const std::size_t now = allocated_now();
    return now > before ? (now - before) / kConnections : 0;
  };
  // The server ends each reply's bookkeeping just after the client has read it.
  EXPECT_TRUE(test::eventually([&] { return per_connection() <= kIdleBound; }))
      << per_connection() << " bytes per idle connection";
  std::cout << "[figure] allocated per idle connection: " << per_connection() << " B\n";
  // Asked again, each allocates for its request and releases it after the reply.
  for (int fd : held) ASSERT_TRUE(ask(fd));
  EXPECT_TRUE(test::eventually([&] { return per_connection() <= kIdleBound; }))
      << per_connection() << " bytes per idle connection after a second request";
  for (int fd : held) ::close(fd);
  // Gone, they leave nothing behind but the socket states the reactor keeps for reuse.
  EXPECT_TRUE(test::eventually([&] { return per_connection() <= 512; }))
      << per_connection() << " bytes per closed connection still allocated";
}

}  // namespace idle_memory
}  // namespace
}  // namespace pelorin::http
