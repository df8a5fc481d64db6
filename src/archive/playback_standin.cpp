#include "archive/playback.hpp"

// Archive playback is not built yet: every request is declined, so the viewer
// routes answer their JSON 404.
namespace pelorin::archive {

runtime::Task<http::Outcome> handle_archive_request(std::string, std::int64_t, std::string,
                                                    std::optional<std::string>, viewer::ViewerQuery,
                                                    http::PeerAddress, http::HeaderMap, server::StatePtr) {
  co_return http::not_found();
}

runtime::Task<std::expected<config::Bytes, http::Rejection>> handle_archive_segment_request(
    config::StreamConfig, std::string, std::string, http::PeerAddress, std::string, server::StatePtr) {
  co_return std::unexpected(http::Rejection::not_found());
}

}  // namespace pelorin::archive
