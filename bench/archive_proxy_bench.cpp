// Proxied archive segment latency: a 1 MiB segment served through the archive
// proxy's mapping from a cold cache (one upstream fetch over loopback) and from a
// warm one. References in the same run: a bare GET of the same upstream segment
// with the same client (the floor of any cold fetch) and a bare cache lookup.
// Only successful replies are counted ("ok").
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "archive/proxy_state.hpp"
#include "http/client.hpp"
#include "runtime/runtime.hpp"
#include "server/state.hpp"
#include "viewer/archive_proxy.hpp"

namespace {

using namespace pelorin;

constexpr std::size_t kSegmentSize = 1 << 20;
const std::string kName = "dvr-2024/06/10/00/00/00-05000.ts";

// Answers every request on a keep-alive connection with the same segment.
class Upstream {
 public:
  // Port 0 in the zeroed address lets the kernel pick a free port. getsockname reads the choice
  // back, so port() is valid once the constructor returns. Listening starts before the acceptor
  // thread does, so a client can connect at once.
  Upstream() : body_(kSegmentSize, '\x47') {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // One thread per connection: serve() holds its connection open between requests, so
        // serving inline would keep accept from taking the next one.
        std::thread([this, c] { serve(c); }).detach();
      }
    });
  }
  // shutdown wakes the acceptor blocked in accept, whose error return ends its loop; without that,
  // join could wait forever.
  ~Upstream() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  // Requests are told apart only by the blank line that ends their headers, so they must carry no
  // body. The method and path are not looked at.
  void serve(int c) {
    const std::string head =
        fmt::format("HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: {}\r\n\r\n", body_.size());
    std::string in;
    char buf[4096];
    for (;;) {
      auto n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      // One recv may bring part of a request or several. Each complete header block, with its
      // 4-byte terminator, is erased and answered once; a partial tail stays in the buffer for the
      // next recv.
      while (in.find("\r\n\r\n") != std::string::npos) {
        in.erase(0, in.find("\r\n\r\n") + 4);
        if (!send_all(c, head) || !send_all(c, body_)) {
          ::close(c);
          return;
        }
      }
    }
    ::close(c);
  }
  // send may take only part of the 1 MiB body, so it repeats from the first unsent byte.
  // MSG_NOSIGNAL makes a closed peer a failed send instead of a SIGPIPE that would end the
  // process.
  static bool send_all(int c, const std::string& s) {
    for (std::size_t off = 0; off < s.size();) {
      auto n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  std::string body_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
};

struct Env {
  // Declared first, so it is listening before the constructor body asks for its port, and it is
  // destroyed after the runtime and the client.
  Upstream upstream;
  runtime::Runtime rt{2};
  std::shared_ptr<server::ServerState> state = std::make_shared<server::ServerState>();
  config::StreamConfig config;
  std::optional<http::Client> client;

  Env() {
    spdlog::set_level(spdlog::level::warn);
    rt.start();
    client = http::Client::create(rt.executor(), {.timeout = std::chrono::seconds(10), .max_idle_connections = 20})
                 .value();
    state->archive_proxy = std::make_shared<archive::ProxyState>();
    state->http_clients = std::make_shared<server::HttpClients>(server::HttpClients{*client, *client, *client, *client});
    state->total_incoming_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
    config.name = "bench";
    config.archive_proxy_source = true;
    config.source_urls = {fmt::format("hls://127.0.0.1:{}/bench/index.m3u8?token=src", upstream.port())};
    // The session is opened for the token "viewer", the one proxied() passes. Its start,
    // 1717977600, is 2024-06-10 00:00:00 UTC, the date and hour in kName.
    auto s = archive::open_proxy_session(*state->archive_proxy, "bench", "viewer", "view…", 1717977600, "3600");
    state->archive_proxy->sessions->add_mapping(s.session_id, kName + "?token=src", kName, kName,
                                                std::chrono::system_clock::now());
  }
  // Runs before any member is destroyed, so the runtime's workers are joined while the client and
  // the state still exist.
  ~Env() {
    rt.stop();
    rt.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/bench/{}?token=src", upstream.port(), kName); }
  // True only for a reply of the full segment size; a failure or a short body gives false, which
  // the callers add to "ok" as 0.
  bool proxied() {
    auto r = rt.block_on(viewer::proxy_archive_segment(config, kName, "viewer", state));
    return r && r->size() == kSegmentSize;
  }
};

// Built on first use and shared by the benchmarks below, so they also share the cache that one of
// them leaves behind.
Env& env() {
  static Env e;
  return e;
}

void BM_ProxiedSegmentCold(benchmark::State& st) {
  auto& e = env();
  std::int64_t ok = 0;
  for (auto _ : st) {
    st.PauseTiming();
    // A new, empty cache makes each iteration miss and fetch upstream. Only the cache is replaced:
    // the session and its mapping stay. The swap is done with the timer paused.
    e.state->archive_proxy->segments = std::make_shared<archive::SegmentCache>();
    st.ResumeTiming();
    ok += e.proxied();
  }
  st.counters["ok"] = static_cast<double>(ok);
}
// Wall time is reported because the fetch runs on the runtime's and the upstream's threads while
// this one waits in block_on; its own CPU time would leave that work out.
BENCHMARK(BM_ProxiedSegmentCold)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ReferenceUpstreamGet(benchmark::State& st) {
  auto& e = env();
  std::int64_t ok = 0;
  for (auto _ : st) {
    auto r = e.rt.block_on(e.client->get(e.url()));
    ok += r && r->ok() && r->body.size() == kSegmentSize;
  }
  st.counters["ok"] = static_cast<double>(ok);
}
BENCHMARK(BM_ReferenceUpstreamGet)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ProxiedSegmentWarm(benchmark::State& st) {
  auto& e = env();
  // Starts from an empty cache, so the untimed request below stores the segment whatever ran
  // before.
  e.state->archive_proxy->segments = std::make_shared<archive::SegmentCache>();
  e.proxied();  // fills the cache
  std::int64_t ok = 0;
  for (auto _ : st) ok += e.proxied();
  st.counters["ok"] = static_cast<double>(ok);
}
BENCHMARK(BM_ProxiedSegmentWarm)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Looks in the cache as it stands and fills nothing, so its hits depend on the segment stored by
// the warm benchmark registered just before it. A miss leaves "ok" unchanged.
void BM_ReferenceCacheLookup(benchmark::State& st) {
  auto& e = env();
  std::int64_t ok = 0;
  for (auto _ : st) {
    auto hit = e.state->archive_proxy->segments->get("bench", kName);
    ok += hit && hit->size() == kSegmentSize;
  }
  st.counters["ok"] = static_cast<double>(ok);
}
BENCHMARK(BM_ReferenceCacheLookup)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
