#pragma once
// The per-channel status record as the status listing writes it.
#include <string>

#include "channel/stats.hpp"
#include "runtime/json_record.hpp"

namespace pelorin::admin {

// One compact JSON object: the 25 keys in the record's order, every one written.
void write_stream_status(runtime::json::Writer& w, const channel::StreamCacheEntry& status);
// `StreamStatus { name: "...", ... }`, the form of the listing's debug lines.
std::string stream_status_text(const channel::StreamCacheEntry& status);

}  // namespace pelorin::admin
