#include "viewer/archive_requests.hpp"

// The upstream archive proxy is not built yet: no channel's playlist or segment
// can come from an upstream server.
namespace pelorin::viewer {

runtime::Task<std::optional<std::expected<std::string, http::Rejection>>> proxy_archive_playlist(config::StreamConfig, std::int64_t, std::string,
                                                                   std::string, server::StatePtr) {
  co_return std::nullopt;
}

runtime::Task<std::expected<config::Bytes, http::Rejection>> proxy_archive_segment(config::StreamConfig, std::string,
                                                                                   server::StatePtr) {
  co_return std::unexpected(http::Rejection::not_found());
}

}  // namespace pelorin::viewer
