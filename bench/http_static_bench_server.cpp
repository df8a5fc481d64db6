// Serves one shared 2 MB body on every path, for http_serve_bench.sh.
// Usage: http_static_bench_server PORT [THREADS]
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "http/server.hpp"
#include "runtime/runtime.hpp"

// Exits with 2 on missing arguments and 1 when binding or running fails, with the reason on
// stderr. Otherwise it stays in server.run() until that ends.
int main(int argc, char** argv) {
  using namespace pelorin;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [THREADS]\n", argv[0]);
    return 2;
  }
  auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  std::size_t threads = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 0;
  spdlog::set_level(std::getenv("BENCH_DEBUG") ? spdlog::level::debug : spdlog::level::warn);
  runtime::ignore_sigpipe();
  runtime::Runtime rt(threads);

  std::string data(2 * 1024 * 1024, '\0');
  // The letters repeat every 26 bytes: offset 25 is 'z' and offset 26 is 'a' again.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  auto body = std::make_shared<const std::string>(std::move(data));

  // The lambda captures the pointer to the string, so requests share one const body and need no
  // lock to read it.
  http::Service service = [body](const http::Request&) -> http::Task<http::Response> {
    co_return http::Response::shared(200, http::SharedBody(body), "application/octet-stream");
  };
  http::Server server(rt.executor(), service, http::ServerOptions{.name = "bench"});
  auto bound = server.bind(boost::asio::ip::make_address("127.0.0.1"), port);
  if (!bound) {
    std::fprintf(stderr, "%s\n", bound.error().c_str());
    return 1;
  }
  std::printf("listening on %u\n", server.local_port());
  // Stdout is fully buffered when it goes to a pipe or file. Without the flush, a script waiting
  // for this line would not see it while the server runs.
  std::fflush(stdout);
  auto r = rt.block_on(server.run());
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  return 0;
}
