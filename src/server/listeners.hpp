#pragma once
// The viewer listeners (HTTP on stream_port, HTTPS on stream_port_ssl) and the
// admin server; all serve one route tree each and end only with an error.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "config/settings_store.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

namespace pelorin::server {

using ListenResult = std::expected<void, std::string>;

struct CertificatePaths {
  std::filesystem::path cert;
  std::filesystem::path key;
};

// Reads true once the process is shutting down: the servers then take no more requests.
using StopReceiver = runtime::WatchReceiver<bool>;

// What the service manager gives a listener: a socket it listens on already, if any,
// and where a socket the listener binds itself is offered, to be handed over at the
// next start.
struct Handover {
  std::optional<int> socket;
  std::function<void(int fd, std::uint16_t port)> keep;
};

// Binds, logs "✓ {label} successfully bound to port {port}" and serves until the server
// stops; an error from binding, the TLS files or the accept loop is the result. When
// `stop` reads true (also before the start) the server closes and the result is success.
// `body_limit` is the largest request body the routes read (the server's default when unset).
// With `handover.socket`, a listening socket handed over for `port`, it serves on that
// one (which it owns from then on) instead of binding; a socket it binds goes to
// `handover.keep`.
runtime::Task<ListenResult> serve(http::Service service, boost::asio::ip::address address, std::uint16_t port,
                                  std::optional<CertificatePaths> tls, std::string label,
                                  std::optional<StopReceiver> stop = std::nullopt,
                                  std::optional<std::size_t> body_limit = std::nullopt,
                                  std::function<void(http::ServerOptions&)> tune = {},
                                  Handover handover = {});

// The options serve() gives the server it makes (also what the fuzz targets drive a
// connection with), and those of the viewer listeners.
http::ServerOptions listener_options(std::string label, std::optional<std::size_t> body_limit = std::nullopt,
                                     const std::function<void(http::ServerOptions&)>& tune = {});
http::ServerOptions stream_listener_options(std::string label);

runtime::Task<ListenResult> run_http_stream_server(config::SettingsPtr settings, http::Service service,
                                                   boost::asio::ip::address address,
                                                   std::optional<StopReceiver> stop = std::nullopt,
                                                   Handover handover = {});
runtime::Task<ListenResult> run_https_stream_server(config::SettingsPtr settings, http::Service service,
                                                    boost::asio::ip::address address, CertificatePaths paths,
                                                    std::optional<StopReceiver> stop = std::nullopt,
                                                    Handover handover = {});
runtime::Task<ListenResult> https_placeholder();

}  // namespace pelorin::server
