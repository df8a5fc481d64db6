#pragma once
// The continuous MPEG-TS source task: one long GET per attempt, cut into segments.
#include <string>

#include "ingest/fetch_common.hpp"
#include "ingest/ts_cutter.hpp"

namespace pelorin::ingest {

// Bodies of one reply are queued for the cutter in chunks of at most this size.
inline constexpr std::size_t ts_max_chunk = 15'728'640;
inline constexpr std::size_t ts_split_piece = 18'800;  // 100 packets
inline constexpr std::size_t ts_chunk_queue = 50;

// Runs until a stop signal turns true, the source is given up, or an attempt fails hard.
runtime::Task<FetchResult> fetch_mpeg_segments_from_source(FetchInputs in);

// One connection attempt: returns after stop, end of data or inactivity, or with an error.
runtime::Task<FetchResult> process_mpegts_stream(const std::string& url, FetchInputs& in, const std::string& name,
                                                 PidStatsMap& pid_stats, std::size_t index);

}  // namespace pelorin::ingest
