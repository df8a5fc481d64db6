#pragma once
// Reading one hour of the archive for playback: its range (.idx), its segment
// index (.segidx, read through a cache that a changed size or modification time
// invalidates) and one segment cut out of its data file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive_manager.hpp"
#include "archive/chunk_index.hpp"
#include "config/segment.hpp"
#include "runtime/task.hpp"

namespace pelorin::archive {

// One .segidx as playback reads it.
struct SegidxView {
  // Lines whose four fields all parse, sorted by timestamp (stable).
  std::vector<SegmentIndexEntry> entries;
  // The first field of every line with at least three fields whose first field
  // reads as a number, in file order: the playlist's looser reading.
  std::vector<std::int64_t> times;
};

// Reads `path` (or takes it from the cache while its size and modification time
// are unchanged). Bad lines are logged once per read, at warn level, naming `stream`.
// Error: the operating system's text.
std::expected<std::shared_ptr<const SegidxView>, std::string> read_segidx_view(const std::filesystem::path& path,
                                                                               const std::string& stream);

// The two values of an .idx text, or the refusal: "Invalid index format in {} for
// stream {}: {}", "Invalid start timestamp in {} for stream {}: {}", "Invalid end
// timestamp in {} for stream {}: {}". `format_error` tells the first kind apart.
struct IdxRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
};
struct IdxError {
  bool format_error = false;
  std::string text;
};
std::expected<IdxRange, IdxError> parse_idx_text(const std::string& text, const std::filesystem::path& path,
                                                 const std::string& stream);

struct DvrSegment {
  config::Bytes data;  // whole 188-byte packets
  std::string name;    // the archive name of the requested second
};

inline constexpr std::int64_t kLateSegmentSlack = 300;  // seconds

// The segment that starts at `start_time` (the `ordinal`-th of that second, in
// recording order), or when none starts exactly then, the latest key-frame segment
// before it (else the latest segment before it). A second that holds fewer than
// ordinal + 1 segments gives "No segment found ..." for an ordinal above 0.
// Synchronous: callers on the runtime use extract_dvr_segment.
// Without the manager's lock (`unlocked`), the last entry of an hour that may still
// be recorded (until kLateSegmentSlack past its end) is refused: the recorder may be
// appending the next segment's data behind it, and its size is known only once the
// next entry is there.
std::expected<DvrSegment, std::string> extract_dvr_segment_now(const ArchiveSetup& setup, std::int64_t start_time,
                                                               std::uint32_t ordinal = 0, bool unlocked = false);

// The same on the blocking pool. The caller holds the manager's lock.
runtime::Task<std::expected<DvrSegment, std::string>> extract_dvr_segment(const ArchiveManager& manager,
                                                                          std::int64_t start_time,
                                                                          std::uint32_t ordinal = 0);

}  // namespace pelorin::archive
