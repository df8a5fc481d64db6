#pragma once
// The administrator's views of a channel's archive: the recorded chunks of a
// recent window, and the map of the whole index tree (days, hours, gaps), which
// also brings every hour's .cidx in line with its .segidx.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/archive_manager.hpp"
#include "archive/chunk_index.hpp"
#include "runtime/json_record.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace pelorin::archive {

// ---- chunk listing

struct ArchiveChunk {
  std::string start_time;
  std::string end_time;
  std::int64_t start_timestamp = 0;
  std::int64_t end_timestamp = 0;
  std::uint32_t size = 0;
  std::string status;  // "complete" or "missing"
  bool iframe = false;
  std::uint32_t duration_ms = 0;
  std::uint64_t byte_offset = 0;
};

// The listed window: [start, start + duration], or [0, now] for "max" (duration -1).
struct ChunkWindow {
  std::int64_t start = 0;
  std::int64_t duration = 0;
};
// "12hour", "24hour" and "max" as named; anything else is the last hour.
ChunkWindow chunk_window(std::string_view period, std::int64_t now);

// At most this many chunks are listed; more are thinned evenly.
inline constexpr std::size_t kMaxListedChunks = 10000;

// The chunks of the window from the channel's index tree, oldest first. Errors:
// "Invalid start time: {}", "Error reading: {}", or the .segidx fallback's read error.
std::expected<std::vector<ArchiveChunk>, std::string> list_archive_chunks(const ArchiveSetup& setup,
                                                                          ChunkWindow window, std::int64_t now);

// The same on the blocking pool. The caller holds the manager's lock.
runtime::Task<std::expected<std::vector<ArchiveChunk>, std::string>> get_archive_chunks(const ArchiveManager& manager,
                                                                                        ChunkWindow window,
                                                                                        std::int64_t now);

std::string serialize_archive_chunks(const std::vector<ArchiveChunk>& chunks);

// ---- archive map

struct ArchiveHour {
  std::uint32_t hour = 0;
  std::uint32_t segment_count = 0;
  std::uint32_t iframe_count = 0;
  std::uint64_t size_bytes = 0;
  double duration_secs = 0;
  std::int64_t first_timestamp = 0;
  std::int64_t last_timestamp = 0;
  std::string first_time;
  std::string last_time;
  bool dvr_file_exists = false;
  std::uint64_t dvr_file_size = 0;
  std::uint32_t avg_segment_size = 0;
  std::uint32_t avg_bitrate_kbps = 0;
};

struct ArchiveDay {
  std::string date;
  std::vector<ArchiveHour> hours;
  std::uint32_t total_segments = 0;
  std::uint64_t total_size_bytes = 0;
  double total_duration_secs = 0;
  double coverage_percent = 0;
};

struct ArchiveGap {
  std::string start_time;
  std::string end_time;
  std::int64_t start_timestamp = 0;
  std::int64_t end_timestamp = 0;
  double duration_secs = 0;
};

struct ArchiveMap {
  std::string stream_name;
  double total_duration_secs = 0;
  std::uint64_t total_size_bytes = 0;
  std::uint32_t total_segments = 0;
  std::uint32_t total_iframes = 0;
  std::optional<std::int64_t> first_timestamp;
  std::optional<std::int64_t> last_timestamp;
  std::optional<std::string> first_time;
  std::optional<std::string> last_time;
  std::vector<ArchiveDay> days;
  std::vector<ArchiveGap> gaps;
};

std::string serialize_archive_map(const ArchiveMap& map);

// One day directory of the index tree with its hour index files in path order.
struct IndexDay {
  std::string year, month, day;  // directory names (ill-formed UTF-8 replaced)
  std::filesystem::path dir;
  std::vector<std::filesystem::path> segidx_files;
};

// The year, month and day directories below `index_dir`, each level in byte order
// of the names; a missing `index_dir` is an empty tree. Errors: "Failed to read
// index dir: {}", "Failed to read year dir: {}", "Failed to read month dir: {}",
// "Failed to read day dir: {}", "Error: {}".
std::expected<std::vector<IndexDay>, std::string> list_index_days(const std::filesystem::path& index_dir);

// One hour as the map sees it, after its .cidx was brought in line.
struct HourRecord {
  HourChunkIndex index;
  bool dvr_file_exists = false;
  std::uint64_t dvr_file_size = 0;
  bool cidx_rewritten = false;
};

// Loads the hour's .segidx (nullopt, with a warning, when it cannot be read),
// rewrites its .cidx when the file's bytes differ from what the .segidx gives
// (a failed rewrite is a warning), and examines the hour's data file.
std::optional<HourRecord> read_archive_hour(const ArchiveSetup& setup, const IndexDay& day,
                                            const std::filesystem::path& segidx);

