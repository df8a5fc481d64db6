#include "server/listeners.hpp"

#include <memory>
#include <string_view>

#include <unistd.h>

#include <spdlog/spdlog.h>

#include "config/settings_store.hpp"
#include "http/server.hpp"

namespace pelorin::server {

namespace {

// No viewer route reads a request body; a few KB leave room for a client that sends a
// small one anyway, and keep what a connection can make the server hold small.
constexpr std::size_t viewer_body_limit = 4 * 1024;

// What the viewer listeners let the crowd make them hold, per party and in all, so that
// a 1 GB host survives at the unit's descriptor limit: connections are counted at their
// footprint (a TLS stream is made only once its client speaks), with decoded headers.
constexpr std::size_t kViewerMaxConnections = 16'384;
constexpr std::size_t kViewerConnectionsPerAddress = 256;
constexpr std::size_t kViewerPartyMemory = 8 * 1024 * 1024;
constexpr std::size_t kViewerMemory = 160 * 1024 * 1024;
// Descriptors kept below the process's limit for the channels' own fetches and files.
constexpr std::size_t kDescriptorReserve = 128;

// Deadlines for what a party without a session holds, on every listener: the protocol
// sniff and the TLS handshake, a request's arrival, a connection's first request.
void common_limits(http::ServerOptions& o) {
  o.header_timeout = std::chrono::seconds(5);
  o.stranger_request_timeout = std::chrono::seconds(5);
  o.first_request_timeout = std::chrono::seconds(10);
  o.descriptor_reserve = kDescriptorReserve;
}

void viewer_limits(http::ServerOptions& o) {
  common_limits(o);
  o.max_connections = kViewerMaxConnections;
  o.max_connections_per_address = kViewerConnectionsPerAddress;
  o.party_memory_limit = kViewerPartyMemory;
  o.memory_limit = kViewerMemory;
}

// Stops `server` once `stop` reads true; without a sender left it never does.
runtime::Task<void> stop_when_asked(std::shared_ptr<http::Server> server, StopReceiver stop) {
  StopReceiver rx = stop;  // a local, not the parameter, for the waits below (g++ 12)
  bool open = true;
  while (!rx.borrow()) {
    if (open) {
      open = co_await rx.changed();
    } else {
      co_await runtime::sleep_for(std::chrono::hours(24));
    }
  }
  server->stop();
}

// A plain function, so the coroutine above gets its own copies (g++ 12).
runtime::TaskHandle<void> watch_stop(runtime::Executor ex, std::shared_ptr<http::Server> server, StopReceiver stop,
                                     const std::string& label) {
  return runtime::spawn(std::move(ex), stop_when_asked(std::move(server), std::move(stop)), label + " stop");
}

// The settings key that names the port of the server called `label`.
std::string_view setting_of(const std::string& label) {
  if (label == "Admin server") return "admin_port";
  if (label == "HTTPS Stream server") return "stream_port_ssl";
  if (label == "HTTP Stream server") return "stream_port";
  return "port";
}

}  // namespace

http::ServerOptions listener_options(std::string label, std::optional<std::size_t> body_limit,
                                     const std::function<void(http::ServerOptions&)>& tune) {
  http::ServerOptions options;
  options.name = std::move(label);
  if (body_limit) options.body_limit = options.h2_connection_body_limit = *body_limit;
  common_limits(options);
  if (tune) tune(options);
  return options;
}

http::ServerOptions stream_listener_options(std::string label) {
  return listener_options(std::move(label), viewer_body_limit, viewer_limits);
}

runtime::Task<ListenResult> serve(http::Service service, boost::asio::ip::address address, std::uint16_t port,
                                  std::optional<CertificatePaths> tls, std::string label,
                                  std::optional<StopReceiver> stop, std::optional<std::size_t> body_limit,
                                  std::function<void(http::ServerOptions&)> tune, Handover handover) {
  const auto inherited = handover.socket;
  if (stop && stop->borrow()) {
    if (inherited) ::close(*inherited);
    co_return ListenResult{};
  }
  auto ex = co_await boost::asio::this_coro::executor;
  auto server = std::make_shared<http::Server>(ex, std::move(service), listener_options(label, body_limit, tune));
  std::optional<http::TlsFiles> files;
  if (tls) files = http::TlsFiles{tls->cert.string(), tls->key.string()};
  auto bound = inherited ? server->adopt(*inherited, files) : server->bind(address, port, files);
  if (bound && inherited)
    spdlog::info("{} listens on the socket of port {} handed over by the service manager", label, port);
  if (!bound) {
    // Said at once: the start-up's own failure line comes later and may name another server.
    spdlog::error("❌ {} could not listen on port {} ({}): {}", label, port, setting_of(label), bound.error());
    co_return std::unexpected(bound.error());
  }
  if (!inherited && handover.keep) handover.keep(server->listening_descriptor(), server->local_port());
  if (label != "Admin server") spdlog::info("✓ {} successfully bound to port {}", label, port);
  // Asked to stop, the server closes and run() ends with success by itself; run()
  // itself is never cancelled.
  runtime::TaskHandle<void> watcher;
  if (stop) watcher = watch_stop(ex, server, *stop, label);
  auto ended = co_await server->run();
  watcher.abort();
  if (!ended) {
    spdlog::error("{} failed: {}", label, ended.error());
    co_return std::unexpected(ended.error());
  }
  co_return ListenResult{};
}

runtime::Task<ListenResult> run_http_stream_server(config::SettingsPtr settings, http::Service service,
                                                   boost::asio::ip::address address, std::optional<StopReceiver> stop,
                                                   Handover handover) {
  return serve(std::move(service), address, settings->stream_port, std::nullopt, "HTTP Stream server",
               std::move(stop), viewer_body_limit, viewer_limits, std::move(handover));
}

runtime::Task<ListenResult> run_https_stream_server(config::SettingsPtr settings, http::Service service,
                                                    boost::asio::ip::address address, CertificatePaths paths,
                                                    std::optional<StopReceiver> stop, Handover handover) {
  return serve(std::move(service), address, settings->stream_port_ssl, std::move(paths), "HTTPS Stream server",
               std::move(stop), viewer_body_limit, viewer_limits, std::move(handover));
}

runtime::Task<ListenResult> https_placeholder() { co_return ListenResult{}; }

}  // namespace pelorin::server
