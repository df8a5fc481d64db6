#pragma once
// The continuous MPEG-TS output: one task per /mpegts response that feeds the
// response body with the channel's processed segments until the channel stops,
// its segment channel closes, the token is refused or the reader is gone.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "channel/stream_handle.hpp"
#include "config/segment_cache.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "server/state.hpp"

namespace pelorin::viewer {

// Body chunks that may wait between the task and the connection, per viewer.
inline constexpr std::size_t MPEGTS_BODY_CHUNKS = 16;

struct MpegtsTiming {
    // How often a running output puts its token to the token API again.
    runtime::Duration recheck_period = std::chrono::seconds(60);
    // Longest wait without a wake-up: without new segments the task still notices a
    // stopped channel, a due token check and a reader that left.
    runtime::Duration wake_period = std::chrono::seconds(5);
    // How long the end of the body may wait for a reader that takes nothing; after
    // that the reply is cut off instead of ended.
    runtime::Duration finish_grace = std::chrono::seconds(60);
};

// The timing every new output uses (tests shorten it); the default restores production values.
void set_mpegts_timing(MpegtsTiming timing = {});
MpegtsTiming mpegts_timing();

// What one output task owns for its whole life.
struct MpegtsOutput {
    std::string stream;
    std::string session_id;
    std::string token;              // the request's own token; empty: never re-checked
    bool generated_token = false;   // the token was issued by this server to a token-less viewer
    http::PeerAddress client;
    http::BodyWriter body;
    std::shared_ptr<config::ProcessedSegmentCache> cache;
    runtime::WatchReceiver<bool> stop_rx;  // true = stopped
    runtime::BroadcastReceiver<channel::SegmentNotice> segments;
    server::StatePtr state;
    MpegtsTiming timing;
};

enum class MpegtsEnd { stopped, token_refused, channel_closed, reader_gone };

// Outputs running in this process now.
std::size_t running_mpegts_outputs();

// Runs the output to its end; the body is then finished (or, for a reader that
// takes nothing within finish_grace, cut off) and everything the record holds released.
runtime::Task<MpegtsEnd> mpegts_stream_loop(std::shared_ptr<MpegtsOutput> output);

}  // namespace pelorin::viewer