// A day's or the map's hour added in; the figures of one hour.
ArchiveHour archive_hour(const HourRecord& record);

// Gaps between consecutive chunks (timestamp, duration in seconds) longer than 10 s.
std::vector<ArchiveGap> find_gaps(std::vector<std::pair<std::int64_t, double>> chunks);

// Half away from zero, to two decimals.
double round2(double v);

struct WriterState;

// Walks the channel's index tree. Each hour's work runs on the blocking pool
// under `lock` (the channel's archive lock), taken anew for every hour, so the
// recorder never waits for more than one hour's files. The pool job also holds
// the recorder's own `writer->busy` while it reads and rewrites the hour: a
// request cancelled meanwhile releases `lock`, but its job still never rewrites
// a .cidx while the recorder appends to it.
runtime::Task<std::expected<ArchiveMap, std::string>> build_chunk_index(std::shared_ptr<const ArchiveSetup> setup,
                                                                        runtime::AsyncMutex& lock,
                                                                        std::shared_ptr<WriterState> writer = nullptr);

// RFC 3339 with "+00:00" of a whole second; empty outside the years 0 to 9999.
std::string map_time_text(std::int64_t unix_seconds);

}  // namespace pelorin::archive

template <>
struct pelorin::runtime::json::Record<pelorin::archive::ArchiveChunk> {
  using C = pelorin::archive::ArchiveChunk;
  static constexpr std::string_view name = "ArchiveChunk";
  static constexpr auto fields = std::make_tuple(
      field("start_time", &C::start_time), field("end_time", &C::end_time),
      field("start_timestamp", &C::start_timestamp), field("end_timestamp", &C::end_timestamp),
      field("size", &C::size), field("status", &C::status), field("iframe", &C::iframe),
      field("duration_ms", &C::duration_ms), field("byte_offset", &C::byte_offset));
};

template <>
struct pelorin::runtime::json::Record<pelorin::archive::ArchiveHour> {
  using H = pelorin::archive::ArchiveHour;
  static constexpr std::string_view name = "ArchiveHour";
  static constexpr auto fields = std::make_tuple(
      field("hour", &H::hour), field("segment_count", &H::segment_count), field("iframe_count", &H::iframe_count),
      field("size_bytes", &H::size_bytes), field("duration_secs", &H::duration_secs),
      field("first_timestamp", &H::first_timestamp), field("last_timestamp", &H::last_timestamp),
      field("first_time", &H::first_time), field("last_time", &H::last_time),
      field("dvr_file_exists", &H::dvr_file_exists), field("dvr_file_size", &H::dvr_file_size),
      field("avg_segment_size", &H::avg_segment_size), field("avg_bitrate_kbps", &H::avg_bitrate_kbps));
};

template <>
struct pelorin::runtime::json::Record<pelorin::archive::ArchiveDay> {
  using D = pelorin::archive::ArchiveDay;
  static constexpr std::string_view name = "ArchiveDay";
  static constexpr auto fields = std::make_tuple(
      field("date", &D::date), field("hours", &D::hours), field("total_segments", &D::total_segments),
      field("total_size_bytes", &D::total_size_bytes), field("total_duration_secs", &D::total_duration_secs),
      field("coverage_percent", &D::coverage_percent));
};

template <>
struct pelorin::runtime::json::Record<pelorin::archive::ArchiveGap> {
  using G = pelorin::archive::ArchiveGap;
  static constexpr std::string_view name = "ArchiveGap";
  static constexpr auto fields = std::make_tuple(
      field("start_time", &G::start_time), field("end_time", &G::end_time),
      field("start_timestamp", &G::start_timestamp), field("end_timestamp", &G::end_timestamp),
      field("duration_secs", &G::duration_secs));
};

template <>
struct pelorin::runtime::json::Record<pelorin::archive::ArchiveMap> {
  using M = pelorin::archive::ArchiveMap;
  static constexpr std::string_view name = "ArchiveMap";
  static constexpr auto fields = std::make_tuple(
      field("stream_name", &M::stream_name), field("total_duration_secs", &M::total_duration_secs),
      field("total_size_bytes", &M::total_size_bytes), field("total_segments", &M::total_segments),
      field("total_iframes", &M::total_iframes), field("first_timestamp", &M::first_timestamp),
      field("last_timestamp", &M::last_timestamp), field("first_time", &M::first_time),
      field("last_time", &M::last_time), field("days", &M::days), field("gaps", &M::gaps));
};
