#pragma once
// The DASH source task: polls a channel's manifest and hands new segments to its raw cache.
#include <deque>
#include <string>
#include <unordered_set>

#include "ingest/fetch_common.hpp"
#include "ingest/fetch_hls.hpp"
#include "ingest/mpd.hpp"

namespace pelorin::ingest {

struct DashTaskState {
  std::string name;
  std::int32_t fetch_errors = 0;
  std::int32_t max_fetch_errors = 10;
  std::int32_t empty_mpds = 0;
  std::unordered_set<std::string> processed_uris;
  std::deque<HistoryEntry> segment_history;
};

runtime::Task<FetchResult> fetch_dash_segments_from_source(FetchInputs in);

// One pass: manifest, new segments, refresh wait.
runtime::Task<FetchResult> fetch_mpd_loop(const std::string& url, std::size_t index, FetchInputs& in,
                                          DashTaskState& st);

}  // namespace pelorin::ingest
