#pragma once
// The check the live deliveries run before serving a channel: in a load-balanced
// cluster a channel may be served by another node, and the viewer is sent there.
#include <expected>
#include <optional>
#include <string>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "runtime/task.hpp"
#include "server/state.hpp"
#include "viewer/viewer_query.hpp"

namespace pelorin::cluster {

// nullopt: serve the channel here. A reply: the finished redirect to return unchanged.
// `kind` is "playlist" or "segment"; `path` (the request tail) is used for "segment".
runtime::Task<std::expected<std::optional<http::Response>, http::Rejection>> check_cluster_redirect(
    http::PeerAddress client, std::string stream, viewer::ViewerQuery query, std::string kind, std::string path,
    server::StatePtr state);

}  // namespace pelorin::cluster
