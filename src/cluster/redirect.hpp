#pragma once
// The check the live deliveries run before serving a channel: in a load-balanced
// cluster a channel may be served by another node, and the viewer is sent there.
#include <expected>
#include <optional>
#include <string>

#include "config/settings_store.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "runtime/task.hpp"
#include "server/state.hpp"
#include "viewer/viewer_query.hpp"

namespace pelorin::cluster {

// nullopt: serve the channel here. A reply: the finished redirect to return unchanged.
// `kind` is "playlist" or "segment"; `path` is the request path without its leading
// "/" as received (the playlist, manifest or segment asked for), which the redirect
// keeps together with the query. A channel whose primary node this node does not see
// as live is served here.
runtime::Task<std::expected<std::optional<http::Response>, http::Rejection>> check_cluster_redirect(
    std::string stream, viewer::ViewerQuery query, std::string kind, std::string path, server::StatePtr state);

// The same against a given settings snapshot.
runtime::Task<std::expected<std::optional<http::Response>, http::Rejection>> check_cluster_redirect(
    config::SettingsPtr settings, std::string stream, viewer::ViewerQuery query, std::string kind, std::string path,
    server::StatePtr state);

// A received request path as it may stand in a URL: bytes outside the path
// characters (and a "%" that starts no escape) percent-encoded, escapes kept.
std::string encode_request_path(std::string_view raw);

}  // namespace pelorin::cluster
