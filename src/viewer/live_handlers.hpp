#pragma once
// The live delivery handlers the viewer routes call. Each answers with a reply of
// any status or refuses; the route passes either on unchanged.
#include <string>

#include "http/request.hpp"
#include "http/router.hpp"
#include "runtime/task.hpp"
#include "server/state.hpp"
#include "viewer/viewer_query.hpp"

namespace pelorin::viewer {

// Live TS media playlist of `stream` (or a redirect to the node that serves it).
runtime::Task<http::Outcome> hls_stream_handler(std::string stream, ViewerQuery query, http::PeerAddress client,
                                                http::HeaderMap headers, server::StatePtr state);
// The same for the playlist `path` the viewer named (the request path without its
// leading "/"), which a cluster redirect keeps.
runtime::Task<http::Outcome> hls_stream_handler(std::string stream, std::string path, ViewerQuery query,
                                                http::PeerAddress client, http::HeaderMap headers,
                                                server::StatePtr state);
// One live ".ts" segment; `tail` is the request path without its leading "/".
runtime::Task<http::Outcome> hls_segment_handler(std::string tail, ViewerQuery query, http::PeerAddress client,
                                                 http::HeaderMap headers, server::StatePtr state);

// MP4-boxed variant: its playlist and its ".fmp4" segments.
runtime::Task<http::Outcome> fmp4_stream_handler(std::string stream, ViewerQuery query, http::PeerAddress client,
                                                 http::HeaderMap headers, server::StatePtr state);
runtime::Task<http::Outcome> fmp4_segment_handler(std::string tail, ViewerQuery query, http::PeerAddress client,
                                                  http::HeaderMap headers, server::StatePtr state);

// Dynamic DASH manifest and its ".m4s"/".mp4" segments.
runtime::Task<http::Outcome> dash_manifest_handler(std::string stream, ViewerQuery query, http::PeerAddress client,
                                                   http::HeaderMap headers, server::StatePtr state);
// The same for the manifest `path` the viewer named, which a cluster redirect keeps.
runtime::Task<http::Outcome> dash_manifest_handler(std::string stream, std::string path, ViewerQuery query,
                                                   http::PeerAddress client, http::HeaderMap headers,
                                                   server::StatePtr state);
runtime::Task<http::Outcome> dash_segment_handler(std::string tail, ViewerQuery query, http::PeerAddress client,
                                                  http::HeaderMap headers, server::StatePtr state);

// One endless MPEG-TS response fed by the channel's processed segments.
runtime::Task<http::Outcome> mpegts_stream_handler(std::string stream, ViewerQuery query, http::PeerAddress client,
                                                   http::HeaderMap headers, server::StatePtr state);

}  // namespace pelorin::viewer
