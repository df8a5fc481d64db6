#include "cluster/redirect.hpp"

#include <fmt/format.h>

// Stand-in until channel assignment lands: no channel is assigned to another
// node, so every known request kind is served here.
namespace pelorin::cluster {

runtime::Task<std::expected<std::optional<http::Response>, http::Rejection>> check_cluster_redirect(
    http::PeerAddress, std::string, viewer::ViewerQuery, std::string kind, std::string, server::StatePtr) {
  if (kind != "playlist" && kind != "segment")
    co_return http::reject(http::Rejection::custom(fmt::format("Unknown request type: {}", kind)));
  co_return std::optional<http::Response>{};
}

}  // namespace pelorin::cluster
